// The emulated drive served through a command ring in memory: what the kernel receives is what
// the drive answered, the data of a CHECK CONDITION included.
#include <gtest/gtest.h>

#include "sim/drive.h"
#include "tcmu/drive_handler.h"
#include "tests/sim/sim_fixture.h"
#include "tests/tcmu/fake_kernel.h"
#include "scsi/codes.h"

namespace zrt::tcmu::test {
namespace {

using sim::test::pattern;
using sim::test::read6;
using sim::test::write6;

// Records what the transport is asked to do.
class RecordingTransport final : public Transport {
public:
    // Keeps its own copy of the outgoing bytes, so a test can compare them after the ring has been
    // served, and returns whatever result the test set beforehand.
    ScsiOutcome execute(const ScsiCommand& command, std::span<std::uint8_t>) override {
        direction = command.direction;
        data.assign(command.data.begin(), command.data.end());
        return result;
    }
    DataDirection direction = DataDirection::None;
    Bytes data;
    ScsiOutcome result;
};

TEST(DataDirection, FollowsTheOperationCode) {
    struct Case {
        std::uint8_t operation;
        std::size_t length;
        DataDirection direction;
    };
    // The length matters as well as the operation code: the same WRITE(6) is Out with 512 bytes
    // and None with 0.
    const Case cases[] = {
        {0x0A, 512, DataDirection::Out},  // WRITE(6)
        {0x15, 16, DataDirection::Out},   // MODE SELECT(6)
        {0x55, 16, DataDirection::Out},   // MODE SELECT(10)
        {0x08, 512, DataDirection::In},   // READ(6)
        {0x12, 96, DataDirection::In},    // INQUIRY
        {0x34, 20, DataDirection::In},    // READ POSITION
        {0x0A, 0, DataDirection::None},   // WRITE(6) of no blocks
        {0x00, 0, DataDirection::None},   // TEST UNIT READY
    };
    for (const Case& c : cases) {
        // The cast makes a failure print the operation code as a number instead of a character.
        EXPECT_EQ(data_direction(c.operation, c.length), c.direction) << int(c.operation);
    }
}

TEST(DriveHandler, GathersDataOutFromEveryBufferInOrder) {
    FakeKernel kernel;
    auto ring = CommandRing::attach(kernel.region());
    ASSERT_TRUE(ring);
    RecordingTransport drive;
    DriveHandler handler(drive);
    // The three buffers add up to the block, 4096 + 4096 + 1808 = 10000, so the drive must see one
    // run of bytes with the short last buffer cut at its own length.
    const Bytes block = pattern(10000, 3);
    kernel.command(write6(10000), {4096, 4096, 1808}, block);
    ASSERT_TRUE(ring->serve(handler));
    EXPECT_EQ(drive.direction, DataDirection::Out);
    EXPECT_EQ(drive.data, block);
}

TEST(DriveHandler, ADriveThatGivesNoAnswerFailsTheCommandInTheTarget) {
    FakeKernel kernel;
    auto ring = CommandRing::attach(kernel.region());
    ASSERT_TRUE(ring);
    RecordingTransport drive;
    // A lost device leaves no SCSI status to pass on, so the handler has to make up a sense
    // itself: hardware error with code 0x44, internal target failure. The read length must be 0,
    // or the initiator could take stale buffer bytes for data.
    drive.result.transport = TransportResult::DeviceLost;
    DriveHandler handler(drive);
    const Queued queued = kernel.command(read6(512), {512});
    ASSERT_TRUE(ring->serve(handler));
    const Answered answered = kernel.answer(queued);
    EXPECT_EQ(answered.status, kScsiStatusCheckCondition);
    EXPECT_EQ(answered.key(), kSenseKeyHardwareError);
    EXPECT_EQ(answered.asc(), 0x44);
    EXPECT_EQ(answered.read_length, 0u);
}

// Member order matters: the ring works in the kernel's memory and the handler refers to the drive,
// so both are declared later and destroyed first. The directory outlives the drive whose image it
// holds.
class ServedDrive : public ::testing::Test {
protected:
    void SetUp() override {
        image = directory.path() / "t.zrt";
        ASSERT_TRUE(sim::create_cartridge(image, {64ull << 20, {}, false, 0x81}));
        auto opened = sim::EmulatedDrive::open(image);
        ASSERT_TRUE(opened) << opened.error().message;
        drive = std::move(*opened);
        auto attached = CommandRing::attach(kernel.region());
        ASSERT_TRUE(attached);
        ring.emplace(std::move(*attached));
        handler.emplace(*drive);
    }
    // Queues one command, serves the ring and reads the answer from the entry at once, before
    // later commands can reuse its place. The data returned through `in` is the full length of the
    // buffers, including bytes beyond the read length.
    Answered run(const Bytes& cdb, std::vector<std::size_t> buffers = {}, const Bytes& out = {},
                 Bytes* in = nullptr) {
        const Queued queued = kernel.command(cdb, buffers, out);
        const auto count = ring->serve(*handler);
        EXPECT_TRUE(count);
        if (in) *in = kernel.data(queued);
        return kernel.answer(queued);
    }

    sim::test::ScratchDirectory directory;
    std::filesystem::path image;
    std::unique_ptr<sim::EmulatedDrive> drive;
    FakeKernel kernel;
    std::optional<CommandRing> ring;
    std::optional<DriveHandler> handler;
};

// INQUIRY must neither fail on the pending unit attention nor clear it, so the TEST UNIT READY
// after it still reports the power-on.
TEST_F(ServedDrive, AnswersInquiryAsASequentialAccessDeviceDespiteItsUnitAttention) {
    Bytes data;
    const Answered inquiry = run({0x12, 0, 0, 0, 96, 0}, {96}, {}, &data);
    EXPECT_EQ(inquiry.status, kScsiStatusGood);
    // The low five bits of byte 0 are the device type, 1 for sequential access; the vendor name
    // starts at byte 8.
    EXPECT_EQ(data[0] & 0x1F, 0x01);
    EXPECT_EQ(std::string(data.begin() + 8, data.begin() + 13), "KAVRO");
    EXPECT_GE(inquiry.read_length, 36u);

    const Answered ready = run(Bytes(6, 0));
    EXPECT_EQ(ready.status, kScsiStatusCheckCondition);
    EXPECT_EQ(ready.key(), kSenseKeyUnitAttention);
    EXPECT_EQ(ready.asc(), kAscPowerOnOrReset);
}

// A variable block shorter than the READ asked for: CHECK CONDITION with ILI, and the block
// itself comes back, its length in the read length; whether the data area gives the command
// one buffer (used in place) or several (through a copy).
TEST_F(ServedDrive, AShortBlockComesBackWithItsIncorrectLengthSense) {
    // This TEST UNIT READY takes the power-on unit attention, which would otherwise fail the first
    // write.
    run(Bytes(6, 0));
    struct Layout {
        const char* what;
        std::vector<std::size_t> write;
        std::vector<std::size_t> read;
    };
    // Both layouts ask for 65536 bytes, the second as 4 x 16384, and the 10000-byte block ends
    // inside the first of those buffers.
    const Layout layouts[] = {
        {"one buffer", {10000}, {65536}},
        {"scattered buffers", {4096, 4096, 1808}, {16384, 16384, 16384, 16384}},
    };
    std::uint32_t tag = 0;
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.what);
        // A new pattern for each layout keeps data left over from the first from passing as the
        // second's.
        const Bytes block = pattern(10000, ++tag);
        EXPECT_EQ(run(write6(10000), layout.write, block).status, kScsiStatusGood);
        // The 24-bit count 0xFFFFFF is -1 in two's complement, which puts the tape back in front
        // of the block just written.
        EXPECT_EQ(run({0x11, 0x00, 0xFF, 0xFF, 0xFF, 0}).status,
                  kScsiStatusGood);  // SPACE -1 block

        Bytes data;
        const Answered read = run(read6(65536), layout.read, {}, &data);
        EXPECT_EQ(read.status, kScsiStatusCheckCondition);
        // The incorrect-length bit shares byte 2 of the sense with the sense key, hence the mask.
        EXPECT_TRUE(read.sense[2] & kSenseIncorrectLength);
        EXPECT_EQ(read.read_length, 10000u);
        // Only the first 10000 bytes are compared, as the rest of the buffers is not part of the
        // block.
        EXPECT_EQ(Bytes(data.begin(), data.begin() + 10000), block);
    }
}

}  // namespace
}  // namespace zrt::tcmu::test
