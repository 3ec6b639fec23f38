// The whole stack (TapeDevice, the driver, the iSCSI transport) against tgt's virtual tape, a
// target written by others. Where tgt departs from the SCSI stream commands, the test says so
// and asserts what tgt does, so that a change in our stack, not in tgt, is what fails.
#include <signal.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "devices/open_device.h"
#include "classhost/tape_device.h"
#include "iscsi/iscsi_transport.h"
#include "scsi/cdb.h"
#include "scsi/sense.h"
#include "tests/iscsi/peer.h"
#include "tests/iscsi/shared_peer.h"
#include "tests/support/patterns.h"

namespace zrt {
namespace {

using iscsi::testing::kForeignLun;
using iscsi::testing::kTapeLun;
using iscsi::testing::Peer;
using iscsi::testing::SharedPeerTest;

constexpr std::uint32_t kVariable = 0;
constexpr std::uint32_t kRawTimeoutSeconds = 30;
constexpr std::uint8_t kAscInvalidOpcode = 0x20;
constexpr std::uint8_t kAscInvalidFieldInCdb = 0x24;
constexpr std::uint8_t kAscInvalidFieldInParameters = 0x26;
constexpr std::uint8_t kAscRemovalPrevented = 0x53;
constexpr std::size_t kRemainingCapacityOffset = 4;  // after DriveId in the per-device area

using zrt::test::pattern_block;

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string text;
    char two[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x ", b);
        text += two;
    }
    return text;
}

// A second session on the same LU for what the driver never sends (the tape position, the
// block length and the prevention of removal belong to the LU, not to a session). It is the
// bare iSCSI session: the device-opening layer would refuse a second holder of the drive.
class SideSession {
public:
    explicit SideSession(const std::string& address) {
        Result<std::unique_ptr<Transport>> opened = iscsi::open_transport(address);
        EXPECT_TRUE(opened) << opened.error().message;
        if (opened) transport_ = std::move(opened.value());
        run(cdb::test_unit_ready());  // takes the unit attention of the new session
    }

    struct Reply {
        std::uint8_t status;
        std::uint8_t key;
        std::uint8_t asc;
        std::uint8_t ascq;
    };

    Reply run(std::span<const std::uint8_t> cdb, std::vector<std::uint8_t> out = {}) {
        std::array<std::uint8_t, kMinimumSenseLength> sense{};
        const ScsiOutcome outcome = transport_->execute(
            {.cdb = cdb,
             .direction = out.empty() ? DataDirection::None : DataDirection::Out,
             .data = out,
             .timeout_seconds = kRawTimeoutSeconds},
            sense);
        EXPECT_EQ(outcome.transport, TransportResult::Delivered);
        const SenseData parsed = parse_sense(std::span(sense).first(outcome.sense_length));
        return {outcome.scsi_status, parsed.key, parsed.asc, parsed.ascq};
    }

    // MODE SELECT(6) with PF of a header and a block descriptor: the one form of it the peer
    // takes. block_length 0 is variable-block mode.
    Reply select_block_length(std::uint32_t block_length) {
        return run(cdb::mode_select6(true, 12),
                   {0, 0, 0x10, 8, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(block_length >> 16),
                    static_cast<std::uint8_t>(block_length >> 8),
                    static_cast<std::uint8_t>(block_length)});
    }

private:
    std::unique_ptr<Transport> transport_;
};

// Runs an action when the scope ends, also when an assertion ends the test early: the tests of
// one process share the peer's LU.
class OnExit {
public:
    explicit OnExit(std::function<void()> action) : action_(std::move(action)) {}
    ~OnExit() { action_(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    std::function<void()> action_;
};

class DeviceInterop : public SharedPeerTest<DeviceInterop> {
protected:
    void SetUp() override {
        SharedPeerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        Result<std::unique_ptr<TapeDevice>> attached = attach(kTapeLun);
        ASSERT_TRUE(attached) << attached.error().message;
        tape_ = std::move(attached.value());
        // The unit attention of the new session; its own test looks at it.
        tape_->get_status();
        ASSERT_EQ(rewind(), TAPE_STATUS_SUCCESS);
    }

    static Result<std::unique_ptr<TapeDevice>> attach(std::uint32_t lun) {
        devices::OpenResult transport = devices::open_transport(peer().address(lun));
        if (!transport) return Error{transport.error().message};
        return TapeDevice::attach(std::move(transport.value()));
    }

    TAPE_STATUS rewind() {
        TAPE_SET_POSITION request{};
        request.Method = TAPE_REWIND;
        return tape_->set_position(request);
    }

    TAPE_STATUS space(ULONG method, std::int64_t count) {
        TAPE_SET_POSITION request{};
        request.Method = method;
        request.Offset.QuadPart = count;
        return tape_->set_position(request);
    }

    TAPE_STATUS write_marks(ULONG type, ULONG count) {
        TAPE_WRITE_MARKS request{};
        request.Type = type;
        request.Count = count;
        return tape_->write_marks(request);
    }

    TAPE_STATUS prepare(ULONG operation) {
        TAPE_PREPARE request{};
        request.Operation = operation;
        return tape_->prepare(request);
    }

    void write_block(const std::vector<std::uint8_t>& block) {
        const IoResult written = tape_->write(block, kVariable);
        ASSERT_EQ(written.status, TAPE_STATUS_SUCCESS);
        ASSERT_EQ(written.bytes, block.size());
    }

    // Reads one variable block into a buffer twice its size: the peer cuts a block short when
    // the buffer is less than twice the block (see the transport's tests).
    void expect_block(const std::vector<std::uint8_t>& expected) {
        std::vector<std::uint8_t> buffer(std::max<std::size_t>(2 * expected.size(), 2));
        const IoResult read = tape_->read(buffer, kVariable);
        ASSERT_EQ(read.status, TAPE_STATUS_SUCCESS);
        ASSERT_EQ(read.bytes, expected.size());
        EXPECT_EQ(read.reason, StopReason::ShortBlock);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
    }

    void expect_filemark() {
        std::vector<std::uint8_t> buffer(4096);
        const IoResult read = tape_->read(buffer, kVariable);
        EXPECT_EQ(read.status, TAPE_STATUS_FILEMARK_DETECTED);
        EXPECT_EQ(read.reason, StopReason::Filemark);
        EXPECT_EQ(read.bytes, 0u);
    }

    std::uint32_t remaining_capacity() const {
        std::uint32_t units = 0;
        std::memcpy(&units, tape_->minitape_extension().data() + kRemainingCapacityOffset,
                    sizeof units);
        return units;
    }

    std::unique_ptr<TapeDevice> tape_;
};

TEST_F(DeviceInterop, ClaimsTheKavroLunAndRefusesTheForeignOne) {
    EXPECT_EQ(tape_->inquiry().vendor, "KAVRO");
    EXPECT_EQ(tape_->inquiry().product, "ZRT-TEST");

    const Result<std::unique_ptr<TapeDevice>> foreign = attach(kForeignLun);
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().message.find("vendor 'FOREIGN'"), std::string::npos)
        << foreign.error().message;
}

// The new session's unit attention meets RESERVE(6) first; the host still gets it, once.
TEST_F(DeviceInterop, UnitAttentionOfANewSessionIsABusResetOnce) {
    tape_.reset();
    Result<std::unique_ptr<TapeDevice>> fresh = attach(kTapeLun);
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_EQ((*fresh)->get_status(), TAPE_STATUS_BUS_RESET);
    EXPECT_EQ((*fresh)->get_status(), TAPE_STATUS_SUCCESS);
}

TEST_F(DeviceInterop, RewindSendsItsCapacityProbe) {
    std::vector<std::pair<std::vector<std::uint8_t>, std::uint32_t>> sent;
    tape_->set_observer([&sent](const CommandRecord& record) {
        sent.emplace_back(std::vector<std::uint8_t>(record.cdb.begin(), record.cdb.end()),
                          record.timeout_seconds);
    });
    ASSERT_EQ(rewind(), TAPE_STATUS_SUCCESS);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].first, (std::vector<std::uint8_t>{0x01, 0, 0, 0, 0, 0}));
    EXPECT_EQ(sent[0].second, 250u);
    EXPECT_EQ(sent[1].first, (std::vector<std::uint8_t>{0x03, 0, 0, 0, 26, 0}));
    // The peer's REQUEST SENSE is 18 bytes of NO SENSE: no capacity bytes 23 to 25.
    EXPECT_EQ(remaining_capacity(), 0u);
}

class VariableBlocks : public DeviceInterop,
                       public ::testing::WithParamInterface<std::vector<std::size_t>> {};

TEST_P(VariableBlocks, ComeBackByteForByte) {
    std::vector<std::vector<std::uint8_t>> blocks;
    for (std::size_t i = 0; i < GetParam().size(); ++i) {
        blocks.push_back(pattern_block(GetParam()[i], static_cast<std::uint8_t>(i + 1)));
        write_block(blocks.back());
    }
    ASSERT_EQ(write_marks(TAPE_FILEMARKS, 1), TAPE_STATUS_SUCCESS);
    ASSERT_EQ(rewind(), TAPE_STATUS_SUCCESS);
    for (const auto& block : blocks) expect_block(block);
    expect_filemark();

    // A buffer of exactly the block's size: no incorrect length at all.
    ASSERT_EQ(rewind(), TAPE_STATUS_SUCCESS);
    std::vector<std::uint8_t> exact(blocks.front().size());
    const IoResult read = tape_->read(exact, kVariable);
    EXPECT_EQ(read.status, TAPE_STATUS_SUCCESS);
    EXPECT_EQ(read.reason, StopReason::None);
    EXPECT_EQ(exact, blocks.front());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, VariableBlocks,
    ::testing::Values(std::vector<std::size_t>{1, 2, 3}, std::vector<std::size_t>{512, 4096, 65536},
                      // More than one iSCSI burst each, and the peer's largest block (1 MiB).
                      std::vector<std::size_t>{256 * 1024, 1024 * 1024 - 1, 1024 * 1024}),
    [](const auto& test) { return "Set" + std::to_string(test.index); });

// The peer swaps the residual of a read that ends with ILI: it sends only the buffer's size
// minus the block's, so a block of more than half the buffer arrives cut (40,000 bytes into
// 64 KiB arrive as 25,536). That read must fail, and the bytes it reports must be the block's.
TEST_F(DeviceInterop, BlockCutByThePeerIsNotReportedAsRead) {
    const std::vector<std::uint8_t> block = pattern_block(40000, 11);
    write_block(block);
    ASSERT_EQ(rewind(), TAPE_STATUS_SUCCESS);
    std::vector<std::uint8_t> buffer(64 * 1024, 0xee);
    const IoResult read = tape_->read(buffer, kVariable);
    EXPECT_NE(read.status, TAPE_STATUS_SUCCESS) << "a block that arrived cut was read whole";
    ASSERT_LE(read.bytes, block.size());
    EXPECT_TRUE(std::equal(block.begin(), block.begin() + read.bytes, buffer.begin()))
        << read.bytes << " bytes reported, but only the first 25,536 arrived";
}

// A buffer shorter than the block: the peer reports ILI with a negative residue, moves past
// the block and sends none of it. The read fails, and claims no byte it did not get.
TEST_F(DeviceInterop, BlockLongerThanTheBufferFailsAndIsPassed) {
    const std::vector<std::uint8_t> longer = pattern_block(1000, 12);
    const std::vector<std::uint8_t> next = pattern_block(300, 13);
    write_block(longer);
    write_block(next);
    ASSERT_EQ(rewind(), TAPE_STATUS_SUCCESS);

    std::vector<std::uint8_t> small(100, 0xee);
    const IoResult read = tape_->read(small, kVariable);
    EXPECT_NE(read.status, TAPE_STATUS_SUCCESS);
    ASSERT_LE(read.bytes, small.size());
    EXPECT_TRUE(std::equal(small.begin(), small.begin() + read.bytes, longer.begin()))
        << read.bytes << " bytes reported, but the peer sent none";
    expect_block(next);
}

TEST_F(DeviceInterop, FixedBlocksComeBackByteForByte) {
    constexpr std::uint32_t kBlock = 512;
    // The peer refuses the driver's MODE SELECT of a block descriptor, which carries no PF:
    // the peer requires PF (05/24/00).
    TAPE_SET_MEDIA_PARAMETERS media{};
    media.BlockSize = kBlock;
    EXPECT_EQ(tape_->set_media_parameters(media), TAPE_STATUS_INVALID_DEVICE_REQUEST);
    ASSERT_NE(tape_->last_failure(), nullptr);
    EXPECT_EQ(tape_->last_failure()->cdb, (std::vector<std::uint8_t>{0x15, 0, 0, 0, 12, 0}));

    // So the block length is set beside the driver, in the form the peer takes.
    SideSession side(peer().address(kTapeLun));
    const OnExit back_to_variable([&side] { side.select_block_length(0); });
    ASSERT_EQ(side.select_block_length(kBlock).status, kScsiStatusGood);

    const std::vector<std::uint8_t> data = pattern_block(8 * kBlock, 3);
    const IoResult written = tape_->write(data, kBlock);
    EXPECT_EQ(written.status, TAPE_STATUS_SUCCESS);
    EXPECT_EQ(written.bytes, data.size());
    ASSERT_EQ(write_marks(TAPE_FILEMARKS, 1), TAPE_STATUS_SUCCESS);
    ASSERT_EQ(rewind(), TAPE_STATUS_SUCCESS);

    // Asking for more blocks than there are: the filemark stops the read after the eight.
    std::vector<std::uint8_t> buffer(16 * kBlock);
    const IoResult read = tape_->read(buffer, kBlock);
    EXPECT_EQ(read.status, TAPE_STATUS_FILEMARK_DETECTED);
    EXPECT_EQ(read.reason, StopReason::Filemark);
    EXPECT_EQ(read.bytes, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));

    // The peer reports end of data in fixed-block mode as MEDIUM ERROR 03/31/00, not as
    // BLANK CHECK: the host can only call it a data error.
    const IoResult end = tape_->read(buffer, kBlock);
    EXPECT_EQ(end.status, TAPE_STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(end.bytes, 0u);
    ASSERT_NE(tape_->last_failure(), nullptr);
    ASSERT_GE(tape_->last_failure()->sense.size(), 14u);
    EXPECT_EQ(tape_->last_failure()->sense[12], 0x31);
}

TEST_F(DeviceInterop, FilemarksAreSpacedOverForwards) {
    const std::vector<std::uint8_t> first = pattern_block(100, 1);
    const std::vector<std::uint8_t> second = pattern_block(200, 2);
    const std::vector<std::uint8_t> third = pattern_block(300, 3);
    write_block(first);
    ASSERT_EQ(write_marks(TAPE_FILEMARKS, 1), TAPE_STATUS_SUCCESS);
    write_block(second);
    ASSERT_EQ(write_marks(TAPE_FILEMARKS, 1), TAPE_STATUS_SUCCESS);
    write_block(third);

    ASSERT_EQ(rewind(), TAPE_STATUS_SUCCESS);
    ASSERT_EQ(space(TAPE_SPACE_FILEMARKS, 1), TAPE_STATUS_SUCCESS);
    expect_block(second);

    ASSERT_EQ(rewind(), TAPE_STATUS_SUCCESS);
    ASSERT_EQ(space(TAPE_SPACE_FILEMARKS, 2), TAPE_STATUS_SUCCESS);
    expect_block(third);

    // The peer counts filemarks as blocks when spacing over blocks, and reports no filemark:
    // two blocks from the start pass the first block and the filemark after it.
    ASSERT_EQ(rewind(), TAPE_STATUS_SUCCESS);
    ASSERT_EQ(space(TAPE_SPACE_RELATIVE_BLOCKS, 2), TAPE_STATUS_SUCCESS);
    expect_block(second);

    // The peer spaces backwards over filemarks one record too far: from the end it stops
    // before the block preceding the last filemark, where the next read should have met that
    // filemark.
    ASSERT_EQ(space(TAPE_SPACE_END_OF_DATA, 0), TAPE_STATUS_SUCCESS);
    ASSERT_EQ(space(TAPE_SPACE_FILEMARKS, -1), TAPE_STATUS_SUCCESS);
    expect_block(second);
    expect_filemark();
    expect_block(third);
}

TEST_F(DeviceInterop, SpaceToEndOfDataAndAppend) {
    const std::vector<std::uint8_t> first = pattern_block(1000, 4);
    const std::vector<std::uint8_t> appended = pattern_block(3000, 5);
    write_block(first);
    ASSERT_EQ(write_marks(TAPE_FILEMARKS, 1), TAPE_STATUS_SUCCESS);

    ASSERT_EQ(rewind(), TAPE_STATUS_SUCCESS);
    ASSERT_EQ(space(TAPE_SPACE_END_OF_DATA, 0), TAPE_STATUS_SUCCESS);
    write_block(appended);

    ASSERT_EQ(rewind(), TAPE_STATUS_SUCCESS);
    expect_block(first);
    expect_filemark();
    expect_block(appended);
}

TEST_F(DeviceInterop, ReadAtEndOfDataClaimsNoBytes) {
    write_block(pattern_block(1000, 4));
    ASSERT_EQ(rewind(), TAPE_STATUS_SUCCESS);
    ASSERT_EQ(space(TAPE_SPACE_END_OF_DATA, 0), TAPE_STATUS_SUCCESS);
    // The peer answers BLANK CHECK (with EOM) and VALID clear, and sends the whole buffer's
    // length of stale bytes with no residual. No block was read: no bytes may be claimed.
    std::vector<std::uint8_t> buffer(4096);
    const IoResult end = tape_->read(buffer, kVariable);
    EXPECT_EQ(end.status, TAPE_STATUS_NO_DATA_DETECTED);
    EXPECT_EQ(end.reason, StopReason::EndOfData);
    EXPECT_EQ(end.bytes, 0u) << "the stale bytes sent with BLANK CHECK were taken as data";
}

TEST_F(DeviceInterop, LockPreventsRemovalUntilUnlocked) {
    SideSession side(peer().address(kTapeLun));
    // LOAD UNLOAD with bit 1 of byte 4 (retension) set: what the peer takes as "eject" (see
    // below).
    const cdb::Cdb6 eject = cdb::load_unload(false, true);
    const cdb::Cdb6 reload = cdb::load_unload(true, true);
    const OnExit allow_and_reload([&side, &reload] {
        side.run(cdb::prevent_allow_medium_removal(false));
        side.run(reload);
    });

    ASSERT_EQ(prepare(TAPE_LOCK), TAPE_STATUS_SUCCESS);
    const SideSession::Reply refused = side.run(eject);
    EXPECT_EQ(refused.status, kScsiStatusCheckCondition);
    EXPECT_EQ(refused.key, kSenseKeyIllegalRequest);
    EXPECT_EQ(refused.asc, kAscRemovalPrevented);
    EXPECT_EQ(tape_->get_status(), TAPE_STATUS_SUCCESS);

    ASSERT_EQ(prepare(TAPE_UNLOCK), TAPE_STATUS_SUCCESS);
    ASSERT_EQ(side.run(eject).status, kScsiStatusGood);
    EXPECT_EQ(tape_->get_status(), TAPE_STATUS_NO_MEDIA);
    // The peer treats LOAD UNLOAD as START STOP UNIT: the driver's load (byte 4 = 01) is a
    // "start" that succeeds and leaves the peer's tape out.
    EXPECT_EQ(prepare(TAPE_LOAD), TAPE_STATUS_SUCCESS);
    EXPECT_EQ(tape_->get_status(), TAPE_STATUS_NO_MEDIA);
    ASSERT_EQ(side.run(reload).status, kScsiStatusGood);
    EXPECT_EQ(tape_->get_status(), TAPE_STATUS_SUCCESS);
}

TEST_F(DeviceInterop, UnloadLeavesThePeersTapeInPlace) {
    const std::vector<std::uint8_t> first = pattern_block(10, 6);
    const std::vector<std::uint8_t> second = pattern_block(20, 7);
    write_block(first);
    write_block(second);
    ASSERT_EQ(rewind(), TAPE_STATUS_SUCCESS);
    expect_block(first);
    // The peer takes the driver's unload (byte 4 = 00) as "stop": nothing moves.
    ASSERT_EQ(prepare(TAPE_UNLOAD), TAPE_STATUS_SUCCESS);
    EXPECT_EQ(tape_->get_status(), TAPE_STATUS_SUCCESS);
    expect_block(second);
}

TEST_F(DeviceInterop, SetmarksComeBackAsFilemarks) {
    const std::vector<std::uint8_t> after = pattern_block(50, 8);
    // The peer ignores the setmark bit of WRITE FILEMARKS and writes a filemark.
    ASSERT_EQ(write_marks(TAPE_SETMARKS, 1), TAPE_STATUS_SUCCESS);
    write_block(after);
    ASSERT_EQ(rewind(), TAPE_STATUS_SUCCESS);
    expect_filemark();
    expect_block(after);
}

TEST_F(DeviceInterop, MediaTypeReportShowsNothingMounted) {
    GET_MEDIA_TYPES types{};
    ASSERT_EQ(tape_->get_media_types(types), TAPE_STATUS_SUCCESS);
    ASSERT_EQ(types.MediaInfoCount, 1u);
    const auto& entry = types.MediaInfo[0].DeviceSpecific.TapeInfo;
    EXPECT_EQ(entry.MediaType, 83);
    // The peer's medium type byte is 0, not the family's cartridge (0x81).
    EXPECT_EQ(entry.MediaCharacteristics, MEDIA_READ_WRITE);
}

// Requests the peer cannot carry out, each failing with ILLEGAL REQUEST; the device must
// report INVALID_DEVICE_REQUEST and keep working.
struct Refusal {
    const char* name;
    std::function<TAPE_STATUS(TapeDevice&)> request;
    std::uint8_t failing_opcode;
    std::uint8_t asc;
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class PeerRefusals : public DeviceInterop, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PeerRefusals, AreInvalidDeviceRequestsAndTheDeviceKeepsWorking) {
    const Refusal& refusal = GetParam();
    EXPECT_EQ(refusal.request(*tape_), TAPE_STATUS_INVALID_DEVICE_REQUEST);
    const FailedCommand* failure = tape_->last_failure();
    ASSERT_NE(failure, nullptr);
    ASSERT_FALSE(failure->cdb.empty());
    EXPECT_EQ(failure->cdb[0], refusal.failing_opcode) << hex(failure->cdb);
    ASSERT_GE(failure->sense.size(), 14u);
    const SenseData sense = parse_sense(failure->sense);
    EXPECT_EQ(sense.key, kSenseKeyIllegalRequest);
    EXPECT_EQ(sense.asc, refusal.asc);

    EXPECT_EQ(tape_->get_status(), TAPE_STATUS_SUCCESS);
    const std::vector<std::uint8_t> block = pattern_block(700, 9);
    write_block(block);
    ASSERT_EQ(rewind(), TAPE_STATUS_SUCCESS);
    expect_block(block);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, PeerRefusals,
    ::testing::Values(
        Refusal{"EraseShort",
                [](TapeDevice& tape) {
                    TAPE_ERASE request{TAPE_ERASE_SHORT, 0};
                    return tape.erase(request);
                },
                0x19, kAscInvalidOpcode},
        Refusal{"EraseLong",
                [](TapeDevice& tape) {
                    TAPE_ERASE request{TAPE_ERASE_LONG, 0};
                    return tape.erase(request);
                },
                0x19, kAscInvalidOpcode},
        Refusal{"Locate",
                [](TapeDevice& tape) {
                    TAPE_SET_POSITION request{};
                    request.Method = TAPE_LOGICAL_BLOCK;
                    request.Offset.QuadPart = 1;
                    return tape.set_position(request);
                },
                0x2B, kAscInvalidOpcode},
        // The peer fails every MODE SELECT that carries a mode page.
        Refusal{"SetDriveParameters",
                [](TapeDevice& tape) {
                    TAPE_SET_DRIVE_PARAMETERS request{};
                    request.ReportSetmarks = 1;
                    return tape.set_drive_parameters(request);
                },
                0x15, kAscInvalidFieldInParameters},
        // The peer has no Medium Partition page.
        Refusal{"GetDriveParameters",
                [](TapeDevice& tape) {
                    TAPE_GET_DRIVE_PARAMETERS request{};
                    return tape.get_drive_parameters(request);
                },
                0x1A, kAscInvalidFieldInCdb},
        Refusal{"GetMediaParameters",
                [](TapeDevice& tape) {
                    TAPE_GET_MEDIA_PARAMETERS request{};
                    return tape.get_media_parameters(request);
                },
                0x1A, kAscInvalidFieldInCdb},
        Refusal{"CreatePartition",
                [](TapeDevice& tape) {
                    TAPE_CREATE_PARTITION request{TAPE_SELECT_PARTITIONS, 2, 100};
                    return tape.create_partition(request);
                },
                0x1A, kAscInvalidFieldInCdb},
        // The peer requires PF, which the block-descriptor MODE SELECT does not carry.
        Refusal{"SetMediaParameters",
                [](TapeDevice& tape) {
                    TAPE_SET_MEDIA_PARAMETERS request{};
                    request.BlockSize = 1024;
                    return tape.set_media_parameters(request);
                },
                0x15, kAscInvalidFieldInCdb}),
    [](const auto& test) { return std::string(test.param.name); });

// The peer's READ POSITION is a stub: 20 bytes with byte 0 = 0x14, which sets BPU (no block
// position), wherever the tape is. The driver takes BPU as "cannot report the position".
TEST_F(DeviceInterop, PositionIsNotReportedByThePeer) {
    write_block(pattern_block(10, 10));
    TAPE_GET_POSITION position{};
    position.Type = TAPE_LOGICAL_POSITION;
    position.Partition = 7;
    EXPECT_EQ(tape_->get_position(position), TAPE_STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(position.Partition, 0u);
    EXPECT_EQ(position.Offset.QuadPart, 0);
    EXPECT_EQ(tape_->get_status(), TAPE_STATUS_SUCCESS);
}

// Past its nominal capacity the peer answers every WRITE with NO SENSE and EOM, and still
// writes the block: the block that met the end of medium must count as written.
TEST(DeviceInteropCapacity, BlockWrittenAtEndOfMediumCountsAsWritten) {
    if (const auto why = iscsi::testing::why_peer_unavailable()) GTEST_SKIP() << *why;
    Result<std::unique_ptr<Peer>> peer =
        Peer::start({.size_mb = 1, .chap_username = {}, .chap_password = {}});
    ASSERT_TRUE(peer) << peer.error().message;
    devices::OpenResult transport = devices::open_transport((*peer)->address(kTapeLun));
    ASSERT_TRUE(transport) << transport.error().message;
    Result<std::unique_ptr<TapeDevice>> attached = TapeDevice::attach(std::move(transport.value()));
    ASSERT_TRUE(attached) << attached.error().message;
    TapeDevice& tape = **attached;
    tape.get_status();

    constexpr std::size_t kBlock = 64 * 1024;
    constexpr std::size_t kEnoughBlocks = 64;  // 4 MiB, well past the 1 MB of the cartridge
    std::size_t blocks = 0;
    IoResult written;
    std::vector<std::uint8_t> block;
    while (blocks < kEnoughBlocks) {
        block = pattern_block(kBlock, static_cast<std::uint8_t>(blocks));
        written = tape.write(block, kVariable);
        if (written.status != TAPE_STATUS_SUCCESS) break;
        ++blocks;
    }
    ASSERT_EQ(written.status, TAPE_STATUS_END_OF_MEDIA);
    EXPECT_EQ(written.reason, StopReason::EndOfMedium);
    EXPECT_EQ(written.bytes, kBlock);

    TAPE_SET_POSITION request{};
    request.Method = TAPE_SPACE_RELATIVE_BLOCKS;
    request.Offset.QuadPart = static_cast<std::int64_t>(blocks);
    TAPE_SET_POSITION rewind{};
    rewind.Method = TAPE_REWIND;
    ASSERT_EQ(tape.set_position(rewind), TAPE_STATUS_SUCCESS);
    ASSERT_EQ(tape.set_position(request), TAPE_STATUS_SUCCESS);
    std::vector<std::uint8_t> buffer(kBlock);
    const IoResult read = tape.read(buffer, kVariable);
    EXPECT_EQ(read.status, TAPE_STATUS_SUCCESS);
    EXPECT_EQ(buffer, block);
}

TEST(DeviceInteropFaults, LostConnectionIsDeviceNotConnected) {
    if (const auto why = iscsi::testing::why_peer_unavailable()) GTEST_SKIP() << *why;
    Result<std::unique_ptr<Peer>> peer = Peer::start();
    ASSERT_TRUE(peer) << peer.error().message;
    devices::OpenResult transport = devices::open_transport((*peer)->address(kTapeLun));
    ASSERT_TRUE(transport) << transport.error().message;
    Result<std::unique_ptr<TapeDevice>> tape = TapeDevice::attach(std::move(transport.value()));
    ASSERT_TRUE(tape) << tape.error().message;
    (*tape)->get_status();

    ASSERT_EQ(kill((*peer)->pid(), SIGKILL), 0);
    EXPECT_EQ((*tape)->get_status(), TAPE_STATUS_DEVICE_NOT_CONNECTED);
    std::vector<std::uint8_t> block(100);
    EXPECT_EQ((*tape)->write(block, kVariable).status, TAPE_STATUS_DEVICE_NOT_CONNECTED);
}

// tgtd stopped (SIGSTOP) in the middle of a transfer: the command ends at its time-out (here
// capped to 2 s) as IO_TIMEOUT with nothing counted as moved, the session is given up, and the
// next command fails at once instead of waiting its own time-out. The transfer runs beside a
// watchdog that lets tgtd go on after 30 s, so that a wait past the time-out fails the test
// rather than hanging it.
class FrozenTarget : public ::testing::TestWithParam<bool> {};

TEST_P(FrozenTarget, TransferEndsAtItsTimeOutAndTheSessionIsGivenUp) {
    if (const auto why = iscsi::testing::why_peer_unavailable()) GTEST_SKIP() << *why;
    const bool reading = GetParam();
    Result<std::unique_ptr<Peer>> peer = Peer::start();
    ASSERT_TRUE(peer) << peer.error().message;
    const auto lookup = [](const char* name) -> const char* {
        return std::string_view(name) == iscsi::kTimeoutCapVariable ? "2" : nullptr;
    };
    Result<std::unique_ptr<Transport>> transport =
        iscsi::open_transport((*peer)->address(kTapeLun), lookup);
    ASSERT_TRUE(transport) << transport.error().message;
    Result<std::unique_ptr<TapeDevice>> attached = TapeDevice::attach(std::move(transport.value()));
    ASSERT_TRUE(attached) << attached.error().message;
    TapeDevice& tape = **attached;
    tape.get_status();

    std::vector<std::uint8_t> block = pattern_block(64 * 1024, 5);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(tape.write(block, kVariable).status, TAPE_STATUS_SUCCESS);
    TAPE_SET_POSITION rewind{};
    rewind.Method = TAPE_REWIND;
    if (reading) {
        ASSERT_EQ(tape.set_position(rewind), TAPE_STATUS_SUCCESS);
    }

    ASSERT_EQ(kill((*peer)->pid(), SIGSTOP), 0);
    const auto started = std::chrono::steady_clock::now();
    auto transfer = std::async(std::launch::async, [&] {
        return reading ? tape.read(block, kVariable) : tape.write(block, kVariable);
    });
    const bool ended = transfer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const auto waited = std::chrono::steady_clock::now() - started;
    kill((*peer)->pid(), SIGCONT);
    ASSERT_TRUE(ended) << "the transfer still waited 30 s after a 2 s time-out";
    const IoResult result = transfer.get();
    EXPECT_EQ(result.status, TAPE_STATUS_IO_TIMEOUT);
    EXPECT_EQ(result.bytes, 0u);
    EXPECT_GE(waited, std::chrono::seconds(2));

    const auto next = std::chrono::steady_clock::now();
    EXPECT_EQ(tape.get_status(), TAPE_STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_LT(std::chrono::steady_clock::now() - next, std::chrono::seconds(1))
        << "a command after the time-out waited on the session given up";
}

INSTANTIATE_TEST_SUITE_P(Transfers, FrozenTarget, ::testing::Values(false, true),
                         [](const auto& tested) { return tested.param ? "Read" : "Write"; });

}  // namespace
}  // namespace zrt
