/*
 * Turns the status that ended a tape request into one errno through a single switch that keeps no
 * state. Success alone gives 0, and a status without an errno of its own leaves the switch and
 * becomes EIO.
 */
#include "rmt/errors.h"

#include <cerrno>

namespace zrt::rmt {

int errno_for(TAPE_STATUS status) {
    switch (status) {
    case TAPE_STATUS_SUCCESS:
        return 0;
    case TAPE_STATUS_INSUFFICIENT_RESOURCES:
        return ENOMEM;
    case TAPE_STATUS_NOT_IMPLEMENTED:
        return ENOTTY;
    case TAPE_STATUS_INVALID_DEVICE_REQUEST:
    case TAPE_STATUS_INVALID_PARAMETER:
        return EINVAL;
    case TAPE_STATUS_END_OF_MEDIA:
    case TAPE_STATUS_EOM_OVERFLOW:
        return ENOSPC;
    case TAPE_STATUS_NO_MEDIA:
        return ENOMEDIUM;
    case TAPE_STATUS_MEDIA_WRITE_PROTECTED:
        return EACCES;
    // Linux tape devices answer a read into too small a buffer so.
    case TAPE_STATUS_INVALID_BLOCK_LENGTH:
        return ENOMEM;
    case TAPE_STATUS_DEVICE_NOT_CONNECTED:
        return ENXIO;
    case TAPE_STATUS_DEVICE_BUSY:
        return EBUSY;
    // These are named instead of caught by a default label, so a compiler that warns about
    // unhandled enumerators can point out a status added later. Filemark and setmark statuses end
    // as EIO too, so a caller that counts them as normal must test for them first.
    case TAPE_STATUS_SEND_SRB_AND_CALLBACK:
    case TAPE_STATUS_CALLBACK:
    case TAPE_STATUS_CHECK_TEST_UNIT_READY:
    case TAPE_STATUS_MEDIA_CHANGED:
    case TAPE_STATUS_BUS_RESET:
    case TAPE_STATUS_SETMARK_DETECTED:
    case TAPE_STATUS_FILEMARK_DETECTED:
    case TAPE_STATUS_BEGINNING_OF_MEDIA:
    case TAPE_STATUS_NO_DATA_DETECTED:
    case TAPE_STATUS_IO_DEVICE_ERROR:
    case TAPE_STATUS_DEVICE_NOT_READY:
    case TAPE_STATUS_DEVICE_DATA_ERROR:
    case TAPE_STATUS_IO_TIMEOUT:
        break;
    }
    return EIO;
}

}  // namespace zrt::rmt
