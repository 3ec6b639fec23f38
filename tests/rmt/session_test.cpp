// The session in-process on an emulated drive whose transport can be made to answer as a drive
// that was reset: what a tape device does when its drive loses its place mid-session.
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <stdlib.h>

#include <gtest/gtest.h>

#include "rmt/session.h"
#include "sim/drive.h"
#include "sim/image_format.h"

namespace zrt::rmt {
namespace {

// Forwards to the drive; armed, the next command is answered with a power-on unit attention
// and not carried out, as a drive that was reset answers it.
class ResettableTransport final : public Transport {
public:
    // The armed flag is held by reference, so a test can arm the transport long after the session
    // has taken ownership of it. The flag belongs to the fixture and must outlive every transport
    // that refers to it.
    ResettableTransport(std::unique_ptr<Transport> drive, bool& armed)
        : drive_(std::move(drive)), armed_(armed) {}

    ScsiOutcome execute(const ScsiCommand& command, std::span<std::uint8_t> sense) override {
        if (!armed_) return drive_->execute(command, sense);
        // Disarming before answering makes the reset happen once: the command after this one
        // reaches the drive again.
        armed_ = false;
        sense[0] = 0x70;  // fixed format, current
        sense[2] = kSenseKeyUnitAttention;
        // The additional sense length counts the bytes after byte 7, so 8 + 10 gives the 18 bytes
        // reported as the sense length below. The two numbers have to change together.
        sense[7] = 10;
        sense[12] = kAscPowerOnOrReset;
        ScsiOutcome outcome;
        outcome.scsi_status = kScsiStatusCheckCondition;
        outcome.sense_length = 18;
        // The residual is the whole data length, which tells the caller that not one byte was
        // transferred.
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
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable string,
        // and it holds the real directory name afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Symbolic links in the temporary path are resolved once, here. The image path, the
        // allowed directory and the key of the position record are all built from this one
        // spelling.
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
    // Armed only after the open and one good write, so that the drive's place is known before it
    // is lost.
    reset_ = true;
    const std::string second = "second";
    EXPECT_EQ(server->handle(write(second)).error, EIO) << "the write that met the reset";
    // The armed answer was used up by the write before, so this refusal comes from what the
    // session remembers, not from a second unit attention.
    const Reply refused = server->handle(write(second));
    EXPECT_EQ(refused.error, EIO);
    EXPECT_NE(refused.message.find("power-on or reset during the session"), std::string::npos)
        << refused.message;
    ASSERT_TRUE(server->handle(request(RequestKind::Ioctl, 12, 1)).ok);  // MTEOM
    // Moving to the end of data gives the session a known place again, and all 6 bytes of the
    // second block are accepted.
    EXPECT_EQ(server->handle(write(second)).value, 6);
    EXPECT_TRUE(server->end().ok);

    // The record the tools share says the drive was left where the client had put it.
    const std::unique_ptr<Session> next = session();
    ASSERT_TRUE(next->handle(open()).ok);
    // This session writes without positioning first, which works only if the record left by the
    // first session's end vouches for the tape's place.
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

namespace zrt::rmt {
namespace {

std::uint32_t format_version(const std::filesystem::path& image) {
    std::ifstream file(image, std::ios::binary);
    std::array<char, 12> head{};
    file.read(head.data(), head.size());
    std::uint32_t version = 0;
    std::memcpy(&version, head.data() + 8, sizeof version);
    return version;
}

// The image zrt-rmt opened by descriptor is replaced where it lies when its first write
// converts it: beside its own name, not beside the descriptor's.
TEST_F(RmtSession, AnOldImageIsConvertedAtItsFirstWrite) {
    std::filesystem::copy_file(ZRT_FIRST_FORMAT_IMAGE, image_,
                               std::filesystem::copy_options::overwrite_existing);
    const std::unique_ptr<Session> server = session();
    ASSERT_TRUE(server->handle(open()).ok);
    ASSERT_TRUE(server->handle(request(RequestKind::Ioctl, 12, 1)).ok);  // MTEOM
    const Reply written = server->handle(write(std::string("appended")));
    EXPECT_EQ(written.value, 8) << written.error << " " << written.message;
    EXPECT_TRUE(server->end().ok);

    EXPECT_EQ(format_version(image_), sim::kImageFormatVersion);
    std::size_t left = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        left += entry.path() != image_ && entry.path().filename() != "positions.json" &&
                entry.path().filename() != "positions.json.lock";
    }
    EXPECT_EQ(left, 0U) << "a new image was left beside the cartridge";
}

// An image moved while the session has it is converted where it now lies, under the name it
// now has; nothing takes its old name.
TEST_F(RmtSession, AnOldImageMovedWhileOpenIsConvertedWhereItLies) {
    std::filesystem::copy_file(ZRT_FIRST_FORMAT_IMAGE, image_,
                               std::filesystem::copy_options::overwrite_existing);
    const std::unique_ptr<Session> server = session();
    ASSERT_TRUE(server->handle(open()).ok);
    ASSERT_TRUE(server->handle(request(RequestKind::Ioctl, 12, 1)).ok);  // MTEOM
    const std::filesystem::path moved = dir_ / "elsewhere" / "moved.zrt";
    std::filesystem::create_directory(moved.parent_path());
    std::filesystem::rename(image_, moved);
    EXPECT_EQ(server->handle(write(std::string("appended"))).value, 8);
    EXPECT_TRUE(server->end().ok);
    EXPECT_FALSE(std::filesystem::exists(image_));
    EXPECT_EQ(format_version(moved), sim::kImageFormatVersion);
}

}  // namespace
}  // namespace zrt::rmt
