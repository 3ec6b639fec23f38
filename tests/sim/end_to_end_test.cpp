// Every tape request of the driver, sent by the tape class host to the emulated drive, with
// the values reported checked against the drive's own state; user scenarios; error paths.
#include <cstring>
#include <string>

#include "classhost/tape_device.h"
#include "tests/sim/sim_fixture.h"

namespace zrt::sim::test {
namespace {

// Passed by SetUp as the last cartridge option. The media types test passes 0x26 in its place to
// get a cartridge that the class does not show as mounted.
constexpr std::uint8_t kFamilyCartridge = 0x81;
constexpr ULONG kSupportedMediaType = 83;
constexpr std::uint8_t kDriveDensity = 0x4C;

// Requests go in through device, the class host, and results are checked through drive, a raw view
// of the emulated drive that device owns. A value the class reports is thus compared with the
// drive's own state and not with another answer of the class. Tests may call start() again for
// another cartridge, or attach() to reopen the current image.
class EndToEnd : public ::testing::Test {
protected:
    // A fatal failure in here makes GoogleTest skip the test body, so the bodies can use device
    // and drive without checking them first.
    void SetUp() override { start({kTestCapacity, {}, false, kFamilyCartridge}); }

    // Replaces whatever SetUp or an earlier call left behind. The old device goes first, and
    // serial gives the new image a name of its own: c0.img from SetUp, c1.img from a second
    // start() in the same test.
    void start(const CartridgeOptions& options, const DriveOptions& drive_options = {}) {
        device.reset();
        image = directory.path() / ("c" + std::to_string(serial++) + ".img");
        ASSERT_TRUE(create_cartridge(image, options));
        attach(drive_options);
        // A new cartridge greets its first user with the power-on unit attention.
        EXPECT_EQ(device->get_status(), TAPE_STATUS_BUS_RESET);
        // The unit attention is expected once, so the second status must be a success. Without
        // these two calls a test's first request would meet the attention instead of doing its
        // work.
        ASSERT_EQ(device->get_status(), TAPE_STATUS_SUCCESS);
    }

    // Opens the image as it stands, so data already on the cartridge is kept. The old device, and
    // with it the old drive, is destroyed before the same image is opened again.
    void attach(const DriveOptions& drive_options = {}) {
        device.reset();
        auto opened = EmulatedDrive::open(image, drive_options);
        ASSERT_TRUE(opened) << opened.error().message;
        // Taken before the move below, which leaves *opened empty. The drive itself stays at its
        // address when its ownership passes to the device, so the pointer holds until the next
        // device.reset().
        drive = opened->get();
        auto attached = TapeDevice::attach(std::move(*opened));
        ASSERT_TRUE(attached) << attached.error().message;
        device = std::move(*attached);
    }

    // Partitions count from 1 here, and 0 names none. Spacing with 0 stays in the current
    // partition, but TAPE_REWIND with 0 goes to partition 1 even from partition 2, as
    // RewindFromSecond expects.
    TAPE_STATUS set_position(ULONG method, LONGLONG offset, ULONG partition = 0) {
        TAPE_SET_POSITION request{};
        request.Method = method;
        request.Partition = partition;
        request.Offset.QuadPart = offset;
        return device->set_position(request);
    }

    // The position as the driver reports it: partition counted from 1, and the block.
    std::pair<ULONG, ULONGLONG> position() {
        TAPE_GET_POSITION request{};
        request.Type = TAPE_LOGICAL_POSITION;
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and do not
        // compile in a function that returns one. media() does the same for this reason.
        EXPECT_EQ(device->get_position(request), TAPE_STATUS_SUCCESS);
        return {request.Partition, static_cast<ULONGLONG>(request.Offset.QuadPart)};
    }

    // The drive counts partitions from 0 and the driver from 1, hence the added 1. Block numbers
    // are the same on both sides.
    void expect_position_matches_drive() {
        const auto [partition, block] = position();
        const DriveStatus status = drive->status();
        EXPECT_EQ(partition, status.partition + 1u);
        EXPECT_EQ(block, status.position);
    }

    // Writes one block of the given length, since block size 0 means variable-block mode. The tag
    // selects the pattern, so a later read can tell which block it got. A failing ASSERT leaves
    // this helper but not the calling test.
    void write(std::size_t length, std::uint32_t tag) {
        const Bytes data = pattern(length, tag);
        const IoResult result = device->write(data, 0);
        ASSERT_EQ(result.status, TAPE_STATUS_SUCCESS);
        ASSERT_EQ(result.bytes, length);
    }

    // The last member is Immediate; 0 asks for the request to return when the marks are written.
    // The prepare and erase requests below set it to 0 as well.
    TAPE_STATUS marks(ULONG type, ULONG count) {
        TAPE_WRITE_MARKS request{type, count, 0};
        return device->write_marks(request);
    }

    TAPE_GET_MEDIA_PARAMETERS media() {
        TAPE_GET_MEDIA_PARAMETERS request{};
        EXPECT_EQ(device->get_media_parameters(request), TAPE_STATUS_SUCCESS);
        return request;
    }

    TAPE_STATUS create_partition(ULONG method, ULONG count, ULONG size) {
        TAPE_CREATE_PARTITION request{method, count, size};
        return device->create_partition(request);
    }

    TAPE_STATUS prepare(ULONG operation) {
        TAPE_PREPARE request{operation, 0};
        return device->prepare(request);
    }

    // Reads the second ULONG of the minitape's extension. The offset is tied to the layout of that
    // structure and must change with it. The bytes are copied with memcpy, which needs no
    // alignment and breaks no aliasing rule.
    ULONG remaining_capacity_in_extension() const {
        ULONG value = 0;
        std::memcpy(&value, device->minitape_extension().data() + sizeof(ULONG), sizeof(value));
        return value;
    }

    // Declared before device so that it is destroyed after it: members are destroyed in reverse
    // order, and the drive working on the image is gone before the directory is.
    ScratchDirectory directory;
    std::filesystem::path image;
    EmulatedDrive* drive = nullptr;  // owned by the device
    std::unique_ptr<TapeDevice> device;
    int serial = 0;
};

// Partition 1 (drive's 0): D D F D D F D D, end of data at 8. Partition 2: D D D.
class PositionTest : public EndToEnd {
protected:
    // Ends in partition 2 at block 3, so a test has to position the tape before it relies on a
    // place. The counts in the cases below depend on this layout, and a change here changes them.
    void SetUp() override {
        EndToEnd::SetUp();
        ASSERT_EQ(create_partition(TAPE_INITIATOR_PARTITIONS, 2, 10), TAPE_STATUS_SUCCESS);
        for (std::uint32_t file = 0; file < 3; ++file) {
            // Marks take a block number like data does: blocks 0 and 1, filemark at 2, blocks 3
            // and 4, filemark at 5, blocks 6 and 7.
            write(1000, file * 10);
            write(1000, file * 10 + 1);
            // The last file gets no filemark, so spacing forward from it over filemarks runs into
            // the end of data.
            if (file < 2) {
                ASSERT_EQ(marks(TAPE_FILEMARKS, 1), TAPE_STATUS_SUCCESS);
            }
        }
        ASSERT_EQ(set_position(TAPE_LOGICAL_BLOCK, 0, 2), TAPE_STATUS_SUCCESS);
        for (std::uint32_t b = 0; b < 3; ++b) write(500, 100 + b);
    }
};

// The reported members give the place expected after the move, also when the move fails. Both
// partition members count from 1, while partition, the one sent in the request, may be 0.
struct MoveCase {
    const char* name;
    ULONG start_partition;
    ULONGLONG start_block;
    ULONG method;
    LONGLONG offset;
    ULONG partition;
    TAPE_STATUS status;
    ULONG reported_partition;
    ULONGLONG reported_block;
};

class PositionMoveTest : public PositionTest, public ::testing::WithParamInterface<MoveCase> {};

// The position is checked after failed moves too, because a move that stops early still leaves the
// tape somewhere else, and the driver has to report that place.
TEST_P(PositionMoveTest, ReportedPositionIsTheDrives) {
    const MoveCase& c = GetParam();
    ASSERT_EQ(
        set_position(TAPE_LOGICAL_BLOCK, static_cast<LONGLONG>(c.start_block), c.start_partition),
        TAPE_STATUS_SUCCESS);
    EXPECT_EQ(set_position(c.method, c.offset, c.partition), c.status);
    const auto [partition, block] = position();
    EXPECT_EQ(partition, c.reported_partition);
    EXPECT_EQ(block, c.reported_block);
    expect_position_matches_drive();
}

// Most cases start at block 4, between the filemarks at 2 and 5. Two blocks forward pass block 4,
// cross the filemark and stop behind it at 6. Two back pass block 3, cross the other filemark and
// stop in front of it at 2. Two filemarks forward find one and end at the end of data, 8; two back
// find one and end at 0. A locate to block 9 of partition 2 stops at its end of data, 3. The names
// become test names, so they must be unique and hold just letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Requests, PositionMoveTest,
    ::testing::Values(
        MoveCase{"Rewind", 1, 4, TAPE_REWIND, 0, 0, TAPE_STATUS_SUCCESS, 1, 0},
        MoveCase{"LocateInCurrentPartition", 1, 4, TAPE_LOGICAL_BLOCK, 7, 0, TAPE_STATUS_SUCCESS, 1,
                 7},
        MoveCase{"LocateAbsoluteInSecond", 1, 4, TAPE_ABSOLUTE_BLOCK, 2, 2, TAPE_STATUS_SUCCESS, 2,
                 2},
        MoveCase{"LocatePastEndOfSecond", 1, 4, TAPE_LOGICAL_BLOCK, 9, 2,
                 TAPE_STATUS_NO_DATA_DETECTED, 2, 3},
        MoveCase{"SpaceBlockForward", 1, 4, TAPE_SPACE_RELATIVE_BLOCKS, 1, 0, TAPE_STATUS_SUCCESS,
                 1, 5},
        MoveCase{"SpaceBlocksIntoFilemark", 1, 4, TAPE_SPACE_RELATIVE_BLOCKS, 2, 0,
                 TAPE_STATUS_FILEMARK_DETECTED, 1, 6},
        MoveCase{"SpaceBlockBackward", 1, 4, TAPE_SPACE_RELATIVE_BLOCKS, -1, 0, TAPE_STATUS_SUCCESS,
                 1, 3},
        MoveCase{"SpaceBlocksBackIntoFilemark", 1, 4, TAPE_SPACE_RELATIVE_BLOCKS, -2, 0,
                 TAPE_STATUS_FILEMARK_DETECTED, 1, 2},
        MoveCase{"SpaceFilemarkForward", 1, 4, TAPE_SPACE_FILEMARKS, 1, 0, TAPE_STATUS_SUCCESS, 1,
                 6},
        MoveCase{"SpaceFilemarkBackward", 1, 4, TAPE_SPACE_FILEMARKS, -1, 0, TAPE_STATUS_SUCCESS, 1,
                 2},
        MoveCase{"SpaceFilemarksPastTheLast", 1, 4, TAPE_SPACE_FILEMARKS, 2, 0,
                 TAPE_STATUS_NO_DATA_DETECTED, 1, 8},
        MoveCase{"SpaceFilemarksBackToBeginning", 1, 4, TAPE_SPACE_FILEMARKS, -2, 0,
                 TAPE_STATUS_BEGINNING_OF_MEDIA, 1, 0},
        MoveCase{"SpaceToEndOfData", 1, 4, TAPE_SPACE_END_OF_DATA, 0, 0, TAPE_STATUS_SUCCESS, 1, 8},
        MoveCase{"SpaceSetmarksIsNotServed", 1, 4, TAPE_SPACE_SETMARKS, 1, 0,
                 TAPE_STATUS_NOT_IMPLEMENTED, 1, 4},
        MoveCase{"SpaceBlocksInSecond", 2, 0, TAPE_SPACE_RELATIVE_BLOCKS, 2, 0, TAPE_STATUS_SUCCESS,
                 2, 2},
        MoveCase{"SpaceBlocksPastEndOfSecond", 2, 1, TAPE_SPACE_RELATIVE_BLOCKS, 5, 0,
                 TAPE_STATUS_NO_DATA_DETECTED, 2, 3},
        MoveCase{"SpaceBackToBeginningOfSecond", 2, 2, TAPE_SPACE_RELATIVE_BLOCKS, -3, 0,
                 TAPE_STATUS_BEGINNING_OF_MEDIA, 2, 0},
        MoveCase{"SpaceToEndOfDataOfSecond", 2, 0, TAPE_SPACE_END_OF_DATA, 0, 0,
                 TAPE_STATUS_SUCCESS, 2, 3},
        MoveCase{"RewindFromSecond", 2, 2, TAPE_REWIND, 0, 0, TAPE_STATUS_SUCCESS, 1, 0}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The setup stopped in partition 2 and the rewind goes to partition 1, so the extension must now
// hold the figure of the drive's partition 0.
TEST_F(PositionTest, RewindRefreshesTheRemainingCapacity) {
    ASSERT_EQ(set_position(TAPE_REWIND, 0), TAPE_STATUS_SUCCESS);
    EXPECT_EQ(remaining_capacity_in_extension(), drive->partition_status(0).remaining_units);
}

// bytes_written has to be a multiple of 100,000, the size of the blocks the test writes: 500,000
// gives five writes, while 450,000 would give five as well and not the amount stated.
struct MediaCase {
    const char* name;
    CartridgeOptions options;
    std::uint32_t bytes_written;
};

class MediaParametersTest : public EndToEnd, public ::testing::WithParamInterface<MediaCase> {};

TEST_P(MediaParametersTest, CapacitiesInBytesFromTheDrivesUnits) {
    const MediaCase& c = GetParam();
    // Replaces the cartridge SetUp made, with the unit attention already taken from the new one.
    start(c.options);
    for (std::uint32_t written = 0; written < c.bytes_written; written += 100'000) {
        write(100'000, written);
    }
    const TAPE_GET_MEDIA_PARAMETERS reported = media();
    // The division drops a partial unit, so the capacity expected is the whole units turned back
    // into bytes. It comes from capacity_bytes also with two partitions, whereas the remaining
    // capacity is that of partition 0, where the writes went.
    const std::uint64_t units = c.options.capacity_bytes / kCapacityUnitBytes;
    EXPECT_EQ(static_cast<std::uint64_t>(reported.Capacity.QuadPart), units * kCapacityUnitBytes);
    EXPECT_EQ(static_cast<std::uint64_t>(reported.Remaining.QuadPart),
              drive->partition_status(0).remaining_units * kCapacityUnitBytes);
    // The option lists the partitions beyond the first: {20} makes two, an empty list one.
    EXPECT_EQ(reported.PartitionCount, c.options.extra_partition_units.size() + 1);
    EXPECT_EQ(reported.WriteProtected, c.options.write_protected ? 1 : 0);
    EXPECT_EQ(reported.BlockSize, 0u) << "variable-block mode";
}

// Largest takes the highest unit count, which checks the conversion to bytes at its upper limit.
INSTANTIATE_TEST_SUITE_P(
    Cartridges, MediaParametersTest,
    ::testing::Values(
        MediaCase{"Blank", {kTestCapacity, {}, false, kFamilyCartridge}, 0},
        MediaCase{"PartlyWritten", {kTestCapacity, {}, false, kFamilyCartridge}, 1'000'000},
        MediaCase{"TwoPartitions", {kTestCapacity, {20}, false, kFamilyCartridge}, 500'000},
        MediaCase{"WriteProtected", {kTestCapacity, {}, true, kFamilyCartridge}, 0},
        MediaCase{"Largest",
                  {kMaximumCapacityUnits * kCapacityUnitBytes, {}, false, kFamilyCartridge},
                  0}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(EndToEnd, BlockSizeSetIsReportedAndUsed) {
    TAPE_SET_MEDIA_PARAMETERS request{2048};
    ASSERT_EQ(device->set_media_parameters(request), TAPE_STATUS_SUCCESS);
    EXPECT_EQ(drive->status().block_length, 2048u);
    EXPECT_EQ(media().BlockSize, 2048u);
    // One request of 6144 bytes is cut into blocks of 2048, so the end of data moves to 3 and not
    // to 1.
    const Bytes data = pattern(3 * 2048, 1);
    EXPECT_EQ(device->write(data, 2048).status, TAPE_STATUS_SUCCESS);
    EXPECT_EQ(drive->partition_status(0).end_of_data, 3u);
    // Zero switches back to variable blocks. The value after it, one above the longest block, must
    // be refused.
    request.BlockSize = 0;
    ASSERT_EQ(device->set_media_parameters(request), TAPE_STATUS_SUCCESS);
    EXPECT_EQ(drive->status().block_length, 0u);
    request.BlockSize = kMaximumBlockLength + 1;
    EXPECT_EQ(device->set_media_parameters(request), TAPE_STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(EndToEnd, DriveParametersReportTheDriveAndRoundTrip) {
    TAPE_GET_DRIVE_PARAMETERS reported{};
    ASSERT_EQ(device->get_drive_parameters(reported), TAPE_STATUS_SUCCESS);
    EXPECT_EQ(reported.MaximumBlockSize, kMaximumBlockLength);
    EXPECT_EQ(reported.MinimumBlockSize, 1u);
    EXPECT_EQ(reported.MaximumPartitionCount, kMaximumPartitions);
    EXPECT_EQ(reported.Compression, 0);
    EXPECT_EQ(reported.ReportSetmarks, 0);

    // Both settings start off, as checked above. Turning them on and then off shows that the
    // request can clear them as well as set them.
    for (const bool on : {true, false}) {
        TAPE_SET_DRIVE_PARAMETERS change{};
        change.Compression = on;
        change.ReportSetmarks = on;
        ASSERT_EQ(device->set_drive_parameters(change), TAPE_STATUS_SUCCESS);
        EXPECT_EQ(drive->status().compression, on);
        EXPECT_EQ(drive->status().report_setmarks, on);
        ASSERT_EQ(device->get_drive_parameters(reported), TAPE_STATUS_SUCCESS);
        EXPECT_EQ(reported.Compression, on ? 1 : 0);
        EXPECT_EQ(reported.ReportSetmarks, on ? 1 : 0);
    }
}

// second_partition_units is 0 where no second partition is expected, since the drive gives a
// capacity of 0 for a partition it does not have.
struct PartitionCase {
    const char* name;
    ULONG method;
    ULONG count;
    ULONG size;
    ULONG partitions;
    std::uint64_t second_partition_units;
};

class CreatePartitionTest : public EndToEnd, public ::testing::WithParamInterface<PartitionCase> {};

TEST_P(CreatePartitionTest, TheDriveIsPartitionedAsAsked) {
    const PartitionCase& c = GetParam();
    // A block on the tape beforehand makes the last check mean something: an end of data of 0
    // shows that partitioning discarded it.
    write(1000, 1);
    ASSERT_EQ(create_partition(c.method, c.count, c.size), TAPE_STATUS_SUCCESS);
    EXPECT_EQ(drive->status().partition_count, c.partitions);
    EXPECT_EQ(media().PartitionCount, c.partitions);
    EXPECT_EQ(drive->partition_status(1).capacity_units, c.second_partition_units);
    EXPECT_EQ(drive->partition_status(0).end_of_data, 0u);
}

// Rounds up, so a remainder of even one byte takes a whole further unit and the partition is not
// smaller than asked for.
constexpr std::uint64_t kTenMegabytesInUnits =
    (10 * kPartitionSizeUnitBytes + kCapacityUnitBytes - 1) / kCapacityUnitBytes;

// The size counts just for InitiatorTwo. With one initiator partition there is no second one to
// size, select partitions split the units in half, and the fixed method gives one partition
// although 2 and 10 are passed.
INSTANTIATE_TEST_SUITE_P(
    Methods, CreatePartitionTest,
    ::testing::Values(PartitionCase{"InitiatorTwo", TAPE_INITIATOR_PARTITIONS, 2, 10, 2,
                                    kTenMegabytesInUnits},
                      PartitionCase{"InitiatorOne", TAPE_INITIATOR_PARTITIONS, 1, 10, 1, 0},
                      PartitionCase{"SelectTwo", TAPE_SELECT_PARTITIONS, 2, 0, 2,
                                    kTestCapacity / kCapacityUnitBytes / 2},
                      PartitionCase{"Fixed", TAPE_FIXED_PARTITIONS, 2, 10, 1, 0}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The end of data still at 1 shows that the refusal came before the tape was touched.
TEST_F(EndToEnd, PartitionTooLargeIsRefusedAndNothingIsLost) {
    write(1000, 1);
    EXPECT_EQ(create_partition(TAPE_INITIATOR_PARTITIONS, 2, 1000),
              TAPE_STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(drive->status().partition_count, 1u);
    EXPECT_EQ(drive->partition_status(0).end_of_data, 1u);
}

// Returns a reference into types, so types must outlive its use. The structure declares room for
// one entry, which is the one read here.
const DEVICE_MEDIA_INFO& first_entry(const GET_MEDIA_TYPES& types) { return types.MediaInfo[0]; }

TEST_F(EndToEnd, MediaTypesWithTheFamilysCartridge) {
    ASSERT_TRUE(drive->set_write_protected(true));
    TAPE_SET_MEDIA_PARAMETERS block{512};
    ASSERT_EQ(device->set_media_parameters(block), TAPE_STATUS_SUCCESS);
    GET_MEDIA_TYPES types{};
    ASSERT_EQ(device->get_media_types(types), TAPE_STATUS_SUCCESS);
    EXPECT_EQ(types.DeviceType, FILE_DEVICE_TAPE);
    // Fatal, because the checks below read the first entry.
    ASSERT_EQ(types.MediaInfoCount, 1u);
    const auto& tape = first_entry(types).DeviceSpecific.TapeInfo;
    EXPECT_EQ(tape.MediaType, kSupportedMediaType);
    EXPECT_EQ(tape.MediaCharacteristics,
              MEDIA_READ_WRITE | MEDIA_CURRENTLY_MOUNTED | MEDIA_WRITE_PROTECTED);
    EXPECT_EQ(tape.CurrentBlockSize, 512u);
    EXPECT_EQ(tape.BusType, BusTypeScsi);
    EXPECT_EQ(tape.BusSpecificData.ScsiInformation.DensityCode, kDriveDensity);
}

// With no cartridge, or one of another family, the entry still names the supported media type, but
// the mounted flag is absent. MEDIA_READ_WRITE remains in both cases.
TEST_F(EndToEnd, MediaTypesWithoutOrWithAForeignCartridgeShowNothingMounted) {
    ASSERT_TRUE(drive->remove_cartridge());
    GET_MEDIA_TYPES types{};
    ASSERT_EQ(device->get_media_types(types), TAPE_STATUS_SUCCESS);
    EXPECT_EQ(first_entry(types).DeviceSpecific.TapeInfo.MediaCharacteristics, MEDIA_READ_WRITE);

    start({kTestCapacity, {}, false, 0x26});
    // Cleared so that the answer to the first request cannot satisfy the checks on the second.
    types = {};
    ASSERT_EQ(device->get_media_types(types), TAPE_STATUS_SUCCESS);
    EXPECT_EQ(first_entry(types).DeviceSpecific.TapeInfo.MediaType, kSupportedMediaType);
    EXPECT_EQ(first_entry(types).DeviceSpecific.TapeInfo.MediaCharacteristics, MEDIA_READ_WRITE);
}

TEST_F(EndToEnd, ForeignDriveIsNotAttached) {
    // Frees the image for the second drive. From here on the drive member points to a destroyed
    // object and must not be used in this test.
    device.reset();
    auto opened = EmulatedDrive::open(image, {"KAVRO", "ZRT TAPE", "0100", false});
    ASSERT_TRUE(opened);
    // Opening the drive succeeds; the refusal has to come from the class host, with the
    // identification it found in the message.
    const auto attached = TapeDevice::attach(std::move(*opened));
    ASSERT_FALSE(attached);
    EXPECT_NE(attached.error().message.find("ZRT TAPE"), std::string::npos);
}

TEST_F(EndToEnd, WriteProtectedCartridgeRefusesEveryWrite) {
    // Written while the cartridge still allows it, so there is an end of data, 1, that a write or
    // erase slipping through would change.
    write(1000, 1);
    ASSERT_TRUE(drive->set_write_protected(true));
    const Bytes data = pattern(100, 2);
    EXPECT_EQ(device->write(data, 0).status, TAPE_STATUS_MEDIA_WRITE_PROTECTED);
    EXPECT_EQ(marks(TAPE_FILEMARKS, 1), TAPE_STATUS_MEDIA_WRITE_PROTECTED);
    TAPE_ERASE erase{TAPE_ERASE_SHORT, 0};
    // An erase from the beginning would move the end of data to 0, so finding it still at 1 proves
    // that nothing was erased. Rewinding is allowed on a protected cartridge.
    ASSERT_EQ(set_position(TAPE_REWIND, 0), TAPE_STATUS_SUCCESS);
    EXPECT_EQ(device->erase(erase), TAPE_STATUS_MEDIA_WRITE_PROTECTED);
    EXPECT_EQ(drive->partition_status(0).end_of_data, 1u);
    EXPECT_EQ(media().WriteProtected, 1);
}

TEST_F(EndToEnd, NoMediaIsReportedAsSuch) {
    ASSERT_TRUE(drive->remove_cartridge());
    EXPECT_EQ(device->get_status(), TAPE_STATUS_NO_MEDIA);
    TAPE_GET_MEDIA_PARAMETERS parameters{};
    EXPECT_EQ(device->get_media_parameters(parameters), TAPE_STATUS_NO_MEDIA);
    const Bytes data = pattern(100, 1);
    EXPECT_EQ(device->write(data, 0).status, TAPE_STATUS_NO_MEDIA);
    EXPECT_EQ(set_position(TAPE_REWIND, 0), TAPE_STATUS_NO_MEDIA);
}

TEST_F(EndToEnd, OperatorRemovalRequestIsNoMedia) {
    drive->fail_command(kOperatorMediumRemovalRequest);
    EXPECT_EQ(device->get_status(), TAPE_STATUS_NO_MEDIA);
    // An injected failure is used up by one command, so it is set again for the second request.
    // The status after that succeeds because nothing is pending.
    drive->fail_command(kOperatorMediumRemovalRequest);
    EXPECT_EQ(set_position(TAPE_REWIND, 0), TAPE_STATUS_NO_MEDIA);
    EXPECT_EQ(device->get_status(), TAPE_STATUS_SUCCESS) << "the next command runs as usual";
}

TEST_F(EndToEnd, HardwareErrorAndTimeOutFailTheRequest) {
    drive->fail_command(kInternalTargetFailure);
    EXPECT_EQ(device->get_status(), TAPE_STATUS_IO_DEVICE_ERROR);
    drive->time_out_command();
    EXPECT_EQ(set_position(TAPE_REWIND, 0), TAPE_STATUS_IO_TIMEOUT);
    // Fatal, because the next line dereferences the pointer. The recorded transport result shows
    // that the command timed out.
    ASSERT_NE(device->last_failure(), nullptr);
    EXPECT_EQ(device->last_failure()->outcome.transport, TransportResult::Timeout);
}

TEST_F(EndToEnd, LoadUnloadAndLock) {
    // Moves the tape to block 1, so the position of 0 after the load shows that loading went back
    // to the beginning.
    write(1000, 1);
    ASSERT_EQ(prepare(TAPE_UNLOAD), TAPE_STATUS_SUCCESS);
    EXPECT_FALSE(drive->status().loaded);
    EXPECT_EQ(device->get_status(), TAPE_STATUS_NO_MEDIA);
    ASSERT_EQ(prepare(TAPE_LOAD), TAPE_STATUS_SUCCESS);
    // The probe after the load took the unit attention with the remaining capacity.
    EXPECT_EQ(remaining_capacity_in_extension(), drive->partition_status(0).remaining_units);
    EXPECT_EQ(device->get_status(), TAPE_STATUS_SUCCESS);
    EXPECT_EQ(position().second, 0u);

    // While removal is prevented the unload must fail and the cartridge stay loaded. After the
    // unlock the same request succeeds.
    ASSERT_EQ(prepare(TAPE_LOCK), TAPE_STATUS_SUCCESS);
    EXPECT_TRUE(drive->status().removal_prevented);
    EXPECT_EQ(prepare(TAPE_UNLOAD), TAPE_STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(drive->status().loaded);
    ASSERT_EQ(prepare(TAPE_UNLOCK), TAPE_STATUS_SUCCESS);
    EXPECT_FALSE(drive->status().removal_prevented);
    EXPECT_EQ(prepare(TAPE_UNLOAD), TAPE_STATUS_SUCCESS);
}

TEST_F(EndToEnd, EraseMakesTheEndOfData) {
    for (std::uint32_t b = 0; b < 4; ++b) write(1000, b);
    // Each pass starts with four blocks. Erasing at block 2 cuts the end of data to 2, and the two
    // writes at the end bring it back to 4 for the next type.
    for (const ULONG type : {TAPE_ERASE_SHORT, TAPE_ERASE_LONG}) {
        ASSERT_EQ(set_position(TAPE_LOGICAL_BLOCK, 2), TAPE_STATUS_SUCCESS);
        TAPE_ERASE erase{type, 0};
        ASSERT_EQ(device->erase(erase), TAPE_STATUS_SUCCESS);
        EXPECT_EQ(drive->partition_status(0).end_of_data, 2u);
        EXPECT_EQ(set_position(TAPE_SPACE_END_OF_DATA, 0), TAPE_STATUS_SUCCESS);
        EXPECT_EQ(position().second, 2u);
        write(1000, 9);
        write(1000, 9);
    }
}

TEST_F(EndToEnd, SetmarksAreWrittenAndReportedWhenAskedFor) {
    write(100, 1);
    ASSERT_EQ(marks(TAPE_SETMARKS, 1), TAPE_STATUS_SUCCESS);
    write(100, 2);
    ASSERT_EQ(marks(TAPE_LONG_FILEMARKS, 2), TAPE_STATUS_SUCCESS);
    // Data, setmark, data and two filemarks: five block numbers, since each mark takes one.
    EXPECT_EQ(drive->partition_status(0).end_of_data, 5u);

    // Reporting has to be on before the reads, or the drive would not stop at the setmark with a
    // report of its own.
    TAPE_SET_DRIVE_PARAMETERS report{};
    report.ReportSetmarks = 1;
    ASSERT_EQ(device->set_drive_parameters(report), TAPE_STATUS_SUCCESS);
    ASSERT_EQ(set_position(TAPE_REWIND, 0), TAPE_STATUS_SUCCESS);
    Bytes buffer(100);
    ASSERT_EQ(device->read(buffer, 0).status, TAPE_STATUS_SUCCESS);
    const IoResult stopped = device->read(buffer, 0);
    EXPECT_EQ(stopped.reason, StopReason::Setmark);
    EXPECT_EQ(stopped.status, TAPE_STATUS_SETMARK_DETECTED);
    // The read that stopped at the setmark also moved past it, so this one gets the second data
    // block without any spacing in between.
    const IoResult second = device->read(buffer, 0);
    EXPECT_EQ(second.bytes, 100u);
    EXPECT_EQ(buffer, pattern(100, 2));
    EXPECT_EQ(device->read(buffer, 0).reason, StopReason::Filemark);
}

TEST_F(EndToEnd, ThreeFilesSpaceBackAndReadTheSecond) {
    for (std::uint32_t file = 1; file <= 3; ++file) {
        // Length and tag both tell the files apart: the second has blocks of 4002 bytes with tags
        // 20 to 22. Its blocks are numbered 4 to 6, between the filemarks at 3 and 7.
        for (std::uint32_t block = 0; block < 3; ++block) write(4000 + file, file * 10 + block);
        ASSERT_EQ(marks(TAPE_FILEMARKS, 1), TAPE_STATUS_SUCCESS);
    }
    // At the end of the third file's filemark: back over three filemarks, then forward over
    // one, to the start of the second file.
    ASSERT_EQ(set_position(TAPE_SPACE_FILEMARKS, -3), TAPE_STATUS_SUCCESS);
    ASSERT_EQ(set_position(TAPE_SPACE_FILEMARKS, 1), TAPE_STATUS_SUCCESS);
    EXPECT_EQ(position().second, 4u);
    Bytes buffer(10'000);
    for (std::uint32_t block = 0; block < 3; ++block) {
        const IoResult result = device->read(buffer, 0);
        ASSERT_EQ(result.bytes, 4002u);
        // The buffer holds 10,000 bytes and the block 4002, so the read ends with the block and
        // reports it as short.
        EXPECT_EQ(result.reason, StopReason::ShortBlock);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4002), pattern(4002, 20 + block));
    }
    const IoResult end_of_file = device->read(buffer, 0);
    EXPECT_EQ(end_of_file.reason, StopReason::Filemark);
    EXPECT_EQ(end_of_file.bytes, 0u);
    expect_position_matches_drive();
}

TEST_F(EndToEnd, TwoPartitionsUsedSideBySide) {
    // Leaves the tape at the start of partition 1, so the two writes below become its blocks 0 and
    // 1.
    ASSERT_EQ(create_partition(TAPE_INITIATOR_PARTITIONS, 2, 10), TAPE_STATUS_SUCCESS);
    write(50'000, 1);
    write(50'000, 2);
    ASSERT_EQ(set_position(TAPE_LOGICAL_BLOCK, 0, 2), TAPE_STATUS_SUCCESS);
    write(70'000, 3);
    ASSERT_EQ(marks(TAPE_FILEMARKS, 1), TAPE_STATUS_SUCCESS);

    // The remaining capacity is the current partition's.
    EXPECT_EQ(static_cast<std::uint64_t>(media().Remaining.QuadPart),
              drive->partition_status(1).remaining_units * kCapacityUnitBytes);
    EXPECT_LT(drive->partition_status(1).remaining_units, kTenMegabytesInUnits);

    // Block 1 of partition 1 must still hold tag 2, which shows that the writes to partition 2 did
    // not touch it.
    ASSERT_EQ(set_position(TAPE_LOGICAL_BLOCK, 1, 1), TAPE_STATUS_SUCCESS);
    Bytes buffer(50'000);
    ASSERT_EQ(device->read(buffer, 0).status, TAPE_STATUS_SUCCESS);
    EXPECT_EQ(buffer, pattern(50'000, 2));
    ASSERT_EQ(set_position(TAPE_LOGICAL_BLOCK, 0, 2), TAPE_STATUS_SUCCESS);
    // Sized to the whole block, so that the read does not end for lack of room.
    buffer.resize(70'000);
    ASSERT_EQ(device->read(buffer, 0).status, TAPE_STATUS_SUCCESS);
    EXPECT_EQ(buffer, pattern(70'000, 3));
    EXPECT_EQ(position(), (std::pair<ULONG, ULONGLONG>{2, 1}));

    // The next run of the tool finds the drive as this one left it.
    attach();
    // Reading block 0 left the tape at block 1 of partition 2. The reopened drive must report the
    // same place, and at the first request: attach() takes no unit attention, unlike start().
    EXPECT_EQ(position(), (std::pair<ULONG, ULONGLONG>{2, 1}));
    EXPECT_EQ(media().PartitionCount, 2u);
}

}  // namespace
}  // namespace zrt::sim::test
