// What each command does to the tape, one row per command: the run weighs these before and
// after running it (whether the tape must have been positioned, whether the tape file being
// written ends first, whether the tape now stands where the user put it).
#pragma once

#include <array>
#include <cstddef>

#include "mt/command.h"

namespace zrt::mt {

struct CommandEffect {
    CommandKind kind;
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
};

inline constexpr std::array kCommandEffects = {
    CommandEffect{.kind = CommandKind::Create, .needs_drive = false},
    CommandEffect{.kind = CommandKind::Status},
    CommandEffect{.kind = CommandKind::Rewind,
                  .positions_the_tape = true,
                  .leaves_the_written_data = true},
    CommandEffect{.kind = CommandKind::ForwardFiles},
    CommandEffect{.kind = CommandKind::BackFiles, .leaves_the_written_data = true},
    CommandEffect{.kind = CommandKind::ForwardRecords},
    CommandEffect{.kind = CommandKind::BackRecords},
    CommandEffect{.kind = CommandKind::EndOfData, .positions_the_tape = true},
    CommandEffect{.kind = CommandKind::Seek,
                  .positions_the_tape = true,
                  .leaves_the_written_data = true},
    CommandEffect{.kind = CommandKind::Tell},
    CommandEffect{.kind = CommandKind::Load,
                  .positions_the_tape = true,
                  .leaves_the_written_data = true},
    CommandEffect{.kind = CommandKind::Unload, .leaves_the_written_data = true},
    CommandEffect{.kind = CommandKind::Lock},
    CommandEffect{.kind = CommandKind::Unlock},
    CommandEffect{.kind = CommandKind::Erase, .writes_the_tape = true},
    CommandEffect{.kind = CommandKind::WriteFilemarks, .writes_the_tape = true},
    CommandEffect{.kind = CommandKind::WriteSetmarks, .writes_the_tape = true},
    CommandEffect{.kind = CommandKind::SetBlockSize},
    CommandEffect{.kind = CommandKind::Compression},
    CommandEffect{.kind = CommandKind::ReportSetmarks},
    CommandEffect{.kind = CommandKind::MakePartitions, .writes_the_tape = true},
    CommandEffect{.kind = CommandKind::DriveParameters},
    CommandEffect{.kind = CommandKind::MediaParameters},
    CommandEffect{.kind = CommandKind::MediaTypes},
    CommandEffect{.kind = CommandKind::Write, .writes_the_tape = true, .transfers_data = true},
    CommandEffect{.kind = CommandKind::Read, .transfers_data = true},
    CommandEffect{.kind = CommandKind::ErrorStatus, .needs_drive = false},
    CommandEffect{.kind = CommandKind::Repair, .needs_drive = false},
};

// Every command has its row, in the order of CommandKind.
constexpr bool rows_in_order() {
    for (std::size_t i = 0; i < kCommandEffects.size(); ++i) {
        if (static_cast<std::size_t>(kCommandEffects[i].kind) != i) return false;
    }
    return kCommandEffects.size() == static_cast<std::size_t>(CommandKind::Repair) + 1;
}
static_assert(rows_in_order(), "kCommandEffects has one row per CommandKind, in order");

constexpr const CommandEffect& effect_of(CommandKind kind) {
    return kCommandEffects[static_cast<std::size_t>(kind)];
}

}  // namespace zrt::mt
