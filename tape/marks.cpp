// Erase and tape marks: one ERASE(6) or WRITE FILEMARKS(6) at call 0, success at the next call.
#include "tape/zrt.h"

namespace {

// ERASE(6) byte 1: bit 0 LONG, bit 1 IMMED.
constexpr UCHAR kEraseLong = 0x01;
constexpr UCHAR kEraseImmediateShift = 1;

// WRITE FILEMARKS(6): byte 1 bit 0 IMMED, bit 1 WSmk; bytes 2 to 4 the 24-bit count.
constexpr UCHAR kWriteSetmarks = 0x02;
constexpr ULONG kMarkCountOffset = 2;
constexpr ULONG kMarkCountMax = (1U << 24) - 1;

bool IsServedErase(ULONG Type) { return Type == TAPE_ERASE_SHORT || Type == TAPE_ERASE_LONG; }

// Short and long filemarks are written as ordinary filemarks.
ULONG MarkTypeSent(ULONG Type) {
    if (Type == TAPE_SHORT_FILEMARKS || Type == TAPE_LONG_FILEMARKS) {
        return TAPE_FILEMARKS;
    }
    return Type;
}

bool IsServedMark(ULONG Type) { return Type == TAPE_SETMARKS || Type == TAPE_FILEMARKS; }

void BuildErase(PSCSI_REQUEST_BLOCK Srb, const TAPE_ERASE* Request) {
    PUCHAR Cdb = zrt::PrepareCdb(Srb, zrt::kCdb6Length, zrt::SCSIOP_ERASE);
    UCHAR Flags = static_cast<UCHAR>(zrt::ImmediateBit(Request->Immediate) << kEraseImmediateShift);
    if (Request->Type == TAPE_ERASE_LONG) {
        Flags = static_cast<UCHAR>(Flags | kEraseLong);
    }
    Cdb[1] = Flags;
    Srb->DataTransferLength = 0;
    // Short and long, immediate or not: all run under the erase time-out.
    Srb->TimeOutValue = zrt::kEraseTimeOut;
}

// No time-out of its own: the command runs under the declared default.
void BuildWriteFilemarks(PSCSI_REQUEST_BLOCK Srb, ULONG Type, const TAPE_WRITE_MARKS* Request) {
    PUCHAR Cdb = zrt::PrepareCdb(Srb, zrt::kCdb6Length, zrt::SCSIOP_WRITE_FILEMARKS);
    UCHAR Flags = zrt::ImmediateBit(Request->Immediate);
    if (Type == TAPE_SETMARKS) {
        Flags = static_cast<UCHAR>(Flags | kWriteSetmarks);
    }
    Cdb[1] = Flags;
    zrt::WriteBigEndian24(Cdb + kMarkCountOffset, Request->Count);
    Srb->DataTransferLength = 0;
}

TAPE_STATUS SendErase(PSCSI_REQUEST_BLOCK Srb, const TAPE_ERASE* Request) {
    if (!IsServedErase(Request->Type)) {
        return TAPE_STATUS_NOT_IMPLEMENTED;
    }
    BuildErase(Srb, Request);
    return TAPE_STATUS_SEND_SRB_AND_CALLBACK;
}

// A refused request leaves the caller's record as it was: the mark type is rewritten only for
// marks that are written.
TAPE_STATUS SendWriteMarks(PSCSI_REQUEST_BLOCK Srb, TAPE_WRITE_MARKS* Request) {
    const ULONG Type = MarkTypeSent(Request->Type);
    if (!IsServedMark(Type)) {
        return TAPE_STATUS_NOT_IMPLEMENTED;
    }
    // A count wider than the 24-bit field would write fewer marks than asked.
    if (Request->Count > kMarkCountMax) {
        return TAPE_STATUS_INVALID_PARAMETER;
    }
    Request->Type = Type;
    BuildWriteFilemarks(Srb, Type, Request);
    return TAPE_STATUS_SEND_SRB_AND_CALLBACK;
}

}  // namespace

TAPE_STATUS Erase(PVOID, PVOID, PVOID CommandParameters, PSCSI_REQUEST_BLOCK Srb, ULONG CallNumber,
                  TAPE_STATUS, PULONG) {
    switch (CallNumber) {
    case 0:
        return SendErase(Srb, static_cast<const TAPE_ERASE*>(CommandParameters));
    default:
        return TAPE_STATUS_SUCCESS;
    }
}

TAPE_STATUS WriteMarks(PVOID, PVOID, PVOID CommandParameters, PSCSI_REQUEST_BLOCK Srb,
                       ULONG CallNumber, TAPE_STATUS, PULONG) {
    switch (CallNumber) {
    case 0:
        return SendWriteMarks(Srb, static_cast<TAPE_WRITE_MARKS*>(CommandParameters));
    default:
        return TAPE_STATUS_SUCCESS;
    }
}
