// Moving a file to and from the tape in the current block mode, with progress on a terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "classhost/tape_device.h"
#include "mt/block_reader.h"
#include "transport/result.h"

namespace zrt::mt {

// Variable-block mode writes blocks of this size unless told otherwise.
inline constexpr std::uint32_t kDefaultVariableBlockSize = 64 * 1024;

struct TransferSummary {
    std::uint64_t bytes = 0;  // file bytes moved (without padding)
    std::uint64_t blocks = 0;
    std::uint32_t block_size = 0;  // fixed: the block size; variable: the largest block
    bool fixed = false;
    std::uint32_t padding = 0;  // write, fixed mode: zero bytes added to the last block
    StopReason stop = StopReason::None;
    bool early_warning = false;  // write: the drive reported the end-of-medium warning
};

struct TransferFailure {
    std::optional<TAPE_STATUS> status;  // a tape request failed; otherwise a file failed
    std::string message;
    TransferSummary done;  // what was moved before the failure
    int signal = 0;        // the transfer stopped at a block boundary for this signal
    // write: the file bytes of the command that failed (part of them may be on tape)
    std::uint64_t attempted_bytes = 0;
    // read, when the output failed or a signal stopped it: the bytes that reached the output
    // (`done` counts the whole blocks among them), and the blocks taken from the drive but not
    // delivered, which the tape was spaced back over unless `give_back_failed`.
    bool output_failed = false;
    std::uint64_t output_bytes = 0;
    std::uint64_t given_back = 0;
    bool give_back_failed = false;
};

using TransferResult = Result<TransferSummary, TransferFailure>;

// Reads the file descriptor to its end and writes it as blocks: fixed blocks of
// `fixed_block_size` (the last one padded with zeros) when it is nonzero, else variable blocks
// of `variable_block_size` (the last one shorter). No filemark is written. A signal that ends
// the run stops it between blocks; the input read for the next block is then not written.
// What the progress line of a write shows besides the bytes moved and the rate: how far
// through the file it is and the time left, and the cartridge's remaining capacity going down.
struct WriteProgress {
    std::optional<std::uint64_t> input_bytes;      // the file's size, when it is known
    std::optional<std::uint64_t> remaining_bytes;  // the room for the write at the start
};

// What the drive reports of its medium's room.
struct MediumRoom {
    std::uint64_t capacity = 0;
    std::uint64_t remaining = 0;  // left after the recorded data
    std::uint32_t partitions = 1;
};

// The room a write starting here has, as far as it is known: what remains after the recorded
// data is its room only at the end of that data (a write elsewhere replaces what follows it);
// from the beginning of a tape of one partition it is the whole capacity.
std::optional<std::uint64_t> write_room(const MediumRoom& medium, bool at_end_of_data,
                                        bool at_beginning);

TransferResult write_file_to_tape(TapeDevice& device, int input, std::uint32_t fixed_block_size,
                                  std::uint32_t variable_block_size,
                                  const WriteProgress& progress = {});

// What a read writes into: a stream is only written; a file that is made durable at the end
// (see OutputFile) has its writeback started as the read goes, and is dropped when the read
// fails, so that nothing of a failed read is delivered to it.
enum class OutputKind { Stream, DurableFile };

// Reads blocks up to the next filemark or setmark (the tape is then past it) or the end of
// the recorded data, and writes them to the file descriptor. In variable-block mode the buffer
// starts at `variable_buffer.initial` and grows to fit a longer block up to its limit.
// Reaching the end of data before any block is a failure, and so is a drive that returns more
// than `most_bytes`, more than its medium can hold. When the output fails or a signal stops
// the read, the blocks taken from the drive and not delivered are given back: the tape is
// spaced back over them, so that it stands after the last block delivered whole.
TransferResult read_tape_to_file(TapeDevice& device, int output, std::uint32_t fixed_block_size,
                                 VariableBuffer variable_buffer, std::uint64_t most_bytes,
                                 OutputKind kind = OutputKind::Stream);

// How a transfer on a descriptor heeds a signal that ends the run.
enum class SignalWatch {
    None,          // the data is moved all the same
    BetweenCalls,  // a descriptor that never waits (a regular file, a block device, /dev/null)
    WhileWaiting,  // one that may wait for its peer (a pipe, a socket, a terminal): polled
};

// BetweenCalls or WhileWaiting, as the descriptor's kind decides.
SignalWatch signal_watch(int fd);

// What writing to a descriptor did: the bytes it took, and why it took no more.
struct OutputWrite {
    std::size_t bytes = 0;
    std::optional<Error> error;
};

// Writes all of `data` to the descriptor; an error names what failed, and "interrupted" a
// signal that stopped it.
OutputWrite write_out(int fd, std::span<const std::uint8_t> data, SignalWatch watch);
Status write_all_to(int fd, std::span<const std::uint8_t> data, SignalWatch watch);

}  // namespace zrt::mt
