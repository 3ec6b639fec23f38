// GetStatus: the answer to a status request is the outcome of the host's TEST UNIT READY.
#include "tape/zrt.h"

TAPE_STATUS GetStatus(PVOID, PVOID, PVOID, PSCSI_REQUEST_BLOCK, ULONG CallNumber, TAPE_STATUS,
                      PULONG) {
    switch (CallNumber) {
    case 0:
        return TAPE_STATUS_CHECK_TEST_UNIT_READY;
    default:
        return TAPE_STATUS_SUCCESS;
    }
}
