// READ(6) and WRITE(6) as the host issues them, and what it makes of the drive's answers.
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <optional>
#include <ostream>

#include "tests/classhost/probe_driver.h"

namespace classhost_test {
namespace {

using zrt::DataDirection;
using zrt::IoResult;
using zrt::StopReason;

// Runs tape reads and writes through a device with the real driver attached and checks the status,
// byte count, stop reason and host fault that come back. Each test scripts the exchanges it
// expects before it calls the device, because the drive's answers are taken from that script. A
// table drives one test that plays a single command per row, with the drive's sense and the
// transport's residual set separately. The tests after it cover what one row cannot: refused and
// empty transfers, transfers split over several commands, the observer, and how long a failure is
// kept.
enum class Op { Read, Write };

// These flags share byte 2 of fixed-format sense with the sense key in its low four bits, so a
// flag and a key can be joined with | into one argument.
constexpr std::uint8_t kFilemark = 0x80;
constexpr std::uint8_t kEndOfMedium = 0x40;
constexpr std::uint8_t kIncorrectLength = 0x20;

// Fixed-format sense with a valid information field.
std::string sense_with_information(std::uint8_t flags_and_key, std::int32_t information,
                                   std::uint8_t asc = 0, std::uint8_t ascq = 0) {
    Bytes sense = bytes(fixed_sense(flags_and_key, asc, ascq));
    // Bit 7 of byte 0 marks the information field as valid. Without it the bytes written below
    // would not count as a residue.
    sense[0] |= 0x80;
    // The cast to unsigned keeps the two's complement pattern, so a negative residue can be
    // shifted out bytewise: -50 becomes FF FF FF CE.
    const auto value = static_cast<std::uint32_t>(information);
    for (int i = 0; i < 4; ++i) {
        // The field is big-endian in bytes 3 to 6, so the shifts run 24, 16, 8, 0.
        sense[3 + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    }
    return hex(sense);
}

// One command, the drive's answer to it and the result the host must report. The fields up to the
// residual set up the exchange, apart from the operation and sizes, which also form the call. The
// rest are expectations.
struct TransferCase {
    const char* name;
    Op op;
    // Zero selects variable mode, where the CDB carries a byte count. Otherwise it carries a block
    // count: 2048 bytes in blocks of 512 are sent as 4.
    std::uint32_t block_size;
    std::size_t size;
    // Byte 1 is 01 in fixed mode and 00 in variable mode, and bytes 2 to 4 hold the length, high
    // byte first: 70000 is 01 11 70.
    const char* cdb;
    std::uint8_t scsi_status;
    // Hex text, empty when the drive returns no sense.
    std::string sense;
    // Bytes the transport says it did not move. It is set apart from the residue in the sense so
    // that rows can make the two disagree.
    std::size_t residual;
    TAPE_STATUS status;
    // The count the host may claim, which can be less than what landed in the buffer.
    std::size_t bytes;
    StopReason reason;
    zrt::HostFault fault = zrt::HostFault::None;
    // Variable mode with an incorrect length: the block's length on tape.
    std::optional<std::uint32_t> block_length = std::nullopt;
};

// Shown as its name in test listings and failures.
void PrintTo(const TransferCase& c, std::ostream* out) { *out << c.name; }

constexpr std::uint8_t kGood = zrt::kScsiStatusGood;
constexpr std::uint8_t kCheck = zrt::kScsiStatusCheckCondition;

class Transfers : public DeviceTest, public ::testing::WithParamInterface<TransferCase> {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        attach_real_driver();
    }
};

// Plays one row. The script checks the outgoing command, and the expectations below check how the
// host reads the answer.
TEST_P(Transfers, SendOneCommandAndReportWhatMoved) {
    const TransferCase& c = GetParam();
    Bytes data(c.size);
    // The pattern counts 1, 2, up to 255, then wraps to 0, so neighbouring bytes differ and
    // shifted data shows up.
    std::iota(data.begin(), data.end(), std::uint8_t{1});
    Exchange exchange = expect(c.cdb, c.op == Op::Read ? DataDirection::In : DataDirection::Out);
    exchange.data_length = c.size;
    // No row sets a time-out of its own, so reads and writes share this one.
    exchange.timeout = 360;
    // For a write the data is what the drive must receive; for a read it is what the drive
    // delivers.
    if (c.op == Op::Write) {
        exchange.data_out = data;
    } else {
        // The whole buffer is delivered even in rows that report fewer bytes, so the reported
        // count has to come from the residues and not from the data.
        exchange.data_in = data;
    }
    exchange.outcome.scsi_status = c.scsi_status;
    exchange.outcome.residual = c.residual;
    exchange.sense = bytes(c.sense);
    script->push(exchange);

    Bytes buffer(c.size);
    const IoResult result =
        c.op == Op::Read ? device->read(buffer, c.block_size) : device->write(data, c.block_size);

    EXPECT_EQ(named(result.status), named(c.status));
    EXPECT_EQ(result.bytes, c.bytes);
    // Compared as integers so that a failure prints a number and not the raw bytes of the enum.
    EXPECT_EQ(static_cast<int>(result.reason), static_cast<int>(c.reason));
    EXPECT_EQ(device->last_host_fault(), c.fault);
    EXPECT_EQ(result.block_length, c.block_length);
    if (c.op == Op::Read) {
        // This compares the full buffer and not just the reported bytes: the host leaves delivered
        // data in place even when it claims none of it.
        EXPECT_EQ(hex(buffer), hex(data));
    }
}

// A valid residue counts bytes in variable mode and blocks in fixed mode. ShortBlock rows: 100 -
// 40 = 60 bytes; with a residual of 90 only 10 were carried, so 10 are reported. LongBlock: 100 -
// (-50) = 150 on tape, 100 in the buffer. FixedFilemark: (8 - 3) * 512 = 2560.
// WriteVolumeOverflow: (4 - 2) * 512 = 1024. Filemark and setmark rows carry the same flag and
// differ in the last sense code, 01 or 03. An early warning on a write without a residue still
// counts the full 100 bytes.
INSTANTIATE_TEST_SUITE_P(
    ReadWrite, Transfers,
    ::testing::Values(
        TransferCase{"VariableWrite", Op::Write, 0, 100, "0A 00 00 00 64 00", kGood, "", 0,
                     TAPE_STATUS_SUCCESS, 100, StopReason::None},
        TransferCase{"FixedWrite", Op::Write, 512, 2048, "0A 01 00 00 04 00", kGood, "", 0,
                     TAPE_STATUS_SUCCESS, 2048, StopReason::None},
        TransferCase{"VariableRead", Op::Read, 0, 70000, "08 00 01 11 70 00", kGood, "", 0,
                     TAPE_STATUS_SUCCESS, 70000, StopReason::None},
        TransferCase{"FixedRead", Op::Read, 512, 4096, "08 01 00 00 08 00", kGood, "", 0,
                     TAPE_STATUS_SUCCESS, 4096, StopReason::None},
        TransferCase{"GoodWithResidual", Op::Read, 0, 100, "08 00 00 00 64 00", kGood, "", 40,
                     TAPE_STATUS_SUCCESS, 60, StopReason::ShortBlock},
        // The count of a short block comes from the information field, whatever the
        // transport's residual says.
        TransferCase{"ShortBlockResidualMissing", Op::Read, 0, 100, "08 00 00 00 64 00", kCheck,
                     sense_with_information(kIncorrectLength, 40), 0, TAPE_STATUS_SUCCESS, 60,
                     StopReason::ShortBlock, zrt::HostFault::None, 60},
        // ... but never more than the transport carried: a block cut on the way is an error.
        TransferCase{"ShortBlockCutOnTheWay", Op::Read, 0, 100, "08 00 00 00 64 00", kCheck,
                     sense_with_information(kIncorrectLength, 40), 90, TAPE_STATUS_IO_DEVICE_ERROR,
                     10, StopReason::Error, zrt::HostFault::TransferCut, 60},
        // Without a valid residue the block's length is unknown: nothing is claimed.
        TransferCase{"ShortBlockWithoutInformation", Op::Read, 0, 100, "08 00 00 00 64 00", kCheck,
                     fixed_sense(kIncorrectLength), 30, TAPE_STATUS_INVALID_BLOCK_LENGTH, 0,
                     StopReason::Error},
        TransferCase{"LongBlock", Op::Read, 0, 100, "08 00 00 00 64 00", kCheck,
                     sense_with_information(kIncorrectLength, -50), 0,
                     TAPE_STATUS_INVALID_BLOCK_LENGTH, 100, StopReason::Error, zrt::HostFault::None,
                     150},
        TransferCase{"FixedWrongLengthBlock", Op::Read, 512, 4096, "08 01 00 00 08 00", kCheck,
                     sense_with_information(kIncorrectLength, 5), 0,
                     TAPE_STATUS_INVALID_BLOCK_LENGTH, 1536, StopReason::Error},
        TransferCase{"VariableFilemark", Op::Read, 0, 100, "08 00 00 00 64 00", kCheck,
                     sense_with_information(kFilemark, 100, 0x00, 0x01), 100,
                     TAPE_STATUS_FILEMARK_DETECTED, 0, StopReason::Filemark},
        TransferCase{"FixedFilemark", Op::Read, 512, 4096, "08 01 00 00 08 00", kCheck,
                     sense_with_information(kFilemark, 3, 0x00, 0x01), 0,
                     TAPE_STATUS_FILEMARK_DETECTED, 2560, StopReason::Filemark},
        TransferCase{"Setmark", Op::Read, 512, 4096, "08 01 00 00 08 00", kCheck,
                     sense_with_information(kFilemark, 8, 0x00, 0x03), 0,
                     TAPE_STATUS_SETMARK_DETECTED, 0, StopReason::Setmark},
        TransferCase{"EndOfData", Op::Read, 512, 4096, "08 01 00 00 08 00", kCheck,
                     sense_with_information(zrt::kSenseKeyBlankCheck, 6, 0x00, 0x05), 0,
                     TAPE_STATUS_NO_DATA_DETECTED, 1024, StopReason::EndOfData},
        // Stale bytes the transport carried with a sense of no valid residue are not data.
        TransferCase{"EndOfDataWithoutInformation", Op::Read, 0, 4096, "08 00 00 10 00 00", kCheck,
                     fixed_sense(zrt::kSenseKeyBlankCheck | kEndOfMedium, 0x00, 0x05), 0,
                     TAPE_STATUS_NO_DATA_DETECTED, 0, StopReason::EndOfData},
        TransferCase{"ReadEndOfMedium", Op::Read, 512, 4096, "08 01 00 00 08 00", kCheck,
                     sense_with_information(kEndOfMedium, 2, 0x00, 0x02), 0,
                     TAPE_STATUS_END_OF_MEDIA, 3072, StopReason::EndOfMedium},
        TransferCase{"WriteEarlyWarning", Op::Write, 0, 100, "0A 00 00 00 64 00", kCheck,
                     sense_with_information(kEndOfMedium, 0, 0x00, 0x02), 0,
                     TAPE_STATUS_END_OF_MEDIA, 100, StopReason::EndOfMedium},
        TransferCase{"WriteEarlyWarningWithoutInformation", Op::Write, 0, 100, "0A 00 00 00 64 00",
                     kCheck, fixed_sense(kEndOfMedium, 0x00, 0x02), 0, TAPE_STATUS_END_OF_MEDIA,
                     100, StopReason::EndOfMedium},
        TransferCase{
            "WriteVolumeOverflow", Op::Write, 512, 2048, "0A 01 00 00 04 00", kCheck,
            sense_with_information(zrt::kSenseKeyVolumeOverflow | kEndOfMedium, 2, 0x00, 0x02), 0,
            TAPE_STATUS_EOM_OVERFLOW, 1024, StopReason::EndOfMedium},
        TransferCase{"WriteProtected", Op::Write, 512, 2048, "0A 01 00 00 04 00", kCheck,
                     fixed_sense(zrt::kSenseKeyDataProtect, 0x27), 0,
                     TAPE_STATUS_MEDIA_WRITE_PROTECTED, 0, StopReason::Error},
        // A failed command without a valid residue claims nothing, whatever the residual.
        TransferCase{"MediumErrorWithoutInformation", Op::Read, 512, 4096, "08 01 00 00 08 00",
                     kCheck, fixed_sense(zrt::kSenseKeyMediumError, 0x11), 0,
                     TAPE_STATUS_DEVICE_DATA_ERROR, 0, StopReason::Error},
        TransferCase{"MediumErrorWithInformation", Op::Read, 512, 4096, "08 01 00 00 08 00", kCheck,
                     sense_with_information(zrt::kSenseKeyMediumError, 3, 0x11), 0,
                     TAPE_STATUS_DEVICE_DATA_ERROR, 2560, StopReason::Error},
        TransferCase{"RecoveredError", Op::Read, 512, 4096, "08 01 00 00 08 00", kCheck,
                     fixed_sense(zrt::kSenseKeyRecoveredError, 0x17), 0, TAPE_STATUS_SUCCESS, 4096,
                     StopReason::None},
        // The driver's TapeError judges READ and WRITE too.
        TransferCase{"OperatorRemovalRequest", Op::Read, 512, 4096, "08 01 00 00 08 00", kCheck,
                     fixed_sense(zrt::kSenseKeyAbortedCommand, 0x5A, 0x01), 0, TAPE_STATUS_NO_MEDIA,
                     0, StopReason::Error},
        TransferCase{"Busy", Op::Write, 0, 10, "0A 00 00 00 0A 00", zrt::kScsiStatusBusy, "", 0,
                     TAPE_STATUS_DEVICE_BUSY, 0, StopReason::Error}),
    [](const auto& param) { return std::string(param.param.name); });

// The same device setup for tests that need more than one command or none at all.
class ReadWrite : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        attach_real_driver();
    }
};

TEST_F(ReadWrite, TransfersTheCommandCannotCarryAreRefusedAndNothingIsSent) {
    // Counted after the attach, so commands the drive received earlier do not disturb the
    // comparison at the end.
    const std::size_t sent_before = script->received().size();
    Bytes buffer(1000);
    // One byte more than 0xFFFFFF, the largest value three length bytes hold. In variable mode the
    // transfer is a single block, so it cannot be split to fit.
    Bytes oversized(std::size_t{0xFFFFFF} + 1);
    // 1000 bytes leave a rest of 488 with blocks of 512 and a rest of 1 with blocks of 3.
    const std::function<IoResult()> transfers[] = {
        [&] { return device->read(buffer, 512); },   // not whole blocks
        [&] { return device->write(buffer, 3); },    // not whole blocks
        [&] { return device->read(oversized, 0); },  // a block beyond the 24-bit length
        [&] { return device->write(oversized, 0); }};
    for (const auto& transfer : transfers) {
        const IoResult result = transfer();
        EXPECT_EQ(named(result.status), named(TAPE_STATUS_INVALID_PARAMETER));
        EXPECT_EQ(result.bytes, 0u);
        // The status alone does not say who refused; the host fault shows that it was the host and
        // not the drive.
        EXPECT_EQ(device->last_host_fault(), zrt::HostFault::InvalidTransfer);
    }
    EXPECT_EQ(script->received().size(), sent_before);
}

// Covers a read in variable mode and a write in fixed mode. Zero bytes is a success and must not
// reach the drive as a command of length zero.
TEST_F(ReadWrite, AnEmptyTransferSendsNothing) {
    const std::size_t sent_before = script->received().size();
    const IoResult read = device->read({}, 0);
    const IoResult write = device->write({}, 512);
    EXPECT_EQ(named(read.status), named(TAPE_STATUS_SUCCESS));
    EXPECT_EQ(named(write.status), named(TAPE_STATUS_SUCCESS));
    EXPECT_EQ(read.bytes + write.bytes, 0u);
    EXPECT_EQ(script->received().size(), sent_before);
}

// In fixed mode the limit is on the block count, so a longer transfer can be cut between blocks.
TEST_F(ReadWrite, MoreBlocksThanOneCommandCarriesGoAsSeveralCommands) {
    constexpr std::size_t kMaxBlocks = 0xFFFFFF;
    // With blocks of one byte the limit is passed using about 16 MiB: 16777217 blocks go as
    // 16777215 and then 2.
    Bytes data(kMaxBlocks + 2);
    Exchange first = expect("0A 01 FF FF FF 00", DataDirection::Out);
    first.data_length = kMaxBlocks;
    Exchange second = expect("0A 01 00 00 02 00", DataDirection::Out);
    second.data_length = 2;
    // The order of the pushes is the order in which the commands must arrive.
    script->push(first);
    script->push(second);

    const IoResult result = device->write(data, 1);
    EXPECT_EQ(named(result.status), named(TAPE_STATUS_SUCCESS));
    // The result adds up both commands.
    EXPECT_EQ(result.bytes, data.size());
}

// Only the first command is scripted, because after a filemark the remaining two blocks must not
// be asked for.
TEST_F(ReadWrite, ASplitTransferStopsAtTheFirstCommandThatStopsShort) {
    constexpr std::size_t kMaxBlocks = 0xFFFFFF;
    Bytes buffer(kMaxBlocks + 2);
    Exchange first = expect("08 01 FF FF FF 00", DataDirection::In);
    answer_check_condition(first, sense_with_information(kFilemark, 5, 0x00, 0x01));
    script->push(first);

    const IoResult result = device->read(buffer, 1);
    EXPECT_EQ(named(result.status), named(TAPE_STATUS_FILEMARK_DETECTED));
    // Blocks are one byte long, so a residue of 5 blocks is 5 bytes: 16777215 - 5 = 16777210.
    EXPECT_EQ(result.bytes, kMaxBlocks - 5);
    EXPECT_EQ(static_cast<int>(result.reason), static_cast<int>(StopReason::Filemark));
}

TEST_F(ReadWrite, TheObserverSeesTheDataMovedAndFailuresAreKept) {
    std::vector<std::string> seen;
    device->set_observer(
        [&](const zrt::CommandRecord& record) { seen.push_back(hex(record.data)); });
    Exchange read = expect("08 00 00 00 04 00", DataDirection::In);
    read.data_in = bytes("01 02 03 04");
    // Two of the four bytes are reported as not moved, so the observer must see 01 02 and not the
    // whole buffer.
    read.outcome.residual = 2;
    script->push(read);
    Exchange write = expect("0A 00 00 00 02 00", DataDirection::Out);
    answer_check_condition(write, fixed_sense(zrt::kSenseKeyDataProtect, 0x27));
    script->push(write);

    Bytes buffer(4);
    (void)device->read(buffer, 0);
    const Bytes data = bytes("AA BB");
    (void)device->write(data, 0);

    // The refused write is still shown with the bytes it was sent with, although its result claims
    // none.
    EXPECT_EQ(seen, (std::vector<std::string>{"01 02", "AA BB"}));
    // Asserted and not just expected, since the next lines dereference the pointer.
    ASSERT_NE(device->last_failure(), nullptr);
    EXPECT_EQ(hex(device->last_failure()->cdb), "0A 00 00 00 02 00");
    EXPECT_EQ(named(device->last_failure()->status), named(TAPE_STATUS_MEDIA_WRITE_PROTECTED));
}

// The kept failure is the latest request's: one that sends nothing, or whose command succeeds,
// keeps no failure of an earlier one to be reported as its own.
TEST_F(ReadWrite, AFailureBelongsToTheRequestThatMetIt) {
    Exchange write = expect("0A 00 00 00 02 00", DataDirection::Out);
    answer_check_condition(write, fixed_sense(zrt::kSenseKeyDataProtect, 0x27));
    script->push(write);
    const Bytes data = bytes("AA BB");
    (void)device->write(data, 0);
    // A failure has to be on record first, or the null checks below would prove nothing.
    ASSERT_NE(device->last_failure(), nullptr);

    // Three bytes are not whole blocks of 2, so the host refuses the write without a command. The
    // drive's earlier failure must not survive as the reason.
    const Bytes uneven = bytes("AA BB CC");
    EXPECT_EQ(device->write(uneven, 2).status, TAPE_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(device->last_host_fault(), zrt::HostFault::InvalidTransfer);
    EXPECT_EQ(device->last_failure(), nullptr) << "refused before anything was sent";

    // A second failure is not needed here: this read shows that a command that is sent and
    // succeeds leaves no failure either.
    Exchange read = expect("08 00 00 00 02 00", DataDirection::In);
    read.data_in = bytes("01 02");
    script->push(read);
    Bytes buffer(2);
    EXPECT_EQ(device->read(buffer, 0).status, TAPE_STATUS_SUCCESS);
    EXPECT_EQ(device->last_failure(), nullptr) << "the read succeeded";
}

}  // namespace
}  // namespace classhost_test
