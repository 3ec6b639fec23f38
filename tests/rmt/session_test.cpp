// The session in-process on an emulated drive whose transport can be made to answer as a drive
// that was reset: what a tape device does when its drive loses its place mid-session.
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include <stdlib.h>

#include <gtest/gtest.h>

#include "rmt/session.h"
#include "sim/drive.h"

namespace zrt::rmt {
namespace {

// Forwards to the drive; armed, the next command is answered with a power-on unit attention
// and not carried out, as a drive that was reset answers it.
class ResettableTransport final : public Transport {
public:
    ResettableTransport(std::unique_ptr<Transport> drive, bool& armed)
        : drive_(std::move(drive)), armed_(armed) {}

    ScsiOutcome execute(const ScsiCommand& command, std::span<std::uint8_t> sense) override {
        if (!armed_) return drive_->execute(command, sense);
        armed_ = false;
        sense[0] = 0x70;  // fixed format, current
        sense[2] = kSenseKeyUnitAttention;
        sense[7] = 10;
        sense[12] = kAscPowerOnOrReset;
        ScsiOutcome outcome;
        outcome.scsi_status = kScsiStatusCheckCondition;
        outcome.sense_length = 18;
        outcome.residual = command.data.size();
        return outcome;
    }

private:
    std::unique_ptr<Transport> drive_;
    bool& armed_;
};

class RmtSession : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zrt-rmt-session-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = std::filesystem::canonical(pattern);
        image_ = dir_ / "t.zrt";
        sim::CartridgeOptions options;
        options.capacity_bytes = 16 << 20;
        ASSERT_TRUE(sim::create_cartridge(image_, options));
        config_.allowed_directories = {dir_};
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::unique_ptr<Session> session() {
        return std::make_unique<Session>(
            config_,
            [this](std::string_view address) -> Result<std::unique_ptr<TapeDevice>, OpenFailure> {
                Result<std::unique_ptr<Transport>> drive =
                    sim::open_drive(std::string(address.substr(4)));
                if (!drive) return OpenFailure{EIO, drive.error().message};
                Result<std::unique_ptr<TapeDevice>> device = TapeDevice::attach(
                    std::make_unique<ResettableTransport>(std::move(*drive), reset_));
                if (!device) return OpenFailure{ENXIO, device.error().message};
                return std::move(*device);
            },
            dir_ / "positions.json");
    }
    static Request request(RequestKind kind, std::int64_t operation = 0, std::int64_t count = 0) {
        Request made;
        made.kind = kind;
        made.operation = operation;
        made.count = count;
        return made;
    }
    Request open() const {
        Request made = request(RequestKind::Open);
        made.device = "nsim:" + image_.string();
        made.flags = 2;  // O_RDWR
        return made;
    }
    static Request write(const std::string& data) {
        Request made = request(RequestKind::Write, 0, static_cast<std::int64_t>(data.size()));
        made.data = std::span<const char>(data.data(), data.size());
        return made;
    }

    std::filesystem::path dir_;
    std::filesystem::path image_;
    ServerConfig config_;
    bool reset_ = false;
};

TEST_F(RmtSession, AResetMidSessionStopsWritesUntilTheClientPositions) {
    const std::unique_ptr<Session> server = session();
    ASSERT_TRUE(server->handle(open()).ok);
    const std::string first = "first";
    ASSERT_EQ(server->handle(write(first)).value, 5);
    reset_ = true;
    const std::string second = "second";
    EXPECT_EQ(server->handle(write(second)).error, EIO) << "the write that met the reset";
    const Reply refused = server->handle(write(second));
    EXPECT_EQ(refused.error, EIO);
    EXPECT_NE(refused.message.find("power-on or reset during the session"), std::string::npos)
        << refused.message;
    ASSERT_TRUE(server->handle(request(RequestKind::Ioctl, 12, 1)).ok);  // MTEOM
    EXPECT_EQ(server->handle(write(second)).value, 6);
    EXPECT_TRUE(server->end().ok);

    // The record the tools share says the drive was left where the client had put it.
    const std::unique_ptr<Session> next = session();
    ASSERT_TRUE(next->handle(open()).ok);
    EXPECT_EQ(next->handle(write(std::string("third"))).value, 5);
    EXPECT_TRUE(next->end().ok);
}

TEST_F(RmtSession, ASessionThatDidNotEndLeavesTheDriveToBePositioned) {
    {
        const std::unique_ptr<Session> server = session();
        ASSERT_TRUE(server->handle(open()).ok);
        ASSERT_EQ(server->handle(write(std::string("kept"))).value, 4);
        ASSERT_TRUE(server->end().ok);
    }
    // A server that dies holding the drive leaves it marked in use.
    ASSERT_TRUE(
        tapeuse::PositionStore(dir_ / "positions.json")
            .record("sim:" + image_.string(), tapeuse::LeftAt{true, false, std::nullopt, {}}));
    const std::unique_ptr<Session> server = session();
    ASSERT_TRUE(server->handle(open()).ok);
    const Reply refused = server->handle(write(std::string("over")));
    EXPECT_EQ(refused.error, EIO);
    EXPECT_NE(refused.message.find("did not end"), std::string::npos) << refused.message;
    ASSERT_TRUE(server->handle(request(RequestKind::Ioctl, 12, 1)).ok);  // MTEOM
    EXPECT_EQ(server->handle(write(std::string("after"))).value, 5);
}

}  // namespace
}  // namespace zrt::rmt
