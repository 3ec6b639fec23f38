// The command set of the emulated drive: a SCSI stream device.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "sim/cartridge_image.h"
#include "sim/drive.h"
#include "scsi/codes.h"

namespace zrt::sim {
namespace {

using enum scsi::Operation;

// Each constant is a sense key, an additional sense code and its qualifier; write_sense puts them
// in bytes 2, 12 and 13. Some triples are equal on purpose, such as kIncorrectLength and
// kNoAdditionalSense: there the flags of the Check that carries the code tell the host what
// happened.
constexpr SenseCode kMediumNotPresent{kSenseKeyNotReady, kAscMediumNotPresent, 0x00};
constexpr SenseCode kInvalidOperationCode{kSenseKeyIllegalRequest, 0x20, 0x00};
constexpr SenseCode kInvalidFieldInCdb{kSenseKeyIllegalRequest, 0x24, 0x00};
constexpr SenseCode kInvalidFieldInParameterList{kSenseKeyIllegalRequest, 0x26, 0x00};
constexpr SenseCode kParameterListLengthError{kSenseKeyIllegalRequest, 0x1A, 0x00};
constexpr SenseCode kSavingParametersNotSupported{kSenseKeyIllegalRequest, 0x39, 0x00};
constexpr SenseCode kMediumRemovalPrevented{kSenseKeyIllegalRequest, 0x53, 0x02};
constexpr SenseCode kWriteProtected{kSenseKeyDataProtect, 0x27, 0x00};
constexpr SenseCode kUnrecoveredReadError{kSenseKeyMediumError, 0x11, 0x00};
constexpr SenseCode kWriteError{kSenseKeyMediumError, 0x0C, 0x00};
constexpr SenseCode kMediumFormatCorrupted{kSenseKeyMediumError, 0x31, 0x00};
constexpr SenseCode kFilemarkDetected{kSenseKeyNoSense, kAscNoAdditionalSense, 0x01};
// Shares 00/02 with kEndOfPartitionOverflow and differs in the sense key alone. NO SENSE says
// everything was recorded and the end is near; VOLUME OVERFLOW says that part of the command was
// not recorded.
constexpr SenseCode kEndOfPartitionDetected{kSenseKeyNoSense, kAscNoAdditionalSense, 0x02};
constexpr SenseCode kSetmarkDetected{kSenseKeyNoSense, kAscNoAdditionalSense, kAscqSetmarkDetected};
constexpr SenseCode kBeginningOfPartitionDetected{kSenseKeyNoSense, kAscNoAdditionalSense,
                                                  kAscqBeginningOfPartitionDetected};
constexpr SenseCode kEndOfDataDetected{kSenseKeyBlankCheck, kAscNoAdditionalSense, 0x05};
constexpr SenseCode kEndOfPartitionOverflow{kSenseKeyVolumeOverflow, kAscNoAdditionalSense, 0x02};
constexpr SenseCode kIncorrectLength{kSenseKeyNoSense, kAscNoAdditionalSense, 0x00};
constexpr SenseCode kNoAdditionalSense{kSenseKeyNoSense, kAscNoAdditionalSense, 0x00};
constexpr SenseCode kMediumMayHaveChanged{kSenseKeyUnitAttention, kAscMediumMayHaveChanged, 0x00};
constexpr SenseCode kPowerOnOccurred{kSenseKeyUnitAttention, kAscPowerOnOrReset, 0x00};

// Fixed-format sense data; bytes 23 to 25 carry the remaining capacity in capacity units.
constexpr std::size_t kSenseLength = 26;
// The three bytes from here end the sense data: 23 + 3 = 26, which is kSenseLength.
constexpr std::size_t kRemainingCapacityAt = 23;

// Eight header bytes, then vendor (8), product (16) and revision (4): 36 in all. inquiry() copies
// the three texts in one piece to offset 8, so the lengths below must keep adding up to 28.
constexpr std::size_t kStandardInquiryLength = 36;
constexpr std::uint8_t kSequentialAccessDevice = 0x01;
constexpr std::uint8_t kRemovableMedium = 0x80;
constexpr std::uint8_t kSpc4Version = 0x06;
constexpr std::uint8_t kResponseDataFormat = 0x02;
constexpr std::size_t kVendorLength = 8;
constexpr std::size_t kProductLength = 16;
constexpr std::size_t kRevisionLength = 4;

constexpr std::uint8_t kDensityCode = 0x4C;
constexpr std::uint8_t kFamilyMediumType = 0x81;
// MODE SELECT takes this value, the default density and kDensityCode alike, and stores none of
// them: the drive has one density.
constexpr std::uint8_t kNoChangeDensity = 0x7F;
constexpr std::uint8_t kDefaultDensity = 0x00;
constexpr std::uint32_t kMinimumBlockLength = 1;
constexpr std::uint8_t kBufferedMode = 0x10;
constexpr std::uint8_t kWriteProtectBit = 0x80;
constexpr std::uint8_t kBlockDescriptorLength = 8;
constexpr std::size_t kModeHeaderLength = 4;
// Blocks and marks are recorded in batches of at most this many, to bound the memory one
// command takes.
constexpr std::uint64_t kObjectsPerBatch = 65536;

constexpr std::uint8_t kDataCompressionPage = 0x0F;
constexpr std::uint8_t kDeviceConfigurationPage = 0x10;
constexpr std::uint8_t kMediumPartitionPage = 0x11;
constexpr std::uint8_t kAllPages = 0x3F;
// Counts the bytes after the page code and the length byte, so either page takes 16 bytes in a
// parameter list.
constexpr std::uint8_t kPageLength = 0x0E;  // Data Compression and Device Configuration
// Ten bytes after the page's first two: six of fixed fields and two 16-bit partition sizes, at
// offsets 8 and 10 of the page.
constexpr std::uint8_t kMediumPartitionPageLength = 0x0A;
// The page with its fixed fields alone and no partition sizes. partition_layout subtracts this
// from the page's length to count the sizes that follow.
constexpr std::uint8_t kMediumPartitionMinimumLength = 0x06;
constexpr std::uint8_t kCompressionEnabled = 0x80;     // DCE
constexpr std::uint8_t kCompressionCapable = 0x40;     // DCC
constexpr std::uint8_t kDecompressionEnabled = 0x80;   // DDE
constexpr std::uint32_t kCompressionAlgorithm = 0x01;  // the drive's own
constexpr std::uint8_t kReportSetmarks = 0x20;         // RSmk
constexpr std::uint8_t kBlockIdentifiersSupported = 0x40;
constexpr std::uint8_t kEnableEodGeneration = 0x10;
constexpr std::uint8_t kSynchronizeAtEarlyWarning = 0x08;
constexpr std::uint8_t kChangeActivePartition = 0x40;
constexpr std::uint8_t kFixedPartitions = 0x80;      // FDP
constexpr std::uint8_t kSelectPartitions = 0x40;     // SDP
constexpr std::uint8_t kInitiatorPartitions = 0x20;  // IDP
constexpr std::uint8_t kPartitionSizeUnitMask = 0x18;
constexpr std::uint8_t kPartitionSizeInMegabytes = 0x10;   // PSUM 10b
constexpr std::uint8_t kPartitionFlagsUnsupported = 0x07;  // POFM, CLEAR, ADDP
constexpr std::uint8_t kFormatAndPartitionRecognition = 0x03;
constexpr std::uint64_t kLargestPartitionSize = 0xFFFF;

constexpr std::uint8_t kPageControlChangeable = 1;
constexpr std::uint8_t kPageControlDefault = 2;
constexpr std::uint8_t kPageControlSaved = 3;

// Operation codes the drive serves that the host side does not send.
constexpr std::uint8_t kReportDensitySupport = 0x44;
constexpr std::uint8_t kLogSense = 0x4D;
constexpr std::uint8_t kModeSelect10 = 0x55;
constexpr std::uint8_t kModeSense10 = 0x5A;
constexpr std::uint8_t kReadAttribute = 0x8C;
constexpr std::uint8_t kLocate16 = 0x92;
constexpr std::uint8_t kMaintenanceIn = 0xA3;
constexpr std::uint8_t kReportSupportedOperationCodes = 0x0C;  // MAINTENANCE IN's action
constexpr std::uint8_t kServiceActionMask = 0x1F;

// LOCATE(16)'s destinations.
constexpr std::uint8_t kDestinationObject = 0;
constexpr std::uint8_t kDestinationFile = 1;
constexpr std::uint8_t kDestinationEndOfData = 3;

constexpr std::size_t kReadPositionLength = 20;
constexpr std::size_t kLongPositionLength = 32;
constexpr std::uint8_t kShortPosition = 0x00;
constexpr std::uint8_t kShortPositionVendorSpecific = 0x01;  // BT: the same numbers here
constexpr std::uint8_t kLongPosition = 0x06;
constexpr std::uint8_t kExtendedPosition = 0x08;
constexpr std::uint8_t kBeginningOfPartition = 0x80;
constexpr std::uint8_t kEndOfPartition = 0x40;
constexpr std::uint8_t kBlockPositionUnknown = 0x04;

// INQUIRY's vital product data pages.
constexpr std::uint8_t kSupportedVpdPages = 0x00;
constexpr std::uint8_t kUnitSerialNumberPage = 0x80;
constexpr std::uint8_t kDeviceIdentificationPage = 0x83;
constexpr std::uint8_t kAsciiCodeSet = 0x02;
constexpr std::uint8_t kT10VendorIdDesignator = 0x01;  // associated with the logical unit
// Serial numbers: the drive's from the first bytes of the image's identity, the medium's from
// the rest.
constexpr std::size_t kDriveSerialBytes = 6;

constexpr std::size_t kModeHeader10Length = 8;

// LOG SENSE pages and parameters.
constexpr std::uint8_t kSupportedLogPages = 0x00;
constexpr std::uint8_t kAllSubpages = 0xFF;
constexpr std::uint8_t kSequentialAccessLogPage = 0x0C;
constexpr std::uint8_t kTapeAlertLogPage = 0x2E;
constexpr std::uint8_t kLogCumulativeValues = 1;
constexpr std::uint8_t kBinaryListParameter = 0x03;  // parameter control: binary format list
// The log page carries one parameter for each flag from 1 to this number (64), set or not.
constexpr std::uint16_t kTapeAlertFlags = 0x40;
constexpr std::uint16_t kTapeAlertMedia = 0x04;  // the cartridge holds data it cannot read
constexpr std::uint64_t kMegabyte = 1'000'000;
constexpr std::uint64_t kMebibyte = 1u << 20;

// REPORT DENSITY SUPPORT.
constexpr std::size_t kDensityDescriptorLength = 52;
constexpr std::size_t kMediumTypeDescriptorLength = 56;
constexpr std::uint8_t kWritable = 0x80;
constexpr std::uint8_t kDefaultDensityFlag = 0x20;
constexpr std::uint8_t kDescriptorLengthValid = 0x01;

// READ ATTRIBUTE service actions and attribute formats.
constexpr std::uint8_t kAttributeValues = 0x00;
constexpr std::uint8_t kAttributeList = 0x01;
constexpr std::uint8_t kLogicalVolumeList = 0x02;
constexpr std::uint8_t kPartitionList = 0x03;
constexpr std::uint8_t kSupportedAttributes = 0x05;
constexpr std::uint8_t kBinaryAttribute = 0x00;
constexpr std::uint8_t kAsciiAttribute = 0x01;
constexpr std::uint8_t kReadOnlyAttribute = 0x80;

// REPORT SUPPORTED OPERATION CODES' reporting options.
constexpr std::uint8_t kReportAllCommands = 0x00;
constexpr std::uint8_t kReportOperation = 0x01;
constexpr std::uint8_t kReportOperationAndAction = 0x02;
constexpr std::uint8_t kReportOperationEitherWay = 0x03;
constexpr std::uint8_t kReturnTimeoutsDescriptor = 0x80;  // RCTD
constexpr std::uint8_t kCommandNotSupported = 0x01;
constexpr std::uint8_t kCommandSupported = 0x03;
constexpr std::size_t kTimeoutsDescriptorLength = 12;

constexpr std::size_t kBlockLimitsLength = 6;

// The readers of big-endian fields check no bounds: run() has compared the CDB with
// command_length, and mode_select checks the lengths of its list and pages, before a field is
// read.
std::uint32_t be24(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) << 16 |
           static_cast<std::uint32_t>(bytes[at + 1]) << 8 | bytes[at + 2];
}
std::uint32_t be32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) << 24 | be24(bytes, at + 1);
}
std::uint16_t be16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}
// Writes the low `width` bytes of `value`, the most significant first, and silently drops anything
// above them. A value that can outgrow its field must be limited by the caller, as the partition
// sizes and the remaining capacity are. The bytes must exist already: nothing is resized here.
void put_be(std::span<std::uint8_t> bytes, std::size_t at, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
    }
}
// Moves the 24-bit sign into bit 31 and shifts back arithmetically, which fills the upper byte
// with the sign: FFFFFEh becomes FFFFFE00h and then -2, while 000002h stays 2.
std::int32_t signed24(std::uint32_t value) { return static_cast<std::int32_t>(value << 8) >> 8; }

// The CDB's length follows from the range the operation code lies in: 34h gives 10, 8Ch gives 16,
// A3h gives 12. Codes outside the three ranges give 6, among them 60h to 7Fh and C0h up, which
// run() then refuses as unknown. Both the check of incoming CDBs and the length of the usage data
// rest on it.
std::size_t command_length(std::uint8_t operation) {
    if (operation >= 0x20 && operation < 0x60) return 10;
    if (operation >= 0x80 && operation < 0xA0) return 16;
    if (operation >= 0xA0 && operation < 0xC0) return 12;
    return 6;
}

// A command the drive serves, as REPORT SUPPORTED OPERATION CODES lists it: its CDB usage
// data (the operation code, then a bit set for every bit of the CDB the drive looks at), as
// long as the command's CDB.
struct ServedCommand {
    std::uint8_t operation;
    // Empty for a command listed without service actions. report_operation_codes takes an
    // operation as having actions as soon as one of its rows has one, so all rows of an operation
    // must agree in this.
    std::optional<std::uint8_t> action;
    // Room for the longest CDB; usage() cuts it to the length that belongs to the operation code,
    // so the surplus zeros of a shorter command are not reported.
    std::array<std::uint8_t, 16> usage_bytes;

    std::span<const std::uint8_t> usage() const {
        return std::span(usage_bytes).first(command_length(operation));
    }
};

constexpr std::uint8_t kAll = 0xFF;
// Read by report_operation_codes alone; commands are dispatched by the switches in run(). A
// command added, removed or given other CDB fields there has to be changed here too, or the drive
// misreports what it serves. A command with service actions has one row for each action.
const ServedCommand kServedCommands[] = {
    {0x00, {}, {0x00, 0, 0, 0, 0, 0}},              // TEST UNIT READY
    {0x01, {}, {0x01, 0x01, 0, 0, 0, 0}},           // REWIND
    {0x03, {}, {0x03, 0, 0, 0, kAll, 0}},           // REQUEST SENSE
    {0x05, {}, {0x05, 0, 0, 0, 0, 0}},              // READ BLOCK LIMITS
    {0x08, {}, {0x08, 0x03, kAll, kAll, kAll, 0}},  // READ(6)
    {0x0A, {}, {0x0A, 0x01, kAll, kAll, kAll, 0}},  // WRITE(6)
    {0x10, {}, {0x10, 0x03, kAll, kAll, kAll, 0}},  // WRITE FILEMARKS(6)
    {0x11, {}, {0x11, 0x07, kAll, kAll, kAll, 0}},  // SPACE(6)
    {0x12, {}, {0x12, 0x01, kAll, kAll, kAll, 0}},  // INQUIRY
    {0x15, {}, {0x15, 0x11, 0, 0, kAll, 0}},        // MODE SELECT(6)
    {0x19, {}, {0x19, 0x03, 0, 0, 0, 0}},           // ERASE(6)
    {0x1A, {}, {0x1A, 0x08, kAll, kAll, kAll, 0}},  // MODE SENSE(6)
    {0x1B, {}, {0x1B, 0x01, 0, 0, 0x07, 0}},        // LOAD UNLOAD
    {0x1E, {}, {0x1E, 0, 0, 0, 0x03, 0}},           // PREVENT ALLOW MEDIUM REMOVAL
    {0x2B, {}, {0x2B, 0x07, 0, kAll, kAll, kAll, kAll, 0, kAll, 0}},  // LOCATE(10)
    {0x34, kShortPosition, {0x34, 0x1F, 0, 0, 0, 0, 0, 0, 0, 0}},     // READ POSITION
    {0x34, kShortPositionVendorSpecific, {0x34, 0x1F, 0, 0, 0, 0, 0, 0, 0, 0}},
    {0x34, kLongPosition, {0x34, 0x1F, 0, 0, 0, 0, 0, 0, 0, 0}},
    {0x34, kExtendedPosition, {0x34, 0x1F, 0, 0, 0, 0, 0, kAll, kAll, 0}},
    {kReportDensitySupport, {}, {0x44, 0x03, 0, 0, 0, 0, 0, kAll, kAll, 0}},
    {kLogSense, {}, {0x4D, 0x03, kAll, kAll, 0, kAll, kAll, kAll, kAll, 0}},
    {kModeSelect10, {}, {0x55, 0x11, 0, 0, 0, 0, 0, kAll, kAll, 0}},
    {kModeSense10, {}, {0x5A, 0x08, kAll, kAll, 0, 0, 0, kAll, kAll, 0}},
    {kReadAttribute,
     kAttributeValues,
     {0x8C, 0x1F, 0, 0, 0, kAll, 0, kAll, kAll, kAll, kAll, kAll, kAll, kAll, 0, 0}},
    {kReadAttribute,
     kAttributeList,
     {0x8C, 0x1F, 0, 0, 0, kAll, 0, kAll, 0, 0, kAll, kAll, kAll, kAll, 0, 0}},
    {kReadAttribute,
     kLogicalVolumeList,
     {0x8C, 0x1F, 0, 0, 0, 0, 0, 0, 0, 0, kAll, kAll, kAll, kAll, 0, 0}},
    {kReadAttribute,
     kPartitionList,
     {0x8C, 0x1F, 0, 0, 0, kAll, 0, 0, 0, 0, kAll, kAll, kAll, kAll, 0, 0}},
    {kReadAttribute,
     kSupportedAttributes,
     {0x8C, 0x1F, 0, 0, 0, kAll, 0, kAll, 0, 0, kAll, kAll, kAll, kAll, 0, 0}},
    {kLocate16,
     {},
     {0x92, 0x3B, 0, kAll, kAll, kAll, kAll, kAll, kAll, kAll, kAll, kAll, 0, 0, 0, 0}},
    {kMaintenanceIn,
     kReportSupportedOperationCodes,
     {0xA3, 0x1F, 0x87, kAll, kAll, kAll, kAll, kAll, kAll, kAll, 0, 0}},
};

// Two upper-case digits for each byte, the high half first, so 0Ah becomes "0A" and the text is
// twice as long as the input.
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

// A CHECK CONDITION and what its sense data reports.
struct Check {
    SenseCode code;
    bool filemark = false;
    bool end_of_medium = false;
    bool incorrect_length = false;
    // Goes into sense bytes 3 to 6 as a residue or a length difference and may be negative. Left
    // empty, the bytes are zero and the valid bit stays clear, which the host can tell from a
    // reported zero.
    std::optional<std::int64_t> information;
};

// What a command's method hands back to execute(): no check means GOOD status. `transferred`
// counts in either case, since a READ stopped by a filemark has still delivered the blocks before
// it, and execute() derives the residual from it.
struct Reply {
    std::optional<Check> check;
    std::size_t transferred = 0;
};

// For commands refused or failed with nothing transferred and no information to report. A failure
// that has a residue or flags builds its Check in place.
Reply fail(SenseCode code) { return {Check{code, false, false, false, std::nullopt}, 0}; }
Reply good(std::size_t transferred = 0) { return {std::nullopt, transferred}; }

// Gives exactly `width` characters, cutting a longer text and filling a shorter one with spaces:
// "KAVRO" at width 8 gets three spaces. The fixed offsets of the identity fields depend on this.
std::string pad(const std::string& text, std::size_t width) {
    std::string padded = text.substr(0, width);
    padded.resize(width, ' ');
    return padded;
}

}  // namespace

// The drive behind the public class. EmulatedDrive's methods take the mutex and then call in here;
// nothing in Impl locks, so its methods must be entered with the mutex held and must not call back
// into the public ones. A command goes from execute() to run(), which picks the method, and its
// Reply returns the same way to become status, sense data and residual.
struct EmulatedDrive::Impl {
    std::unique_ptr<CartridgeImage> image;
    // Why the image file failed the last command, for failure_detail(); empty otherwise.
    std::string host_error;
    DriveOptions options;
    // Mutable because the const observers, such as status() and health(), must lock as well.
    mutable std::mutex mutex;
    struct Fault {
        bool time_out = false;
        SenseCode sense;
        // Commands still to run normally before the fault strikes; execute() counts it down, and
        // at 0 the next command gets the fault.
        std::uint32_t after_commands = 0;
    };
    // At most one fault is armed: arming another replaces it, and execute() clears it as it
    // strikes.
    std::optional<Fault> fault;
    // Where image->read puts a block that is longer than the space the host gave. The whole block
    // has to be read to verify it, though only its beginning is passed on. Kept between commands
    // so that its memory is reused.
    std::vector<std::uint8_t> scratch;
    // Where responses of variable length are built before respond() copies them out. Each method
    // that uses it starts by assigning or clearing it, so nothing of an earlier command shows
    // through; append_pages is the exception and adds to what mode_sense has begun.
    std::vector<std::uint8_t> response;

    // The state belongs to the image object, not to Impl. Changing it through this reference
    // changes what is kept with the cartridge; there is no second copy to bring up to date.
    StoredDriveState& drive() { return image->drive_state(); }
    const StoredDriveState& drive() const { return image->drive_state(); }
    // Present and loaded are separate: after UNLOAD the cartridge is still present but the drive
    // is not ready.
    bool ready() const { return drive().present && drive().loaded; }
    const PartitionIndex& index() const { return image->partition(drive().partition); }

    // Widened before the multiplication because the product outgrows 32 bits: the largest
    // cartridge has 16,777,215 units, which is 274,877,890,560 bytes.
    std::uint64_t partition_capacity(std::uint8_t partition) const {
        return std::uint64_t{image->layout().units[partition]} * kCapacityUnitBytes;
    }
    // The capacity taken by what is recorded before `position`: data and marks.
    std::uint64_t used_before(std::uint8_t partition, std::uint64_t position) const {
        // Data counts with its recorded length and each mark with 32 bytes, so 1,000 bytes of data
        // and two filemarks before `position` take 1,064.
        const PartitionIndex& recorded = image->partition(partition);
        return recorded.data_bytes_before(position) +
               recorded.marks_before(position) * kMarkCapacityBytes;
    }
    std::uint64_t used(std::uint8_t partition) const {
        return used_before(partition, image->partition(partition).end_of_data());
    }
    // How many objects of `object_bytes` each still fit after `position`.
    std::uint64_t room(std::uint8_t partition, std::uint64_t position,
                       std::uint64_t object_bytes) const {
        // Measured from `position`, not from the end of data, so what lies behind the place of a
        // write does not count against it. The division rounds down: 100 bytes left hold three
        // marks of 32. `object_bytes` must not be zero. The test for `taken` keeps the unsigned
        // subtraction from wrapping when the partition is over-full.
        const std::uint64_t capacity = partition_capacity(partition);
        const std::uint64_t taken = used_before(partition, position);
        return taken >= capacity ? 0 : (capacity - taken) / object_bytes;
    }
    // Rounds down to whole units, so the last 16,383 bytes of a partition report as 0 although
    // small blocks still fit there; room() is what decides whether a write fits.
    std::uint64_t remaining_units(std::uint8_t partition) const {
        const std::uint64_t capacity = partition_capacity(partition);
        const std::uint64_t taken = used(partition);
        return taken >= capacity ? 0 : (capacity - taken) / kCapacityUnitBytes;
    }
    // With a capacity of 1,000,000,000 bytes the zone is a fiftieth, 20,000,000, and the warning
    // starts at 980,000,000 bytes used. The zone never exceeds the capacity, so the subtraction
    // cannot wrap.
    bool in_early_warning(std::uint8_t partition, std::uint64_t used_bytes) const {
        const std::uint64_t capacity = partition_capacity(partition);
        return used_bytes >= capacity - early_warning_zone(capacity);
    }
    // Six bytes of the image's identity, hence twelve digits. The serial stays with the image: the
    // same file opened again shows the same drive.
    std::string drive_serial() const {
        return hex(std::span(image->identity()).first(kDriveSerialBytes));
    }
    std::string medium_serial() const {
        return hex(std::span(image->identity()).subspan(kDriveSerialBytes));
    }

    // `present` is kept and decides `loaded`, so a cartridge that was unloaded but left in the
    // drive is ready again afterwards. The mode settings go back to the values that append_pages
    // and mode_sense report as defaults; the two must stay equal. An attention already pending is
    // replaced.
    void power_on() {
        StoredDriveState& state = drive();
        state.loaded = state.present;
        state.partition = 0;
        state.position = 0;
        state.block_length = 0;
        state.compression = false;
        state.report_setmarks = false;
        state.removal_prevented = false;
        state.attention = PendingAttention::PowerOn;
    }

    // Builds the full 26 bytes and copies as many as the caller has room for, so a short buffer
    // loses the remaining capacity first. Used for the sense data of a failed command and for
    // REQUEST SENSE's answer.
    void write_sense(const Check& check, std::span<std::uint8_t> out) const {
        std::array<std::uint8_t, kSenseLength> sense{};
        sense[0] = kSenseFixedCurrent | (check.information ? kSenseInformationValid : 0);
        sense[2] = static_cast<std::uint8_t>((check.code.key & kSenseKeyMask) |
                                             (check.filemark ? kSenseFilemark : 0) |
                                             (check.end_of_medium ? kSenseEndOfMedium : 0) |
                                             (check.incorrect_length ? kSenseIncorrectLength : 0));
        // A negative residue goes out in two's complement: -2 becomes FFFFFFFEh.
        put_be(sense, 3, static_cast<std::uint32_t>(check.information.value_or(0)), 4);
        // The count of bytes after this one: 26 - 8 = 18.
        sense[7] = kSenseLength - 8;
        sense[12] = check.code.asc;
        sense[13] = check.code.ascq;
        // Not ready gives 0, since there is then no partition to speak of. The limit keeps the
        // value within its three bytes, where a larger one would lose its upper bits and look
        // small.
        const std::uint64_t remaining =
            ready() ? std::min(remaining_units(drive().partition), kMaximumCapacityUnits) : 0;
        put_be(sense, kRemainingCapacityAt, remaining, 3);
        const std::size_t n = std::min(out.size(), sense.size());
        std::copy_n(sense.begin(), n, out.begin());
    }

    // Copies a response into the data-in buffer, honouring the allocation length.
    Reply respond(std::span<const std::uint8_t> bytes, std::size_t allocation,
                  std::span<std::uint8_t> data) const {
        // A response cut by the allocation length or by the buffer is no error. The host sees the
        // true length in the response's own length field, which the callers fill in before they
        // come here.
        const std::size_t n = std::min({bytes.size(), allocation, data.size()});
        std::copy_n(bytes.begin(), n, data.begin());
        return good(n);
    }

    Reply run(const ScsiCommand& command);
    Reply test_unit_ready() const;
    Reply request_sense(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data);
    Reply inquiry(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data);
    Reply vital_product_data(std::uint8_t page, std::size_t allocation,
                             std::span<std::uint8_t> data);
    Reply mode_sense(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data, bool ten);
    Reply mode_select(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> data,
                      bool ten);
    Reply log_sense(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data);
    Reply report_density_support(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data);
    Reply read_attribute(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data);
    Reply report_operation_codes(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data);
    Reply read_block_limits(std::span<std::uint8_t> data) const;
    // The image file failed a command: the drive answers with `reply`, as a drive whose medium
    // failed does, and keeps what the file said for the host.
    Reply image_failed(const Error& error, Reply reply);
    Reply rewind();
    Reply locate(std::span<const std::uint8_t> cdb);
    Reply locate16(std::span<const std::uint8_t> cdb);
    // Moves to `address` of `partition`, or to its end of data when that comes first.
    Reply locate_object(std::uint8_t partition, std::uint64_t address);
    Reply space(std::span<const std::uint8_t> cdb);
    Reply read_position(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data) const;
    Reply load_unload(std::span<const std::uint8_t> cdb);
    Reply prevent_allow(std::span<const std::uint8_t> cdb);
    Reply erase();
    Reply write_filemarks(std::span<const std::uint8_t> cdb);
    Reply read(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data);
    Reply write(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> data);

    // Adds the pages to `response` behind what mode_sense has laid out.
    void append_pages(std::uint8_t page, std::uint8_t control);
    // The partitioning a Medium Partition page asks for: none, a layout, or a refusal.
    struct PartitionChoice {
        // At most one of the two is set. With neither, the page was valid but asked for no change
        // of the partitioning.
        std::optional<Reply> refusal;
        std::optional<PartitionLayout> layout;
    };
    PartitionChoice partition_layout(std::span<const std::uint8_t> page) const;
    // Empty when the write may go on; otherwise the reply to return at once. Called by ERASE,
    // WRITE and WRITE FILEMARKS before they touch the image.
    std::optional<Reply> refuse_writing();
};

// Dispatches in two steps: first the commands that are served without a ready cartridge, or that
// test for one themselves, then those that need one. The methods read CDB bytes without checking
// the length, relying on the test at the top.
Reply EmulatedDrive::Impl::run(const ScsiCommand& command) {
    const auto cdb = command.cdb;
    if (cdb.empty() || cdb.size() < command_length(cdb[0])) return fail(kInvalidOperationCode);
    const std::uint8_t operation = cdb[0];
    // A command has data in one direction; the method for the other direction gets an empty span.
    // A WRITE sent with the wrong direction therefore fails its length check instead of reading
    // the host's receive buffer.
    const bool data_in = command.direction != DataDirection::Out;
    const std::span<std::uint8_t> in = data_in ? command.data : std::span<std::uint8_t>{};
    const std::span<const std::uint8_t> out =
        data_in ? std::span<const std::uint8_t>{} : command.data;

    // A pending unit attention is reported once, instead of any command but these two.
    if (drive().attention != PendingAttention::None && operation != kInquiry &&
        operation != kRequestSense) {
        // The command itself is not carried out, so the host has to send it again. This comes
        // before the operation code is looked at: even an unknown code uses up the attention,
        // while a CDB that is too short was refused above and leaves it pending.
        const SenseCode code = drive().attention == PendingAttention::PowerOn
                                   ? kPowerOnOccurred
                                   : kMediumMayHaveChanged;
        drive().attention = PendingAttention::None;
        return fail(code);
    }

    switch (operation) {
    case kTestUnitReady:
        return test_unit_ready();
    case kRequestSense:
        return request_sense(cdb, in);
    case kInquiry:
        return inquiry(cdb, in);
    case kModeSense6:
        return mode_sense(cdb, in, false);
    case kModeSelect6:
        return mode_select(cdb, out, false);
    case kModeSense10:
        return mode_sense(cdb, in, true);
    case kModeSelect10:
        return mode_select(cdb, out, true);
    case kLogSense:
        return log_sense(cdb, in);
    case kReportDensitySupport:
        return report_density_support(cdb, in);
    case kReadAttribute:
        return read_attribute(cdb, in);
    case kMaintenanceIn:
        if ((cdb[1] & kServiceActionMask) != kReportSupportedOperationCodes) {
            return fail(kInvalidFieldInCdb);
        }
        return report_operation_codes(cdb, in);
    case kReadBlockLimits:
        return read_block_limits(in);
    case kPreventAllowMediumRemoval:
        return prevent_allow(cdb);
    case kLoadUnload:
        return load_unload(cdb);
    default:
        break;
    }

    // Names the commands instead of testing readiness for everything left, so that an unknown
    // operation code is answered as such even with no cartridge loaded. A command added to the
    // switch below that needs a cartridge belongs in this list too.
    if (operation == kRewind || operation == kLocate10 || operation == kLocate16 ||
        operation == kSpace6 || operation == kReadPosition || operation == kErase6 ||
        operation == kWriteFilemarks6 || operation == kRead6 || operation == kWrite6) {
        if (!ready()) return fail(kMediumNotPresent);
    }
    switch (operation) {
    case kRewind:
        return rewind();
    case kLocate10:
        return locate(cdb);
    case kLocate16:
        return locate16(cdb);
    case kSpace6:
        return space(cdb);
    case kReadPosition:
        return read_position(cdb, in);
    case kErase6:
        return erase();
    case kWriteFilemarks6:
        return write_filemarks(cdb);
    case kRead6:
        return read(cdb, in);
    case kWrite6:
        return write(cdb, out);
    default:
        return fail(kInvalidOperationCode);
    }
}

Reply EmulatedDrive::Impl::test_unit_ready() const {
    return ready() ? good() : fail(kMediumNotPresent);
}

// Answers with GOOD status and the sense data as ordinary data. It tells the drive's present
// condition: a pending attention first, which this clears, then not ready, else no sense. The
// sense of an earlier failed command is not kept for it, since execute() delivers that with the
// failure.
Reply EmulatedDrive::Impl::request_sense(std::span<const std::uint8_t> cdb,
                                         std::span<std::uint8_t> data) {
    Check current{kNoAdditionalSense, false, false, false, std::nullopt};
    if (drive().attention != PendingAttention::None) {
        current.code = drive().attention == PendingAttention::PowerOn ? kPowerOnOccurred
                                                                      : kMediumMayHaveChanged;
        drive().attention = PendingAttention::None;
    } else if (!ready()) {
        current.code = kMediumNotPresent;
    }
    std::array<std::uint8_t, kSenseLength> sense{};
    write_sense(current, sense);
    return respond(sense, cdb[4], data);
}

Reply EmulatedDrive::Impl::inquiry(std::span<const std::uint8_t> cdb,
                                   std::span<std::uint8_t> data) {
    // EVPD chooses between the vital product data pages and the standard data. Without it a page
    // code has no meaning, and one other than zero is refused.
    const bool evpd = (cdb[1] & 0x01) != 0;
    const std::size_t allocation = be16(cdb, 3);
    if (evpd) return vital_product_data(cdb[2], allocation, data);
    if (cdb[2] != 0) return fail(kInvalidFieldInCdb);
    std::array<std::uint8_t, kStandardInquiryLength> standard{};
    standard[0] = kSequentialAccessDevice;
    standard[1] = kRemovableMedium;
    standard[2] = kSpc4Version;
    standard[3] = kResponseDataFormat;
    // Bytes after this field: 36 - 5 = 31.
    standard[4] = kStandardInquiryLength - 5;
    const std::string identity = pad(options.vendor, kVendorLength) +
                                 pad(options.product, kProductLength) +
                                 pad(options.revision, kRevisionLength);
    std::copy(identity.begin(), identity.end(), standard.begin() + 8);
    return respond(standard, allocation, data);
}

// Starts with a four-byte header whose length field stays zero until the page is complete. An
// unknown page returns from the switch with the partly built response left behind, which does no
// harm because the next user assigns it anew.
Reply EmulatedDrive::Impl::vital_product_data(std::uint8_t page, std::size_t allocation,
                                              std::span<std::uint8_t> data) {
    response.assign({kSequentialAccessDevice, page, 0, 0});
    const auto add_text = [&](const std::string& text) {
        response.insert(response.end(), text.begin(), text.end());
    };
    switch (page) {
    case kSupportedVpdPages:
        response.insert(response.end(),
                        {kSupportedVpdPages, kUnitSerialNumberPage, kDeviceIdentificationPage});
        break;
    case kUnitSerialNumberPage:
        add_text(drive_serial());
        break;
    case kDeviceIdentificationPage: {
        // One designator: the T10 vendor identification, with the product and serial number.
        const std::string designator = pad(options.vendor, kVendorLength) +
                                       pad(options.product, kProductLength) + drive_serial();
        // Vendor (8), product (16) and serial number (12) make a designator of 36 bytes.
        response.insert(response.end(), {kAsciiCodeSet, kT10VendorIdDesignator, 0,
                                         static_cast<std::uint8_t>(designator.size())});
        add_text(designator);
        break;
    }
    default:
        return fail(kInvalidFieldInCdb);
    }
    // The length leaves out the header's four bytes. For the identification page that is 4 + 36 =
    // 40.
    put_be(response, 2, response.size() - 4, 2);
    return respond(response, allocation, data);
}

// For changeable values a page holds a mask, with ones where MODE SELECT can alter something; for
// default values it holds what power_on sets; otherwise the present settings. Saved values do not
// get here, as mode_sense refuses them first. With kAllPages the three tests apply in turn and the
// pages follow in ascending order of code.
void EmulatedDrive::Impl::append_pages(std::uint8_t page, std::uint8_t control) {
    const bool changeable = control == kPageControlChangeable;
    const bool defaults = control == kPageControlDefault;
    const bool compression = !defaults && drive().compression;
    const bool report_setmarks = !defaults && drive().report_setmarks;
    const auto add = [&](std::initializer_list<std::uint8_t> bytes) {
        response.insert(response.end(), bytes);
    };
    if (page == kDataCompressionPage || page == kAllPages) {
        if (changeable) {
            // The compression switch is the only bit of this page that the host can change.
            // mode_select checks the algorithm fields but does not store them.
            add({kDataCompressionPage, kPageLength, kCompressionEnabled, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                 0, 0, 0, 0});
        } else {
            const std::uint8_t algorithm = static_cast<std::uint8_t>(kCompressionAlgorithm);
            add({kDataCompressionPage, kPageLength,
                 static_cast<std::uint8_t>((compression ? kCompressionEnabled : 0) |
                                           kCompressionCapable),
                 kDecompressionEnabled, 0, 0, 0, algorithm, 0, 0, 0, algorithm, 0, 0, 0, 0});
        }
    }
    if (page == kDeviceConfigurationPage || page == kAllPages) {
        if (changeable) {
            add({kDeviceConfigurationPage, kPageLength, 0, 0, 0, 0, 0, 0, kReportSetmarks, 0, 0, 0,
                 0, 0, 0, 0});
        } else {
            // Shows the partition the tape is in and the compression algorithm in use, 0 when
            // compression is off. Both are reported only: mode_select takes just the setmark bit
            // from this page.
            add({kDeviceConfigurationPage, kPageLength, 0, drive().partition, 0, 0, 0, 0,
                 static_cast<std::uint8_t>(kBlockIdentifiersSupported |
                                           (report_setmarks ? kReportSetmarks : 0)),
                 0, kEnableEodGeneration | kSynchronizeAtEarlyWarning, 0, 0, 0,
                 static_cast<std::uint8_t>(compression ? kCompressionAlgorithm : 0), 0});
        }
    }
    if (page == kMediumPartitionPage || page == kAllPages) {
        const std::size_t at = response.size();
        add({kMediumPartitionPage, kMediumPartitionPageLength, kMaximumPartitions - 1, 0,
             kPartitionSizeInMegabytes, kFormatAndPartitionRecognition, 0, 0, 0, 0, 0, 0});
        // A view into `response`, valid as long as nothing more is added to it. All the writes
        // below stay inside the twelve bytes just appended.
        const std::span<std::uint8_t> bytes(response.data() + at, response.size() - at);
        if (changeable) {
            bytes[2] = 0;
            bytes[3] = 0xFF;
            bytes[4] = kFixedPartitions | kSelectPartitions | kInitiatorPartitions;
            bytes[5] = 0;
            put_be(bytes, 8, 0xFFFF, 2);
            put_be(bytes, 10, 0xFFFF, 2);
        } else if (ready()) {
            const PartitionLayout& layout = image->layout();
            // The page counts partitions beyond the first, so a cartridge with one partition
            // reports 0. With no cartridge ready this and the sizes stay zero.
            bytes[3] = static_cast<std::uint8_t>(layout.count - 1);
            for (std::uint8_t p = 0; p < layout.count; ++p) {
                // A partition larger than the 16-bit field holds reports the largest value.
                const std::uint64_t megabytes =
                    std::uint64_t{layout.units[p]} * kCapacityUnitBytes / kPartitionSizeUnitBytes;
                // Sizes are rounded down to whole megabytes: 61,035 units are 999,997,440 bytes
                // and report as 999. A size read here and sent back through MODE SELECT can thus
                // make a slightly smaller partition.
                put_be(bytes, 8 + 2u * p, std::min<std::uint64_t>(megabytes, kLargestPartitionSize),
                       2);
            }
        }
    }
}

// Serves both lengths of the command. Header, block descriptor and pages are put together in the
// 6-byte form, and for MODE SENSE(10) the header is exchanged at the end, so that the pages need
// only one way of being built.
Reply EmulatedDrive::Impl::mode_sense(std::span<const std::uint8_t> cdb,
                                      std::span<std::uint8_t> data, bool ten) {
    const bool disable_block_descriptors = (cdb[1] & 0x08) != 0;
    const std::uint8_t control = cdb[2] >> 6;
    const std::uint8_t page = cdb[2] & 0x3F;
    const std::uint8_t subpage = cdb[3];
    const std::size_t allocation = ten ? be16(cdb, 7) : cdb[4];
    if (control == kPageControlSaved) return fail(kSavingParametersNotSupported);
    // The drive's pages have no subpages; all pages and subpages are all its pages.
    if (subpage != 0 && !(page == kAllPages && subpage == kAllSubpages)) {
        return fail(kInvalidFieldInCdb);
    }
    if (page != 0x00 && page != kDataCompressionPage && page != kDeviceConfigurationPage &&
        page != kMediumPartitionPage && page != kAllPages) {
        return fail(kInvalidFieldInCdb);
    }
    const bool changeable = control == kPageControlChangeable;
    // Laid out behind the 6-byte header; MODE SENSE(10) widens it below.
    response.assign(kModeHeaderLength, 0);
    // In the changeable form the header stays zero: neither the medium type nor the write
    // protection can be set by MODE SELECT.
    if (!changeable) {
        response[1] = ready() ? image->medium_type() : 0;
        response[2] = static_cast<std::uint8_t>(
            kBufferedMode | (ready() && image->write_protected() ? kWriteProtectBit : 0));
    }
    if (!disable_block_descriptors) {
        response[3] = kBlockDescriptorLength;
        std::array<std::uint8_t, kBlockDescriptorLength> descriptor{};
        if (changeable) {
            // Of the block descriptor only the block length can be changed.
            put_be(descriptor, 5, 0xFFFFFF, 3);
        } else {
            descriptor[0] = ready() ? kDensityCode : 0;
            put_be(descriptor, 1, ready() ? image->capacity_units() : 0, 3);
            // The default block length is 0, variable-block mode. The number of blocks above is
            // the whole cartridge's capacity in units, whichever partition the tape is in.
            put_be(descriptor, 5, control == kPageControlDefault ? 0 : drive().block_length, 3);
        }
        response.insert(response.end(), descriptor.begin(), descriptor.end());
    }
    // Page 0 asks for the header and the block descriptor alone.
    if (page != 0x00) append_pages(page, control);
    if (ten) {
        // The new header takes three bytes from the old one, so it has to be complete before the
        // old one is erased below.
        const std::array<std::uint8_t, kModeHeader10Length> header = {
            0, 0, response[1], response[2], 0, 0, 0, response[3]};
        response.erase(response.begin(), response.begin() + kModeHeaderLength);
        response.insert(response.begin(), header.begin(), header.end());
        // The length leaves out its own field. With the block descriptor and no page the response
        // has 8 + 8 = 16 bytes and reports 14.
        put_be(response, 0, response.size() - 2, 2);
    } else {
        // Without its own byte, as above. The longest response, all pages with the block
        // descriptor, is 4 + 8 + 16 + 16 + 12 = 56 bytes, so 55 is the largest value and fits the
        // byte.
        response[0] = static_cast<std::uint8_t>(response.size() - 1);
    }
    return respond(response, allocation, data);
}

// Works out and checks the layout but changes nothing; mode_select applies it once the whole
// parameter list has been accepted. The page's length must have been checked by the caller, since
// the fixed fields are read here without a test.
EmulatedDrive::Impl::PartitionChoice EmulatedDrive::Impl::partition_layout(
    std::span<const std::uint8_t> page) const {
    const std::uint8_t flags = page[4];
    const std::uint8_t method =
        flags & (kFixedPartitions | kSelectPartitions | kInitiatorPartitions);
    if (method == 0) return {};  // the page changes no partitioning
    if (!ready()) return {fail(kMediumNotPresent), std::nullopt};
    // Re-partitioning erases the whole cartridge, damaged or not: only protection stops it.
    if (image->write_protected()) return {fail(kWriteProtected), std::nullopt};
    const std::uint8_t additional = page[3];
    // Exactly one of the three method bits may be set; a combination matches none of the
    // comparisons and is refused below.
    const bool one_method =
        method == kFixedPartitions || method == kSelectPartitions || method == kInitiatorPartitions;
    // For fixed partitioning the number of additional partitions is ignored, so a large one is no
    // error there. For the other two methods it may be 0 or 1.
    if (!one_method || (flags & kPartitionFlagsUnsupported) != 0 ||
        (flags & kPartitionSizeUnitMask) != kPartitionSizeInMegabytes ||
        (method != kFixedPartitions && additional + 1u > kMaximumPartitions)) {
        return {fail(kInvalidFieldInParameterList), std::nullopt};
    }
    const std::uint32_t capacity = image->capacity_units();
    // A single partition takes the whole cartridge, and the smallest-partition rule is not applied
    // to it: it must be possible to return a small cartridge to one partition.
    if (method == kFixedPartitions || additional == 0) {
        return {std::nullopt, PartitionLayout{1, {capacity, 0}}};
    }
    // Each of two partitions must hold more than its early-warning zone.
    const auto sized = [](Result<PartitionLayout> made) -> PartitionChoice {
        // Refuses in one place a layout that could not be made and one with a partition that is
        // too small. The least size is 513 units: twice the least warning zone is 8,389,120 bytes,
        // which is 512 units and 512 bytes over.
        if (!made || made->units[0] < kMinimumPartitionUnits ||
            made->units[1] < kMinimumPartitionUnits) {
            return {fail(kInvalidFieldInParameterList), std::nullopt};
        }
        return {std::nullopt, *made};
    };
    // An odd unit goes to partition 0: of 1,001 units it gets 501 and the additional partition
    // 500.
    if (method == kSelectPartitions) {
        // The drive's own choice: two halves.
        return sized(PartitionLayout{2, {capacity - capacity / 2, capacity / 2}});
    }
    // A page length of 10 gives (10 - 6) / 2 = 2 sizes. Both partitions need one here, so a page
    // of length 8 or 6 is refused. The caller has made sure that the length is not below 6, where
    // the subtraction would go negative.
    const std::size_t descriptors = (page[1] - kMediumPartitionMinimumLength) / 2;
    if (descriptors < kMaximumPartitions) return {fail(kInvalidFieldInParameterList), std::nullopt};
    const std::uint32_t first = be16(page, 8);
    const std::uint32_t second = be16(page, 10);
    // The partition whose size is zero or FFFFh takes the rest; exactly one of the two must.
    const auto rest = [](std::uint32_t size) { return size == 0 || size == kLargestPartitionSize; };
    // Starts as a refusal and is replaced only when exactly one size is open. With two definite
    // sizes, or two open ones, neither branch below is taken and sized() refuses it.
    Result<PartitionLayout> made = Error{"one partition must take the rest"};
    if (rest(first) && !rest(second)) {
        made = make_layout(capacity, std::array{second});
    } else if (!rest(first) && rest(second)) {
        // Here the definite size is the one for partition 0, whereas in the branch above it is for
        // partition 1. The layout is made the same way and its two entries are then exchanged.
        made = make_layout(capacity, std::array{first});
        if (made) std::swap(made->units[0], made->units[1]);
    }
    return sized(made);
}

std::optional<Reply> EmulatedDrive::Impl::refuse_writing() {
    // Protection is tested before damage, so a protected cartridge answers write-protected
    // whatever else is wrong with it. The operator's protection leaves host_error empty.
    if (image->write_protected()) {
        // The host is told why the image is read-only: no operator write-protected it.
        if (image->read_only() != ReadOnly::No) host_error = image->read_only_refusal().message;
        return fail(kWriteProtected);
    }
    // Writing over or after damage would bury it: only rewriting the partition from its
    // beginning, which the user asks for knowingly, is taken.
    if (image->partition_damaged(drive().partition) && drive().position != 0) {
        return fail(kMediumFormatCorrupted);
    }
    return std::nullopt;
}

// Works in two phases: the list is parsed into the optionals below, and only when all of it is
// valid are they applied. A refusal while parsing therefore leaves every setting as it was. What
// the list does not mention stays empty and is not changed; of a page sent twice the later one
// counts.
Reply EmulatedDrive::Impl::mode_select(std::span<const std::uint8_t> cdb,
                                       std::span<const std::uint8_t> data, bool ten) {
    if ((cdb[1] & 0x01) != 0) return fail(kInvalidFieldInCdb);  // SP: nothing is saved
    const std::size_t length = ten ? be16(cdb, 7) : cdb[4];
    const std::size_t header_length = ten ? kModeHeader10Length : kModeHeaderLength;
    // An empty parameter list is no error and changes nothing.
    if (length == 0) return good();
    // The list must hold at least its header, and the host must have sent as many bytes as the CDB
    // says; the header fields are read without further checks after this.
    if (length < header_length || data.size() < length) return fail(kParameterListLengthError);
    const auto list = data.first(length);

    // Everything is checked before anything changes.
    std::optional<std::uint32_t> block_length;
    std::optional<bool> compression;
    std::optional<bool> report_setmarks;
    std::optional<PartitionLayout> layout;

    // The header's fields, 6-byte or 10-byte: the mode data length is reserved here, and the
    // long-LBA bit means nothing to a stream device's descriptor.
    const bool reserved_set =
        ten ? (be16(list, 0) != 0 || list[4] != 0 || list[5] != 0) : list[0] != 0;
    const std::uint8_t medium_type = list[ten ? 2 : 1];
    const std::uint8_t device_specific = list[ten ? 3 : 2];
    const std::size_t descriptor_length = ten ? be16(list, 6) : list[3];
    // The write-protect bit is masked out and ignored, so that a host can send back the header it
    // got from MODE SENSE for a protected cartridge.
    const std::uint8_t buffering_and_speed =
        device_specific & static_cast<std::uint8_t>(~kWriteProtectBit);
    // Medium type 0 leaves it open; any other must be the cartridge's own. At most one block
    // descriptor is taken.
    if (reserved_set || (medium_type != 0 && medium_type != image->medium_type()) ||
        (buffering_and_speed != 0 && buffering_and_speed != kBufferedMode) ||
        (descriptor_length != 0 && descriptor_length != kBlockDescriptorLength)) {
        return fail(kInvalidFieldInParameterList);
    }
    std::size_t at = header_length;
    if (descriptor_length != 0) {
        if (length < at + kBlockDescriptorLength) return fail(kParameterListLengthError);
        const auto descriptor = list.subspan(at, kBlockDescriptorLength);
        const std::uint8_t density = descriptor[0];
        // Zero is valid and selects variable-block mode.
        const std::uint32_t requested = be24(descriptor, 5);
        // The number of blocks is not changeable: zero, or what MODE SENSE reports, is taken
        // back as it is.
        const std::uint32_t blocks = be24(descriptor, 1);
        // With no cartridge ready MODE SENSE reports 0 blocks, and so only 0 is accepted here.
        const std::uint32_t reported = ready() ? image->capacity_units() : 0;
        if ((density != kNoChangeDensity && density != kDefaultDensity &&
             density != kDensityCode) ||
            (blocks != 0 && blocks != reported) || descriptor[4] != 0 ||
            (requested != 0 &&
             (requested < kMinimumBlockLength || requested > kMaximumBlockLength))) {
            return fail(kInvalidFieldInParameterList);
        }
        block_length = requested;
        at += kBlockDescriptorLength;
    }
    // Each turn takes one page: two bytes of code and length, then as many bytes as the length
    // says. `at` grows by at least 2 each time, so a page of length 0 cannot hold the loop up.
    while (at < length) {
        if (length - at < 2) return fail(kParameterListLengthError);
        const std::uint8_t code = list[at] & 0x3F;
        const std::size_t page_length = list[at + 1];
        // Refuses the subpage format, whose header is longer, and a page that would run past the
        // list. This must come before subspan, which does not check its bounds.
        if ((list[at] & 0x40) != 0 || at + 2 + page_length > length) {
            return fail(kInvalidFieldInParameterList);
        }
        const auto page = list.subspan(at, 2 + page_length);
        if (code == kDataCompressionPage) {
            // Algorithm 0 or 1 is accepted in both fields. The fixed length also guarantees that
            // the bytes read here and below exist.
            if (page_length != kPageLength || be32(page, 4) > kCompressionAlgorithm ||
                be32(page, 8) > kCompressionAlgorithm) {
                return fail(kInvalidFieldInParameterList);
            }
            compression = (page[2] & kCompressionEnabled) != 0;
        } else if (code == kDeviceConfigurationPage) {
            // The active partition cannot be changed through this page; LOCATE does that.
            if (page_length != kPageLength || (page[2] & kChangeActivePartition) != 0) {
                return fail(kInvalidFieldInParameterList);
            }
            report_setmarks = (page[8] & kReportSetmarks) != 0;
        } else if (code == kMediumPartitionPage) {
            // The length may be 6, 8 or 10, that is, none to two sizes of two bytes each.
            // partition_layout depends on this check.
            if (page_length < kMediumPartitionMinimumLength ||
                page_length > kMediumPartitionPageLength || page_length % 2 != 0) {
                return fail(kInvalidFieldInParameterList);
            }
            auto chosen = partition_layout(page);
            if (chosen.refusal) return *chosen.refusal;
            // A page that asks for no change does not undo a layout chosen by an earlier page of
            // the same list.
            if (chosen.layout) layout = chosen.layout;
        } else {
            return fail(kInvalidFieldInParameterList);
        }
        at += 2 + page_length;
    }

    if (layout) {
        // The new layout is recorded with the tape where it puts it: at the beginning of
        // partition 0, which every layout has.
        drive().partition = 0;
        drive().position = 0;
        // Done before the other settings because it alone can fail. On failure the block length,
        // compression and setmark settings keep their old values, though the position has already
        // moved to the beginning.
        if (auto formatted = image->reformat(*layout); !formatted) {
            return image_failed(formatted.error(), fail(kWriteError));
        }
    }
    if (block_length) drive().block_length = *block_length;
    if (compression) drive().compression = *compression;
    if (report_setmarks) drive().report_setmarks = *report_setmarks;
    return good(length);  // the whole parameter list was taken
}

Reply EmulatedDrive::Impl::log_sense(std::span<const std::uint8_t> cdb,
                                     std::span<std::uint8_t> data) {
    const bool parameter_pointer_control = (cdb[1] & 0x02) != 0;
    const bool save = (cdb[1] & 0x01) != 0;
    const std::uint8_t control = cdb[2] >> 6;
    const std::uint8_t page = cdb[2] & 0x3F;
    const std::uint8_t subpage = cdb[3];
    const std::uint16_t pointer = be16(cdb, 5);
    if (save) return fail(kSavingParametersNotSupported);
    // The drive keeps no thresholds and no changes since a last read: cumulative values only.
    if (parameter_pointer_control || control != kLogCumulativeValues) {
        return fail(kInvalidFieldInCdb);
    }
    response.assign({page, subpage, 0, 0});
    // Appends one parameter, a four-byte header and its value, and skips codes below the one the
    // host asked to start from. With a pointer of 6 the sequential-access page holds just the
    // parameters 6, 7 and 8. Positions are kept as offsets because resize may move the buffer.
    const auto parameter = [&](std::uint16_t code, std::uint64_t value, std::size_t width) {
        if (code < pointer) return;
        const std::size_t at = response.size();
        response.resize(at + 4 + width);
        put_be(response, at, code, 2);
        response[at + 2] = kBinaryListParameter;
        response[at + 3] = static_cast<std::uint8_t>(width);
        put_be(response, at + 4, value, width);
    };
    if (page == kSupportedLogPages && subpage == 0) {
        response.insert(response.end(),
                        {kSupportedLogPages, kSequentialAccessLogPage, kTapeAlertLogPage});
    } else if (page == kSupportedLogPages && subpage == kAllSubpages) {
        response[0] |= 0x40;  // SPF: the list is of pages and subpages
        // Pairs of page and subpage, as this form of the list needs. The plain list above has one
        // byte for each page.
        response.insert(response.end(), {kSupportedLogPages, 0, kSupportedLogPages, kAllSubpages,
                                         kSequentialAccessLogPage, 0, kTapeAlertLogPage, 0});
    } else if (page == kSequentialAccessLogPage && subpage == 0) {
        // Native capacities of the current partition, in megabytes.
        const std::uint8_t partition = drive().partition;
        // With no cartridge ready the capacity is 0; the warning zone is then 0 too, and every
        // value below comes out as 0 without a case of its own.
        const std::uint64_t capacity = ready() ? partition_capacity(partition) : 0;
        const std::uint64_t zone = early_warning_zone(capacity);
        parameter(0x0004, ready() ? used(partition) / kMegabyte : 0, 4);
        // What fits before early warning, and then the zone itself. The two are rounded down
        // separately, so their sum can be one megabyte less than the whole.
        parameter(0x0005, (capacity - zone) / kMegabyte, 4);
        parameter(0x0006, zone / kMegabyte, 4);
        // What is used up to the tape's position, while the first parameter goes up to the end of
        // data. The two agree when the tape stands at the end.
        parameter(0x0007, ready() ? used_before(partition, drive().position) / kMegabyte : 0, 4);
        parameter(0x0008, 0, 4);  // nothing is held in a buffer
    } else if (page == kTapeAlertLogPage && subpage == 0) {
        // Set while the image as a whole holds damage, whichever partition it is in. Every flag
        // takes five bytes, so the full page is 4 + 64 * 5 = 324.
        const bool media = ready() && image->damaged();
        for (std::uint16_t flag = 1; flag <= kTapeAlertFlags; ++flag) {
            parameter(flag, flag == kTapeAlertMedia && media ? 1 : 0, 1);
        }
    } else {
        return fail(kInvalidFieldInCdb);
    }
    put_be(response, 2, response.size() - 4, 2);
    return respond(response, be16(cdb, 7), data);
}

// Describes the loaded cartridge when the host asks for the mounted one, which needs a ready
// drive, and otherwise what the drive can take at most. The second flag asks for cartridge types
// in place of densities.
Reply EmulatedDrive::Impl::report_density_support(std::span<const std::uint8_t> cdb,
                                                  std::span<std::uint8_t> data) {
    const bool mounted = (cdb[1] & 0x01) != 0;
    const bool medium_types = (cdb[1] & 0x02) != 0;
    if (mounted && !ready()) return fail(kMediumNotPresent);
    // The drive's one density and cartridge; the physical fields (bits per mm, width, tracks,
    // length) mean nothing to an image and are zero.
    const std::uint64_t capacity_bytes =
        mounted ? std::uint64_t{image->capacity_units()} * kCapacityUnitBytes
                : kMaximumCapacityUnits * kCapacityUnitBytes;
    // Overwrites bytes in place and does not grow the response, so the resize must come before it.
    // Offsets are written as 4 for the header plus the place within the descriptor.
    const auto text = [&](std::size_t at, const std::string& value, std::size_t width) {
        const std::string padded = pad(value, width);
        std::copy(padded.begin(), padded.end(), response.begin() + static_cast<long>(at));
    };
    response.assign(4, 0);
    if (medium_types) {
        response.resize(4 + kMediumTypeDescriptorLength);
        response[4] = mounted ? image->medium_type() : kFamilyMediumType;
        // The descriptor's length without the four bytes up to the end of this field: 52. In the
        // density descriptor the field ends one byte later, which gives 52 - 5 = 47.
        put_be(response, 6, kMediumTypeDescriptorLength - 4, 2);
        response[8] = 1;  // one density code
        response[9] = kDensityCode;
        text(4 + 20, options.vendor, 8);
        text(4 + 28, "ZRT", 8);
        text(4 + 36, options.vendor + " ZRT cartridge", 20);
    } else {
        response.resize(4 + kDensityDescriptorLength);
        response[4] = kDensityCode;
        response[5] = kDensityCode;
        response[6] = kWritable | kDefaultDensityFlag | kDescriptorLengthValid;
        put_be(response, 7, kDensityDescriptorLength - 5, 2);
        // The largest cartridge comes to 274,877 megabytes, so four bytes are ample.
        put_be(response, 4 + 12, capacity_bytes / kMegabyte, 4);
        text(4 + 16, options.vendor, 8);
        text(4 + 24, "ZRT", 8);
        text(4 + 32, options.vendor + " ZRT density", 20);
    }
    // The length leaves out its own two bytes: 54 for the density descriptor and 58 for the medium
    // type descriptor.
    put_be(response, 0, response.size() - 2, 2);
    return respond(response, be16(cdb, 7), data);
}

Reply EmulatedDrive::Impl::read_attribute(std::span<const std::uint8_t> cdb,
                                          std::span<std::uint8_t> data) {
    const std::uint8_t action = cdb[1] & kServiceActionMask;
    const std::uint8_t volume = cdb[5];
    const std::uint8_t partition = cdb[7];
    const std::uint16_t first = be16(cdb, 8);
    const std::uint32_t allocation = be32(cdb, 10);
    // An unknown action is refused first, whether or not a cartridge is there; the volume and
    // partition numbers can be checked only with a cartridge ready.
    if (action != kAttributeValues && action != kAttributeList && action != kLogicalVolumeList &&
        action != kPartitionList && action != kSupportedAttributes) {
        return fail(kInvalidFieldInCdb);
    }
    if (!ready()) return fail(kMediumNotPresent);
    if (volume != 0 || partition >= image->layout().count) return fail(kInvalidFieldInCdb);
    if (action == kLogicalVolumeList || action == kPartitionList) {
        const std::uint8_t count = action == kLogicalVolumeList ? 1 : image->layout().count;
        // Two bytes of length (2), the first number (0) and how many there are. A cartridge has
        // one logical volume whatever its partitioning.
        const std::array<std::uint8_t, 4> list = {0, 2, 0, count};
        return respond(list, allocation, data);
    }
    // The cartridge's medium auxiliary memory, read-only: capacities in mebibytes.
    const std::uint64_t capacity = partition_capacity(partition);
    // Limited to the capacity so that the remaining capacity computed below cannot wrap to a huge
    // number.
    const std::uint64_t taken = std::min(used(partition), capacity);
    const std::string medium_serial_number = pad(medium_serial(), 32);
    const std::string manufacturer = pad(options.vendor, 8);
    struct Attribute {
        std::uint16_t identifier;
        std::uint8_t format;
        std::vector<std::uint8_t> value;
    };
    const auto binary = [](std::uint64_t value, std::size_t width) {
        std::vector<std::uint8_t> bytes(width);
        put_be(bytes, 0, value, width);
        return bytes;
    };
    const auto ascii = [](const std::string& value) {
        return std::vector<std::uint8_t>(value.begin(), value.end());
    };
    // In ascending order of identifier, which is the order the host gets them in. All are built
    // for each request, even when only the identifiers are returned.
    const std::vector<Attribute> attributes = {
        {0x0000, kBinaryAttribute, binary((capacity - taken) / kMebibyte, 8)},  // remaining
        {0x0001, kBinaryAttribute, binary(capacity / kMebibyte, 8)},            // maximum capacity
        {0x0006, kBinaryAttribute, binary(kDensityCode, 1)},     // formatted density code
        {0x0400, kAsciiAttribute, ascii(manufacturer)},          // medium manufacturer
        {0x0401, kAsciiAttribute, ascii(medium_serial_number)},  // medium serial number
        {0x0405, kBinaryAttribute, binary(kDensityCode, 1)},     // medium density code
        {0x0408, kBinaryAttribute, binary(0, 1)},                // medium type: a data cartridge
    };
    response.assign(4, 0);
    for (const Attribute& attribute : attributes) {
        if (action == kAttributeValues) {
            // The host may start at a later attribute, and an identifier between two existing ones
            // starts at the next: 0002h begins with 0006h. The actions that list identifiers
            // ignore this field.
            if (attribute.identifier < first) continue;
            const std::size_t at = response.size();
            // Five bytes come before each value: identifier (2), format (1) and length (2). An
            // 8-byte capacity takes 13, and all the attributes together take 94.
            response.resize(at + 5);
            put_be(response, at, attribute.identifier, 2);
            response[at + 2] = kReadOnlyAttribute | attribute.format;
            put_be(response, at + 3, attribute.value.size(), 2);
            response.insert(response.end(), attribute.value.begin(), attribute.value.end());
        } else {
            const std::size_t at = response.size();
            response.resize(at + 2);
            put_be(response, at, attribute.identifier, 2);
        }
    }
    // What is available, without these four bytes and regardless of the allocation length, so the
    // host can see that its buffer was too small and ask again.
    put_be(response, 0, response.size() - 4, 4);
    return respond(response, allocation, data);
}

// Answers from kServedCommands, either with the whole table or with one command. In the second
// case the host says whether it names a service action, and the request is refused when that does
// not fit the command.
Reply EmulatedDrive::Impl::report_operation_codes(std::span<const std::uint8_t> cdb,
                                                  std::span<std::uint8_t> data) {
    const bool timeouts = (cdb[2] & kReturnTimeoutsDescriptor) != 0;
    const std::uint8_t option = cdb[2] & 0x07;
    const std::uint8_t operation = cdb[3];
    const std::uint16_t action = be16(cdb, 4);
    const std::uint32_t allocation = be32(cdb, 6);
    // The drive gives no time-outs of its own: every command's are zero, not specified.
    const auto add_timeouts = [&] {
        // Twelve bytes, of which only the length field (10) is set; resize makes the rest zero.
        const std::size_t at = response.size();
        response.resize(at + kTimeoutsDescriptorLength);
        put_be(response, at, kTimeoutsDescriptorLength - 2, 2);
    };
    response.clear();
    if (option == kReportAllCommands) {
        response.assign(4, 0);
        for (const ServedCommand& command : kServedCommands) {
            const std::size_t at = response.size();
            // Eight bytes for each row, followed by twelve more when time-outs are wanted.
            response.resize(at + 8);
            response[at] = command.operation;
            put_be(response, at + 2, command.action.value_or(0), 2);
            // Bit 1 announces that a time-outs descriptor follows, and bit 0 that the service
            // action above is meaningful. Without bit 0 a command with no action would look the
            // same as one with action 0.
            response[at + 5] =
                static_cast<std::uint8_t>((timeouts ? 0x02 : 0) | (command.action ? 0x01 : 0));
            put_be(response, at + 6, command.usage().size(), 2);
            if (timeouts) add_timeouts();
        }
        put_be(response, 0, response.size() - 4, 4);
        return respond(response, allocation, data);
    }
    if (option != kReportOperation && option != kReportOperationAndAction &&
        option != kReportOperationEitherWay) {
        return fail(kInvalidFieldInCdb);
    }
    const auto with_operation = [&](const ServedCommand& command) {
        return command.operation == operation;
    };
    const bool has_actions = std::any_of(
        std::begin(kServedCommands), std::end(kServedCommands),
        [&](const ServedCommand& command) { return with_operation(command) && command.action; });
    const bool by_action =
        option == kReportOperationAndAction || (option == kReportOperationEitherWay && has_actions);
    // Refuses a plain request for a command that has service actions, and a request with an action
    // for a served command that has none. An operation the drive does not serve at all is no
    // error: it goes on and is answered as not supported.
    if ((option == kReportOperation && has_actions) ||
        (option == kReportOperationAndAction && !has_actions &&
         std::any_of(std::begin(kServedCommands), std::end(kServedCommands), with_operation))) {
        return fail(kInvalidFieldInCdb);
    }
    const auto found = std::find_if(
        std::begin(kServedCommands), std::end(kServedCommands), [&](const ServedCommand& command) {
            // An empty action equals no number. The table's value is compared with all 16 bits of
            // the request, so action 0100h does not match 00h.
            return with_operation(command) && (!by_action || command.action == action);
        });
    response.assign(4, 0);
    if (found == std::end(kServedCommands)) {
        // The answer is then just the four header bytes, with a usage length of 0.
        response[1] = kCommandNotSupported;
    } else {
        response[1] = static_cast<std::uint8_t>((timeouts ? 0x80 : 0) | kCommandSupported);
        const auto usage = found->usage();
        put_be(response, 2, usage.size(), 2);
        response.insert(response.end(), usage.begin(), usage.end());
        if (timeouts) add_timeouts();
    }
    return respond(response, allocation, data);
}

Reply EmulatedDrive::Impl::read_block_limits(std::span<std::uint8_t> data) const {
    std::array<std::uint8_t, kBlockLimitsLength> limits{};
    // The longest block takes bytes 1 to 3 (10 00 00h) and the shortest bytes 4 and 5. Neither
    // depends on a cartridge, so the command works with an empty drive.
    put_be(limits, 1, kMaximumBlockLength, 3);
    put_be(limits, 4, kMinimumBlockLength, 2);
    return respond(limits, limits.size(), data);
}

Reply EmulatedDrive::Impl::image_failed(const Error& error, Reply reply) {
    // Copied before anything else, because building the message can allocate memory and change
    // errno. For the same reason a caller must not do other work between the failed call and this
    // one.
    const int cause = errno;
    host_error = error.message;
    if (cause == ENOSPC || cause == EDQUOT) {
        host_error +=
            " (the filesystem holding the image is full: what the drive reports as "
            "recorded before this command is on the cartridge and intact)";
    }
    // The reply is passed through unchanged, since each command knows its own residue. The text
    // reaches the host by failure_detail().
    return reply;
}

// The position is set before the sync and not put back if it fails: the host gets a write error,
// with the tape at the beginning.
Reply EmulatedDrive::Impl::rewind() {
    drive().partition = 0;
    drive().position = 0;
    if (auto synced = image->sync(); !synced)
        return image_failed(synced.error(), fail(kWriteError));
    return good();
}

Reply EmulatedDrive::Impl::locate(std::span<const std::uint8_t> cdb) {
    // BT asks for device-specific addresses, which are the logical ones here.
    const bool change_partition = (cdb[1] & 0x02) != 0;
    // The CDB's partition byte counts only with the change bit set; otherwise it is ignored and
    // the tape stays in its partition. The check below runs before the position changes, so a
    // refusal leaves the tape where it was.
    const std::uint8_t partition = change_partition ? cdb[8] : drive().partition;
    if (partition >= image->layout().count) return fail(kInvalidFieldInCdb);
    return locate_object(partition, be32(cdb, 3));
}

// The end of data itself is a valid address, being where the next block would be appended. With 10
// objects recorded, address 10 succeeds; address 12 leaves the tape at 10 and ends with the
// end-of-data check.
Reply EmulatedDrive::Impl::locate_object(std::uint8_t partition, std::uint64_t address) {
    const std::uint64_t end = image->partition(partition).end_of_data();
    drive().partition = partition;
    drive().position = std::min(address, end);
    if (address > end) return fail(kEndOfDataDetected);
    return good();
}

Reply EmulatedDrive::Impl::locate16(std::span<const std::uint8_t> cdb) {
    const std::uint8_t destination = (cdb[1] >> 3) & 0x07;
    const bool change_partition = (cdb[1] & 0x02) != 0;
    const std::uint8_t partition = change_partition ? cdb[3] : drive().partition;
    if (partition >= image->layout().count) return fail(kInvalidFieldInCdb);
    std::uint64_t identifier = 0;
    // Eight bytes, the most significant first, so the identifier can use all 64 bits.
    for (std::size_t i = 4; i < 12; ++i) identifier = identifier << 8 | cdb[i];
    switch (destination) {
    case kDestinationObject:
        return locate_object(partition, identifier);
    case kDestinationFile: {
        // The beginning of file N: just past the Nth filemark.
        if (identifier == 0) return locate_object(partition, 0);
        const PartitionIndex& index = image->partition(partition);
        // A partition cannot hold more filemarks than objects, so a larger number is cut to one
        // more than the objects there are. The search still fails as it should, and the value
        // stays clear of the sign bit in the conversion.
        const auto count =
            static_cast<std::int64_t>(std::min<std::uint64_t>(identifier, index.end_of_data() + 1));
        const SpaceOutcome found = index.space_filemarks(0, count, false);
        if (found.stop == SpaceStop::Damaged) {
            // The tape is left at the damage the search met. Whether the wanted file begins beyond
            // it cannot be told, so this is a read error and not the end of data.
            drive().partition = partition;
            drive().position = found.position;
            return fail(kUnrecoveredReadError);
        }
        // When there are too few filemarks, one past the end of data is asked for. locate_object
        // then moves to the end and reports it, as for any address that is too large.
        return locate_object(partition, found.stop == SpaceStop::None ? found.position
                                                                      : index.end_of_data() + 1);
    }
    case kDestinationEndOfData:
        return locate_object(partition, image->partition(partition).end_of_data());
    default:
        return fail(kInvalidFieldInCdb);
    }
}

Reply EmulatedDrive::Impl::space(std::span<const std::uint8_t> cdb) {
    const std::uint8_t code = cdb[1] & 0x07;
    // Negative counts go backwards: FFFFFFh is -1.
    const std::int64_t count = signed24(be24(cdb, 2));
    const bool report = drive().report_setmarks;
    SpaceOutcome outcome;
    switch (code) {
    case 0:
        outcome = index().space_blocks(drive().position, count, report);
        break;
    case 1:
        outcome = index().space_filemarks(drive().position, count, report);
        break;
    case 3:
        // Goes straight to the end of data; the count is ignored and there is no residue.
        outcome = {index().end_of_data(), SpaceStop::None, 0};
        break;
    default:
        return fail(kInvalidFieldInCdb);
    }
    // Taken before the outcome is looked at, because a motion that stopped early has still moved
    // the tape as far as it got.
    drive().position = outcome.position;
    // The recorded end may not be the true one when the end of data is damaged. The tape is moved
    // there, but the host is told by an error, so that it does not append as if it stood at the
    // real end.
    if (code == 3 && image->end_unknown(drive().partition)) {
        return {Check{kUnrecoveredReadError, false, false, false, std::nullopt}};
    }
    switch (outcome.stop) {
    case SpaceStop::None:
        return good();
    case SpaceStop::Filemark:
        // The filemark flag is set for setmarks as well, in the case below; the additional sense
        // code tells them apart.
        return {Check{kFilemarkDetected, true, false, false, outcome.residue}};
    case SpaceStop::Setmark:
        return {Check{kSetmarkDetected, true, false, false, outcome.residue}};
    case SpaceStop::EndOfData:
        return {Check{kEndOfDataDetected, false, false, false, outcome.residue}};
    case SpaceStop::BeginningOfPartition:
        return {Check{kBeginningOfPartitionDetected, false, true, false, outcome.residue}};
    case SpaceStop::Damaged:
        return {Check{kUnrecoveredReadError, false, false, false, outcome.residue}};
    }
    return good();
}

// Reports without moving anything. The two short forms are the same, since the drive has one kind
// of address.
Reply EmulatedDrive::Impl::read_position(std::span<const std::uint8_t> cdb,
                                         std::span<std::uint8_t> data) const {
    const std::uint8_t form = cdb[1] & kServiceActionMask;
    const std::uint64_t at = drive().position;
    const std::uint8_t partition = drive().partition;
    std::uint8_t flags = 0;
    if (at == 0) flags |= kBeginningOfPartition;
    // Judged by the capacity used up to the tape's position, not up to the end of data: the flag
    // clears again when the tape is moved back out of the zone.
    if (in_early_warning(partition, used_before(partition, at))) flags |= kEndOfPartition;
    // Nothing is ever held in a buffer: the counts of buffered blocks and bytes are zero.
    std::array<std::uint8_t, kLongPositionLength> position{};
    switch (form) {
    case kShortPosition:
    case kShortPositionVendorSpecific:
        // The short form has 32-bit fields. A larger position is flagged as unknown with the
        // fields left zero, instead of being cut to a wrong number.
        if (at > 0xFFFFFFFF) {
            flags |= kBlockPositionUnknown;
        } else {
            // The first position and the last are the same because no block waits in a buffer
            // between them.
            put_be(position, 4, at, 4);
            put_be(position, 8, at, 4);
        }
        position[0] = flags;
        position[1] = partition;
        return respond(std::span(position).first(kReadPositionLength), kReadPositionLength, data);
    case kLongPosition:
        position[0] = flags;
        put_be(position, 4, partition, 4);
        put_be(position, 8, at, 8);
        // The number of filemarks before the position is the number of the file the tape is in,
        // counting from 0. It agrees with LOCATE(16), where file N begins after the Nth filemark.
        put_be(position, 16, index().filemarks_before(at), 8);
        return respond(position, position.size(), data);
    case kExtendedPosition:
        position[0] = flags;
        position[1] = partition;
        // The length without the first four bytes: 28. Of the three layouts this is the one that
        // follows the allocation length in the CDB.
        put_be(position, 2, kLongPositionLength - 4, 2);
        put_be(position, 8, at, 8);
        put_be(position, 16, at, 8);
        return respond(position, be16(cdb, 7), data);
    default:
        return fail(kInvalidFieldInCdb);
    }
}

Reply EmulatedDrive::Impl::load_unload(std::span<const std::uint8_t> cdb) {
    const std::uint8_t bits = cdb[4];
    const bool load = (bits & 0x01) != 0;
    const bool end_of_tape = (bits & 0x04) != 0;
    // Load, re-tension and end-of-tape (unload only) are served; hold is not.
    if ((bits & ~0x07) != 0 || (load && end_of_tape)) return fail(kInvalidFieldInCdb);
    if (!drive().present) return fail(kMediumNotPresent);
    if (load) {
        // Only a cartridge that was unloaded raises the attention. LOAD on a loaded one just goes
        // to the beginning of partition 0.
        if (!drive().loaded) {
            drive().loaded = true;
            drive().attention = PendingAttention::MediumChanged;
        }
        drive().partition = 0;
        drive().position = 0;
        return good();
    }
    // Tested before anything changes, so a refused UNLOAD leaves the cartridge loaded and in
    // position.
    if (drive().removal_prevented) return fail(kMediumRemovalPrevented);
    drive().loaded = false;
    drive().partition = 0;
    drive().position = 0;
    // If this fails the cartridge is unloaded all the same, and the error is how the host learns
    // that the data may not be on the medium.
    if (auto synced = image->sync(); !synced)
        return image_failed(synced.error(), fail(kWriteError));
    return good();
}

// Needs no cartridge. The setting blocks UNLOAD and remove_cartridge() until it is allowed again
// or the drive is powered on; the values 2 and 3 are refused.
Reply EmulatedDrive::Impl::prevent_allow(std::span<const std::uint8_t> cdb) {
    const std::uint8_t prevent = cdb[4] & 0x03;
    if (prevent > 1) return fail(kInvalidFieldInCdb);
    drive().removal_prevented = prevent == 1;
    return good();
}

// Erases from the tape's position on and does not move it. On a damaged partition refuse_writing
// lets this through at position 0 only.
Reply EmulatedDrive::Impl::erase() {
    if (auto refused = refuse_writing()) return *refused;
    if (auto erased = image->erase(drive().partition, drive().position); !erased) {
        return image_failed(erased.error(), fail(kWriteError));
    }
    return good();
}

Reply EmulatedDrive::Impl::write_filemarks(std::span<const std::uint8_t> cdb) {
    const bool immediate = (cdb[1] & 0x01) != 0;
    const bool setmarks = (cdb[1] & 0x02) != 0;
    const std::uint64_t count = be24(cdb, 2);
    // A count of 0 records nothing and serves to sync what was written before, so it is allowed on
    // a protected or damaged cartridge too.
    if (count > 0) {
        if (auto refused = refuse_writing()) return *refused;
    }
    const std::uint8_t partition = drive().partition;
    const std::uint64_t fitting =
        std::min(count, room(partition, drive().position, kMarkCapacityBytes));
    for (std::uint64_t written = 0; written < fitting;) {
        // A command for 100,000 marks is recorded as 65,536 and then 34,464.
        const std::uint64_t batch = std::min(fitting - written, kObjectsPerBatch);
        if (auto recorded =
                image->write(partition, drive().position,
                             setmarks ? ObjectKind::Setmark : ObjectKind::Filemark, {}, 0, batch);
            !recorded) {
            // Batches recorded before the failure stand, and the position is already past them.
            // The information field gives the marks still missing: if the second batch of 100,000
            // marks fails, 34,464.
            return image_failed(recorded.error(),
                                {Check{kWriteError, false, false, false,
                                       static_cast<std::int64_t>(count - written)}});
        }
        drive().position += batch;
        written += batch;
    }
    // Without IMMED the marks, and everything before them, are on the medium on return.
    if (!immediate) {
        // Comes before the overflow is reported, so that the marks that did fit are on the medium
        // even when the command ends with a check.
        if (auto synced = image->sync(); !synced) {
            return image_failed(synced.error(), fail(kWriteError));
        }
    }
    if (fitting < count) {
        return {Check{kEndOfPartitionOverflow, false, true, false,
                      static_cast<std::int64_t>(count - fitting)}};
    }
    // Everything was recorded, so the information is 0. A pure sync with count 0 does not warn,
    // wherever the partition ends.
    if (count > 0 && in_early_warning(partition, used(partition))) {
        return {Check{kEndOfPartitionDetected, false, true, false, 0}};
    }
    return good();
}

// Reads up to `length` blocks in fixed mode and one block in variable mode, stopping at the first
// mark, damage, wrong length or end of data. In fixed mode runs of blocks are tried first through
// read_run; whatever it does not take goes through image->read, which can tell why a block fails.
// `transferred` goes into every reply, so the blocks before a stop still count.
Reply EmulatedDrive::Impl::read(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data) {
    const bool fixed = (cdb[1] & 0x01) != 0;
    const bool suppress_incorrect_length = (cdb[1] & 0x02) != 0;
    const std::uint32_t length = be24(cdb, 2);
    const std::uint32_t block_length = drive().block_length;
    // Suppressing the incorrect-length report makes no sense for fixed blocks, and with block
    // length 0 the drive has no fixed length to read by.
    if (fixed && (suppress_incorrect_length || block_length == 0)) return fail(kInvalidFieldInCdb);
    // Computed in 64 bits: 16,777,215 blocks of 1 MiB would overflow 32 bits and let a buffer that
    // is too small pass.
    if (fixed && data.size() < std::uint64_t{length} * block_length) {
        return fail(kInvalidFieldInCdb);
    }
    const std::uint32_t blocks = fixed ? length : (length == 0 ? 0 : 1);
    // Blocks not delivered in fixed mode, bytes in variable mode. A variable read stopped before
    // its block has delivered nothing, so its residue is the whole length.
    const auto residue = [&](std::uint32_t done) -> std::int64_t {
        return fixed ? std::int64_t{length} - done : std::int64_t{length};
    };
    std::size_t transferred = 0;
    for (std::uint32_t done = 0; done < blocks; ++done) {
        const PartitionIndex& partition = index();
        // A reference to the drive's own state: each increment below moves the tape at once and
        // remains in force on every early return.
        std::uint64_t& position = drive().position;
        while (position < partition.end_of_data() &&
               partition.kind(position) == ObjectKind::Setmark && !drive().report_setmarks) {
            ++position;  // unreported setmarks are passed over
        }
        // Tested again on every turn, after any setmarks were passed over, because the kinds below
        // may be asked for only before the end of data.
        if (position == partition.end_of_data()) {
            // Where the end of data is damaged, what follows is not known to be blank.
            const SenseCode code =
                image->end_unknown(drive().partition) ? kUnrecoveredReadError : kEndOfDataDetected;
            return {Check{code, false, false, false, residue(done)}, transferred};
        }
        ObjectKind kind = partition.kind(position);
        // Marks have no payload whose check would show damage, so their log entry is verified here
        // before the host is told of one. When that fails the image goes through its log again,
        // which can change what the index holds.
        if ((kind == ObjectKind::Filemark || kind == ObjectKind::Setmark) &&
            !image->mark_reads_back(drive().partition, position)) {
            kind = partition.kind(position);  // as the image's log has it
        }
        if (kind == ObjectKind::Damaged) {
            ++position;  // the next command goes on past the bad spot
            return {Check{kUnrecoveredReadError, false, false, false, residue(done)}, transferred};
        }
        if (kind != ObjectKind::Data) {
            // The tape stops after the mark, so the next READ begins with what follows it.
            ++position;
            const SenseCode code =
                kind == ObjectKind::Filemark ? kFilemarkDetected : kSetmarkDetected;
            return {Check{code, true, false, false, residue(done)}, transferred};
        }
        if (fixed) {
            // Consecutive blocks of the command go to the host in one read of the image.
            const std::uint64_t run = image->read_run(drive().partition, position, blocks - done,
                                                      block_length, data.subspan(transferred));
            // A result of 0 is not a failure in itself: read_run takes no run shorter than two
            // blocks and leaves a block that does not verify to the single read below. If it stops
            // early, the loop goes on from the first block it did not take.
            if (run > 0) {
                position += run;
                transferred += run * block_length;
                // One less than the run, because the loop's own increment counts the last block: a
                // run of 4 starting at done = 0 sets it to 3, and the next turn begins at 4.
                done += static_cast<std::uint32_t>(run) - 1;
                continue;
            }
        }
        const std::size_t wanted = fixed ? block_length : length;
        const auto destination =
            data.subspan(transferred, std::min(wanted, data.size() - transferred));
        const auto block = image->read(drive().partition, position, destination, scratch);
        // Moves past the block before the result is looked at. After an error the host's next READ
        // thus goes on with the following block and does not hit the same one again.
        ++position;
        if (block && block->status == ReadStatus::Damaged) {
            // Later runs know of it whatever becomes of this one; failing to keep it costs that
            // alone.
            static_cast<void>(image->keep_read_damage());
        }
        if (!block || block->status == ReadStatus::Damaged) {
            return {Check{kUnrecoveredReadError, false, false, false, residue(done)}, transferred};
        }
        const std::size_t actual = block->length;
        // The block with the wrong length is not counted as transferred and belongs to the
        // residue. If the third of five blocks differs, two blocks are transferred and the
        // information is 3.
        if (fixed && actual != block_length) {
            return {Check{kIncorrectLength, false, false, true, residue(done)}, transferred};
        }
        // A block longer than asked for counts only as far as it fitted.
        transferred += std::min(actual, destination.size());
        // The suppress bit silences short blocks alone; a block that was cut is reported
        // regardless. The information is wanted minus actual: 512 asked for and 1,024 recorded
        // gives -512.
        if (!fixed && actual != wanted && !(actual < wanted && suppress_incorrect_length)) {
            return {Check{kIncorrectLength, false, false, true,
                          static_cast<std::int64_t>(wanted) - static_cast<std::int64_t>(actual)},
                    transferred};
        }
    }
    return good(transferred);
}

// Checks the whole command first, then records in batches as many blocks as fit. A protected or
// damaged cartridge is refused before the length is looked at, so even a WRITE of length 0 is
// refused there.
Reply EmulatedDrive::Impl::write(std::span<const std::uint8_t> cdb,
                                 std::span<const std::uint8_t> data) {
    if (auto refused = refuse_writing()) return *refused;
    const bool fixed = (cdb[1] & 0x01) != 0;
    const std::uint32_t length = be24(cdb, 2);
    if (length == 0) return good();
    if (fixed && drive().block_length == 0) return fail(kInvalidFieldInCdb);
    const std::uint32_t block_length = fixed ? drive().block_length : length;
    const std::uint64_t blocks = fixed ? length : 1;
    // The lower bound also keeps room() below from dividing by zero. `blocks` has 64 bits, so the
    // product cannot overflow.
    if (block_length < kMinimumBlockLength || block_length > kMaximumBlockLength ||
        data.size() < blocks * block_length) {
        return fail(kInvalidFieldInCdb);
    }
    const std::uint8_t partition = drive().partition;
    // In variable mode this is 0 or 1, so a block is recorded whole or not at all.
    const std::uint64_t fitting = std::min(blocks, room(partition, drive().position, block_length));
    const auto residue = [&](std::uint64_t written) -> std::int64_t {
        return fixed ? static_cast<std::int64_t>(blocks - written) : std::int64_t{length};
    };
    for (std::uint64_t written = 0; written < fitting;) {
        const std::uint64_t batch = std::min(fitting - written, kObjectsPerBatch);
        if (auto recorded = image->write(partition, drive().position, ObjectKind::Data,
                                         data.subspan(written * block_length, batch * block_length),
                                         block_length, batch);
            !recorded) {
            // Batches already recorded count as transferred, and the position is past them. The
            // residue counts from the first block of the batch that failed.
            return image_failed(recorded.error(),
                                {Check{kWriteError, false, false, false, residue(written)},
                                 written * block_length});
        }
        drive().position += batch;
        written += batch;
    }
    // With ten fixed blocks of which seven fit, seven are recorded and transferred and the
    // information is 3. For a variable block that does not fit it is the block's full length.
    if (fitting < blocks) {
        return {Check{kEndOfPartitionOverflow, false, true, false, residue(fitting)},
                fitting * block_length};
    }
    // The command has succeeded in full: the check is a warning, with all the data counted as
    // transferred and an information field of 0.
    if (in_early_warning(partition, used(partition))) {
        return {Check{kEndOfPartitionDetected, false, true, false, 0}, fitting * block_length};
    }
    return good(fitting * block_length);
}

EmulatedDrive::EmulatedDrive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete: the header only declares it, and destroying the unique_ptr
// there would not compile.
EmulatedDrive::~EmulatedDrive() = default;

Result<std::unique_ptr<EmulatedDrive>> EmulatedDrive::open(const std::filesystem::path& image,
                                                           const DriveOptions& options) {
    // Refused here because pad() would cut a longer text without a word, and the drive would show
    // another identity than was asked for.
    if (options.vendor.size() > kVendorLength || options.product.size() > kProductLength ||
        options.revision.size() > kRevisionLength) {
        return Error{
            "the drive's vendor, product and revision hold at most 8, 16 and 4 "
            "characters"};
    }
    auto opened = CartridgeImage::open(image);
    if (!opened) return opened.error();
    auto impl = std::make_unique<Impl>();
    impl->image = std::move(*opened);
    impl->options = options;
    StoredDriveState& state = impl->drive();
    // An image that was not closed properly is treated like a power cycle, whatever the options
    // say. Otherwise the drive goes on with the stored position, partition and mode settings.
    if (options.power_on || impl->image->left_open()) {
        impl->power_on();  // a drive that went away without closing comes back as powered on
    }
    // The stored position can lie beyond what the opened image holds. The commands count on a
    // position at or before the end of data, so it is brought back here, after the partition has
    // been settled.
    state.position = std::min(state.position, impl->index().end_of_data());
    // The constructor is private, so make_unique cannot reach it.
    return std::unique_ptr<EmulatedDrive>(new EmulatedDrive(std::move(impl)));
}

// Runs one command at a time under the mutex. A fault armed by a test is looked at first;
// otherwise run() carries the command out. The Reply then becomes the status, the sense data and
// the residual.
ScsiOutcome EmulatedDrive::execute(const ScsiCommand& command, std::span<std::uint8_t> sense) {
    const std::lock_guard lock(impl_->mutex);
    // Cleared for every command, so that failure_detail() speaks of the last one only.
    impl_->host_error.clear();
    ScsiOutcome outcome;
    Reply reply;
    // With after_commands = 2, two commands run normally while the count goes to 0, and the third
    // is the one that fails.
    if (impl_->fault && impl_->fault->after_commands > 0) {
        --impl_->fault->after_commands;
        reply = impl_->run(command);
    } else if (impl_->fault) {
        // Copied and disarmed before it takes effect, so it strikes once. run() is not called: the
        // command changes nothing, and a pending unit attention stays pending.
        const Impl::Fault fault = *impl_->fault;
        impl_->fault.reset();
        if (fault.time_out) {
            // A time-out has neither status nor sense data, and all of the data counts as not
            // transferred.
            outcome.transport = TransportResult::Timeout;
            outcome.residual = command.data.size();
            return outcome;
        }
        reply = fail(fault.sense);
    } else {
        reply = impl_->run(command);
    }
    // The bytes of the host's buffer that were not used, for either direction. The limit keeps the
    // subtraction from wrapping.
    outcome.residual = command.data.size() - std::min(reply.transferred, command.data.size());
    if (reply.check) {
        outcome.scsi_status = kScsiStatusCheckCondition;
        impl_->write_sense(*reply.check, sense);
        // As many bytes as write_sense has copied: 26, or fewer when the host's buffer is shorter.
        outcome.sense_length = std::min(sense.size(), kSenseLength);
    }
    return outcome;
}

// Returned as a copy made under the lock, since the next command clears the text.
std::string EmulatedDrive::failure_detail() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->host_error;
}

void EmulatedDrive::fail_command(SenseCode sense, std::uint32_t after_commands) {
    const std::lock_guard lock(impl_->mutex);
    impl_->fault = Impl::Fault{false, sense, after_commands};
}

void EmulatedDrive::time_out_command(std::uint32_t after_commands) {
    const std::lock_guard lock(impl_->mutex);
    impl_->fault = Impl::Fault{true, {}, after_commands};
}

// The operator's action, not a command: it does not go through run(), so it neither consumes an
// attention nor touches an armed fault. It raises no attention itself; insert_cartridge() does.
// Pulling the cartridge out without UNLOAD is allowed unless the host has prevented it.
Status EmulatedDrive::remove_cartridge() {
    const std::lock_guard lock(impl_->mutex);
    StoredDriveState& state = impl_->drive();
    if (!state.present) return Error{"no cartridge is in the drive"};
    if (state.removal_prevented) return Error{"medium removal is prevented"};
    state.present = false;
    state.loaded = false;
    state.partition = 0;
    state.position = 0;
    return impl_->image->sync();
}

Status EmulatedDrive::insert_cartridge() {
    const std::lock_guard lock(impl_->mutex);
    StoredDriveState& state = impl_->drive();
    if (state.present) return Error{"a cartridge is already in the drive"};
    state.present = true;
    state.loaded = true;
    // A power-on attention that is still pending is kept: the host gets one attention, and the
    // more far-reaching of the two must not be lost.
    if (state.attention == PendingAttention::None)
        state.attention = PendingAttention::MediumChanged;
    return impl_->image->save_state();
}

Status EmulatedDrive::set_write_protected(bool write_protected) {
    const std::lock_guard lock(impl_->mutex);
    return impl_->image->set_write_protected(write_protected);
}

// Resets the drive's state only. A cartridge that was taken out stays out, and an armed fault
// stays armed.
void EmulatedDrive::power_cycle() {
    const std::lock_guard lock(impl_->mutex);
    impl_->power_on();
}

DriveStatus EmulatedDrive::status() const {
    const std::lock_guard lock(impl_->mutex);
    const StoredDriveState& state = impl_->drive();
    // Filled in by position, so the order must follow the members of DriveStatus. Several
    // neighbours are of type bool, and the compiler would not notice two of them exchanged.
    return {state.present,
            state.loaded,
            state.partition,
            state.position,
            state.block_length,
            state.compression,
            state.report_setmarks,
            state.removal_prevented,
            impl_->image->write_protected(),
            impl_->image->layout().count};
}

PartitionStatus EmulatedDrive::partition_status(std::uint8_t partition) const {
    const std::lock_guard lock(impl_->mutex);
    // A partition the cartridge does not have gives a status of zeros, not an error. Its index
    // must not be asked for.
    if (partition >= impl_->image->layout().count) return {};
    const PartitionIndex& index = impl_->image->partition(partition);
    return {impl_->image->layout().units[partition], index.data_bytes(), index.end_of_data(),
            impl_->remaining_units(partition), impl_->used(partition)};
}

ImageHealth EmulatedDrive::health() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->image->health();
}

Result<CopyReport> copy_readable_cartridge(const std::filesystem::path& image,
                                           const std::filesystem::path& destination) {
    // Read-only: copying changes nothing of the image, and reads an image the user cannot write.
    auto opened = CartridgeImage::open(image, CartridgeImage::Access::ReadOnly);
    if (!opened) return opened.error();
    // The opened image closes, and gives up its lock, when this function returns.
    return (*opened)->copy_readable(destination);
}

Status create_cartridge(const std::filesystem::path& image, const CartridgeOptions& options) {
    return CartridgeImage::create(image, options);
}

// Gives the host the drive as a Transport alone, without the fault injection and the operator's
// actions; a test that needs those calls EmulatedDrive::open.
Result<std::unique_ptr<Transport>> open_drive(const std::filesystem::path& image,
                                              const DriveOptions& options) {
    auto drive = EmulatedDrive::open(image, options);
    if (!drive) return drive.error();
    return std::unique_ptr<Transport>(std::move(*drive));
}

}  // namespace zrt::sim
