// Media parameters and partitions: reporting the cartridge's capacity, remaining capacity,
// block size, partition count and write protection; setting the block size; dividing the tape
// into one or two partitions.
#include "tape/zrt.h"

namespace {

using namespace zrt;

// The block length field of a block descriptor is 24 bits wide.
constexpr ULONG kMaximumBlockLength = 0xFFFFFF;

// Block descriptor list of SetMediaParameters: a header announcing one block descriptor whose
// density code asks the drive to keep the density it has.
constexpr ULONG kBlockDescriptorLengthByte = 3;
constexpr UCHAR kDensityNoChange = 0x7F;

// Medium Partition page, sensed with DBD: page byte k is data byte 4+k.
constexpr ULONG kPageLengthByte = kModeHeaderLength + 1;
constexpr ULONG kAdditionalPartitionsDefinedByte = kModeHeaderLength + 3;
constexpr ULONG kPartitionFlagsByte = kModeHeaderLength + 4;
constexpr ULONG kPartition0SizeByte = kModeHeaderLength + 8;   // 16-bit
constexpr ULONG kPartition1SizeByte = kModeHeaderLength + 10;  // 16-bit
constexpr UCHAR kMediumPartitionPageLength = 0x0A;
constexpr UCHAR kFixedDataPartitions = 0x80;         // FDP
constexpr UCHAR kSelectDataPartitions = 0x40;        // SDP
constexpr UCHAR kInitiatorDefinedPartitions = 0x20;  // IDP
constexpr UCHAR kPartitionMethodBits =
    kFixedDataPartitions | kSelectDataPartitions | kInitiatorDefinedPartitions;

// The drive takes one or two partitions; the size of partition 1 is a 16-bit field.
constexpr ULONG kTwoPartitions = 2;
constexpr ULONG kMaximumPartitionSize = 0xFFFF;

// The three ways the drive partitions a tape; a page sent back with none of them would
// partition nothing.
bool MethodServed(ULONG Method) {
    return Method == TAPE_FIXED_PARTITIONS || Method == TAPE_SELECT_PARTITIONS ||
           Method == TAPE_INITIATOR_PARTITIONS;
}

// Whether a request can be sent to the drive as asked, rather than cut to what the fields hold.
bool PartitionRequestFits(const TAPE_CREATE_PARTITION& Request) {
    const bool CountTakenByDrive =
        Request.Method == TAPE_SELECT_PARTITIONS || Request.Method == TAPE_INITIATOR_PARTITIONS;
    if (CountTakenByDrive && Request.Count > kTwoPartitions) {
        return false;
    }
    return Request.Count != kTwoPartitions || Request.Size <= kMaximumPartitionSize;
}

// Additional partitions defined: one more partition exactly when two are asked for.
UCHAR AdditionalPartitions(bool TwoPartitions) { return TwoPartitions ? 1 : 0; }

}  // namespace

TAPE_STATUS GetMediaParameters(PVOID, PVOID, PVOID CommandParameters, PSCSI_REQUEST_BLOCK Srb,
                               ULONG CallNumber, TAPE_STATUS LastError, PULONG RetryFlags) {
    const auto Parameters = static_cast<PTAPE_GET_MEDIA_PARAMETERS>(CommandParameters);

    switch (CallNumber) {
    case 0:
        return TAPE_STATUS_CHECK_TEST_UNIT_READY;

    case 1: {
        if (!TapeClassAllocateSrbBuffer(Srb, kModeSenseWithBlockDescriptorLength)) {
            return TAPE_STATUS_INSUFFICIENT_RESOURCES;
        }
        // Without DBD and for page 0 the drive returns just the header and block descriptor.
        PUCHAR Cdb = PrepareCdb(Srb, kCdb6Length, SCSIOP_MODE_SENSE);
        Cdb[4] = static_cast<UCHAR>(kModeSenseWithBlockDescriptorLength);
        return TAPE_STATUS_SEND_SRB_AND_CALLBACK;
    }

    case 2: {
        const PUCHAR ModeData = DataBytes(Srb);
        Parameters->BlockSize = ReadBigEndian24(ModeData + kBlockLengthOffset);
        Parameters->Capacity.QuadPart =
            CapacityUnitsToBytes(ReadBigEndian24(ModeData + kNumberOfBlocksOffset));
        Parameters->WriteProtected =
            (ModeData[kModeDeviceSpecificOffset] & kWriteProtectBit) != 0 ? TRUE : FALSE;
        return RequestModePage(Srb, kPageMediumPartition, kMediumPartitionBufferSize,
                               TransferLength::Write);
    }

    case 3:
        Parameters->PartitionCount =
            static_cast<ULONG>(DataBytes(Srb)[kAdditionalPartitionsDefinedByte]) + 1;
        Parameters->Remaining.QuadPart = 0;
        return IssueCapacityProbe(Srb, RetryFlags);

    default: {
        ULONG RemainingUnits = 0;
        if (ReadCapacityProbe(Srb, LastError, &RemainingUnits)) {
            Parameters->Remaining.QuadPart = CapacityUnitsToBytes(RemainingUnits);
        }
        return TAPE_STATUS_SUCCESS;
    }
    }
}

TAPE_STATUS SetMediaParameters(PVOID, PVOID, PVOID CommandParameters, PSCSI_REQUEST_BLOCK Srb,
                               ULONG CallNumber, TAPE_STATUS, PULONG) {
    const auto Parameters = static_cast<PTAPE_SET_MEDIA_PARAMETERS>(CommandParameters);

    switch (CallNumber) {
    case 0:
        // A wider value would reach the drive cut to its low 24 bits.
        if (Parameters->BlockSize > kMaximumBlockLength) {
            return TAPE_STATUS_INVALID_PARAMETER;
        }
        return TAPE_STATUS_CHECK_TEST_UNIT_READY;

    case 1: {
        if (!TapeClassAllocateSrbBuffer(Srb, kModeSenseWithBlockDescriptorLength)) {
            return TAPE_STATUS_INSUFFICIENT_RESOURCES;
        }
        // The fresh buffer is zero-filled: number of blocks and the reserved byte stay zero.
        const PUCHAR List = DataBytes(Srb);
        RewriteModeSelectHeader(List);
        List[kBlockDescriptorLengthByte] = static_cast<UCHAR>(kBlockDescriptorLength);
        List[kDensityCodeOffset] = kDensityNoChange;
        WriteBigEndian24(List + kBlockLengthOffset, Parameters->BlockSize);
        // A block descriptor list is sent without PF: it holds no mode page.
        PUCHAR Cdb = PrepareCdb(Srb, kCdb6Length, SCSIOP_MODE_SELECT);
        Cdb[4] = static_cast<UCHAR>(kModeSenseWithBlockDescriptorLength);
        Srb->SrbFlags |= SRB_FLAGS_DATA_OUT;
        return TAPE_STATUS_SEND_SRB_AND_CALLBACK;
    }

    default:
        return TAPE_STATUS_SUCCESS;
    }
}

TAPE_STATUS CreatePartition(PVOID, PVOID, PVOID CommandParameters, PSCSI_REQUEST_BLOCK Srb,
                            ULONG CallNumber, TAPE_STATUS, PULONG) {
    const auto Request = static_cast<PTAPE_CREATE_PARTITION>(CommandParameters);
    const bool TwoPartitions = Request->Count == kTwoPartitions;

    switch (CallNumber) {
    case 0:
        if (!MethodServed(Request->Method)) {
            return TAPE_STATUS_NOT_IMPLEMENTED;
        }
        if (!PartitionRequestFits(*Request)) {
            return TAPE_STATUS_INVALID_PARAMETER;
        }
        return TAPE_STATUS_CHECK_TEST_UNIT_READY;

    case 1:
        return RequestModePage(Srb, kPageMediumPartition, kMediumPartitionBufferSize,
                               TransferLength::Write);

    case 2: {
        const PUCHAR Page = DataBytes(Srb);
        Page[kPartitionFlagsByte] =
            static_cast<UCHAR>(Page[kPartitionFlagsByte] & ~kPartitionMethodBits);
        Page[kPageLengthByte] = kMediumPartitionPageLength;
        switch (Request->Method) {
        case TAPE_FIXED_PARTITIONS:
            Page[kPartitionFlagsByte] |= kFixedDataPartitions;
            Page[kAdditionalPartitionsDefinedByte] = 0;
            break;
        case TAPE_SELECT_PARTITIONS:
            Page[kPartitionFlagsByte] |= kSelectDataPartitions;
            Page[kAdditionalPartitionsDefinedByte] = AdditionalPartitions(TwoPartitions);
            break;
        case TAPE_INITIATOR_PARTITIONS:
            Page[kPartitionFlagsByte] |= kInitiatorDefinedPartitions;
            Page[kAdditionalPartitionsDefinedByte] = AdditionalPartitions(TwoPartitions);
            break;
        default:
            // Refused at call 0: a page without a method would partition nothing.
            return TAPE_STATUS_NOT_IMPLEMENTED;
        }
        WriteBigEndian16(Page + kPartition0SizeByte, 0);
        if (TwoPartitions) {
            WriteBigEndian16(Page + kPartition1SizeByte, Request->Size);
        }
        return SelectSensedModePage(Srb, kMediumPartitionBufferSize);
    }

    default:
        return TAPE_STATUS_SUCCESS;
    }
}
