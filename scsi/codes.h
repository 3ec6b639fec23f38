// The SCSI codes that the host, the emulated drive, zrt-target and the fuzz targets all speak:
// operation codes of the stream-device commands this system sends and of those whose data goes
// to the device, status bytes, sense keys, the fixed and descriptor sense formats, and the
// additional sense codes more than one of them acts on.
#pragma once

#include <cstdint>

namespace zrt {

namespace scsi {

// In a namespace of their own: tests and benchmarks spell out CDBs under the bare command names.
enum Operation : std::uint8_t {
    kTestUnitReady = 0x00,
    kRewind = 0x01,
    kRequestSense = 0x03,
    kReadBlockLimits = 0x05,
    kRead6 = 0x08,
    kWrite6 = 0x0A,
    kWriteFilemarks6 = 0x10,
    kSpace6 = 0x11,
    kInquiry = 0x12,
    kModeSelect6 = 0x15,
    kReserve6 = 0x16,
    kRelease6 = 0x17,
    kErase6 = 0x19,
    kModeSense6 = 0x1A,
    kLoadUnload = 0x1B,
    kPreventAllowMediumRemoval = 0x1E,
    kLocate10 = 0x2B,
    kReadPosition = 0x34,
    kReportLuns = 0xA0,
};

// The other commands of the stream and primary command sets whose data goes to the device
// (with kWrite6 and kModeSelect6 above): zrt-target tells a command's direction by them. Apart
// from Operation, which the emulated drive and the fuzz targets take whole as their command set.
enum DataOutOperation : std::uint8_t {
    kFormatMedium = 0x04,
    kSendDiagnostic = 0x1D,
    kWriteBuffer = 0x3B,
    kLogSelect = 0x4C,
    kModeSelect10 = 0x55,
    kPersistentReserveOut = 0x5F,
    kWrite16 = 0x8A,
    kWriteAttribute = 0x8D,
    kSecurityProtocolOut = 0xB5,
};

}  // namespace scsi

inline constexpr std::uint8_t kScsiStatusGood = 0x00;
inline constexpr std::uint8_t kScsiStatusCheckCondition = 0x02;
inline constexpr std::uint8_t kScsiStatusBusy = 0x08;
inline constexpr std::uint8_t kScsiStatusReservationConflict = 0x18;
// Status a target returns when its task set is full: as good as BUSY for the caller.
inline constexpr std::uint8_t kScsiStatusTaskSetFull = 0x28;

inline constexpr std::uint8_t kSenseKeyNoSense = 0x0;
inline constexpr std::uint8_t kSenseKeyRecoveredError = 0x1;
inline constexpr std::uint8_t kSenseKeyNotReady = 0x2;
inline constexpr std::uint8_t kSenseKeyMediumError = 0x3;
inline constexpr std::uint8_t kSenseKeyHardwareError = 0x4;
inline constexpr std::uint8_t kSenseKeyIllegalRequest = 0x5;
inline constexpr std::uint8_t kSenseKeyUnitAttention = 0x6;
inline constexpr std::uint8_t kSenseKeyDataProtect = 0x7;
inline constexpr std::uint8_t kSenseKeyBlankCheck = 0x8;
inline constexpr std::uint8_t kSenseKeyAbortedCommand = 0xB;
inline constexpr std::uint8_t kSenseKeyVolumeOverflow = 0xD;
inline constexpr std::uint8_t kSenseKeyMask = 0x0F;

// Byte 0 of sense data: the format, current or deferred; in fixed format also VALID, which the
// information descriptor carries in its byte 2.
inline constexpr std::uint8_t kSenseResponseCodeMask = 0x7F;
inline constexpr std::uint8_t kSenseFixedCurrent = 0x70;
inline constexpr std::uint8_t kSenseFixedDeferred = 0x71;
inline constexpr std::uint8_t kSenseDescriptorCurrent = 0x72;
inline constexpr std::uint8_t kSenseDescriptorDeferred = 0x73;
inline constexpr std::uint8_t kSenseInformationValid = 0x80;

// The flags beside the sense key (fixed format byte 2; the stream commands descriptor's byte 3).
inline constexpr std::uint8_t kSenseFilemark = 0x80;
inline constexpr std::uint8_t kSenseEndOfMedium = 0x40;
inline constexpr std::uint8_t kSenseIncorrectLength = 0x20;

// Additional sense codes and qualifiers.
inline constexpr std::uint8_t kAscNoAdditionalSense = 0x00;
inline constexpr std::uint8_t kAscqSetmarkDetected = 0x03;
inline constexpr std::uint8_t kAscqBeginningOfPartitionDetected = 0x04;
inline constexpr std::uint8_t kAscMediumMayHaveChanged = 0x28;
// With any qualifier: power on, a reset, or a bus device reset occurred.
inline constexpr std::uint8_t kAscPowerOnOrReset = 0x29;
inline constexpr std::uint8_t kAscMediumNotPresent = 0x3A;
inline constexpr std::uint8_t kAscInternalTargetFailure = 0x44;
// With qualifiers 03 to 05: another initiator preempted, released or cleared reservations.
inline constexpr std::uint8_t kAscReservationsChanged = 0x2A;
inline constexpr std::uint8_t kAscqReservationsPreempted = 0x03;
inline constexpr std::uint8_t kAscqReservationsCleared = 0x05;

}  // namespace zrt
