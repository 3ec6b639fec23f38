// Media type report: the one media type the drive handles, marked as mounted, with its write
// protection, density and block size, when the drive holds such a cartridge.
#include "tape/zrt.h"

namespace {

using namespace zrt;

// The media types the driver reports, in report order.
constexpr ULONG SupportedMediaTypes[] = {83};
constexpr ULONG kSupportedMediaTypeCount =
    sizeof(SupportedMediaTypes) / sizeof(SupportedMediaTypes[0]);

constexpr ULONG kNoMountedMedia = 0;

// The drive's medium type byte for a mounted cartridge of the supported type.
constexpr UCHAR kZrtCartridgeMediumType = 0x81;
constexpr ULONG kZrtCartridgeMediaType = SupportedMediaTypes[0];

// The mode data buffer; the drive is asked for one byte less than the buffer holds.
constexpr ULONG kMediaTypesModeBufferSize = 28;
constexpr ULONG kMediaTypesModeTransferLength = kMediaTypesModeBufferSize - 1;

// Write protection sits one place below MEDIA_WRITE_PROTECTED in the device-specific byte.
constexpr ULONG kWriteProtectToMediaShift = 1;
static_assert((static_cast<ULONG>(kWriteProtectBit) << kWriteProtectToMediaShift) ==
                  MEDIA_WRITE_PROTECTED,
              "the write protect bit moves up one place");

bool MayHoldMedium(TAPE_STATUS TestUnitReady) {
    return TestUnitReady == TAPE_STATUS_SUCCESS || TestUnitReady == TAPE_STATUS_MEDIA_CHANGED ||
           TestUnitReady == TAPE_STATUS_BUS_RESET;
}

TAPE_STATUS ReportMediaTypes(PGET_MEDIA_TYPES MediaTypes, PSCSI_REQUEST_BLOCK Srb,
                             TAPE_STATUS LastError) {
    MediaTypes->DeviceType = FILE_DEVICE_TAPE;
    MediaTypes->MediaInfoCount = kSupportedMediaTypeCount;

    // The mode data is read only when the MODE SENSE succeeded.
    ULONG MountedMediaType = kNoMountedMedia;
    ULONG BlockLength = 0;
    const PUCHAR ModeData = DataBytes(Srb);
    if (LastError == TAPE_STATUS_SUCCESS) {
        BlockLength = ReadBigEndian24(ModeData + kBlockLengthOffset);
        if (ModeData[kModeMediumTypeOffset] == kZrtCartridgeMediumType) {
            MountedMediaType = kZrtCartridgeMediaType;
        }
    }

    // The count is read back from the caller's record, as the host's callers expect; the
    // analyzer cannot see that zeroing an entry leaves the count written above unchanged.
    for (ULONG Index = 0; Index < MediaTypes->MediaInfoCount; ++Index) {
        auto& Tape = MediaTypes->MediaInfo[Index].DeviceSpecific.TapeInfo;
        TapeClassZeroMemory(&MediaTypes->MediaInfo[Index], sizeof(MediaTypes->MediaInfo[Index]));
        // NOLINTNEXTLINE(clang-analyzer-core.uninitialized.Assign)
        Tape.MediaType = static_cast<STORAGE_MEDIA_TYPE>(SupportedMediaTypes[Index]);
        Tape.MediaCharacteristics = MEDIA_READ_WRITE;
        if (SupportedMediaTypes[Index] == MountedMediaType) {
            Tape.MediaCharacteristics |= MEDIA_CURRENTLY_MOUNTED;
            Tape.MediaCharacteristics |=
                (static_cast<ULONG>(ModeData[kModeDeviceSpecificOffset] & kWriteProtectBit)
                 << kWriteProtectToMediaShift);
            Tape.BusSpecificData.ScsiInformation.MediumType = static_cast<UCHAR>(MountedMediaType);
            Tape.BusSpecificData.ScsiInformation.DensityCode = ModeData[kDensityCodeOffset];
            Tape.BusType = BusTypeScsi;
            Tape.CurrentBlockSize = BlockLength;
        }
    }
    return TAPE_STATUS_SUCCESS;
}

}  // namespace

TAPE_STATUS TapeGetMediaTypes(PVOID, PVOID, PVOID CommandParameters, PSCSI_REQUEST_BLOCK Srb,
                              ULONG CallNumber, TAPE_STATUS LastError, PULONG RetryFlags) {
    const auto MediaTypes = static_cast<PGET_MEDIA_TYPES>(CommandParameters);

    switch (CallNumber) {
    case 0:
        // An empty or failing drive still gets a report: the outcome of TEST UNIT READY comes
        // back to the routine.
        *RetryFlags = RETURN_ERRORS;
        return TAPE_STATUS_CHECK_TEST_UNIT_READY;

    case 1:
        if (!MayHoldMedium(LastError)) {
            return ReportMediaTypes(MediaTypes, Srb, LastError);
        }
        TapeClassZeroMemory(MediaTypes, sizeof(*MediaTypes));
        if (!TapeClassAllocateSrbBuffer(Srb, kMediaTypesModeBufferSize)) {
            return TAPE_STATUS_INSUFFICIENT_RESOURCES;
        }
        TapeClassZeroMemory(Srb->DataBuffer, kMediaTypesModeBufferSize);
        Srb->CdbLength = kCdb6Length;
        Srb->DataTransferLength = kMediaTypesModeTransferLength;
        // The CDB is written over the host's all-zero TEST UNIT READY rather than cleared:
        // DBD stays clear, so the block descriptor follows the header.
        Srb->Cdb[0] = SCSIOP_MODE_SENSE;
        Srb->Cdb[2] =
            static_cast<UCHAR>((Srb->Cdb[2] & ~kModePageCodeMask) | kPageDeviceConfiguration);
        Srb->Cdb[4] = static_cast<UCHAR>(Srb->DataTransferLength);
        return TAPE_STATUS_SEND_SRB_AND_CALLBACK;

    case 2:
        return ReportMediaTypes(MediaTypes, Srb, LastError);

    default:
        return TAPE_STATUS_SUCCESS;
    }
}
