// Device hooks: the claim of a KAVRO ZRT drive by its INQUIRY data, the per-device area's set-up,
// and the remap of the operator's medium removal request to a no-media status.
#include "tape/zrt.h"

namespace {

constexpr ULONG kDriveIdOther = 0;

// Fixed-format sense data as the host hands over a failed command's.
constexpr ULONG kSenseKeyOffset = 2;
constexpr UCHAR kSenseKeyMask = 0x0F;
constexpr ULONG kAdditionalSenseCodeOffset = 12;
constexpr ULONG kAdditionalSenseQualifierOffset = 13;
constexpr UCHAR kSenseKeyAbortedCommand = 0x0B;
constexpr UCHAR kAscOperatorRequest = 0x5A;
constexpr UCHAR kAscqMediumRemovalRequest = 0x01;

template <ULONG Length>
bool Matches(UCHAR* Field, const UCHAR (&Expected)[Length]) {
    // The host's compare takes non-const pointers; it does not write through either.
    return TapeClassCompareMemory(Field, const_cast<UCHAR*>(Expected), Length) == Length;
}

}  // namespace

ULONG IdentifyDrive(PINQUIRYDATA InquiryData) {
    if (!Matches(InquiryData->VendorId, zrt::kVendorId)) {
        return kDriveIdOther;
    }
    if (Matches(InquiryData->ProductId, zrt::kProductIdFull)) {
        return zrt::kDriveIdZrt;
    }
    if (Matches(InquiryData->ProductId, zrt::kProductIdPrefix)) {
        return zrt::kDriveIdZrt;
    }
    return kDriveIdOther;
}

BOOLEAN VerifyInquiry(PINQUIRYDATA InquiryData, PMODE_CAPABILITIES_PAGE) {
    return IdentifyDrive(InquiryData) == zrt::kDriveIdZrt ? TRUE : FALSE;
}

VOID ExtensionInit(PVOID MinitapeExtension, PINQUIRYDATA InquiryData, PMODE_CAPABILITIES_PAGE) {
    static_cast<PMINITAPE_EXTENSION>(MinitapeExtension)->DriveId = IdentifyDrive(InquiryData);
}

VOID TapeError(PVOID, PSCSI_REQUEST_BLOCK Srb, PTAPE_STATUS TapeStatus) {
    if (*TapeStatus != TAPE_STATUS_IO_DEVICE_ERROR) {
        return;
    }
    const auto* Sense = static_cast<const UCHAR*>(Srb->SenseInfoBuffer);
    if ((Sense[kSenseKeyOffset] & kSenseKeyMask) == kSenseKeyAbortedCommand &&
        Sense[kAdditionalSenseCodeOffset] == kAscOperatorRequest &&
        Sense[kAdditionalSenseQualifierOffset] == kAscqMediumRemovalRequest) {
        *TapeStatus = TAPE_STATUS_NO_MEDIA;
    }
}
