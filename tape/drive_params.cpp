// Drive parameters: what the drive reports of itself (block limits, partition limit, setmark
// reporting, compression) plus the driver's fixed description, and changing setmark reporting
// and compression by sensing each mode page and sending it back changed.
#include "tape/zrt.h"

namespace {

using namespace zrt;

// The block size the driver suggests when the caller has none of its own.
constexpr ULONG kDefaultBlockSize = 1024;

// What the driver serves, whatever the drive reports: both compression flags are claimed even
// for a drive that cannot compress.
constexpr ULONG kFeaturesLow =
    TAPE_DRIVE_FIXED | TAPE_DRIVE_SELECT | TAPE_DRIVE_INITIATOR | TAPE_DRIVE_ERASE_SHORT |
    TAPE_DRIVE_ERASE_LONG | TAPE_DRIVE_ERASE_BOP_ONLY | TAPE_DRIVE_ERASE_IMMEDIATE |
    TAPE_DRIVE_TAPE_CAPACITY | TAPE_DRIVE_TAPE_REMAINING | TAPE_DRIVE_FIXED_BLOCK |
    TAPE_DRIVE_VARIABLE_BLOCK | TAPE_DRIVE_WRITE_PROTECT | TAPE_DRIVE_COMPRESSION |
    TAPE_DRIVE_REPORT_SMKS | TAPE_DRIVE_GET_LOGICAL_BLK | TAPE_DRIVE_EJECT_MEDIA;

// The high word carries the flags' own bits; the marker bit only tells the flags apart from
// low-word flags and is not part of the word.
constexpr ULONG kFeaturesHigh =
    (TAPE_DRIVE_LOAD_UNLOAD | TAPE_DRIVE_LOCK_UNLOCK | TAPE_DRIVE_REWIND_IMMEDIATE |
     TAPE_DRIVE_SET_BLOCK_SIZE | TAPE_DRIVE_LOAD_UNLD_IMMED | TAPE_DRIVE_LOCK_UNLK_IMMED |
     TAPE_DRIVE_SET_COMPRESSION | TAPE_DRIVE_SET_REPORT_SMKS | TAPE_DRIVE_LOGICAL_BLK |
     TAPE_DRIVE_LOG_BLK_IMMED | TAPE_DRIVE_END_OF_DATA | TAPE_DRIVE_RELATIVE_BLKS |
     TAPE_DRIVE_FILEMARKS | TAPE_DRIVE_SETMARKS | TAPE_DRIVE_REVERSE_POSITION |
     TAPE_DRIVE_WRITE_SETMARKS | TAPE_DRIVE_WRITE_FILEMARKS | TAPE_DRIVE_WRITE_SHORT_FMKS |
     TAPE_DRIVE_WRITE_LONG_FMKS | TAPE_DRIVE_WRITE_MARK_IMMED) &
    ~TAPE_DRIVE_HIGH_FEATURES;

// Device Configuration page, sensed with DBD: page byte 8 holds RSmk.
constexpr ULONG kReportSetmarksByte = kModeHeaderLength + 8;
constexpr UCHAR kReportSetmarksBit = 0x20;

// Medium Partition page, sensed with DBD: page byte 2 is the number of additional partitions
// the drive can hold.
constexpr ULONG kMaximumAdditionalPartitionsByte = kModeHeaderLength + 2;

// Data Compression page, sensed with DBD.
constexpr ULONG kCompressionPageCodeByte = kModeHeaderLength + 0;
constexpr ULONG kCompressionPageLengthByte = kModeHeaderLength + 1;
constexpr ULONG kCompressionFlagsByte = kModeHeaderLength + 2;
constexpr UCHAR kCompressionPageLength = 0x0E;
constexpr UCHAR kDataCompressionEnabledBit = 0x80;  // DCE
constexpr UCHAR kDataCompressionCapableBit = 0x40;  // DCC

// READ BLOCK LIMITS data: byte 0 is not used, then the 24-bit maximum and 16-bit minimum.
constexpr ULONG kBlockLimitsLength = 6;
constexpr ULONG kMaximumBlockLengthOffset = 1;
constexpr ULONG kMinimumBlockLengthOffset = 4;

inline BOOLEAN BitAsBoolean(UCHAR Byte, UCHAR Bit) { return (Byte & Bit) != 0 ? TRUE : FALSE; }

inline UCHAR WithBit(UCHAR Byte, UCHAR Bit, bool Set) {
    return static_cast<UCHAR>(Set ? (Byte | Bit) : (Byte & ~Bit));
}

}  // namespace

TAPE_STATUS GetDriveParameters(PVOID, PVOID, PVOID CommandParameters, PSCSI_REQUEST_BLOCK Srb,
                               ULONG CallNumber, TAPE_STATUS, PULONG) {
    const auto Parameters = static_cast<PTAPE_GET_DRIVE_PARAMETERS>(CommandParameters);

    switch (CallNumber) {
    case 0:
        TapeClassZeroMemory(Parameters, sizeof(*Parameters));
        return RequestModePage(Srb, kPageDeviceConfiguration, kDeviceConfigurationBufferSize,
                               TransferLength::Write);

    case 1:
        Parameters->ReportSetmarks =
            BitAsBoolean(DataBytes(Srb)[kReportSetmarksByte], kReportSetmarksBit);
        return RequestModePage(Srb, kPageMediumPartition, kMediumPartitionBufferSize,
                               TransferLength::Write);

    case 2:
        Parameters->MaximumPartitionCount =
            static_cast<ULONG>(DataBytes(Srb)[kMaximumAdditionalPartitionsByte]) + 1;
        return RequestModePage(Srb, kPageDataCompression, kDataCompressionBufferSize,
                               TransferLength::FromAllocation);

    case 3: {
        const UCHAR CompressionFlags = DataBytes(Srb)[kCompressionFlagsByte];
        if (CompressionFlags & kDataCompressionCapableBit) {
            Parameters->Compression = BitAsBoolean(CompressionFlags, kDataCompressionEnabledBit);
        }
        if (!TapeClassAllocateSrbBuffer(Srb, kBlockLimitsLength)) {
            return TAPE_STATUS_INSUFFICIENT_RESOURCES;
        }
        PrepareCdb(Srb, kCdb6Length, SCSIOP_READ_BLOCK_LIMITS);
        return TAPE_STATUS_SEND_SRB_AND_CALLBACK;
    }

    default: {
        const PUCHAR BlockLimits = DataBytes(Srb);
        Parameters->MaximumBlockSize = ReadBigEndian24(BlockLimits + kMaximumBlockLengthOffset);
        Parameters->MinimumBlockSize = ReadBigEndian16(BlockLimits + kMinimumBlockLengthOffset);
        Parameters->ECC = FALSE;
        Parameters->DataPadding = FALSE;
        Parameters->DefaultBlockSize = kDefaultBlockSize;
        Parameters->FeaturesLow = kFeaturesLow;
        Parameters->FeaturesHigh = kFeaturesHigh;
        return TAPE_STATUS_SUCCESS;
    }
    }
}

TAPE_STATUS SetDriveParameters(PVOID MinitapeExtension, PVOID, PVOID CommandParameters,
                               PSCSI_REQUEST_BLOCK Srb, ULONG CallNumber, TAPE_STATUS, PULONG) {
    const auto Extension = static_cast<PMINITAPE_EXTENSION>(MinitapeExtension);
    const auto Parameters = static_cast<PTAPE_SET_DRIVE_PARAMETERS>(CommandParameters);

    switch (CallNumber) {
    case 0:
        if (Extension->DriveId != kDriveIdZrt) {
            return TAPE_STATUS_NOT_IMPLEMENTED;
        }
        return RequestModePage(Srb, kPageDeviceConfiguration, kDeviceConfigurationBufferSize,
                               TransferLength::Write);

    case 1: {
        const PUCHAR Page = DataBytes(Srb);
        Page[kReportSetmarksByte] =
            WithBit(Page[kReportSetmarksByte], kReportSetmarksBit, Parameters->ReportSetmarks != 0);
        return SelectSensedModePage(Srb, kDeviceConfigurationBufferSize);
    }

    case 2:
        return RequestModePage(Srb, kPageDataCompression, kDataCompressionBufferSize,
                               TransferLength::FromAllocation);

    case 3: {
        const PUCHAR Page = DataBytes(Srb);
        if (!(Page[kCompressionFlagsByte] & kDataCompressionCapableBit)) {
            return TAPE_STATUS_SUCCESS;
        }
        // The drive may report another page code or length; the select names the page exactly.
        Page[kCompressionPageCodeByte] = static_cast<UCHAR>(
            (Page[kCompressionPageCodeByte] & ~kModePageCodeMask) | kPageDataCompression);
        Page[kCompressionPageLengthByte] = kCompressionPageLength;
        Page[kCompressionFlagsByte] = WithBit(
            Page[kCompressionFlagsByte], kDataCompressionEnabledBit, Parameters->Compression != 0);
        return SelectSensedModePage(Srb, kDataCompressionBufferSize);
    }

    default:
        return TAPE_STATUS_SUCCESS;
    }
}
