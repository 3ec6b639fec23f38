// Prepare: load and unload the tape (a remaining-capacity probe follows a load), and prevent or
// allow the removal of the medium.
#include "tape/zrt.h"

namespace {

// LOAD UNLOAD byte 4: bit 0 Load; re-tension and end-of-tape stay clear.
constexpr ULONG kLoadUnloadControlOffset = 4;
constexpr UCHAR kLoadUnloadLoad = 0x01;
constexpr UCHAR kLoadUnloadUnload = 0x00;

// PREVENT ALLOW MEDIUM REMOVAL byte 4.
constexpr ULONG kMediumRemovalControlOffset = 4;
constexpr UCHAR kMediumRemovalPrevent = 0x01;
constexpr UCHAR kMediumRemovalAllow = 0x00;

// Only load and unload may be asked for with Immediate.
bool ImmediateServed(const TAPE_PREPARE* Request) {
    return Request->Immediate == 0 || Request->Operation <= TAPE_UNLOAD;
}

void BuildLoadUnload(PSCSI_REQUEST_BLOCK Srb, BOOLEAN Immediate, UCHAR Control) {
    PUCHAR Cdb = zrt::PrepareCdb(Srb, zrt::kCdb6Length, zrt::SCSIOP_LOAD_UNLOAD);
    Cdb[1] = zrt::ImmediateBit(Immediate);
    Cdb[kLoadUnloadControlOffset] = Control;
    Srb->TimeOutValue = zrt::kLoadUnloadTimeOut;
}

// No IMMED bit: an immediate lock or unlock never gets this far.
void BuildMediumRemoval(PSCSI_REQUEST_BLOCK Srb, UCHAR Control) {
    PUCHAR Cdb = zrt::PrepareCdb(Srb, zrt::kCdb6Length, zrt::SCSIOP_MEDIUM_REMOVAL);
    Cdb[kMediumRemovalControlOffset] = Control;
    Srb->TimeOutValue = zrt::kMediumRemovalTimeOut;
}

// Call 0: the request is checked before the request block is touched.
TAPE_STATUS SendOperation(PSCSI_REQUEST_BLOCK Srb, const TAPE_PREPARE* Request) {
    if (!ImmediateServed(Request)) {
        return TAPE_STATUS_NOT_IMPLEMENTED;
    }
    switch (Request->Operation) {
    case TAPE_LOAD:
        BuildLoadUnload(Srb, Request->Immediate, kLoadUnloadLoad);
        break;
    case TAPE_UNLOAD:
        BuildLoadUnload(Srb, Request->Immediate, kLoadUnloadUnload);
        break;
    case TAPE_LOCK:
        BuildMediumRemoval(Srb, kMediumRemovalPrevent);
        break;
    case TAPE_UNLOCK:
        BuildMediumRemoval(Srb, kMediumRemovalAllow);
        break;
    default:
        return TAPE_STATUS_NOT_IMPLEMENTED;
    }
    Srb->DataTransferLength = 0;
    return TAPE_STATUS_SEND_SRB_AND_CALLBACK;
}

}  // namespace

TAPE_STATUS Prepare(PVOID MinitapeExtension, PVOID, PVOID CommandParameters,
                    PSCSI_REQUEST_BLOCK Srb, ULONG CallNumber, TAPE_STATUS LastError,
                    PULONG RetryFlags) {
    auto* Extension = static_cast<PMINITAPE_EXTENSION>(MinitapeExtension);
    const auto* Request = static_cast<const TAPE_PREPARE*>(CommandParameters);
    const bool Load = Request->Operation == TAPE_LOAD;

    switch (CallNumber) {
    case 0:
        return SendOperation(Srb, Request);
    case 1:
        if (Load) {
            return zrt::IssueCapacityProbe(Srb, RetryFlags);
        }
        return TAPE_STATUS_CALLBACK;
    default:
        if (Load) {
            zrt::ReadCapacityProbe(Srb, LastError, &Extension->RemainingCapacity);
        }
        return TAPE_STATUS_SUCCESS;
    }
}
