// PLACEHOLDER: replaced by the routine's implementation.
#include "tape/zrt.h"

TAPE_STATUS Prepare(PVOID, PVOID, PVOID, PSCSI_REQUEST_BLOCK, ULONG, TAPE_STATUS, PULONG) {
    return TAPE_STATUS_NOT_IMPLEMENTED;
}
