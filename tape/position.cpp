// Positioning: rewind (with a remaining-capacity probe afterwards), locate, space, and the
// report of the current partition and logical block.
#include "tape/zrt.h"

namespace {

// LOCATE(10): byte 1 bit 1 CP (change partition; BT stays clear), bytes 3 to 6 the block
// address, byte 8 the partition counted from 0.
constexpr UCHAR kLocateChangePartition = 0x02;
constexpr ULONG kLocateAddressOffset = 3;
constexpr ULONG kLocatePartitionOffset = 8;
constexpr ULONG kLocateCurrentPartition = 0;
// The partition field holds 0 to 255, that is partitions 1 to 256 of the caller's numbering.
constexpr ULONG kLocateHighestPartition = 256;

// SPACE(6): byte 1 the code, bytes 2 to 4 a 24-bit two's complement count.
constexpr UCHAR kSpaceBlocks = 0x00;
constexpr UCHAR kSpaceFilemarks = 0x01;
constexpr UCHAR kSpaceEndOfData = 0x03;
constexpr ULONG kSpaceCountOffset = 2;
constexpr LONG kSpaceCountMin = -(1 << 23);
constexpr LONG kSpaceCountMax = (1 << 23) - 1;

// READ POSITION data: byte 0 bit 2 BPU, byte 1 the partition, bytes 4 to 7 the first block.
constexpr ULONG kReadPositionDataLength = 20;
constexpr ULONG kReadPositionFlagsOffset = 0;
constexpr UCHAR kReadPositionBlockPositionUnknown = 0x04;
constexpr ULONG kReadPositionPartitionOffset = 1;
constexpr ULONG kReadPositionFirstBlockOffset = 4;

bool IsLocate(ULONG Method) {
    return Method == TAPE_ABSOLUTE_BLOCK || Method == TAPE_LOGICAL_BLOCK;
}

bool IsCountedSpace(ULONG Method) {
    return Method == TAPE_SPACE_RELATIVE_BLOCKS || Method == TAPE_SPACE_FILEMARKS;
}

// Only rewind and locate may be immediate; an immediate space is refused, not served as a
// waiting one.
bool ImmediateServed(const TAPE_SET_POSITION* Position) {
    return Position->Immediate == 0 || Position->Method <= TAPE_LOGICAL_BLOCK;
}

// The space count is the low 32 bits of Offset read as signed; HighPart is ignored so that
// callers passing a 32-bit negative count keep working.
LONG SpaceCount(const TAPE_SET_POSITION* Position) {
    return static_cast<LONG>(Position->Offset.LowPart);
}

// A value wider than its command field would reach the drive truncated and move the tape
// somewhere other than asked, where a later write destroys data: such requests are refused.
bool FitsCommandFields(const TAPE_SET_POSITION* Position) {
    if (IsLocate(Position->Method)) {
        return Position->Offset.HighPart == 0 && Position->Partition <= kLocateHighestPartition;
    }
    if (IsCountedSpace(Position->Method)) {
        const LONG Count = SpaceCount(Position);
        return Count >= kSpaceCountMin && Count <= kSpaceCountMax;
    }
    return true;
}

void BuildRewind(PSCSI_REQUEST_BLOCK Srb, BOOLEAN Immediate) {
    PUCHAR Cdb = zrt::PrepareCdb(Srb, zrt::kCdb6Length, zrt::SCSIOP_REWIND);
    Cdb[1] = zrt::ImmediateBit(Immediate);
    Srb->TimeOutValue = zrt::kRewindTimeOut;
}

void BuildLocate(PSCSI_REQUEST_BLOCK Srb, const TAPE_SET_POSITION* Position) {
    PUCHAR Cdb = zrt::PrepareCdb(Srb, zrt::kCdb10Length, zrt::SCSIOP_LOCATE);
    Cdb[1] = zrt::ImmediateBit(Position->Immediate);
    zrt::WriteBigEndian32(Cdb + kLocateAddressOffset, Position->Offset.LowPart);
    if (Position->Partition != kLocateCurrentPartition) {
        Cdb[1] = static_cast<UCHAR>(Cdb[1] | kLocateChangePartition);
        Cdb[kLocatePartitionOffset] =
            static_cast<UCHAR>(Position->Partition - zrt::kPartitionNumberBase);
    }
    Srb->TimeOutValue = zrt::kLocateTimeOut;
}

// No IMMED bit: an immediate space never gets this far.
void BuildSpace(PSCSI_REQUEST_BLOCK Srb, UCHAR Code, LONG Count, ULONG TimeOutValue) {
    PUCHAR Cdb = zrt::PrepareCdb(Srb, zrt::kCdb6Length, zrt::SCSIOP_SPACE);
    Cdb[1] = Code;
    zrt::WriteBigEndian24(Cdb + kSpaceCountOffset, static_cast<ULONG>(Count));
    Srb->TimeOutValue = TimeOutValue;
}

void BuildReadPosition(PSCSI_REQUEST_BLOCK Srb) {
    zrt::PrepareCdb(Srb, zrt::kCdb10Length, zrt::SCSIOP_READ_POSITION);
}

// Call 0 of SetPosition: a refused request leaves the request block as it was.
TAPE_STATUS SendMovement(PSCSI_REQUEST_BLOCK Srb, const TAPE_SET_POSITION* Position) {
    if (!ImmediateServed(Position)) {
        return TAPE_STATUS_NOT_IMPLEMENTED;
    }
    if (!FitsCommandFields(Position)) {
        return TAPE_STATUS_INVALID_PARAMETER;
    }
    switch (Position->Method) {
    case TAPE_REWIND:
        BuildRewind(Srb, Position->Immediate);
        break;
    case TAPE_ABSOLUTE_BLOCK:
    case TAPE_LOGICAL_BLOCK:
        BuildLocate(Srb, Position);
        break;
    case TAPE_SPACE_END_OF_DATA:
        BuildSpace(Srb, kSpaceEndOfData, 0, zrt::kSpaceEndOfDataTimeOut);
        break;
    case TAPE_SPACE_RELATIVE_BLOCKS:
        BuildSpace(Srb, kSpaceBlocks, SpaceCount(Position), zrt::kSpaceTimeOut);
        break;
    case TAPE_SPACE_FILEMARKS:
        BuildSpace(Srb, kSpaceFilemarks, SpaceCount(Position), zrt::kSpaceTimeOut);
        break;
    default:
        return TAPE_STATUS_NOT_IMPLEMENTED;
    }
    Srb->DataTransferLength = 0;
    return TAPE_STATUS_SEND_SRB_AND_CALLBACK;
}

// Call 0 of GetPosition: the record is cleared, Type kept, whatever the outcome.
TAPE_STATUS SendReadPosition(PSCSI_REQUEST_BLOCK Srb, TAPE_GET_POSITION* Position) {
    const ULONG Type = Position->Type;
    TapeClassZeroMemory(Position, sizeof(*Position));
    Position->Type = Type;
    if (Type > TAPE_LOGICAL_POSITION) {
        return TAPE_STATUS_NOT_IMPLEMENTED;
    }
    if (!TapeClassAllocateSrbBuffer(Srb, kReadPositionDataLength)) {
        return TAPE_STATUS_INSUFFICIENT_RESOURCES;
    }
    // The allocation's transfer length of 20 stands.
    BuildReadPosition(Srb);
    return TAPE_STATUS_SEND_SRB_AND_CALLBACK;
}

TAPE_STATUS ReportPosition(PSCSI_REQUEST_BLOCK Srb, TAPE_GET_POSITION* Position) {
    const UCHAR* Data = zrt::DataBytes(Srb);
    if ((Data[kReadPositionFlagsOffset] & kReadPositionBlockPositionUnknown) != 0) {
        return TAPE_STATUS_INVALID_DEVICE_REQUEST;
    }
    Position->Partition = Data[kReadPositionPartitionOffset] + zrt::kPartitionNumberBase;
    Position->Offset.HighPart = 0;
    Position->Offset.LowPart = zrt::ReadBigEndian32(Data + kReadPositionFirstBlockOffset);
    return TAPE_STATUS_SUCCESS;
}

}  // namespace

TAPE_STATUS SetPosition(PVOID MinitapeExtension, PVOID, PVOID CommandParameters,
                        PSCSI_REQUEST_BLOCK Srb, ULONG CallNumber, TAPE_STATUS LastError,
                        PULONG RetryFlags) {
    auto* Extension = static_cast<PMINITAPE_EXTENSION>(MinitapeExtension);
    const auto* Position = static_cast<const TAPE_SET_POSITION*>(CommandParameters);
    const bool Rewind = Position->Method == TAPE_REWIND;

    switch (CallNumber) {
    case 0:
        return SendMovement(Srb, Position);
    case 1:
        if (Rewind) {
            return zrt::IssueCapacityProbe(Srb, RetryFlags);
        }
        return TAPE_STATUS_CALLBACK;
    default:
        if (Rewind) {
            zrt::ReadCapacityProbe(Srb, LastError, &Extension->RemainingCapacity);
        }
        return TAPE_STATUS_SUCCESS;
    }
}

TAPE_STATUS GetPosition(PVOID, PVOID, PVOID CommandParameters, PSCSI_REQUEST_BLOCK Srb,
                        ULONG CallNumber, TAPE_STATUS, PULONG) {
    auto* Position = static_cast<TAPE_GET_POSITION*>(CommandParameters);

    switch (CallNumber) {
    case 0:
        return SendReadPosition(Srb, Position);
    default:
        return ReportPosition(Srb, Position);
    }
}
