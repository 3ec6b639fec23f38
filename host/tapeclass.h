// The tape class host interface that the driver is written against: base types, the SCSI
// request block, the registration record, the tape and storage records with their constants,
// the status values, and the four host operations. Self-contained and freestanding.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Base types
// ---------------------------------------------------------------------------------------------

typedef std::uint8_t UCHAR;
// A whole byte rather than a C++ bool, so it can hold values other than 0 and 1. The record
// layouts below count on that one-byte size.
typedef std::uint8_t BOOLEAN;
typedef std::uint16_t USHORT;
typedef std::uint32_t ULONG;
// Fixed at 32 bits instead of the language's long, which is 64 bits wide on many 64-bit targets
// and would shift every field behind it.
typedef std::int32_t LONG;
typedef std::int64_t LONGLONG;
typedef std::uint64_t ULONGLONG;
typedef void VOID;
typedef void* PVOID;
typedef ULONG* PULONG;
typedef UCHAR* PUCHAR;

// A plain int. A BOOLEAN holding 2 passes an if but does not equal TRUE, so test for non-zero
// rather than compare with this.
#define TRUE 1
#define FALSE 0

// Anonymous structs are a common extension; this keeps pedantic builds quiet about them
// (clang for the platform's own targets does not call itself GNU).
#if defined(__GNUC__) || defined(__clang__)
#define TAPECLASS_ANONYMOUS_STRUCT __extension__ struct
#else
#define TAPECLASS_ANONYMOUS_STRUCT struct
#endif

// 8-byte aligned on 32-bit targets too: the platform's records lay out the 64-bit fields that way.
typedef union alignas(8) _LARGE_INTEGER {
    // Overlays the two halves on QuadPart, low half first, which fits a little-endian target:
    // QuadPart 0x100000002 reads as LowPart 2 and HighPart 1. The sign lives in HighPart alone, so
    // -1 reads as LowPart 0xFFFFFFFF and HighPart -1.
    TAPECLASS_ANONYMOUS_STRUCT {
        ULONG LowPart;
        LONG HighPart;
    };
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

static_assert(sizeof(UCHAR) == 1 && sizeof(BOOLEAN) == 1, "8-bit types");
static_assert(sizeof(USHORT) == 2, "16-bit type");
static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4, "32-bit types");
// Some 32-bit ABIs align a 64-bit member to 4 bytes; without the alignas on the union this check
// would fail there.
static_assert(sizeof(LARGE_INTEGER) == 8 && alignof(LARGE_INTEGER) == 8, "LARGE_INTEGER layout");

// ---------------------------------------------------------------------------------------------
// Status values
// ---------------------------------------------------------------------------------------------

typedef enum _TAPE_STATUS {
    // The first three values are not outcomes but requests to the host: send the prepared request
    // block and call again, call again without sending, or check that the unit is ready first. The
    // routine's next step then runs under a new CallNumber.
    TAPE_STATUS_SEND_SRB_AND_CALLBACK = 0,
    TAPE_STATUS_CALLBACK = 1,
    TAPE_STATUS_CHECK_TEST_UNIT_READY = 2,
    // From here on the values end the request. The numbering has gaps (14, 19, 23 and 27 are
    // unused), so a status cannot index a dense table.
    TAPE_STATUS_SUCCESS = 3,
    TAPE_STATUS_INSUFFICIENT_RESOURCES = 4,
    TAPE_STATUS_NOT_IMPLEMENTED = 5,
    TAPE_STATUS_INVALID_DEVICE_REQUEST = 6,
    TAPE_STATUS_INVALID_PARAMETER = 7,
    TAPE_STATUS_MEDIA_CHANGED = 8,
    TAPE_STATUS_BUS_RESET = 9,
    TAPE_STATUS_SETMARK_DETECTED = 10,
    TAPE_STATUS_FILEMARK_DETECTED = 11,
    TAPE_STATUS_BEGINNING_OF_MEDIA = 12,
    TAPE_STATUS_END_OF_MEDIA = 13,
    TAPE_STATUS_NO_DATA_DETECTED = 15,
    TAPE_STATUS_EOM_OVERFLOW = 16,
    TAPE_STATUS_NO_MEDIA = 17,
    TAPE_STATUS_IO_DEVICE_ERROR = 18,
    TAPE_STATUS_DEVICE_NOT_READY = 20,
    TAPE_STATUS_MEDIA_WRITE_PROTECTED = 21,
    TAPE_STATUS_DEVICE_DATA_ERROR = 22,
    TAPE_STATUS_INVALID_BLOCK_LENGTH = 24,
    TAPE_STATUS_IO_TIMEOUT = 25,
    TAPE_STATUS_DEVICE_NOT_CONNECTED = 26,
    TAPE_STATUS_DEVICE_BUSY = 28,
} TAPE_STATUS,
    *PTAPE_STATUS;

// Retry flag word: a failed step sent with this bit set comes back to the routine in LastError.
#define RETURN_ERRORS 0x00020000U

// ---------------------------------------------------------------------------------------------
// SCSI request block
// ---------------------------------------------------------------------------------------------

#define SRB_FLAGS_DATA_OUT 0x00000080U

// Only the command bytes are stored inside the record; data and sense are reached through
// pointers, so those buffers must outlive the request. The pointers also make the size depend on
// the target: 44 bytes with 32-bit pointers, 56 with 64-bit ones.
typedef struct _SCSI_REQUEST_BLOCK {
    USHORT Length;
    UCHAR SrbStatus;
    UCHAR ScsiStatus;
    // The number of bytes of Cdb in use, so at most 16.
    UCHAR CdbLength;
    // One byte wide, so a sense buffer can be declared as 255 bytes at most.
    UCHAR SenseInfoBufferLength;
    ULONG SrbFlags;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    PVOID DataBuffer;
    PVOID SenseInfoBuffer;
    UCHAR Cdb[16];
} SCSI_REQUEST_BLOCK, *PSCSI_REQUEST_BLOCK;

// ---------------------------------------------------------------------------------------------
// Standard INQUIRY data (36 bytes) and the mode capabilities page
// ---------------------------------------------------------------------------------------------

typedef struct _INQUIRYDATA {
    // Relies on the compiler placing the first bit-field in the low bits, as the usual
    // little-endian ABIs do. A first byte of 0x7F then splits into DeviceType 0x1F and
    // DeviceTypeQualifier 3; swapping the two fields would misread each device.
    UCHAR DeviceType : 5;
    UCHAR DeviceTypeQualifier : 3;
    UCHAR DeviceTypeModifier : 7;
    // The top bit of the second byte: 0x80 reads as removable with a modifier of 0.
    UCHAR RemovableMedia : 1;
    UCHAR Versions;
    UCHAR ResponseDataFormat;
    // Counts the bytes after this one, so the 36-byte form has 31 here, not 36.
    UCHAR AdditionalLength;
    UCHAR Reserved[2];
    UCHAR Capabilities;
    // Fixed-width text padded with spaces and without a terminating null, like the two fields
    // after it. Compare it by length, never as a C string.
    UCHAR VendorId[8];
    UCHAR ProductId[16];
    UCHAR ProductRevisionLevel[4];
} INQUIRYDATA, *PINQUIRYDATA;

// Also catches a compiler that does not pack each pair of bit-fields into a single byte, which
// would push the later fields along.
static_assert(sizeof(INQUIRYDATA) == 36, "standard INQUIRY data is 36 bytes");
static_assert(offsetof(INQUIRYDATA, VendorId) == 8, "vendor identification at byte 8");
static_assert(offsetof(INQUIRYDATA, ProductId) == 16, "product identification at byte 16");

// A two-byte header and 18 parameter bytes, 20 in all. PageLength leaves the header out, and
// PageCode is the whole first byte, so SCSI's PS flag in its top bit has to be masked off before
// the code is compared.
typedef struct _MODE_CAPABILITIES_PAGE {
    UCHAR PageCode;
    UCHAR PageLength;
    UCHAR Parameters[18];
} MODE_CAPABILITIES_PAGE, *PMODE_CAPABILITIES_PAGE;

// ---------------------------------------------------------------------------------------------
// Routine signatures and the registration record
// ---------------------------------------------------------------------------------------------

typedef BOOLEAN (*TAPE_VERIFY_INQUIRY_ROUTINE)(PINQUIRYDATA InquiryData,
                                               PMODE_CAPABILITIES_PAGE ModeCapabilitiesPage);

typedef VOID (*TAPE_EXTENSION_INIT_ROUTINE)(PVOID MinitapeExtension, PINQUIRYDATA InquiryData,
                                            PMODE_CAPABILITIES_PAGE ModeCapabilitiesPage);

// The status comes by pointer so that the routine can replace the host's reading of the error with
// a more exact one.
typedef VOID (*TAPE_ERROR_ROUTINE)(PVOID MinitapeExtension, PSCSI_REQUEST_BLOCK Srb,
                                   PTAPE_STATUS TapeStatus);

// One request may take several calls of the same routine. CallNumber says which step is due,
// LastError how the previous one ended, and CommandExtension carries state between them. For
// example, call 0 fills Srb and asks for it to be sent, and call 1 reads the answer.
typedef TAPE_STATUS (*TAPE_PROCESS_COMMAND_ROUTINE)(PVOID MinitapeExtension, PVOID CommandExtension,
                                                    PVOID CommandParameters,
                                                    PSCSI_REQUEST_BLOCK Srb, ULONG CallNumber,
                                                    TAPE_STATUS LastError, PULONG RetryFlags);

// Thirteen of the fields share one routine type, so two of them swapped would still compile and
// pass the size check. Keep the order exactly, and assign by name.
typedef struct _TAPE_INIT_DATA_EX {
    ULONG InitDataSize;
    TAPE_VERIFY_INQUIRY_ROUTINE VerifyInquiry;
    BOOLEAN QueryModeCapabilitiesPage;
    // Size in bytes of the driver's own per-device state, which its routines receive as an untyped
    // MinitapeExtension. It must cover the whole structure they cast that pointer to.
    ULONG MinitapeExtensionSize;
    TAPE_EXTENSION_INIT_ROUTINE ExtensionInit;
    ULONG DefaultTimeOutValue;
    TAPE_ERROR_ROUTINE TapeError;
    // The same for the state of a single request, passed as CommandExtension.
    ULONG CommandExtensionSize;
    TAPE_PROCESS_COMMAND_ROUTINE CreatePartition;
    TAPE_PROCESS_COMMAND_ROUTINE Erase;
    TAPE_PROCESS_COMMAND_ROUTINE GetDriveParameters;
    TAPE_PROCESS_COMMAND_ROUTINE GetMediaParameters;
    TAPE_PROCESS_COMMAND_ROUTINE GetPosition;
    TAPE_PROCESS_COMMAND_ROUTINE GetStatus;
    TAPE_PROCESS_COMMAND_ROUTINE Prepare;
    TAPE_PROCESS_COMMAND_ROUTINE SetDriveParameters;
    TAPE_PROCESS_COMMAND_ROUTINE SetMediaParameters;
    TAPE_PROCESS_COMMAND_ROUTINE SetPosition;
    TAPE_PROCESS_COMMAND_ROUTINE WriteMarks;
    TAPE_PROCESS_COMMAND_ROUTINE PreProcessReadWrite;
    TAPE_PROCESS_COMMAND_ROUTINE TapeGetMediaTypes;
    ULONG MediaTypesSupported;
    ULONG Reserved[3];
} TAPE_INIT_DATA_EX, *PTAPE_INIT_DATA_EX;

// ---------------------------------------------------------------------------------------------
// Tape request records and their constants
// ---------------------------------------------------------------------------------------------

// TAPE_SET_POSITION.Method
#define TAPE_REWIND 0U
#define TAPE_ABSOLUTE_BLOCK 1U
#define TAPE_LOGICAL_BLOCK 2U
#define TAPE_PSEUDO_LOGICAL_BLOCK 3U
#define TAPE_SPACE_END_OF_DATA 4U
#define TAPE_SPACE_RELATIVE_BLOCKS 5U
#define TAPE_SPACE_FILEMARKS 6U
// Looks for a run of adjacent filemarks, where the method above counts them one by one. With an
// Offset of 2, that one passes two marks however far apart, while this one goes on until two stand
// together.
#define TAPE_SPACE_SEQUENTIAL_FMKS 7U
#define TAPE_SPACE_SETMARKS 8U
#define TAPE_SPACE_SEQUENTIAL_SMKS 9U

typedef struct _TAPE_SET_POSITION {
    ULONG Method;
    ULONG Partition;
    // A block address for the block methods and a signed count for the relative ones, where a
    // negative value moves towards the beginning of the tape.
    LARGE_INTEGER Offset;
    BOOLEAN Immediate;
} TAPE_SET_POSITION, *PTAPE_SET_POSITION;

// TAPE_GET_POSITION.Type
#define TAPE_ABSOLUTE_POSITION 0U
// These numbers lie one below the matching positioning methods (logical is 1 here but 2 as a
// Method), so a Type must be translated and not copied into TAPE_SET_POSITION.
#define TAPE_LOGICAL_POSITION 1U
#define TAPE_PSEUDO_LOGICAL_POSITION 2U

// Type is the caller's question; Partition and Offset carry the answer.
typedef struct _TAPE_GET_POSITION {
    ULONG Type;
    ULONG Partition;
    LARGE_INTEGER Offset;
} TAPE_GET_POSITION, *PTAPE_GET_POSITION;

// TAPE_PREPARE.Operation
#define TAPE_LOAD 0U
#define TAPE_UNLOAD 1U
#define TAPE_TENSION 2U
#define TAPE_LOCK 3U
#define TAPE_UNLOCK 4U
#define TAPE_FORMAT 5U

typedef struct _TAPE_PREPARE {
    ULONG Operation;
    BOOLEAN Immediate;
} TAPE_PREPARE, *PTAPE_PREPARE;

// TAPE_ERASE.Type
#define TAPE_ERASE_SHORT 0U
#define TAPE_ERASE_LONG 1U

typedef struct _TAPE_ERASE {
    ULONG Type;
    BOOLEAN Immediate;
} TAPE_ERASE, *PTAPE_ERASE;

// TAPE_WRITE_MARKS.Type
#define TAPE_SETMARKS 0U
#define TAPE_FILEMARKS 1U
#define TAPE_SHORT_FILEMARKS 2U
#define TAPE_LONG_FILEMARKS 3U

typedef struct _TAPE_WRITE_MARKS {
    ULONG Type;
    // In SCSI a count of zero is a valid request: it writes no mark but makes the drive flush its
    // buffered data.
    ULONG Count;
    BOOLEAN Immediate;
} TAPE_WRITE_MARKS, *PTAPE_WRITE_MARKS;

// The four one-byte flags fill exactly one ULONG, so no padding arises: 4 bytes and seven ULONGs
// make 32.
typedef struct _TAPE_GET_DRIVE_PARAMETERS {
    BOOLEAN ECC;
    BOOLEAN Compression;
    BOOLEAN DataPadding;
    BOOLEAN ReportSetmarks;
    ULONG DefaultBlockSize;
    ULONG MaximumBlockSize;
    ULONG MinimumBlockSize;
    ULONG MaximumPartitionCount;
    // Takes the flags without the 0x80000000 marker; those with it belong in FeaturesHigh.
    ULONG FeaturesLow;
    ULONG FeaturesHigh;
    ULONG EOTWarningZoneSize;
} TAPE_GET_DRIVE_PARAMETERS, *PTAPE_GET_DRIVE_PARAMETERS;

// Starts with the same four flags as the record above but is not a prefix of it:
// EOTWarningZoneSize is at byte 4 here and at byte 28 there, so neither may be cast to the other.
typedef struct _TAPE_SET_DRIVE_PARAMETERS {
    BOOLEAN ECC;
    BOOLEAN Compression;
    BOOLEAN DataPadding;
    BOOLEAN ReportSetmarks;
    ULONG EOTWarningZoneSize;
} TAPE_SET_DRIVE_PARAMETERS, *PTAPE_SET_DRIVE_PARAMETERS;

// Tape drive feature flags, low word.
#define TAPE_DRIVE_FIXED 0x00000001U
#define TAPE_DRIVE_SELECT 0x00000002U
#define TAPE_DRIVE_INITIATOR 0x00000004U
#define TAPE_DRIVE_ERASE_SHORT 0x00000010U
#define TAPE_DRIVE_ERASE_LONG 0x00000020U
#define TAPE_DRIVE_ERASE_BOP_ONLY 0x00000040U
#define TAPE_DRIVE_ERASE_IMMEDIATE 0x00000080U
#define TAPE_DRIVE_TAPE_CAPACITY 0x00000100U
#define TAPE_DRIVE_TAPE_REMAINING 0x00000200U
#define TAPE_DRIVE_FIXED_BLOCK 0x00000400U
#define TAPE_DRIVE_VARIABLE_BLOCK 0x00000800U
#define TAPE_DRIVE_WRITE_PROTECT 0x00001000U
#define TAPE_DRIVE_COMPRESSION 0x00020000U
#define TAPE_DRIVE_REPORT_SMKS 0x00080000U
#define TAPE_DRIVE_GET_LOGICAL_BLK 0x00200000U
// The same bit as TAPE_DRIVE_WRITE_SETMARKS once that flag loses its marker, so a flag put in the
// wrong word silently announces another feature.
#define TAPE_DRIVE_EJECT_MEDIA 0x01000000U

// High-word flags: each is its own bit plus this marker, which the high word itself leaves clear.
#define TAPE_DRIVE_HIGH_FEATURES 0x80000000U

// Remove the marker before storing or testing in FeaturesHigh: this flag together with
// TAPE_DRIVE_LOCK_UNLOCK is 0x80000005, stored as 5.
#define TAPE_DRIVE_LOAD_UNLOAD 0x80000001U
#define TAPE_DRIVE_LOCK_UNLOCK 0x80000004U
#define TAPE_DRIVE_REWIND_IMMEDIATE 0x80000008U
#define TAPE_DRIVE_SET_BLOCK_SIZE 0x80000010U
#define TAPE_DRIVE_LOAD_UNLD_IMMED 0x80000020U
#define TAPE_DRIVE_LOCK_UNLK_IMMED 0x80000080U
#define TAPE_DRIVE_SET_COMPRESSION 0x80000200U
#define TAPE_DRIVE_SET_REPORT_SMKS 0x80000800U
#define TAPE_DRIVE_LOGICAL_BLK 0x80004000U
#define TAPE_DRIVE_LOG_BLK_IMMED 0x80008000U
#define TAPE_DRIVE_END_OF_DATA 0x80010000U
#define TAPE_DRIVE_RELATIVE_BLKS 0x80020000U
#define TAPE_DRIVE_FILEMARKS 0x80040000U
#define TAPE_DRIVE_SETMARKS 0x80100000U
#define TAPE_DRIVE_REVERSE_POSITION 0x80400000U
#define TAPE_DRIVE_WRITE_SETMARKS 0x81000000U
#define TAPE_DRIVE_WRITE_FILEMARKS 0x82000000U
#define TAPE_DRIVE_WRITE_SHORT_FMKS 0x84000000U
#define TAPE_DRIVE_WRITE_LONG_FMKS 0x88000000U
#define TAPE_DRIVE_WRITE_MARK_IMMED 0x90000000U

typedef struct _TAPE_GET_MEDIA_PARAMETERS {
    LARGE_INTEGER Capacity;
    LARGE_INTEGER Remaining;
    // In SCSI terms, zero stands for blocks of variable length.
    ULONG BlockSize;
    ULONG PartitionCount;
    BOOLEAN WriteProtected;
} TAPE_GET_MEDIA_PARAMETERS, *PTAPE_GET_MEDIA_PARAMETERS;

typedef struct _TAPE_SET_MEDIA_PARAMETERS {
    ULONG BlockSize;
} TAPE_SET_MEDIA_PARAMETERS, *PTAPE_SET_MEDIA_PARAMETERS;

// TAPE_CREATE_PARTITION.Method
#define TAPE_FIXED_PARTITIONS 0U
#define TAPE_SELECT_PARTITIONS 1U
#define TAPE_INITIATOR_PARTITIONS 2U

typedef struct _TAPE_CREATE_PARTITION {
    ULONG Method;
    ULONG Count;
    // Counted in megabytes, not bytes.
    ULONG Size;
} TAPE_CREATE_PARTITION, *PTAPE_CREATE_PARTITION;

// ---------------------------------------------------------------------------------------------
// Storage media type records
// ---------------------------------------------------------------------------------------------

#define FILE_DEVICE_TAPE 0x0000001FU

// MediaCharacteristics flags
#define MEDIA_READ_WRITE 0x00000008U
#define MEDIA_WRITE_PROTECTED 0x00000100U
#define MEDIA_CURRENTLY_MOUNTED 0x80000000U

// Codes of the platform's media type enumeration; the fixed underlying type admits every code.
typedef enum _STORAGE_MEDIA_TYPE : ULONG {
    STORAGE_MEDIA_TYPE_UNKNOWN = 0,
} STORAGE_MEDIA_TYPE, *PSTORAGE_MEDIA_TYPE;

typedef enum _STORAGE_BUS_TYPE : ULONG {
    BusTypeUnknown = 0,
    BusTypeScsi = 1,
} STORAGE_BUS_TYPE, *PSTORAGE_BUS_TYPE;

// The disk views set the size: 8 bytes and six 4-byte fields make 32. The tape view uses only the
// first 18 bytes, so the rest keeps whatever the buffer held unless it is cleared.
typedef struct _DEVICE_MEDIA_INFO {
    union {
        struct {
            LARGE_INTEGER Cylinders;
            STORAGE_MEDIA_TYPE MediaType;
            ULONG TracksPerCylinder;
            ULONG SectorsPerTrack;
            ULONG BytesPerSector;
            ULONG NumberMediaSides;
            ULONG MediaCharacteristics;
        } DiskInfo;
        struct {
            LARGE_INTEGER Cylinders;
            STORAGE_MEDIA_TYPE MediaType;
            ULONG TracksPerCylinder;
            ULONG SectorsPerTrack;
            ULONG BytesPerSector;
            ULONG NumberMediaSides;
            ULONG MediaCharacteristics;
        } RemovableDiskInfo;
        struct {
            // At byte 0 here but at byte 8 in the disk views, so an entry must be read through the
            // same view it was written with.
            STORAGE_MEDIA_TYPE MediaType;
            ULONG MediaCharacteristics;
            ULONG CurrentBlockSize;
            STORAGE_BUS_TYPE BusType;
            union {
                // Has meaning only when BusType is BusTypeScsi.
                struct {
                    UCHAR MediumType;
                    UCHAR DensityCode;
                } ScsiInformation;
            } BusSpecificData;
        } TapeInfo;
    } DeviceSpecific;
} DEVICE_MEDIA_INFO, *PDEVICE_MEDIA_INFO;

typedef struct _GET_MEDIA_TYPES {
    ULONG DeviceType;
    // The number of entries actually filled in, which may differ from the declared array length of
    // one.
    ULONG MediaInfoCount;
    // The first of MediaInfoCount entries that run on past the declared end. Since sizeof already
    // includes one, n entries need 8 + 32 * n bytes: three take 104, not 40 + 96.
    DEVICE_MEDIA_INFO MediaInfo[1];
} GET_MEDIA_TYPES, *PGET_MEDIA_TYPES;

// ---------------------------------------------------------------------------------------------
// Layout of the platform's 32-bit build
// ---------------------------------------------------------------------------------------------

#if defined(__i386__) || defined(_M_IX86)
static_assert(sizeof(TAPE_INIT_DATA_EX) == 100, "TAPE_INIT_DATA_EX is 100 bytes");
static_assert(sizeof(GET_MEDIA_TYPES) == 40, "GET_MEDIA_TYPES is 40 bytes");
static_assert(sizeof(DEVICE_MEDIA_INFO) == 32, "DEVICE_MEDIA_INFO is 32 bytes");
static_assert(sizeof(TAPE_GET_DRIVE_PARAMETERS) == 32, "TAPE_GET_DRIVE_PARAMETERS is 32 bytes");
// The fields end at byte 25 and are padded to 32 only because LARGE_INTEGER is 8-byte aligned;
// with 4-byte alignment the size would be 28.
static_assert(sizeof(TAPE_GET_MEDIA_PARAMETERS) == 32, "TAPE_GET_MEDIA_PARAMETERS is 32 bytes");
#endif
static_assert(sizeof(DEVICE_MEDIA_INFO) == 32, "one media type entry is 32 bytes");
static_assert(offsetof(GET_MEDIA_TYPES, MediaInfo) == 8, "media entries follow the header");

// ---------------------------------------------------------------------------------------------
// Host operations and the driver's entry point
// ---------------------------------------------------------------------------------------------

extern "C" {
// Takes the same two pointers as TapeClassInitialize, so they can be passed on together with the
// filled registration record. C linkage keeps the name unmangled for the host to find.
ULONG DriverEntry(PVOID DriverObject, PVOID RegistryPath);
ULONG TapeClassInitialize(PVOID DriverObject, PVOID RegistryPath, PTAPE_INIT_DATA_EX TapeInitData);
// Check the result before touching Srb's DataBuffer: FALSE means that no buffer was obtained.
BOOLEAN TapeClassAllocateSrbBuffer(PSCSI_REQUEST_BLOCK Srb, ULONG SrbSize);
VOID TapeClassZeroMemory(PVOID Buffer, ULONG BufferSize);
// Unlike memcmp, gives the number of leading bytes that match, so equality is a result equal to
// Length. For 8 bytes that differ at the fourth it returns 3, and 0 means that the very first byte
// differs.
ULONG TapeClassCompareMemory(PVOID Source1, PVOID Source2, ULONG Length);
}
