// PLACEHOLDER: replaced by the device hooks' implementation.
#include "tape/zrt.h"

ULONG IdentifyDrive(PINQUIRYDATA) { return 0; }
BOOLEAN VerifyInquiry(PINQUIRYDATA, PMODE_CAPABILITIES_PAGE) { return FALSE; }
VOID ExtensionInit(PVOID, PINQUIRYDATA, PMODE_CAPABILITIES_PAGE) {}
VOID TapeError(PVOID, PSCSI_REQUEST_BLOCK, PTAPE_STATUS) {}
