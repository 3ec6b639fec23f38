// Compiled, without being run, for the platform's targets (x86_64-, i686- and
// aarch64-pc-windows-msvc) and for the user-space host's: every record the driver and a host
// exchange has the same size and field offsets wherever the driver is built for a word size.
// The platform's 64-bit ABI has a 32-bit long and the host's a 64-bit one; the header's types
// are fixed-width, so they are the platform's sizes in either build.
#include <cstddef>

#include "host/tapeclass.h"
#include "tape/zrt.h"

namespace {

constexpr bool kWide = sizeof(void*) == 8;
static_assert(sizeof(void*) == 4 || kWide, "a 32-bit or a 64-bit target");

// The value of the 32-bit layout or of the 64-bit one.
constexpr std::size_t by_width(std::size_t narrow, std::size_t wide) {
    return kWide ? wide : narrow;
}

static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4 && sizeof(USHORT) == 2, "32-bit ULONG");
static_assert(sizeof(TAPE_STATUS) == 4 && sizeof(BOOLEAN) == 1, "status and boolean widths");
static_assert(sizeof(STORAGE_MEDIA_TYPE) == 4 && sizeof(STORAGE_BUS_TYPE) == 4, "enum widths");

// The registration record: 100 bytes in the 32-bit layout; in the 64-bit one each routine
// field is 8 bytes and 8-aligned.
static_assert(sizeof(TAPE_INIT_DATA_EX) == by_width(100, 176));
static_assert(offsetof(TAPE_INIT_DATA_EX, VerifyInquiry) == by_width(4, 8));
static_assert(offsetof(TAPE_INIT_DATA_EX, QueryModeCapabilitiesPage) == by_width(8, 16));
static_assert(offsetof(TAPE_INIT_DATA_EX, MinitapeExtensionSize) == by_width(12, 20));
static_assert(offsetof(TAPE_INIT_DATA_EX, ExtensionInit) == by_width(16, 24));
static_assert(offsetof(TAPE_INIT_DATA_EX, DefaultTimeOutValue) == by_width(20, 32));
static_assert(offsetof(TAPE_INIT_DATA_EX, TapeError) == by_width(24, 40));
static_assert(offsetof(TAPE_INIT_DATA_EX, CommandExtensionSize) == by_width(28, 48));
static_assert(offsetof(TAPE_INIT_DATA_EX, CreatePartition) == by_width(32, 56));
static_assert(offsetof(TAPE_INIT_DATA_EX, PreProcessReadWrite) == by_width(76, 144));
static_assert(offsetof(TAPE_INIT_DATA_EX, TapeGetMediaTypes) == by_width(80, 152));
static_assert(offsetof(TAPE_INIT_DATA_EX, MediaTypesSupported) == by_width(84, 160));
static_assert(offsetof(TAPE_INIT_DATA_EX, Reserved) == by_width(88, 164));

// The request block as host/tapeclass.h declares it.
static_assert(sizeof(SCSI_REQUEST_BLOCK) == by_width(44, 56));
static_assert(offsetof(SCSI_REQUEST_BLOCK, CdbLength) == 4);
static_assert(offsetof(SCSI_REQUEST_BLOCK, SrbFlags) == 8);
static_assert(offsetof(SCSI_REQUEST_BLOCK, DataTransferLength) == 12);
static_assert(offsetof(SCSI_REQUEST_BLOCK, TimeOutValue) == 16);
static_assert(offsetof(SCSI_REQUEST_BLOCK, DataBuffer) == by_width(20, 24));
static_assert(offsetof(SCSI_REQUEST_BLOCK, SenseInfoBuffer) == by_width(24, 32));
static_assert(offsetof(SCSI_REQUEST_BLOCK, Cdb) == by_width(28, 40));

// The tape and storage records hold no pointers: one layout for both word sizes.
static_assert(sizeof(TAPE_SET_POSITION) == 24 && offsetof(TAPE_SET_POSITION, Offset) == 8 &&
              offsetof(TAPE_SET_POSITION, Immediate) == 16);
static_assert(sizeof(TAPE_GET_POSITION) == 16 && offsetof(TAPE_GET_POSITION, Offset) == 8);
static_assert(sizeof(TAPE_PREPARE) == 8 && offsetof(TAPE_PREPARE, Immediate) == 4);
static_assert(sizeof(TAPE_ERASE) == 8 && offsetof(TAPE_ERASE, Immediate) == 4);
static_assert(sizeof(TAPE_WRITE_MARKS) == 12 && offsetof(TAPE_WRITE_MARKS, Immediate) == 8);
static_assert(sizeof(TAPE_GET_DRIVE_PARAMETERS) == 32 &&
              offsetof(TAPE_GET_DRIVE_PARAMETERS, DefaultBlockSize) == 4 &&
              offsetof(TAPE_GET_DRIVE_PARAMETERS, FeaturesHigh) == 24 &&
              offsetof(TAPE_GET_DRIVE_PARAMETERS, EOTWarningZoneSize) == 28);
static_assert(sizeof(TAPE_SET_DRIVE_PARAMETERS) == 8 &&
              offsetof(TAPE_SET_DRIVE_PARAMETERS, EOTWarningZoneSize) == 4);
static_assert(sizeof(TAPE_GET_MEDIA_PARAMETERS) == 32 &&
              offsetof(TAPE_GET_MEDIA_PARAMETERS, Remaining) == 8 &&
              offsetof(TAPE_GET_MEDIA_PARAMETERS, BlockSize) == 16 &&
              offsetof(TAPE_GET_MEDIA_PARAMETERS, PartitionCount) == 20 &&
              offsetof(TAPE_GET_MEDIA_PARAMETERS, WriteProtected) == 24);
static_assert(sizeof(TAPE_SET_MEDIA_PARAMETERS) == 4);
static_assert(sizeof(TAPE_CREATE_PARTITION) == 12 && offsetof(TAPE_CREATE_PARTITION, Size) == 8);
static_assert(sizeof(DEVICE_MEDIA_INFO) == 32 &&
              offsetof(DEVICE_MEDIA_INFO, DeviceSpecific.TapeInfo.CurrentBlockSize) == 8 &&
              offsetof(DEVICE_MEDIA_INFO, DeviceSpecific.TapeInfo.BusType) == 12 &&
              offsetof(DEVICE_MEDIA_INFO, DeviceSpecific.TapeInfo.BusSpecificData) == 16);
static_assert(sizeof(GET_MEDIA_TYPES) == 40 && offsetof(GET_MEDIA_TYPES, MediaInfo) == 8);
static_assert(sizeof(INQUIRYDATA) == 36);
static_assert(sizeof(MINITAPE_EXTENSION) == 8 &&
              offsetof(MINITAPE_EXTENSION, RemainingCapacity) == 4);

}  // namespace
