/*
 * Moves data between a file descriptor and the tape, one chunk at a time, and reports either a
 * summary or a failure that carries the summary so far. Writing fills a buffer from the input,
 * pads the last fixed block and hands it to the drive; reading takes blocks from a BlockReader,
 * writes them out and gives back those that were not delivered. Both loops look for a signal
 * between chunks, and the descriptor helpers they share also look while waiting when the
 * descriptor can block.
 */
#include "mt/transfer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "mt/interrupts.h"
#include "mt/numbers.h"
#include "mt/output_file.h"
#include "mt/page_buffer.h"
#include "tapeuse/drive_state.h"

namespace zrt::mt {
namespace {

// Progress is shown only for transfers past this size, and redrawn at most this often.
constexpr std::uint64_t kProgressThresholdBytes = 4ULL * 1024 * 1024;
constexpr std::chrono::milliseconds kProgressInterval{250};
// A transfer waiting on a pipe looks this often for a signal that asks it to stop.
constexpr int kSignalCheckMs = 50;
// The character devices of the kernel's memory driver, and those of its minors that never
// wait: null, zero and full.
constexpr unsigned kMemoryDevices = 1;
constexpr std::array<unsigned, 3> kMemoryDevicesThatNeverWait = {3, 5, 7};

// "1:05" or "1:02:05".
std::string clock_words(std::uint64_t seconds) {
    // 3725 seconds gives 3725 / 3600 = 1, 3725 / 60 % 60 = 2 and 3725 % 60 = 5, so "1:02:05"; 65
    // seconds stays below an hour and gives "1:05".
    std::array<char, 32> text{};
    if (seconds >= 3600) {
        std::snprintf(text.data(), text.size(), "%llu:%02llu:%02llu",
                      static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned long long>(seconds / 60 % 60),
                      static_cast<unsigned long long>(seconds % 60));
    } else {
        std::snprintf(text.data(), text.size(), "%llu:%02llu",
                      static_cast<unsigned long long>(seconds / 60),
                      static_cast<unsigned long long>(seconds % 60));
    }
    return text.data();
}

// One progress line on stderr, redrawn in place and only when stderr is a terminal. The destructor
// ends the line, so each way out of a transfer leaves the cursor on a fresh line, and copying is
// barred so that this happens once.
class Progress {
public:
    explicit Progress(const char* verb, const WriteProgress& shown = {})
        : verb_(verb),
          shown_with_(shown),
          enabled_(::isatty(STDERR_FILENO) == 1),
          start_(std::chrono::steady_clock::now()),
          last_(start_) {}

    void update(std::uint64_t bytes, bool final = false) {
        if (!enabled_ || bytes < kProgressThresholdBytes) return;
        const auto now = std::chrono::steady_clock::now();
        // The final update skips the interval, so the last figures are drawn, but it does not skip
        // the size threshold.
        if (!final && now - last_ < kProgressInterval) return;
        last_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
        std::string line = std::string(verb_) + " " + human_bytes(bytes);
        if (const auto total = shown_with_.input_bytes; total && *total > 0) {
            // 6 MiB of 8 MiB gives 75%. The cap holds the figure at 100 when the input yields more
            // than its expected size.
            const std::uint64_t percent = std::min<std::uint64_t>(bytes * 100 / *total, 100);
            line += " of " + human_bytes(*total) + " (" + std::to_string(percent) + "%)";
            // The test that the total is larger keeps the unsigned subtraction from wrapping. With
            // 60 MiB left at 4 MiB/s, 15 seconds remain and "0:15 left" is shown.
            if (rate > 0 && *total > bytes) {
                line += ", " +
                        clock_words(static_cast<std::uint64_t>(static_cast<double>(*total - bytes) /
                                                               rate)) +
                        " left";
            }
        }
        line += ", " + human_bytes(static_cast<std::uint64_t>(rate)) + "/s";
        // What was written is the capacity taken, as far as the drive reported it at the start.
        if (const auto remaining = shown_with_.remaining_bytes) {
            // Taking the smaller value stops the free space at zero when more was written than the
            // drive had reported as remaining.
            line +=
                "; cartridge " + human_bytes(*remaining - std::min(*remaining, bytes)) + " free";
        }
        // The carriage return goes back to the start of the line, and the trailing spaces cover
        // the end of a slightly longer earlier one.
        std::fprintf(stderr, "\r%s   ", line.c_str());
        shown_ = true;
    }

    ~Progress() {
        if (shown_) std::fputc('\n', stderr);
    }

    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

private:
    const char* verb_;
    WriteProgress shown_with_;
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_;
};

// Waits until the descriptor is ready for `events`, waking now and then to see whether a
// signal asks the run to stop: a signal that lands just before a blocking call would
// otherwise leave it blocked on a quiet pipe. A descriptor that never waits is not polled (a
// call each block): the transfer looks for a signal between blocks. False when the run is to
// stop.
bool wait_ready(int fd, short events, SignalWatch watch) {
    if (watch == SignalWatch::None) return true;
    if (watch == SignalWatch::BetweenCalls) return interrupting_signal() == 0;
    while (interrupting_signal() == 0) {
        pollfd descriptor{fd, events, 0};
        const int ready = ::poll(&descriptor, 1, kSignalCheckMs);
        // Zero is a timeout and polls again. A negative result leaves the loop as well: unless a
        // signal asks to stop, the read or write that follows reports the error.
        if (ready != 0) return interrupting_signal() == 0;
    }
    return false;
}

// Fills the buffer from the descriptor; fewer bytes only at its end.
Result<std::size_t> read_full(int fd, std::span<std::uint8_t> buffer, SignalWatch watch) {
    // A pipe may give less than was asked for, so reading goes on until the buffer is full;
    // otherwise the sizes of the pipe's pieces would decide the sizes of the tape blocks. On an
    // error the caller does not learn how much had been read.
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        if (!wait_ready(fd, POLLIN, watch)) return Error{"interrupted"};
        const ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (got == 0) break;
        if (got < 0) {
            // Trying again goes back through wait_ready, which is where a signal ends the loop.
            if (errno == EINTR || errno == EAGAIN) continue;
            return Error{std::string("cannot read the input: ") + std::strerror(errno)};
        }
        filled += static_cast<std::size_t>(got);
    }
    return filled;
}

// The empty status marks a failure that did not come from the drive; the signal number travels
// with it.
TransferFailure interrupted(const TransferSummary& summary) {
    const int signal = interrupting_signal();
    return TransferFailure{std::nullopt, "interrupted by " + signal_name(signal), summary, signal};
}

}  // namespace

SignalWatch signal_watch(int fd) {
    struct stat info {};
    // When the kind of descriptor cannot be learned, the watch that polls is chosen, as it notices
    // a signal in either case.
    if (::fstat(fd, &info) != 0) return SignalWatch::WhileWaiting;
    if (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) return SignalWatch::BetweenCalls;
    // /dev/null, /dev/zero and /dev/full take and give at once.
    const bool memory_device =
        S_ISCHR(info.st_mode) && major(info.st_rdev) == kMemoryDevices &&
        std::ranges::find(kMemoryDevicesThatNeverWait, minor(info.st_rdev)) !=
            kMemoryDevicesThatNeverWait.end();
    return memory_device ? SignalWatch::BetweenCalls : SignalWatch::WhileWaiting;
}

// Returns the byte count together with any error, because read_tape_to_file needs to know how much
// went out before the failure to work out which blocks were delivered.
OutputWrite write_out(int fd, std::span<const std::uint8_t> data, SignalWatch watch) {
    OutputWrite written;
    while (written.bytes < data.size()) {
        if (!wait_ready(fd, POLLOUT, watch)) {
            written.error = Error{"interrupted"};
            break;
        }
        const ssize_t put = ::write(fd, data.data() + written.bytes, data.size() - written.bytes);
        if (put < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            written.error = Error{std::string("cannot write the output: ") + std::strerror(errno)};
            break;
        }
        written.bytes += static_cast<std::size_t>(put);
    }
    return written;
}

Status write_all_to(int fd, std::span<const std::uint8_t> data, SignalWatch watch) {
    OutputWrite written = write_out(fd, data, watch);
    if (written.error) return std::move(*written.error);
    return ok();
}

// At the end of the data, the room is what remains. At the beginning of a medium with a single
// partition, a write replaces everything after it, so the room is the full capacity. Elsewhere no
// figure is given. The end of data is tested first and so decides when both hold, as on a blank
// tape.
std::optional<std::uint64_t> write_room(const MediumRoom& medium, bool at_end_of_data,
                                        bool at_beginning) {
    if (at_end_of_data) return medium.remaining;
    if (at_beginning && medium.partitions <= 1) return medium.capacity;
    return std::nullopt;
}

// A fixed_block_size of zero selects variable blocks, where each chunk becomes one block of at
// most variable_block_size bytes. That size must then not be zero: an empty buffer reads zero
// bytes, which looks like the end of the input.
TransferResult write_file_to_tape(TapeDevice& device, int input, std::uint32_t fixed_block_size,
                                  std::uint32_t variable_block_size, const WriteProgress& shown) {
    TransferSummary summary;
    summary.fixed = fixed_block_size != 0;
    summary.block_size = summary.fixed ? fixed_block_size : 0;
    const std::size_t chunk =
        summary.fixed ? tapeuse::fixed_chunk(fixed_block_size) : std::size_t{variable_block_size};
    PageBuffer buffer(chunk);
    const SignalWatch input_watch = signal_watch(input);
    Progress progress("written", shown);

    while (true) {
        if (interrupting_signal() != 0) return interrupted(summary);
        Result<std::size_t> filled = read_full(input, buffer, input_watch);
        // Checked before the read's own error, so that a wait ended by a signal is reported with
        // the signal's name and not as a failed input. A chunk read just before the signal is not
        // written.
        if (interrupting_signal() != 0) return interrupted(summary);
        if (!filled) return TransferFailure{std::nullopt, filled.error().message, summary};
        if (*filled == 0) break;
        std::size_t length = *filled;
        std::uint32_t padding = 0;
        if (summary.fixed && length % fixed_block_size != 0) {
            // With 512-byte blocks and 1300 bytes read, 1300 % 512 = 276, so 236 zero bytes bring
            // the length to 1536, or three blocks. This relies on the chunk being a multiple of
            // the block size, so that the padding fits and only the last chunk needs it.
            padding = static_cast<std::uint32_t>(fixed_block_size - length % fixed_block_size);
            std::fill_n(buffer.begin() + static_cast<std::ptrdiff_t>(length), padding, 0);
            length += padding;
        }
        const IoResult io = device.write(std::span(buffer).first(length), fixed_block_size);
        const bool all_written = io.bytes == length;
        // The end of the medium with every byte taken is only a warning, whatever the status says;
        // with bytes missing it is a failure.
        const bool early_warning = io.reason == StopReason::EndOfMedium && all_written;
        if (!early_warning && (io.status != TAPE_STATUS_SUCCESS || !all_written)) {
            // The drive's count may include padding, so it is limited to the input bytes. If it
            // took 1024 of the 1536 above, 1024 bytes and two blocks are counted and the remaining
            // 276 input bytes are reported as not written.
            const std::uint64_t moved = std::min<std::uint64_t>(io.bytes, *filled);
            summary.bytes += moved;
            summary.blocks += summary.fixed ? io.bytes / fixed_block_size : 0;
            // A drive that reports success but took too little still needs a failing status.
            return TransferFailure{io.status == TAPE_STATUS_SUCCESS ? TAPE_STATUS_EOM_OVERFLOW
                                                                    : io.status,
                                   "the drive took " + std::to_string(io.bytes) + " of " +
                                       std::to_string(length) + " bytes",
                                   summary, 0, *filled - moved};
        }
        summary.bytes += *filled;
        summary.padding = padding;
        if (summary.fixed) {
            summary.blocks += length / fixed_block_size;
        } else {
            summary.blocks += 1;
            // With variable blocks the summary keeps the largest block written, as the last one
            // may be shorter.
            summary.block_size = std::max(summary.block_size, static_cast<std::uint32_t>(length));
        }
        progress.update(summary.bytes);
        // A chunk that was not filled means the input has ended, so the transfer is complete even
        // if this write raised the warning.
        if (*filled < chunk) break;
        if (early_warning) {
            // Writing stops at the warning, as a tape device stops there, so that what ends the
            // file still fits: the write is whole only when nothing of the input is left.
            summary.early_warning = true;
            // A full chunk does not tell whether the input has ended, so one more read finds out.
            // Zero bytes means everything was written; data, a read error or a signal all count as
            // input left over.
            Result<std::size_t> more = read_full(input, buffer, input_watch);
            if (more && *more == 0) break;
            return TransferFailure{TAPE_STATUS_END_OF_MEDIA,
                                   "the drive reports the early warning of the end of the "
                                   "medium: writing stopped after the block that reached it, "
                                   "and the rest of the input is not written",
                                   summary};
        }
    }
    progress.update(summary.bytes, true);
    return summary;
}

// Reads until a filemark, a setmark or the end of the data. Blocks are counted only once they have
// gone out whole, and those counts decide what is given back to the drive when the output fails or
// a signal arrives.
TransferResult read_tape_to_file(TapeDevice& device, int output, std::uint32_t fixed_block_size,
                                 VariableBuffer variable_buffer, std::uint64_t most_bytes,
                                 OutputKind kind) {
    TransferSummary summary;
    summary.fixed = fixed_block_size != 0;
    summary.block_size = summary.fixed ? fixed_block_size : 0;
    BlockReader reader(device, fixed_block_size,
                       summary.fixed ? tapeuse::fixed_chunk(fixed_block_size) : 0, variable_buffer);
    const SignalWatch output_watch = signal_watch(output);
    std::optional<Writeback> writeback;
    if (kind == OutputKind::DurableFile) writeback.emplace(output);
    Progress progress("read");

    // The output failed, or a signal stopped the read, after `partial` bytes of `undelivered`
    // blocks taken went out: those blocks go back to the drive. A file dropped with the failed
    // read gives back every block.
    const auto output_failed = [&](TransferFailure failure, std::uint64_t undelivered,
                                   std::uint64_t partial, StopReason passed) {
        failure.output_failed = true;
        // With ten blocks delivered and two undelivered, a durable file reports no output bytes
        // and gives back twelve blocks, while other outputs keep what went out and give back two.
        // The summary must therefore be up to date before this is called.
        failure.output_bytes = kind == OutputKind::DurableFile ? 0 : summary.bytes + partial;
        failure.given_back = undelivered + (kind == OutputKind::DurableFile ? summary.blocks : 0);
        failure.give_back_failed = !reader.give_back(failure.given_back, passed);
        return failure;
    };
    // A signal that ended the run is what stopped it, whatever the write then returned.
    const auto stopped = [&](const std::optional<Error>& error) {
        return interrupting_signal() == 0 && error
                   ? TransferFailure{std::nullopt, error->message, summary}
                   : interrupted(summary);
    };

    while (true) {
        if (interrupting_signal() != 0) {
            return output_failed(interrupted(summary), 0, 0, StopReason::None);
        }
        // Checked before each read, so a drive that repeats its data cannot keep the loop going
        // without end. A total exactly equal to the limit still passes.
        if (summary.bytes > most_bytes) {
            return TransferFailure{TAPE_STATUS_IO_DEVICE_ERROR,
                                   "the drive returned " + std::to_string(summary.bytes) +
                                       " bytes, more than its medium can hold (" +
                                       std::to_string(most_bytes) +
                                       " bytes): it is repeating data, so the read stops",
                                   summary};
        }
        const BlockRead got = reader.next();
        const IoResult& io = got.io;
        // These reasons may come with data, which is written out below before the reason ends the
        // loop. Any other reason is a failure, even when the drive's status says success.
        const bool moved_data =
            io.reason == StopReason::None || io.reason == StopReason::ShortBlock ||
            io.reason == StopReason::Filemark || io.reason == StopReason::Setmark ||
            io.reason == StopReason::EndOfData;
        if (!moved_data) {
            return TransferFailure{
                io.status == TAPE_STATUS_SUCCESS ? TAPE_STATUS_IO_DEVICE_ERROR : io.status,
                "read stopped after " + std::to_string(summary.bytes) + " bytes", summary};
        }
        if (io.bytes == 0 &&
            (io.reason == StopReason::None || io.reason == StopReason::ShortBlock)) {
            // Neither data nor a mark: the drive did not move, and would answer so again.
            return TransferFailure{io.status == TAPE_STATUS_SUCCESS ? TAPE_STATUS_IO_DEVICE_ERROR
                                                                    : io.status,
                                   "the drive returned no data and no mark, so the tape did "
                                   "not move on: read stopped after " +
                                       std::to_string(summary.bytes) + " bytes",
                                   summary};
        }
        if (io.bytes > 0) {
            const OutputWrite written = write_out(output, got.data, output_watch);
            // Only whole blocks count as delivered; a block cut short goes back to the drive.
            const std::uint64_t taken = summary.fixed ? io.bytes / fixed_block_size : 1;
            // With 512-byte blocks, 2048 bytes read and 1100 written, four blocks were taken and
            // two are whole, or 1024 bytes; two go back to the drive and 76 bytes are the partial
            // output. With variable blocks a read holds one block, which is either whole or not
            // delivered.
            const std::uint64_t whole =
                summary.fixed ? written.bytes / fixed_block_size : (written.bytes == io.bytes);
            const std::uint64_t whole_bytes =
                summary.fixed ? whole * fixed_block_size : (whole != 0 ? io.bytes : 0);
            summary.bytes += whole_bytes;
            summary.blocks += whole;
            if (!summary.fixed && whole != 0) {
                summary.block_size =
                    std::max(summary.block_size, static_cast<std::uint32_t>(io.bytes));
            }
            // A signal stops the read here even when the write succeeded, after its blocks have
            // been counted.
            if (written.error || interrupting_signal() != 0) {
                return output_failed(stopped(written.error), taken - whole,
                                     written.bytes - whole_bytes, io.reason);
            }
            if (writeback) {
                if (Status started = writeback->wrote(summary.bytes); !started) {
                    // The blocks of this read are already counted as delivered, so none is passed
                    // as undelivered; the durable file's rule gives them back with the rest.
                    return output_failed(stopped(started.error()), 0, 0, io.reason);
                }
            }
            progress.update(summary.bytes);
        }
        if (io.reason == StopReason::None || io.reason == StopReason::ShortBlock) continue;
        summary.stop = io.reason;
        break;
    }
    progress.update(summary.bytes, true);
    // Only the end of the data with no block before it is a failure. A filemark met at once is an
    // empty tape file and succeeds with zero blocks, and data that runs up to the end of the
    // recording succeeds too.
    if (summary.stop == StopReason::EndOfData && summary.blocks == 0) {
        return TransferFailure{TAPE_STATUS_NO_DATA_DETECTED,
                               "nothing to read: the tape is at the end of the recorded data",
                               summary};
    }
    return summary;
}

}  // namespace zrt::mt
