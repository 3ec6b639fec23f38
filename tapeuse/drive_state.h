// What the tools learn of a drive they use: where it stands, what it said when it was opened,
// and the unit attentions and lost commands after which the tape may stand elsewhere; and the
// filemark that ends the tape file a run or session wrote.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "classhost/tape_device.h"
#include "tapeuse/file_count.h"
#include "tapeuse/position_record.h"

namespace zrt::tapeuse {

// The platform's records count partitions from 1 (0: the current one); the drive, mt and the
// tools from 0.
inline constexpr std::uint32_t kRecordPartitionBase = 1;

// Where the drive says it stands; nullopt when it cannot say.
std::optional<TapePosition> drive_position(TapeDevice& device);

// The drive's first answer after it was opened, as the position record weighs it: after
// power-on or a cartridge change it is a unit attention, a report of the drive's state.
OpeningReport opening_report(TAPE_STATUS first_answer);

// Why the tape may no longer stand where the user put it after this command: no answer came,
// or the drive reports a power-on, a reset or a cartridge change. nullopt when none of these.
// `during` names what the tool is in ("run", "session").
std::optional<std::string> attention_doubt(const CommandRecord& record, std::string_view during);

// Fixed-block data goes as commands of at most 256 KiB of whole blocks (at least one): the path
// to a drive may carry less than a large record in one command.
std::size_t fixed_chunk(std::uint32_t block_size);

// A filemark taken inside the early-warning zone is on tape: the status says so.
inline bool mark_written(TAPE_STATUS status) {
    return status == TAPE_STATUS_SUCCESS || status == TAPE_STATUS_END_OF_MEDIA;
}

// Ends the tape file written with one filemark, as closing a tape device does after writing,
// and counts past it when it is written.
TAPE_STATUS end_tape_file(TapeDevice& device, FileCount& count);

}  // namespace zrt::tapeuse
