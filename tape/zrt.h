// The KAVRO ZRT tape driver: its per-device area, its constants, the routines it registers, and
// the request-building patterns every command routine is written with.
#pragma once

#include "host/tapeclass.h"

// ---------------------------------------------------------------------------------------------
// Per-device area
// ---------------------------------------------------------------------------------------------

typedef struct _MINITAPE_EXTENSION {
    ULONG DriveId;            // 1 for a drive of the family, else 0
    ULONG RemainingCapacity;  // capacity units, as the last probe after a load or rewind read it
} MINITAPE_EXTENSION, *PMINITAPE_EXTENSION;

static_assert(sizeof(MINITAPE_EXTENSION) == 8, "the per-device area is two 32-bit fields");

// ---------------------------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------------------------

namespace zrt {

inline constexpr ULONG kDefaultTimeOutSeconds = 360;
inline constexpr ULONG kCommandExtensionSize = 4;
inline constexpr ULONG kDriveIdZrt = 1;

// INQUIRY identification of the family's drives, compared byte for byte over exactly these
// lengths (no case folding, trimming or terminator): the vendor at byte 8, then the product at
// byte 16 as the whole name or the family's prefix. The build names the same constants in the
// installation file's hardware IDs (driver/inf_identity.cpp).
inline constexpr UCHAR kVendorId[] = {'K', 'A', 'V', 'R', 'O', ' '};
inline constexpr UCHAR kProductIdFull[] = {'Z', 'R', 'T', ' ', 'T', 'A',
                                           'P', 'E', ' ', 'Z', 'R', 'T'};
inline constexpr UCHAR kProductIdPrefix[] = {'Z', 'R', 'T', '-'};

// SCSI operation codes.
inline constexpr UCHAR SCSIOP_TEST_UNIT_READY = 0x00;
inline constexpr UCHAR SCSIOP_REWIND = 0x01;
inline constexpr UCHAR SCSIOP_REQUEST_SENSE = 0x03;
inline constexpr UCHAR SCSIOP_READ_BLOCK_LIMITS = 0x05;
inline constexpr UCHAR SCSIOP_WRITE_FILEMARKS = 0x10;
inline constexpr UCHAR SCSIOP_SPACE = 0x11;
inline constexpr UCHAR SCSIOP_MODE_SELECT = 0x15;
inline constexpr UCHAR SCSIOP_ERASE = 0x19;
inline constexpr UCHAR SCSIOP_MODE_SENSE = 0x1A;
inline constexpr UCHAR SCSIOP_LOAD_UNLOAD = 0x1B;
inline constexpr UCHAR SCSIOP_MEDIUM_REMOVAL = 0x1E;
inline constexpr UCHAR SCSIOP_LOCATE = 0x2B;
inline constexpr UCHAR SCSIOP_READ_POSITION = 0x34;

inline constexpr UCHAR kCdb6Length = 6;
inline constexpr UCHAR kCdb10Length = 10;
inline constexpr ULONG kPreparedCdbBytes = 12;  // the routines clear and write CDB bytes 0 to 11

// Time-outs, in seconds, of the long-running commands.
inline constexpr ULONG kEraseTimeOut = 18000;
inline constexpr ULONG kSpaceTimeOut = 4100;
inline constexpr ULONG kLocateTimeOut = 300;
inline constexpr ULONG kRewindTimeOut = 250;
inline constexpr ULONG kLoadUnloadTimeOut = 150;
inline constexpr ULONG kMediumRemovalTimeOut = 150;
inline constexpr ULONG kSpaceEndOfDataTimeOut = 150;

// Mode data: the 4-byte mode parameter header, then (without DBD) an 8-byte block descriptor.
inline constexpr ULONG kModeHeaderLength = 4;
inline constexpr UCHAR kModeSenseDbd = 0x08;  // CDB byte 1 bit 3
inline constexpr UCHAR kModeSelectPf = 0x10;  // CDB byte 1 bit 4
inline constexpr UCHAR kModePageCodeMask = 0x3F;
inline constexpr UCHAR kModeSelectDeviceSpecific = 0x10;  // header byte 2 of every select we send
inline constexpr UCHAR kWriteProtectBit = 0x80;           // header byte 2 bit 7
inline constexpr ULONG kModeMediumTypeOffset = 1;         // header byte 1
inline constexpr ULONG kModeDeviceSpecificOffset = 2;     // header byte 2

// Block descriptor fields, as data offsets of mode data sensed without DBD.
inline constexpr ULONG kBlockDescriptorLength = 8;
inline constexpr ULONG kModeSenseWithBlockDescriptorLength =
    kModeHeaderLength + kBlockDescriptorLength;
inline constexpr ULONG kDensityCodeOffset = 4;
inline constexpr ULONG kNumberOfBlocksOffset = 5;  // 24-bit
inline constexpr ULONG kBlockLengthOffset = 9;     // 24-bit

inline constexpr UCHAR kPageDataCompression = 0x0F;
inline constexpr UCHAR kPageDeviceConfiguration = 0x10;
inline constexpr UCHAR kPageMediumPartition = 0x11;
inline constexpr ULONG kDataCompressionBufferSize = 20;
inline constexpr ULONG kDeviceConfigurationBufferSize = 20;
inline constexpr ULONG kMediumPartitionBufferSize = 16;

// REQUEST SENSE as the remaining-capacity probe: fixed format, 26 bytes, capacity in 23 to 25.
inline constexpr ULONG kSenseProbeLength = 26;
inline constexpr ULONG kSenseRemainingCapacityOffset = 23;
// The additional sense length in byte 7 counts the bytes after it: the drive's remaining
// capacity is there only when it reaches byte 25.
inline constexpr ULONG kSenseAdditionalLengthOffset = 7;
inline constexpr UCHAR kSenseAdditionalLengthThroughCapacity =
    static_cast<UCHAR>(kSenseProbeLength - (kSenseAdditionalLengthOffset + 1));

// The drive counts capacity in 16 KiB units.
inline constexpr ULONG kCapacityUnitShift = 14;

// Partition numbers: the platform counts from 1, the drive from 0.
inline constexpr ULONG kPartitionNumberBase = 1;

// The IMMED bit sent to the drive is bit 0 of the caller's Immediate byte; whether a request is
// immediate at all is decided by the whole byte being nonzero.
inline constexpr UCHAR kImmediateBit = 0x01;

inline UCHAR ImmediateBit(BOOLEAN Immediate) {
    return static_cast<UCHAR>(Immediate & kImmediateBit);
}

// ---------------------------------------------------------------------------------------------
// Byte order helpers: every multi-byte field on the wire is big-endian.
// ---------------------------------------------------------------------------------------------

inline ULONG ReadBigEndian16(const UCHAR* Bytes) {
    return (static_cast<ULONG>(Bytes[0]) << 8) | Bytes[1];
}

inline ULONG ReadBigEndian24(const UCHAR* Bytes) {
    return (static_cast<ULONG>(Bytes[0]) << 16) | (static_cast<ULONG>(Bytes[1]) << 8) | Bytes[2];
}

inline ULONG ReadBigEndian32(const UCHAR* Bytes) {
    return (static_cast<ULONG>(Bytes[0]) << 24) | ReadBigEndian24(Bytes + 1);
}

inline void WriteBigEndian16(UCHAR* Bytes, ULONG Value) {
    Bytes[0] = static_cast<UCHAR>(Value >> 8);
    Bytes[1] = static_cast<UCHAR>(Value);
}

inline void WriteBigEndian24(UCHAR* Bytes, ULONG Value) {
    Bytes[0] = static_cast<UCHAR>(Value >> 16);
    WriteBigEndian16(Bytes + 1, Value);
}

inline void WriteBigEndian32(UCHAR* Bytes, ULONG Value) {
    Bytes[0] = static_cast<UCHAR>(Value >> 24);
    WriteBigEndian24(Bytes + 1, Value);
}

inline LONGLONG CapacityUnitsToBytes(ULONG Units) {
    return static_cast<LONGLONG>(static_cast<ULONGLONG>(Units) << kCapacityUnitShift);
}

inline PUCHAR DataBytes(PSCSI_REQUEST_BLOCK Srb) { return static_cast<PUCHAR>(Srb->DataBuffer); }

// ---------------------------------------------------------------------------------------------
// Request-building patterns
// ---------------------------------------------------------------------------------------------

// Whether a step writes DataTransferLength itself or lets the allocation's value stand.
enum class TransferLength { Write, FromAllocation };

// Prepared command: CDB bytes 0 to 11 cleared, the length and operation code set, no data.
// Data steps set their transfer length afterwards.
inline PUCHAR PrepareCdb(PSCSI_REQUEST_BLOCK Srb, UCHAR CdbLength, UCHAR OperationCode) {
    TapeClassZeroMemory(Srb->Cdb, kPreparedCdbBytes);
    Srb->CdbLength = CdbLength;
    Srb->Cdb[0] = OperationCode;
    return Srb->Cdb;
}

// Mode page request: page PageCode, current values, with DBD, into a fresh buffer.
inline TAPE_STATUS RequestModePage(PSCSI_REQUEST_BLOCK Srb, UCHAR PageCode, ULONG BufferSize,
                                   TransferLength Length) {
    if (!TapeClassAllocateSrbBuffer(Srb, BufferSize)) {
        return TAPE_STATUS_INSUFFICIENT_RESOURCES;
    }
    PUCHAR Cdb = PrepareCdb(Srb, kCdb6Length, SCSIOP_MODE_SENSE);
    Cdb[1] = kModeSenseDbd;
    Cdb[2] = static_cast<UCHAR>(PageCode & kModePageCodeMask);
    Cdb[4] = static_cast<UCHAR>(BufferSize);
    if (Length == TransferLength::Write) {
        Srb->DataTransferLength = BufferSize;
    }
    return TAPE_STATUS_SEND_SRB_AND_CALLBACK;
}

// Rewrites the mode parameter header of a parameter list we are about to send.
inline void RewriteModeSelectHeader(PUCHAR Data) {
    Data[0] = 0;
    Data[1] = 0;
    Data[2] = kModeSelectDeviceSpecific;
    Data[3] = 0;
}

// Mode select from sensed data: the page in the data buffer goes back with PF set. The caller
// has already changed its own fields in the page.
inline TAPE_STATUS SelectSensedModePage(PSCSI_REQUEST_BLOCK Srb, ULONG BufferSize) {
    RewriteModeSelectHeader(DataBytes(Srb));
    PUCHAR Cdb = PrepareCdb(Srb, kCdb6Length, SCSIOP_MODE_SELECT);
    Cdb[1] = kModeSelectPf;
    Cdb[4] = static_cast<UCHAR>(BufferSize);
    Srb->SrbFlags |= SRB_FLAGS_DATA_OUT;
    Srb->DataTransferLength = BufferSize;
    return TAPE_STATUS_SEND_SRB_AND_CALLBACK;
}

// Remaining-capacity probe, issuing call: REQUEST SENSE with errors returned to the routine.
// Without a buffer the request simply ends: the probe never fails a request.
inline TAPE_STATUS IssueCapacityProbe(PSCSI_REQUEST_BLOCK Srb, PULONG RetryFlags) {
    if (!TapeClassAllocateSrbBuffer(Srb, kSenseProbeLength)) {
        return TAPE_STATUS_SUCCESS;
    }
    PUCHAR Cdb = PrepareCdb(Srb, kCdb6Length, SCSIOP_REQUEST_SENSE);
    Cdb[4] = static_cast<UCHAR>(kSenseProbeLength);
    Srb->DataTransferLength = kSenseProbeLength;
    *RetryFlags |= RETURN_ERRORS;
    return TAPE_STATUS_SEND_SRB_AND_CALLBACK;
}

// Remaining-capacity probe, next call: the reading in capacity units, taken only when the
// probe's own REQUEST SENSE succeeded and its sense data reach the capacity bytes. A target
// that sends shorter sense leaves zeros there, which would read as a full tape.
inline bool ReadCapacityProbe(PSCSI_REQUEST_BLOCK Srb, TAPE_STATUS LastError, ULONG* Units) {
    if (LastError != TAPE_STATUS_SUCCESS) {
        return false;
    }
    const PUCHAR Sense = DataBytes(Srb);
    if (Sense[kSenseAdditionalLengthOffset] < kSenseAdditionalLengthThroughCapacity) {
        return false;
    }
    *Units = ReadBigEndian24(Sense + kSenseRemainingCapacityOffset);
    return true;
}

}  // namespace zrt

// ---------------------------------------------------------------------------------------------
// The driver's routines, each named after its slot of the registration record
// ---------------------------------------------------------------------------------------------

// The host reaches the routines only through the registration record: none is exported from
// the driver's image, so taking their addresses for the record needs no global offset table.
#if defined(__GNUC__)
#pragma GCC visibility push(hidden)
#endif

ULONG IdentifyDrive(PINQUIRYDATA InquiryData);
BOOLEAN VerifyInquiry(PINQUIRYDATA InquiryData, PMODE_CAPABILITIES_PAGE ModeCapabilitiesPage);
VOID ExtensionInit(PVOID MinitapeExtension, PINQUIRYDATA InquiryData,
                   PMODE_CAPABILITIES_PAGE ModeCapabilitiesPage);
VOID TapeError(PVOID MinitapeExtension, PSCSI_REQUEST_BLOCK Srb, PTAPE_STATUS TapeStatus);

#define ZRT_COMMAND_ROUTINE(Name)                                                              \
    TAPE_STATUS Name(PVOID MinitapeExtension, PVOID CommandExtension, PVOID CommandParameters, \
                     PSCSI_REQUEST_BLOCK Srb, ULONG CallNumber, TAPE_STATUS LastError,         \
                     PULONG RetryFlags)

ZRT_COMMAND_ROUTINE(CreatePartition);
ZRT_COMMAND_ROUTINE(Erase);
ZRT_COMMAND_ROUTINE(GetDriveParameters);
ZRT_COMMAND_ROUTINE(GetMediaParameters);
ZRT_COMMAND_ROUTINE(GetPosition);
ZRT_COMMAND_ROUTINE(GetStatus);
ZRT_COMMAND_ROUTINE(Prepare);
ZRT_COMMAND_ROUTINE(SetDriveParameters);
ZRT_COMMAND_ROUTINE(SetMediaParameters);
ZRT_COMMAND_ROUTINE(SetPosition);
ZRT_COMMAND_ROUTINE(WriteMarks);
ZRT_COMMAND_ROUTINE(TapeGetMediaTypes);

#undef ZRT_COMMAND_ROUTINE

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif
