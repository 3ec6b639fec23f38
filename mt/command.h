// The commands of zrt-mt as parsed from the command line, before anything is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/tapeclass.h"

namespace zrt::mt {

enum class CommandKind : std::uint8_t {
    Create,
    Status,
    Rewind,
    ForwardFiles,
    BackFiles,
    ForwardRecords,
    BackRecords,
    EndOfData,
    Seek,
    Tell,
    Load,
    Unload,
    Lock,
    Unlock,
    Erase,
    WriteFilemarks,
    WriteSetmarks,
    SetBlockSize,
    Compression,
    ReportSetmarks,
    MakePartitions,
    DriveParameters,
    MediaParameters,
    MediaTypes,
    Write,
    Read,
    ErrorStatus,
    Repair,
    NoOperation,
    Densities,
    SetDensity,
};

enum class BlockModeWord : std::uint8_t { Variable, Fixed };

// `-` or no FILE: standard input or output.
inline constexpr std::string_view kStandardStream = "-";

struct Command {
    CommandKind kind = CommandKind::Status;
    std::string text;  // the command as typed, for messages ("fsf 2")
    bool immediate = false;

    // fsf/bsf/fsr/bsr/weof/wset: the count; seek: the block; setblk: the block size;
    // mkpartition: the size of the second partition (0: one partition); setdensity: the code.
    std::uint32_t number = 0;
    // seek: the partition, counted from 0 as the drive counts; none: stay in the current one.
    std::optional<std::uint32_t> partition;
    bool long_erase = false;
    bool on = false;  // compression, setmarks
    ULONG partition_method = TAPE_INITIATOR_PARTITIONS;

    std::string file;  // write, read; repair: the new image
    // write, read: --block-size, the size of the blocks (as dd's bs=): in variable-block mode
    // the size written, in fixed-block mode the drive's size. 0: variable blocks (the old
    // spelling of --variable).
    std::optional<std::uint32_t> block_size;
    // write, read: --variable or --fixed, the block mode for a drive that does not report one.
    std::optional<BlockModeWord> mode;
    // One step of a command mt-st does in several (fsfm: fsf COUNT, then bsf 1): its results
    // and messages are those of the command as typed.
    bool continues_previous = false;

    // create: the capacity made (whole capacity units, at most the largest image) and the
    // one asked for
    std::uint64_t capacity_bytes = 0;
    std::uint64_t capacity_asked = 0;
    std::vector<std::uint32_t> extra_partition_megabytes;
    bool write_protect = false;
};

struct GlobalOptions {
    std::optional<std::string> device;  // -f
    int trace = 0;                      // how many times -v was given
    bool json = false;
};

struct Invocation {
    GlobalOptions options;
    std::vector<Command> commands;
};

// What the command line asked for: commands to run, or help that was printed.
struct HelpShown {};
struct BadInput {
    std::string message;
    bool json = false;  // --json was asked for: the error is a JSON document on stdout too
};
using ParsedCommandLine = std::variant<Invocation, HelpShown, BadInput>;

ParsedCommandLine parse_command_line(int argc, const char* const* argv);

}  // namespace zrt::mt
