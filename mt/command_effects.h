// What each command does to the tape, one row per command: the run weighs these before and
// after running it (whether the tape must have been positioned, whether the tape file being
// written ends first, whether the tape now stands where the user put it, and how the file
// count follows it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "mt/command.h"

namespace zrt::mt {

// How a command that was done moves the tape, for the file count to follow it.
enum class TapeMove : std::uint8_t {
    None,              // the tape stays where it is
    ToPartitionStart,  // rewind, load, mkpartition
    Uncounted,         // where it stops is not counted (unload, bsf, wset)
    ToBlock,           // seek: the start of the partition for block 0, else not counted
    ToEndOfData,       // eod: not counted, but at the end of the data
    ForwardFiles,      // past COUNT filemarks
    ForwardBlocks,     // past COUNT blocks
    BackBlocks,        // back over COUNT blocks
    MarksWritten,      // past the COUNT filemarks written, at the end of the data
    Erased,            // the end of the data where the tape stands
    Written,           // past the blocks written, at the end of the data
    Read,              // to the filemark that ended the read, or to the end of the data
};

struct CommandEffect {
    CommandKind kind;
    TapeMove moves = TapeMove::None;
    // Runs on the drive; create, errstat and repair do not open it.
    bool needs_drive = true;
    // Puts the tape where the user says, whatever stood before.
    bool positions_the_tape = false;
    // Records on the tape where it stands: refused where the tape was not positioned.
    bool writes_the_tape = false;
    // Takes the tape away from data just written: before it the data gets its filemark, as a
    // tape device writes one when it is rewound, unloaded or closed after writing. Spacing back
    // over blocks does not: it is how blocks are written again.
    bool leaves_the_written_data = false;
    // Moves data, showing its own progress: no waiting notice.
    bool transfers_data = false;
    // Takes the cartridge out: the tape stands where the user put it no more.
    bool unloads = false;
};

inline constexpr std::array kCommandEffects = {
    CommandEffect{.kind = CommandKind::Create, .needs_drive = false},
    CommandEffect{.kind = CommandKind::Status},
    CommandEffect{.kind = CommandKind::Rewind,
                  .moves = TapeMove::ToPartitionStart,
                  .positions_the_tape = true,
                  .leaves_the_written_data = true},
    CommandEffect{.kind = CommandKind::ForwardFiles, .moves = TapeMove::ForwardFiles},
    CommandEffect{.kind = CommandKind::BackFiles,
                  .moves = TapeMove::Uncounted,
                  .leaves_the_written_data = true},
    CommandEffect{.kind = CommandKind::ForwardRecords, .moves = TapeMove::ForwardBlocks},
    CommandEffect{.kind = CommandKind::BackRecords, .moves = TapeMove::BackBlocks},
    CommandEffect{.kind = CommandKind::EndOfData,
                  .moves = TapeMove::ToEndOfData,
                  .positions_the_tape = true},
    CommandEffect{.kind = CommandKind::Seek,
                  .moves = TapeMove::ToBlock,
                  .positions_the_tape = true,
                  .leaves_the_written_data = true},
    CommandEffect{.kind = CommandKind::Tell},
    CommandEffect{.kind = CommandKind::Load,
                  .moves = TapeMove::ToPartitionStart,
                  .positions_the_tape = true,
                  .leaves_the_written_data = true},
    CommandEffect{.kind = CommandKind::Unload,
                  .moves = TapeMove::Uncounted,
                  .leaves_the_written_data = true,
                  .unloads = true},
    CommandEffect{.kind = CommandKind::Lock},
    CommandEffect{.kind = CommandKind::Unlock},
    CommandEffect{.kind = CommandKind::Erase, .moves = TapeMove::Erased, .writes_the_tape = true},
    CommandEffect{.kind = CommandKind::WriteFilemarks,
                  .moves = TapeMove::MarksWritten,
                  .writes_the_tape = true},
    CommandEffect{.kind = CommandKind::WriteSetmarks,
                  .moves = TapeMove::Uncounted,
                  .writes_the_tape = true},
    CommandEffect{.kind = CommandKind::SetBlockSize},
    CommandEffect{.kind = CommandKind::Compression},
    CommandEffect{.kind = CommandKind::ReportSetmarks},
    CommandEffect{.kind = CommandKind::MakePartitions,
                  .moves = TapeMove::ToPartitionStart,
                  .writes_the_tape = true},
    CommandEffect{.kind = CommandKind::DriveParameters},
    CommandEffect{.kind = CommandKind::MediaParameters},
    CommandEffect{.kind = CommandKind::MediaTypes},
    CommandEffect{.kind = CommandKind::Write,
                  .moves = TapeMove::Written,
                  .writes_the_tape = true,
                  .transfers_data = true},
    CommandEffect{.kind = CommandKind::Read, .moves = TapeMove::Read, .transfers_data = true},
    CommandEffect{.kind = CommandKind::ErrorStatus, .needs_drive = false},
    CommandEffect{.kind = CommandKind::Repair, .needs_drive = false},
};

// The rows stand in the order of CommandKind, so that a command's row is found by its kind;
// mt/cli.cpp checks that every command it parses has one.
constexpr bool rows_in_order() {
    for (std::size_t i = 0; i < kCommandEffects.size(); ++i) {
        if (static_cast<std::size_t>(kCommandEffects[i].kind) != i) return false;
    }
    return true;
}
static_assert(rows_in_order(), "kCommandEffects has one row per CommandKind, in order");

constexpr const CommandEffect& effect_of(CommandKind kind) {
    return kCommandEffects[static_cast<std::size_t>(kind)];
}

}  // namespace zrt::mt
