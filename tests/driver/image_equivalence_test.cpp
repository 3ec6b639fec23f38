// The shipped image of this processor (x64, or ARM64 in the AArch64 build run under
// qemu-aarch64), loaded by this process's own loader, against the natively built driver: the
// same requests on two emulated drives with identical cartridges, one served by each build. Every call of every routine (its status, the request block it leaves, the data
// buffer, the retry word, the caller's record and the per-device area), every command sent
// with its outcome, and every result must be the same in both; any difference is a defect of
// one of the two builds. Also: how the loader takes the image, and how it refuses damaged ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "classhost/tape_device.h"
#include "sim/drive.h"
#include "tests/driver/image_loader.h"
#include "tests/sim/sim_fixture.h"

namespace zrt::test {
namespace {

using sim::test::Bytes;
using sim::test::ScratchDirectory;

// Plays one ordered list of tape requests through a loaded driver image and through the natively
// built driver, turning whatever each leaves into text that can be compared. Each driver's
// registration record is copied with its routines replaced by recording wrappers; a device is
// attached with that copy, and an observer logs the commands it sends. The wrappers are plain
// functions, so they find their recorder in a global array, which has to be filled before the
// device is attached. Separate tests compare the registration records and device hooks, and check
// relocation and the refusal of unusable images.
const std::filesystem::path kImageDirectory = ZRT_DRIVER_IMAGE_DIR;
const std::filesystem::path kImagePath = kImageDirectory / kImageArchitecture / "zrt.sys";
const std::filesystem::path kFixtureDirectory =
    std::filesystem::path(ZRT_DRIVER_FIXTURE_DIR) / kImageArchitecture;

// Gives uppercase pairs with one space between them, high digit first: the bytes 0x0B, 0x5A become
// "0B 5A". A length of zero gives an empty string without reading data.
std::string hex(const void* data, std::size_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        if (i != 0) {
            text += ' ';
        }
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

// Dumps the whole object as it lies in memory, padding included, so a stray write between two
// fields shows up as a difference as well.
template <typename Record>
std::string hex_of(const Record& record) {
    return hex(&record, sizeof(record));
}

// ---------------------------------------------------------------------------------------------
// Recording every call of the routines of a registration record
// ---------------------------------------------------------------------------------------------

struct Slot {
    // Must hold no space: describe_call() begins its line with this name, and the coverage check
    // at the end of the comparison test takes the text up to the first space as the routine's
    // name.
    const char* name;
    // A pointer to member serves both directions: recording() overwrites this field in the copied
    // record, and the wrapper reads the real routine from the same field of the untouched one.
    TAPE_PROCESS_COMMAND_ROUTINE TAPE_INIT_DATA_EX::*routine;
    std::size_t record_size;  // of the caller's record the routine reads and writes
};

// The position in this array is the wrapper's Index argument. An entry added here is wrapped
// without further work, but some request must then reach the routine, or the coverage check fails.
// TapeError has another signature and gets its own wrapper; the remaining routine fields of the
// record are passed on unwrapped.
constexpr std::array kSlots{
    Slot{"CreatePartition", &TAPE_INIT_DATA_EX::CreatePartition, sizeof(TAPE_CREATE_PARTITION)},
    Slot{"Erase", &TAPE_INIT_DATA_EX::Erase, sizeof(TAPE_ERASE)},
    Slot{"GetDriveParameters", &TAPE_INIT_DATA_EX::GetDriveParameters,
         sizeof(TAPE_GET_DRIVE_PARAMETERS)},
    Slot{"GetMediaParameters", &TAPE_INIT_DATA_EX::GetMediaParameters,
         sizeof(TAPE_GET_MEDIA_PARAMETERS)},
    Slot{"GetPosition", &TAPE_INIT_DATA_EX::GetPosition, sizeof(TAPE_GET_POSITION)},
    Slot{"GetStatus", &TAPE_INIT_DATA_EX::GetStatus, 0},
    Slot{"Prepare", &TAPE_INIT_DATA_EX::Prepare, sizeof(TAPE_PREPARE)},
    Slot{"SetDriveParameters", &TAPE_INIT_DATA_EX::SetDriveParameters,
         sizeof(TAPE_SET_DRIVE_PARAMETERS)},
    Slot{"SetMediaParameters", &TAPE_INIT_DATA_EX::SetMediaParameters,
         sizeof(TAPE_SET_MEDIA_PARAMETERS)},
    Slot{"SetPosition", &TAPE_INIT_DATA_EX::SetPosition, sizeof(TAPE_SET_POSITION)},
    Slot{"WriteMarks", &TAPE_INIT_DATA_EX::WriteMarks, sizeof(TAPE_WRITE_MARKS)},
    Slot{"TapeGetMediaTypes", &TAPE_INIT_DATA_EX::TapeGetMediaTypes, sizeof(GET_MEDIA_TYPES)},
};

// The data buffers of the driver's steps are a few dozen bytes.
constexpr std::size_t kLargestStepData = 256;
// The bytes of the per-device area dumped after each call; it equals sizeof(MINITAPE_EXTENSION),
// which host_layout.cpp asserts to be 8.
constexpr std::size_t kExtensionSize = 8;

// One driver build's calls, as lines to compare.
struct Recorder {
    // The driver's own record, with its real routines. The wrappers call through it.
    TAPE_INIT_DATA_EX inner{};
    std::vector<std::string> calls;
};
// Indexed by side, kNative or kImage. It is global because the routine signature leaves no room to
// pass a recorder.
std::array<Recorder, 2> recorders;

// Called after the routine has returned, so the request block, the record and the extension are
// shown as the routine left them. The retry word is the one value shown from both sides of the
// call, which is why its earlier value comes in separately.
std::string describe_call(const Slot& slot, PVOID extension, PVOID parameters,
                          const SCSI_REQUEST_BLOCK& srb, ULONG call, TAPE_STATUS last_error,
                          ULONG retry_before, ULONG retry_after, TAPE_STATUS returned) {
    std::string line = std::string(slot.name) + " call " + std::to_string(call) + " LastError " +
                       std::to_string(last_error) + " -> " + std::to_string(returned) + "; retry " +
                       std::to_string(retry_before) + "->" + std::to_string(retry_after) +
                       "; CdbLength " + std::to_string(srb.CdbLength) + " Cdb " +
                       hex(srb.Cdb, sizeof(srb.Cdb)) + "; SrbFlags " +
                       std::to_string(srb.SrbFlags) + " DataTransferLength " +
                       std::to_string(srb.DataTransferLength) + " TimeOutValue " +
                       std::to_string(srb.TimeOutValue);
    // The dump is capped: a transfer length of 36 shows 36 bytes, one of 70000 shows the first
    // 256.
    if (srb.DataBuffer != nullptr) {
        line += "; data " + hex(srb.DataBuffer,
                                std::min<std::size_t>(srb.DataTransferLength, kLargestStepData));
    }
    // A size of zero marks a routine without a caller's record, as GetStatus, and its parameters
    // pointer is then left unread.
    if (slot.record_size != 0) {
        line += "; record " + hex(parameters, slot.record_size);
    }
    return line + "; extension " + hex(extension, kExtensionSize);
}

// Each pair of side and slot instantiates a function of its own with the exact routine type, so
// its address fits the registration record and it still knows whom it stands for. It passes its
// arguments through unchanged and returns the driver's status, so the device behaves as if it were
// not there.
template <std::size_t Side, std::size_t Index>
TAPE_STATUS recording_routine(PVOID Extension, PVOID CommandExtension, PVOID Parameters,
                              PSCSI_REQUEST_BLOCK Srb, ULONG CallNumber, TAPE_STATUS LastError,
                              PULONG RetryFlags) {
    Recorder& recorder = recorders[Side];
    const Slot& slot = kSlots[Index];
    // Copied before the call, since the routine may write through the same pointer.
    const ULONG retry_before = *RetryFlags;
    // The call goes through inner and not through the record given to the device: there the same
    // field holds this wrapper, which would call itself without end.
    const TAPE_STATUS returned = (recorder.inner.*slot.routine)(
        Extension, CommandExtension, Parameters, Srb, CallNumber, LastError, RetryFlags);
    recorder.calls.push_back(describe_call(slot, Extension, Parameters, *Srb, CallNumber, LastError,
                                           retry_before, *RetryFlags, returned));
    return returned;
}

// The status is changed in place through the pointer instead of being returned, so the line is
// built from a copy taken before the call and the value found after it.
template <std::size_t Side>
VOID recording_tape_error(PVOID Extension, PSCSI_REQUEST_BLOCK Srb, PTAPE_STATUS Status) {
    Recorder& recorder = recorders[Side];
    const TAPE_STATUS before = *Status;
    recorder.inner.TapeError(Extension, Srb, Status);
    // 14 bytes are indexes 0 to 13: enough to reach the sense key in byte 2 and the additional
    // sense code and qualifier in bytes 12 and 13.
    recorder.calls.push_back("TapeError " + std::to_string(before) + " -> " +
                             std::to_string(*Status) + "; sense " + hex(Srb->SenseInfoBuffer, 14));
}

template <std::size_t Side, std::size_t... Index>
TAPE_INIT_DATA_EX recording(const TAPE_INIT_DATA_EX& driver, std::index_sequence<Index...>) {
    // The inner record must be in place before the returned copy is used, because a wrapper called
    // earlier would go through null routine pointers. For the same reason a side can serve only
    // one driver at a time.
    recorders[Side].inner = driver;
    // The recorders outlive a test, so lines left by an earlier one in this process have to go.
    recorders[Side].calls.clear();
    // Starts as a full copy: sizes, time-outs and the fields not overwritten below stay the
    // driver's own. The fold then replaces one routine for each entry of kSlots.
    TAPE_INIT_DATA_EX record = driver;
    ((record.*kSlots[Index].routine = &recording_routine<Side, Index>), ...);
    record.TapeError = &recording_tape_error<Side>;
    return record;
}

// Supplies the indexes 0 to 11, one for each of the twelve slots, so that callers name only the
// side.
template <std::size_t Side>
TAPE_INIT_DATA_EX recording(const TAPE_INIT_DATA_EX& driver) {
    return recording<Side>(driver, std::make_index_sequence<kSlots.size()>{});
}

// ---------------------------------------------------------------------------------------------
// The two sides: one drive and device per build
// ---------------------------------------------------------------------------------------------

constexpr std::size_t kNative = 0;
// These two constants index both recorders and the fixture's sides, so a wrapper made for one side
// must be attached to the same side's device.
constexpr std::size_t kImage = 1;
// 64 << 20 is 67,108,864 bytes, for either cartridge.
constexpr std::uint64_t kCapacity = 64ull << 20;

struct Side {
    std::filesystem::path cartridge;
    // Borrowed: attach() hands the owning pointer to the device, so this one is for use only while
    // the device exists.
    sim::EmulatedDrive* drive = nullptr;
    std::unique_ptr<TapeDevice> device;
    std::vector<std::string> commands;  // every command sent, with its outcome
};

// Puts the command, its data and its result on one line, so that one comparison of string vectors
// covers content, number and order of the commands. Enumerations are written as their numeric
// values.
std::string describe_command(const CommandRecord& command) {
    return "command " + hex(command.cdb.data(), command.cdb.size()) + " direction " +
           std::to_string(static_cast<int>(command.direction)) + " time-out " +
           std::to_string(command.timeout_seconds) + " data " +
           hex(command.data.data(), command.data.size()) + " -> transport " +
           std::to_string(static_cast<int>(command.outcome.transport)) + " status " +
           std::to_string(command.outcome.scsi_status) + " residual " +
           std::to_string(command.outcome.residual) + " sense " +
           hex(command.sense.data(), command.sense.size());
}

// What a request left: its status and the caller's record.
struct Outcome {
    // Kept as text so that equality is a plain string comparison and a failure can print both
    // sides.
    std::string result;
    bool operator==(const Outcome&) const = default;
};

// The record comes by reference on purpose. Callers write the device call and the record as
// arguments of one expression; the bytes are read only in this body, after the device call has
// finished, whichever argument was evaluated first.
template <typename Record>
Outcome outcome(TAPE_STATUS status, const Record& record) {
    return {std::to_string(status) + "; record " + hex_of(record)};
}

using Action = std::function<Outcome(Side&)>;

struct Request {
    // Names beginning with "write_" are exempt from the check that a request called at least one
    // routine; otherwise the name serves only to label failures.
    std::string name;
    Action run;
};

// Requests as the tape interface's callers make them.
Action set_position(ULONG method, LONGLONG offset, ULONG partition = 0, BOOLEAN immediate = 0) {
    // The action runs after this function has returned, and once for each side, so the arguments
    // are captured by value and each run builds a new record. What one build writes into its
    // record can never reach the other's. The builders below follow the same pattern.
    return [=](Side& side) {
        TAPE_SET_POSITION record{};
        record.Method = method;
        record.Partition = partition;
        record.Offset.QuadPart = offset;
        record.Immediate = immediate;
        return outcome(side.device->set_position(record), record);
    };
}

Action get_position(ULONG type) {
    return [=](Side& side) {
        TAPE_GET_POSITION record{};
        record.Type = type;
        // Non-zero start values tell a field that the driver clears from one that it leaves alone:
        // an untouched partition still reads 7 and an untouched offset 9.
        record.Partition = 7;
        record.Offset.QuadPart = 9;
        return outcome(side.device->get_position(record), record);
    };
}

Action prepare(ULONG operation, BOOLEAN immediate = 0) {
    return [=](Side& side) {
        TAPE_PREPARE record{operation, immediate};
        return outcome(side.device->prepare(record), record);
    };
}

Action erase(ULONG type, BOOLEAN immediate = 0) {
    return [=](Side& side) {
        TAPE_ERASE record{type, immediate};
        return outcome(side.device->erase(record), record);
    };
}

Action write_marks(ULONG type, ULONG count, BOOLEAN immediate = 0) {
    return [=](Side& side) {
        TAPE_WRITE_MARKS record{type, count, immediate};
        return outcome(side.device->write_marks(record), record);
    };
}

Action get_drive_parameters() {
    return [](Side& side) {
        TAPE_GET_DRIVE_PARAMETERS record;
        // A byte that a routine does not write stays 0xCC in the dump, so a field filled by one
        // build and skipped by the other cannot pass as a matching zero.
        std::memset(&record, 0xCC, sizeof(record));
        return outcome(side.device->get_drive_parameters(record), record);
    };
}

Action set_drive_parameters(BOOLEAN compression, BOOLEAN report_setmarks) {
    return [=](Side& side) {
        TAPE_SET_DRIVE_PARAMETERS record{};
        record.Compression = compression;
        record.ReportSetmarks = report_setmarks;
        return outcome(side.device->set_drive_parameters(record), record);
    };
}

Action get_media_parameters() {
    return [](Side& side) {
        TAPE_GET_MEDIA_PARAMETERS record;
        // The same fill as for the drive parameters: untouched bytes remain visible as CC.
        std::memset(&record, 0xCC, sizeof(record));
        return outcome(side.device->get_media_parameters(record), record);
    };
}

Action set_media_parameters(ULONG block_size) {
    return [=](Side& side) {
        TAPE_SET_MEDIA_PARAMETERS record{block_size};
        return outcome(side.device->set_media_parameters(record), record);
    };
}

Action create_partition(ULONG method, ULONG count, ULONG size) {
    return [=](Side& side) {
        TAPE_CREATE_PARTITION record{method, count, size};
        return outcome(side.device->create_partition(record), record);
    };
}

Action get_media_types() {
    return [](Side& side) {
        GET_MEDIA_TYPES record;
        std::memset(&record, 0xCC, sizeof(record));
        return outcome(side.device->get_media_types(record), record);
    };
}

Action get_status() {
    // There is no caller's record here, so the outcome is the status alone.
    return [](Side& side) { return Outcome{std::to_string(side.device->get_status())}; };
}

// Data moved by the host itself, so that positions and capacities differ from a blank tape.
Action write_block(std::size_t length, std::uint32_t tag) {
    // The tag selects the pattern, so both sides write the same bytes. The outcome holds the
    // status and the number of bytes moved. The transfer is not one of the recorded routines,
    // which is why such requests may leave the call list empty.
    return [=](Side& side) {
        const IoResult result = side.device->write(sim::test::pattern(length, tag), 0);
        return Outcome{"write " + std::to_string(result.status) + " " +
                       std::to_string(result.bytes)};
    };
}

// What the operator or the drive does before the request that follows.
Action then(std::function<void(Side&)> before, Action request) {
    // Both functions are copied into the action and run on each side, so each drive meets the same
    // event just before its request. Nothing that the first function does enters the outcome
    // directly; it shows in the calls, commands and state compared afterwards.
    return [=](Side& side) {
        before(side);
        return request(side);
    };
}

// Both drives are armed with the same count, so the failure falls at the same step of the command
// sequence in each build. The table uses different counts to reach different steps of one routine:
// media parameters are tried with 1, 2 and 3.
Action failing_command(std::uint32_t after, Action request) {
    return then([=](Side& side) { side.drive->fail_command(kInternalTargetFailure, after); },
                std::move(request));
}

// The index picks which allocation fails, and is the same for both devices.
Action failing_allocation(std::uint32_t index, Action request) {
    return [=](Side& side) {
        side.device->fail_allocation(index);
        Outcome result = request(side);
        // Cleared even if the request made too few allocations to reach the index; otherwise the
        // failure would stay armed and strike a later request.
        side.device->fail_allocation(std::nullopt);
        return result;
    };
}

// The order is part of the test, since each request meets the tape and drive that the previous
// ones left. The unload that must fail needs the lock just before it, the load needs the earlier
// unload, and the positions asked for depend on the blocks and marks written. A request inserted
// or removed changes what the later ones exercise. The table is built once, on first use.
const std::vector<Request>& requests() {
    static const std::vector<Request> table{
        {"status_takes_the_power_on_attention", get_status()},
        {"status", get_status()},
        {"drive_parameters", get_drive_parameters()},
        {"compression_and_setmarks_on", set_drive_parameters(1, 1)},
        {"drive_parameters_read_back", get_drive_parameters()},
        {"compression_and_setmarks_off", set_drive_parameters(0, 0)},
        {"media_parameters_blank", get_media_parameters()},
        {"media_types", get_media_types()},
        {"fixed_blocks_of_512", set_media_parameters(512)},
        {"media_parameters_fixed", get_media_parameters()},
        {"variable_blocks", set_media_parameters(0)},
        {"block_size_wider_than_its_field", set_media_parameters(0x1000000)},
        {"write_a", write_block(4000, 1)},
        {"write_b", write_block(70000, 2)},
        {"filemarks", write_marks(TAPE_FILEMARKS, 2)},
        {"setmark", write_marks(TAPE_SETMARKS, 1)},
        {"short_filemark_immediate", write_marks(TAPE_SHORT_FILEMARKS, 1, 1)},
        {"long_filemark", write_marks(TAPE_LONG_FILEMARKS, 1)},
        {"marks_flush", write_marks(TAPE_FILEMARKS, 0)},
        {"marks_of_unknown_type", write_marks(7, 1)},
        {"marks_count_past_its_field", write_marks(TAPE_FILEMARKS, 0x1000000)},
        {"write_c", write_block(100, 3)},
        {"position_logical", get_position(TAPE_LOGICAL_POSITION)},
        {"position_absolute", get_position(TAPE_ABSOLUTE_POSITION)},
        {"position_pseudo_logical_refused", get_position(TAPE_PSEUDO_LOGICAL_POSITION)},
        {"media_parameters_written", get_media_parameters()},
        {"rewind", set_position(TAPE_REWIND, 0)},
        {"rewind_immediate", set_position(TAPE_REWIND, 0, 0, 1)},
        {"space_filemark", set_position(TAPE_SPACE_FILEMARKS, 1)},
        {"space_blocks_back", set_position(TAPE_SPACE_RELATIVE_BLOCKS, -1)},
        {"space_blocks_forward", set_position(TAPE_SPACE_RELATIVE_BLOCKS, 1)},
        {"space_past_the_end_fails", set_position(TAPE_SPACE_RELATIVE_BLOCKS, 100)},
        {"space_count_past_its_field", set_position(TAPE_SPACE_RELATIVE_BLOCKS, 1 << 23)},
        {"space_immediate_refused", set_position(TAPE_SPACE_FILEMARKS, 1, 0, 1)},
        {"space_setmarks_refused", set_position(TAPE_SPACE_SETMARKS, 1)},
        {"pseudo_logical_locate_refused", set_position(TAPE_PSEUDO_LOGICAL_BLOCK, 1)},
        {"method_past_the_last_refused", set_position(10, 0)},
        {"end_of_data", set_position(TAPE_SPACE_END_OF_DATA, 12345)},
        {"position_at_end_of_data", get_position(TAPE_LOGICAL_POSITION)},
        {"locate_block_1", set_position(TAPE_LOGICAL_BLOCK, 1)},
        {"locate_absolute_immediate", set_position(TAPE_ABSOLUTE_BLOCK, 2, 1, 1)},
        {"locate_partition_past_its_field", set_position(TAPE_LOGICAL_BLOCK, 0, 257)},
        {"position_after_locate", get_position(TAPE_LOGICAL_POSITION)},
        {"erase_short", erase(TAPE_ERASE_SHORT)},
        {"erase_long_immediate", erase(TAPE_ERASE_LONG, 1)},
        {"erase_of_unknown_type", erase(5)},
        {"media_parameters_erased", get_media_parameters()},
        {"lock", prepare(TAPE_LOCK)},
        {"unload_while_locked_fails", prepare(TAPE_UNLOAD)},
        {"unlock", prepare(TAPE_UNLOCK)},
        {"lock_immediate_refused", prepare(TAPE_LOCK, 1)},
        {"tension_refused", prepare(TAPE_TENSION)},
        {"format_refused", prepare(TAPE_FORMAT)},
        {"unload_immediate", prepare(TAPE_UNLOAD, 1)},
        {"status_unloaded", get_status()},
        {"media_parameters_unloaded", get_media_parameters()},
        {"media_types_unloaded", get_media_types()},
        {"load", prepare(TAPE_LOAD)},
        {"status_after_load", get_status()},
        {"load_immediate", prepare(TAPE_LOAD, 2)},
        {"partition_initiator_two", create_partition(TAPE_INITIATOR_PARTITIONS, 2, 20)},
        {"media_parameters_two_partitions", get_media_parameters()},
        {"write_in_partition_1", then(
                                     [](Side& side) {
                                         // Requests count partitions from 1, with 0 for the
                                         // current one, while the drive counts from 0: the 2 here
                                         // is the drive's partition 1. The locate's status is not
                                         // kept, but its routine calls are recorded along with
                                         // those of the write.
                                         TAPE_SET_POSITION to{TAPE_LOGICAL_BLOCK, 2, {}, 0};
                                         side.device->set_position(to);
                                     },
                                     write_block(2000, 4))},
        {"position_in_partition_1", get_position(TAPE_LOGICAL_POSITION)},
        {"rewind_to_partition_0", set_position(TAPE_REWIND, 0)},
        {"partition_select_one", create_partition(TAPE_SELECT_PARTITIONS, 1, 0)},
        {"partition_fixed", create_partition(TAPE_FIXED_PARTITIONS, 1, 0)},
        {"partition_method_not_served", create_partition(3, 2, 20)},
        {"partition_size_past_its_field", create_partition(TAPE_INITIATOR_PARTITIONS, 2, 0x10000)},
        {"partition_three_refused", create_partition(TAPE_SELECT_PARTITIONS, 3, 1)},
        {"drive_parameters_partitioned", get_drive_parameters()},
        // Drive failures, at each step of the longest routines.
        {"status_hardware_error", failing_command(0, get_status())},
        {"media_parameters_fail_at_mode_sense", failing_command(1, get_media_parameters())},
        {"media_parameters_fail_at_partition_page", failing_command(2, get_media_parameters())},
        {"media_parameters_probe_fails", failing_command(3, get_media_parameters())},
        {"drive_parameters_fail_at_block_limits", failing_command(3, get_drive_parameters())},
        {"set_drive_parameters_fail_at_select", failing_command(1, set_drive_parameters(1, 0))},
        {"rewind_probe_fails", failing_command(1, set_position(TAPE_REWIND, 0))},
        {"load_probe_fails", failing_command(1, prepare(TAPE_LOAD))},
        {"media_types_fail", failing_command(1, get_media_types())},
        {"rewind_times_out",
         then([](Side& side) { side.drive->time_out_command(); }, set_position(TAPE_REWIND, 0))},
        {"operator_removal_request_is_no_media",
         then([](Side& side) { side.drive->fail_command(sim::kOperatorMediumRemovalRequest); },
              get_status())},
        // No buffer at each allocation of the routines that take several.
        {"media_parameters_without_a_first_buffer", failing_allocation(0, get_media_parameters())},
        {"media_parameters_without_a_probe_buffer", failing_allocation(2, get_media_parameters())},
        {"drive_parameters_without_a_third_buffer", failing_allocation(2, get_drive_parameters())},
        {"set_drive_parameters_without_a_buffer",
         failing_allocation(1, set_drive_parameters(1, 1))},
        {"position_without_a_buffer", failing_allocation(0, get_position(TAPE_LOGICAL_POSITION))},
        {"rewind_without_a_probe_buffer", failing_allocation(0, set_position(TAPE_REWIND, 0))},
        {"load_without_a_probe_buffer", failing_allocation(0, prepare(TAPE_LOAD))},
        {"partition_without_a_buffer",
         failing_allocation(0, create_partition(TAPE_INITIATOR_PARTITIONS, 2, 10))},
        {"block_size_without_a_buffer", failing_allocation(0, set_media_parameters(1024))},
        {"media_types_without_a_buffer", failing_allocation(0, get_media_types())},
        // A write-protected cartridge, and none at all.
        {"write_protected_marks_fail",
         then([](Side& side) { ASSERT_TRUE(side.drive->set_write_protected(true)); },
              write_marks(TAPE_FILEMARKS, 1))},
        {"media_parameters_write_protected", get_media_parameters()},
        {"media_types_write_protected", get_media_types()},
        {"cartridge_removed", then(
                                  [](Side& side) {
                                      // A failed ASSERT leaves only this lambda, and the request
                                      // after it still runs; the test body looks for a fatal
                                      // failure once both sides are done. Write protection, set
                                      // for the requests just above, is ended before the cartridge
                                      // is taken out.
                                      ASSERT_TRUE(side.drive->set_write_protected(false));
                                      ASSERT_TRUE(side.drive->remove_cartridge());
                                  },
                                  get_status())},
        {"media_types_without_a_cartridge", get_media_types()},
        {"rewind_without_a_cartridge", set_position(TAPE_REWIND, 0)},
        {"cartridge_inserted",
         then([](Side& side) { ASSERT_TRUE(side.drive->insert_cartridge()); }, get_status())},
        {"media_parameters_after_insert", get_media_parameters()},
    };
    return table;
}

// ---------------------------------------------------------------------------------------------
// Loading the image
// ---------------------------------------------------------------------------------------------

class DriverImage : public ::testing::Test {
protected:
    // Runs once for each suite that uses this fixture, the derived one included, so the image is
    // loaded once per suite and shared by its tests. A load failure is stored here and reported by
    // SetUp(), in each test.
    static void SetUpTestSuite() {
        // The two integers serve only as recognisable addresses for the driver entry's arguments;
        // their values are not used.
        Result<std::unique_ptr<LoadedImage>> loaded =
            LoadedImage::load(kImagePath, &driver_object, &registry_path);
        if (!loaded) {
            load_error = new std::string(loaded.error().message);
            return;
        }
        image = loaded->release();
    }
    // Resetting the pointers matters as much as deleting: the derived suite shares these statics,
    // and a stale image or error would be taken for the result of its own load.
    static void TearDownTestSuite() {
        delete image;
        image = nullptr;
        delete load_error;
        load_error = nullptr;
    }
    void SetUp() override {
        // SetUpTestSuite() sets either image or load_error, so the error can be dereferenced
        // whenever this check fails. The check is fatal because the tests use image without
        // looking again.
        ASSERT_NE(image, nullptr) << *load_error;
        Result<TAPE_INIT_DATA_EX> registered = registered_driver();
        ASSERT_TRUE(registered) << registered.error().message;
        native = *registered;
    }

    static inline LoadedImage* image = nullptr;
    static inline std::string* load_error = nullptr;
    static inline int driver_object = 0;
    static inline int registry_path = 0;
    TAPE_INIT_DATA_EX native{};
};

TEST_F(DriverImage, DriverEntryRegistersThroughTheHostAndReturnsItsStatus) {
    EXPECT_EQ(image->entry_status(), 0U);
    // Pointer comparison: the entry must hand on the very objects given to load(), not copies of
    // them.
    EXPECT_EQ(image->registered_driver_object(), &driver_object);
    EXPECT_EQ(image->registered_registry_path(), &registry_path);
    // Mapped away from its preferred base: had it absolute addresses without relocations, the
    // routines called below would go astray.
    EXPECT_NE(image->relocation_delta(), 0);
}

// Compared field by field, because the routine fields hold addresses that differ between the
// builds. For those, only presence is compared: both null or both set.
TEST_F(DriverImage, RegistersTheSameRecordAsTheNativeBuild) {
    const TAPE_INIT_DATA_EX& loaded = image->registration();
    EXPECT_EQ(loaded.InitDataSize, native.InitDataSize);
    EXPECT_EQ(loaded.InitDataSize, sizeof(TAPE_INIT_DATA_EX));
    EXPECT_EQ(loaded.QueryModeCapabilitiesPage, native.QueryModeCapabilitiesPage);
    EXPECT_EQ(loaded.MinitapeExtensionSize, native.MinitapeExtensionSize);
    EXPECT_EQ(loaded.DefaultTimeOutValue, native.DefaultTimeOutValue);
    EXPECT_EQ(loaded.CommandExtensionSize, native.CommandExtensionSize);
    EXPECT_EQ(loaded.MediaTypesSupported, native.MediaTypesSupported);
    EXPECT_EQ(hex_of(loaded.Reserved), hex_of(native.Reserved));
    EXPECT_EQ(loaded.VerifyInquiry == nullptr, native.VerifyInquiry == nullptr);
    EXPECT_EQ(loaded.ExtensionInit == nullptr, native.ExtensionInit == nullptr);
    EXPECT_EQ(loaded.TapeError == nullptr, native.TapeError == nullptr);
    for (const Slot& slot : kSlots) {
        EXPECT_EQ(loaded.*slot.routine == nullptr, native.*slot.routine == nullptr) << slot.name;
    }
    // Required to be null on both sides, not merely alike; no wrapper is made for this routine, so
    // its calls would go unrecorded.
    EXPECT_EQ(loaded.PreProcessReadWrite, nullptr);
    EXPECT_EQ(native.PreProcessReadWrite, nullptr);
}

// The device hooks, called directly with INQUIRY data and sense data of every kind they judge.
TEST_F(DriverImage, DeviceHooksAnswerAsTheNativeBuild) {
    struct Inquiry {
        const char* vendor;
        const char* product;
    };
    // The pairs vary the vendor's case, what follows its name within the eight bytes, and the form
    // of the product name, so that a difference in matching between the builds has a chance to
    // show.
    for (const Inquiry& c :
         {Inquiry{"KAVRO   ", "ZRT TAPE ZRT    "}, Inquiry{"KAVRO   ", "ZRT-2400"},
          Inquiry{"KAVRO   ", "ZRT TAPE        "}, Inquiry{"KAVRO\0  ", "ZRT-"},
          Inquiry{"kavro   ", "ZRT-1"}, Inquiry{"KAVRO XY", "ZRT-9"},
          Inquiry{"OTHER   ", "ZRT-2400"}}) {
        // The length is given explicitly because one vendor field has a zero byte inside, where a
        // string built from the pointer alone would stop.
        SCOPED_TRACE(std::string(c.vendor, 8) + "/" + c.product);
        INQUIRYDATA inquiry{};
        std::memcpy(inquiry.VendorId, c.vendor, 8);
        // Only the characters present are copied; the rest of the product field stays zero from
        // the initialisation. "ZRT-" thus leaves four characters followed by zeros, where other
        // rows are padded with spaces.
        std::memcpy(inquiry.ProductId, c.product, std::strlen(c.product));
        EXPECT_EQ(image->registration().VerifyInquiry(&inquiry, nullptr),
                  native.VerifyInquiry(&inquiry, nullptr));
        // Both areas start from the same bytes, so a difference afterwards can come only from what
        // a hook wrote. The hook is run for each pair, whatever VerifyInquiry answered.
        std::array<std::uint8_t, kExtensionSize> from_image{0xEE}, from_native{0xEE};
        image->registration().ExtensionInit(from_image.data(), &inquiry, nullptr);
        native.ExtensionInit(from_native.data(), &inquiry, nullptr);
        EXPECT_EQ(from_image, from_native);
    }
    struct Failure {
        TAPE_STATUS status;
        std::uint8_t key, asc, ascq;
    };
    // The first row is the base and each of the others changes one value. 0x8B has the same low
    // four bits as 0x0B, and these are the sense key; the top bit of that byte is a flag, so the
    // row shows whether both builds treat it alike.
    for (const Failure& c : {Failure{TAPE_STATUS_IO_DEVICE_ERROR, 0x0B, 0x5A, 0x01},
                             Failure{TAPE_STATUS_IO_DEVICE_ERROR, 0x8B, 0x5A, 0x01},
                             Failure{TAPE_STATUS_IO_DEVICE_ERROR, 0x0B, 0x5A, 0x00},
                             Failure{TAPE_STATUS_IO_DEVICE_ERROR, 0x02, 0x5A, 0x01},
                             Failure{TAPE_STATUS_DEVICE_NOT_READY, 0x0B, 0x5A, 0x01}}) {
        std::array<std::uint8_t, 32> sense{};
        // Offsets of fixed-format sense data: the key in byte 2, the additional code in byte 12,
        // its qualifier in byte 13.
        sense[2] = c.key;
        sense[12] = c.asc;
        sense[13] = c.ascq;
        SCSI_REQUEST_BLOCK srb{};
        srb.SenseInfoBuffer = sense.data();
        srb.SenseInfoBufferLength = static_cast<UCHAR>(sense.size());
        // One copy for each build, since the hook rewrites the status in place and the second
        // would otherwise start from the first one's answer.
        TAPE_STATUS from_image = c.status, from_native = c.status;
        std::array<std::uint8_t, kExtensionSize> extension{};
        image->registration().TapeError(extension.data(), &srb, &from_image);
        native.TapeError(extension.data(), &srb, &from_native);
        EXPECT_EQ(from_image, from_native)
            << "sense key " << int{c.key} << " " << int{c.asc} << "/" << int{c.ascq};
    }
}

class DriverImageAgainstNative : public DriverImage {
protected:
    void SetUp() override {
        DriverImage::SetUp();
        // A fatal assertion in the base SetUp() returns only from that function. Without this
        // check the code below would go on and dereference a null image.
        if (HasFatalFailure()) {
            return;
        }
        // The recording copy is made while the arguments are evaluated, so the recorder is ready
        // before attach() makes its first routine call.
        attach(sides[kNative], recording<kNative>(native), "native");
        attach(sides[kImage], recording<kImage>(image->registration()), "image");
    }

    // Returns void because the fatal assertions inside need it. The steps depend on each other:
    // the cartridge must exist before the drive opens it, and the drive is then given up to the
    // device.
    void attach(Side& side, const TAPE_INIT_DATA_EX& driver, const std::string& name) {
        side.cartridge = directory.path() / (name + ".zrt");
        ASSERT_TRUE(sim::create_cartridge(side.cartridge, {kCapacity, {}, false, 0x81}));
        auto opened = sim::EmulatedDrive::open(side.cartridge);
        ASSERT_TRUE(opened) << opened.error().message;
        // The raw pointer has to be taken before the move two lines down, which leaves the
        // unique_ptr empty.
        side.drive = opened->get();
        auto attached = TapeDevice::attach(std::move(*opened), driver);
        ASSERT_TRUE(attached) << attached.error().message;
        side.device = std::move(*attached);
        // Installed after the attach, so commands sent while attaching are not logged; the routine
        // calls of that phase are in the recorder all the same. The side is captured by reference
        // and must therefore be the fixture's own element.
        side.device->set_observer([&side](const CommandRecord& command) {
            side.commands.push_back(describe_command(command));
        });
    }

    // Declared before the sides so that it is destroyed after them: the devices are gone before
    // the directory that holds their cartridges.
    ScratchDirectory directory;
    std::array<Side, 2> sides;
};

TEST_F(DriverImageAgainstNative, EveryRequestOfEveryRoutineGoesAlike) {
    // Compares the calls made while attaching, before the loop clears them. If these already
    // differ, the sides do not start alike and going on would be pointless.
    ASSERT_EQ(recorders[kNative].calls, recorders[kImage].calls) << "attach";
    std::size_t calls = 0;
    std::set<std::string> routines_called;
    for (const Request& request : requests()) {
        SCOPED_TRACE(request.name);
        for (Side& side : sides) {
            // Commands and calls are emptied before each request, so a difference belongs to the
            // request named in the trace.
            side.commands.clear();
        }
        recorders[kNative].calls.clear();
        recorders[kImage].calls.clear();
        const Outcome native_outcome = request.run(sides[kNative]);
        const Outcome image_outcome = request.run(sides[kImage]);
        // Actions may contain fatal assertions, which end only their own lambda; this is where
        // such a failure stops the test.
        ASSERT_FALSE(HasFatalFailure());

        EXPECT_EQ(image_outcome, native_outcome) << image_outcome.result << "\n"
                                                 << native_outcome.result;
        EXPECT_EQ(recorders[kImage].calls, recorders[kNative].calls);
        EXPECT_EQ(sides[kImage].commands, sides[kNative].commands);
        // Reads the per-device area from the device itself, so it is compared even for a request
        // that called no routine.
        const auto extension = [](const Side& side) {
            const auto bytes = side.device->minitape_extension();
            return hex(bytes.data(), bytes.size());
        };
        EXPECT_EQ(extension(sides[kImage]), extension(sides[kNative]));
        EXPECT_EQ(sides[kImage].device->last_host_fault(),
                  sides[kNative].device->last_host_fault());
        // The drives' own view, independent of what the drivers reported: two builds could return
        // the same results and still leave the tapes at different places.
        const sim::DriveStatus image_drive = sides[kImage].drive->status();
        const sim::DriveStatus native_drive = sides[kNative].drive->status();
        EXPECT_EQ(image_drive.position, native_drive.position);
        EXPECT_EQ(image_drive.partition, native_drive.partition);
        EXPECT_EQ(image_drive.partition_count, native_drive.partition_count);
        EXPECT_EQ(image_drive.block_length, native_drive.block_length);
        // Two empty call lists compare equal, so without this check a request that reached no
        // routine would pass while testing nothing.
        EXPECT_FALSE(recorders[kNative].calls.empty() && request.name.find("write_") != 0)
            << "the request called no routine";
        calls += recorders[kNative].calls.size();
        for (const std::string& call : recorders[kImage].calls) {
            // The text up to the first space is the routine: "Erase call 0 ..." gives "Erase" and
            // "TapeError ..." gives "TapeError".
            routines_called.insert(call.substr(0, call.find(' ')));
        }
        // Later requests build on the state left here, so after a first difference they would
        // report only its consequences. The return also skips the coverage check, which needs the
        // full list to have run.
        if (HasFailure()) {
            return;
        }
    }
    // Guards the table: dropping the only request that reaches a routine fails here instead of
    // silently narrowing the comparison.
    for (const Slot& slot : kSlots) {
        EXPECT_TRUE(routines_called.contains(slot.name)) << slot.name << " never called";
    }
    // Checked by name because TapeError is not among the slots. The requests with injected drive
    // failures are there to reach it.
    EXPECT_TRUE(routines_called.contains("TapeError"));
    std::printf("%zu requests, %zu routine calls compared\n", requests().size(), calls);
}

// ---------------------------------------------------------------------------------------------
// Images the loader refuses
// ---------------------------------------------------------------------------------------------

std::vector<std::uint8_t> read_image(const std::filesystem::path& path) {
    // A file that cannot be opened gives an empty vector, not an error. Stream buffer iterators
    // are used because formatted reading would drop bytes that look like white space.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Overwrites the first match in place, so the file's size and the offsets in its headers stay as
// they were. The copy is not bounded by the text searched for, so the new text must not be longer.
// A missing match fails the test but returns only from here.
void replace(std::vector<std::uint8_t>& bytes, std::string_view from, std::string_view to) {
    const auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
    ASSERT_NE(at, bytes.end()) << from;
    std::copy(to.begin(), to.end(), at);
}

// An image whose routines and data are reached through absolute addresses runs only once its
// base relocations are applied.
TEST(DriverImageLoader, AppliesBaseRelocations) {
    int driver_object = 0;
    Result<std::unique_ptr<LoadedImage>> loaded =
        LoadedImage::load(kFixtureDirectory / "relocated.sys", &driver_object);
    ASSERT_TRUE(loaded) << loaded.error().message;
    const LoadedImage& fixture = **loaded;
    // Without a shift from the preferred base, unadjusted addresses would work too and the calls
    // below would prove nothing.
    EXPECT_NE(fixture.relocation_delta(), 0);
    EXPECT_EQ(fixture.relocations_applied(), 2U);
    const TAPE_INIT_DATA_EX& record = fixture.registration();
    // Fatal, because the routine is called through this pointer next.
    ASSERT_NE(record.GetStatus, nullptr);
    SCSI_REQUEST_BLOCK srb{};
    ULONG retry_flags = 0;
    // The calls follow the routine protocol: call 0 answers that a TEST UNIT READY should be sent,
    // and call 1, told that it succeeded, finishes with success. Both answers being right shows
    // that the relocated routine runs and tells the call numbers apart.
    EXPECT_EQ(
        record.GetStatus(nullptr, nullptr, nullptr, &srb, 0, TAPE_STATUS_SUCCESS, &retry_flags),
        TAPE_STATUS_CHECK_TEST_UNIT_READY);
    EXPECT_EQ(
        record.GetStatus(nullptr, nullptr, nullptr, &srb, 1, TAPE_STATUS_SUCCESS, &retry_flags),
        TAPE_STATUS_SUCCESS);
    EXPECT_EQ(record.VerifyInquiry(nullptr, nullptr), TRUE);
}

TEST(DriverImageLoader, RefusesImagesItCannotRunSayingWhy) {
    const std::vector<std::uint8_t> good = read_image(kImagePath);
    ASSERT_GT(good.size(), 1024U);
    struct Damage {
        const char* name;
        // A function, so the bytes are made only when the case's turn comes. Cases that alter the
        // image work on a copy, which keeps the good one intact for the rest.
        std::function<std::vector<std::uint8_t>()> bytes;
        const char* message;
    };
    // The cases stop the loader at different stages: DOS header, remaining headers, section data,
    // processor type, imported module and imported name. Each message is matched by a fragment, so
    // a refusal for the wrong reason fails too.
    const std::vector<Damage> cases{
        {"empty", [] { return std::vector<std::uint8_t>{}; }, "no DOS header"},
        {"headers_cut_short",
         [&] { return std::vector<std::uint8_t>(good.begin(), good.begin() + 200); }, "cut short"},
        {"sections_cut_short",
         [&] { return std::vector<std::uint8_t>(good.begin(), good.begin() + 2048); },
         "past the end of the file"},
        {"the_other_processor_s_image",
         [] { return read_image(kImageDirectory / kForeignImageArchitecture / "zrt.sys"); },
         "not an "},
        {"another_module",
         [&] {
             auto bytes = good;
             replace(bytes, "TAPE.SYS", "HAL.DLL\0");
             return bytes;
         },
         "imports from HAL.DLL"},
        {"an_operation_the_host_lacks",
         [&] {
             // The new name has the same length and differs in its last letter only, so the import
             // table stays well formed and just the lookup of the name can fail.
             auto bytes = good;
             replace(bytes, "TapeClassZeroMemory", "TapeClassZeroMemorx");
             return bytes;
         },
         "imports TapeClassZeroMemorx"},
    };
    ScratchDirectory directory;
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path path = directory.path() / (std::string(c.name) + ".sys");
        {
            const std::vector<std::uint8_t> bytes = c.bytes();
            // The stream is a temporary, destroyed at the end of this statement; that flushes and
            // closes the file before load() reads it.
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
        }
        Result<std::unique_ptr<LoadedImage>> loaded = LoadedImage::load(path);
        // Fatal, since the next check reads the error.
        ASSERT_FALSE(loaded);
        EXPECT_NE(loaded.error().message.find(c.message), std::string::npos)
            << loaded.error().message;
    }
    // A file that does not exist must come back as a failed result as well; its message is not
    // checked.
    EXPECT_FALSE(LoadedImage::load(directory.path() / "missing.sys"));
}

}  // namespace
}  // namespace zrt::test
