// The one judgement of a READ(6) or WRITE(6) outcome, case by case: what moved, why it
// stopped, the status, the length of a block on tape and a host fault.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <ostream>
#include <vector>

#include "classhost/transfer_outcome.h"
#include "scsi/codes.h"

namespace classhost_test {
namespace {

using zrt::HostFault;
using zrt::StopReason;
using zrt::TransferKind;

// These flags sit in the high bits of sense byte 2 and the key in its low four, so a row ORs them
// into one argument for sense().
constexpr std::uint8_t kFilemark = zrt::kSenseFilemark;
constexpr std::uint8_t kEom = zrt::kSenseEndOfMedium;
constexpr std::uint8_t kIli = zrt::kSenseIncorrectLength;

// Fixed-format sense: key and flags, and the information field when given.
std::vector<std::uint8_t> sense(std::uint8_t key_and_flags, std::optional<std::int32_t> information,
                                std::uint8_t asc = 0, std::uint8_t ascq = 0) {
    // Starts from zeros, so whatever is not set below reads as absent or zero.
    std::vector<std::uint8_t> bytes(18, 0);
    // The valid bit separates a residue of 0 from no residue at all: both leave bytes 3 to 6 zero,
    // and only this bit tells them apart.
    bytes[0] = zrt::kSenseFixedCurrent | (information ? zrt::kSenseInformationValid : 0);
    bytes[2] = key_and_flags;
    // The cast keeps the two's complement pattern of a negative residue: -1000 becomes FFFFFC18h,
    // which a reader must take as signed again.
    const auto value = static_cast<std::uint32_t>(information.value_or(0));
    // Most significant byte first, as SCSI fields are: 4096 is stored as 00 00 10 00 in bytes 3 to
    // 6.
    for (int i = 0; i < 4; ++i) bytes[3 + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    // Additional length counts the bytes after byte 7: 18 in all less the first 8 is 10.
    bytes[7] = 10;
    bytes[12] = asc;
    bytes[13] = ascq;
    return bytes;
}

// One call of judge_transfer(): the fields down to status_in are its input, and those after it are
// what it must return.
struct JudgeCase {
    const char* name;
    TransferKind kind;
    std::size_t requested;
    // 0 means variable-length blocks, where the information field counts bytes; otherwise it
    // counts blocks of this size.
    std::uint32_t block_size;
    zrt::TransportResult transport;
    std::uint8_t scsi_status;
    std::vector<std::uint8_t> sense;
    // Bytes the transport reports as not moved, independent of the residue in the sense data; rows
    // set the two apart to show which one counts.
    std::size_t residual;
    TAPE_STATUS status_in;  // the sense table's, after TapeError
    // Can differ from status_in: a shorter block on tape arrives as an invalid block length and
    // leaves as success.
    TAPE_STATUS status;
    std::size_t bytes;
    StopReason reason;
    // Empty when the answer does not tell the length, which is not the same as 0, the length given
    // in BlockOfNoBytes.
    std::optional<std::uint32_t> block_length = std::nullopt;
    HostFault fault = HostFault::None;
};

void PrintTo(const JudgeCase& c, std::ostream* out) { *out << c.name; }

// Needs no device or script, because the function under test works on plain values.
class Judge : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(Judge, DecidesTheOutcomeOnce) {
    const JudgeCase& c = GetParam();
    zrt::ScsiOutcome outcome;
    outcome.transport = c.transport;
    outcome.scsi_status = c.scsi_status;
    // Counts every sense byte of the row, so the length in the outcome and the span passed below
    // agree.
    outcome.sense_length = c.sense.size();
    outcome.residual = c.residual;
    // The status is handed in by the row and not worked out from the sense, so a change to the
    // sense table cannot alter these results.
    const zrt::TransferJudgement judged =
        zrt::judge_transfer(c.kind, c.requested, c.block_size, outcome, c.sense, c.status_in);
    EXPECT_EQ(judged.io.status, c.status);
    EXPECT_EQ(judged.io.bytes, c.bytes);
    EXPECT_EQ(judged.io.reason, c.reason);
    EXPECT_EQ(judged.io.block_length, c.block_length);
    EXPECT_EQ(judged.fault, c.fault);
}

constexpr auto kRead = TransferKind::Read;
constexpr auto kWrite = TransferKind::Write;
constexpr auto kDelivered = zrt::TransportResult::Delivered;
constexpr std::uint8_t kGood = zrt::kScsiStatusGood;
constexpr std::uint8_t kCheck = zrt::kScsiStatusCheckCondition;
// OR-ing this key with a flag leaves just the flag; the rows write it out to show which key they
// mean.
constexpr std::uint8_t kNoSense = zrt::kSenseKeyNoSense;

// Bytes moved are the request less the residue. In fixed mode, 4096 bytes are 8 blocks of 512: 6
// left over gives 1024 moved, and a transport residual of 100 leaves 3996, rounded down to 7
// blocks or 3584. A residue of -1000 means a block of 5096, of which 4096 fitted. Without a
// residue, an early warning on a write counts as complete but an incorrect length as nothing. In
// DriveClaimsMoreThanCame the sense implies 4000 and the transport 3096: the smaller count stands,
// with a host fault.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, Judge,
    ::testing::Values(
        JudgeCase{"GoodAndWhole",
                  kRead,
                  4096,
                  0,
                  kDelivered,
                  kGood,
                  {},
                  0,
                  TAPE_STATUS_SUCCESS,
                  TAPE_STATUS_SUCCESS,
                  4096,
                  StopReason::None},
        JudgeCase{"GoodButShort",
                  kRead,
                  4096,
                  0,
                  kDelivered,
                  kGood,
                  {},
                  96,
                  TAPE_STATUS_SUCCESS,
                  TAPE_STATUS_SUCCESS,
                  4000,
                  StopReason::ShortBlock},
        JudgeCase{"FixedCountsWholeBlocksOnly",
                  kRead,
                  4096,
                  512,
                  kDelivered,
                  kGood,
                  {},
                  100,
                  TAPE_STATUS_SUCCESS,
                  TAPE_STATUS_SUCCESS,
                  3584,
                  StopReason::ShortBlock},
        JudgeCase{"TransportTimeout",
                  kWrite,
                  4096,
                  0,
                  zrt::TransportResult::Timeout,
                  kGood,
                  {},
                  0,
                  TAPE_STATUS_IO_TIMEOUT,
                  TAPE_STATUS_IO_TIMEOUT,
                  0,
                  StopReason::Error},
        JudgeCase{"Busy",
                  kWrite,
                  4096,
                  0,
                  kDelivered,
                  zrt::kScsiStatusBusy,
                  {},
                  0,
                  TAPE_STATUS_DEVICE_BUSY,
                  TAPE_STATUS_DEVICE_BUSY,
                  0,
                  StopReason::Error},
        JudgeCase{"FilemarkAfterPartOfABlock", kRead, 4096, 0, kDelivered, kCheck,
                  sense(kNoSense | kFilemark, 4096), 4096, TAPE_STATUS_FILEMARK_DETECTED,
                  TAPE_STATUS_FILEMARK_DETECTED, 0, StopReason::Filemark},
        JudgeCase{"FilemarkAfterFixedBlocks", kRead, 4096, 512, kDelivered, kCheck,
                  sense(kNoSense | kFilemark, 6), 3072, TAPE_STATUS_FILEMARK_DETECTED,
                  TAPE_STATUS_FILEMARK_DETECTED, 1024, StopReason::Filemark},
        JudgeCase{"Setmark", kRead, 512, 0, kDelivered, kCheck,
                  sense(kNoSense | kFilemark, 512, 0, zrt::kAscqSetmarkDetected), 512,
                  TAPE_STATUS_SETMARK_DETECTED, TAPE_STATUS_SETMARK_DETECTED, 0,
                  StopReason::Setmark},
        JudgeCase{"EarlyWarningWriteCompleted", kWrite, 4096, 0, kDelivered, kCheck,
                  sense(kNoSense | kEom, std::nullopt), 0, TAPE_STATUS_END_OF_MEDIA,
                  TAPE_STATUS_END_OF_MEDIA, 4096, StopReason::EndOfMedium},
        JudgeCase{"EarlyWarningWithAResidue", kWrite, 4096, 512, kDelivered, kCheck,
                  sense(kNoSense | kEom, 2), 0, TAPE_STATUS_END_OF_MEDIA, TAPE_STATUS_END_OF_MEDIA,
                  3072, StopReason::EndOfMedium},
        JudgeCase{"ShorterBlockOnTape", kRead, 4096, 0, kDelivered, kCheck,
                  sense(kNoSense | kIli, 96), 96, TAPE_STATUS_INVALID_BLOCK_LENGTH,
                  TAPE_STATUS_SUCCESS, 4000, StopReason::ShortBlock, 4000},
        // No block holds no bytes (a WRITE of none writes nothing): an answer of a block of
        // length 0 moved nothing, and is no block read (a target that gives it stays put).
        JudgeCase{"BlockOfNoBytes", kRead, 4096, 0, kDelivered, kCheck,
                  sense(kNoSense | kIli, 4096), 0, TAPE_STATUS_INVALID_BLOCK_LENGTH,
                  TAPE_STATUS_INVALID_BLOCK_LENGTH, 0, StopReason::Error, 0},
        JudgeCase{"LongerBlockOnTape", kRead, 4096, 0, kDelivered, kCheck,
                  sense(kNoSense | kIli, -1000), 0, TAPE_STATUS_INVALID_BLOCK_LENGTH,
                  TAPE_STATUS_INVALID_BLOCK_LENGTH, 4096, StopReason::Error, 5096},
        JudgeCase{"IncorrectLengthWithoutAResidue", kRead, 4096, 0, kDelivered, kCheck,
                  sense(kNoSense | kIli, std::nullopt), 0, TAPE_STATUS_INVALID_BLOCK_LENGTH,
                  TAPE_STATUS_INVALID_BLOCK_LENGTH, 0, StopReason::Error},
        JudgeCase{"BlankCheckIsTheEndOfData", kRead, 4096, 0, kDelivered, kCheck,
                  sense(zrt::kSenseKeyBlankCheck, 4096, 0, 0x05), 4096,
                  TAPE_STATUS_NO_DATA_DETECTED, TAPE_STATUS_NO_DATA_DETECTED, 0,
                  StopReason::EndOfData},
        JudgeCase{"VolumeOverflowCountsWhatWasWritten", kWrite, 4096, 512, kDelivered, kCheck,
                  sense(zrt::kSenseKeyVolumeOverflow | kEom, 3), 0, TAPE_STATUS_EOM_OVERFLOW,
                  TAPE_STATUS_EOM_OVERFLOW, 2560, StopReason::EndOfMedium},
        JudgeCase{"RecoveredErrorCompleted", kWrite, 4096, 0, kDelivered, kCheck,
                  sense(zrt::kSenseKeyRecoveredError, std::nullopt), 0, TAPE_STATUS_SUCCESS,
                  TAPE_STATUS_SUCCESS, 4096, StopReason::None},
        JudgeCase{"MediumErrorKeepsWhatTheResidueSays", kRead, 4096, 512, kDelivered, kCheck,
                  sense(zrt::kSenseKeyMediumError, 4), 2048, TAPE_STATUS_DEVICE_DATA_ERROR,
                  TAPE_STATUS_DEVICE_DATA_ERROR, 2048, StopReason::Error},
        JudgeCase{"DriveClaimsMoreThanCame", kRead, 4096, 0, kDelivered, kCheck,
                  sense(kNoSense | kIli, 96), 1000, TAPE_STATUS_INVALID_BLOCK_LENGTH,
                  TAPE_STATUS_IO_DEVICE_ERROR, 3096, StopReason::Error, 4000,
                  HostFault::TransferCut},
        JudgeCase{"UnrecognisedSenseMovesNothing", kRead, 4096, 0, kDelivered, kCheck,
                  std::vector<std::uint8_t>(18, 0), 0, TAPE_STATUS_IO_DEVICE_ERROR,
                  TAPE_STATUS_IO_DEVICE_ERROR, 0, StopReason::Error}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace classhost_test
