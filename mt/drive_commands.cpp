/*
 * Carries out one parsed command on an open drive: run_drive_command picks the kind, fills a
 * request, sends it through drive.device() and turns a failing status into a Failure. write and
 * read first settle the block mode and check that a block fits the path, then hand the data to the
 * transfer routines and word the outcome. They share the BlockModeStore with setblk:
 * set_block_size records or forgets a drive's mode there, and block_mode looks it up when the
 * drive reports none. DriveUse is told of marks, written data and new partitions, and keeps that
 * state between commands.
 */
#include "mt/drive_commands.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "devices/open_device.h"
#include "mt/block_mode.h"
#include "mt/densities.h"
#include "mt/limits.h"
#include "mt/output_file.h"
#include "mt/reports.h"
#include "mt/text.h"
#include "mt/transfer.h"
#include "tapeuse/drive_state.h"
#include "tapeuse/paths.h"
#include "tapeuse/position_record.h"

namespace zrt::mt {
namespace {

using nlohmann::json;
using tapeuse::TapePosition;

// A variable-block read takes blocks up to the drive's maximum, but never more than READ(6)
// can ask for: its transfer length, like the block length, has 24 bits.
constexpr auto kMaxReadBuffer = static_cast<std::uint32_t>(kMaxBlockSize);
// A drive that does not report its capacity is taken to hold no more than the family's
// largest cartridge: a 24-bit count of 16 KiB units.
constexpr std::uint64_t kLargestMediumBytes = 0xFFFFFFULL * 16384;

std::string on_off_word(bool on) { return on ? "on" : "off"; }

// How the data of a write or read is cut into blocks.
struct BlockMode {
    std::uint32_t fixed_block_size = 0;  // 0: variable blocks
    // The medium's room, when the drive reports it.
    std::optional<MediumRoom> room;
};

// A request the drive or the driver does not offer, as opposed to one that failed.
bool is_refusal(TAPE_STATUS status) {
    return status == TAPE_STATUS_INVALID_DEVICE_REQUEST || status == TAPE_STATUS_NOT_IMPLEMENTED;
}

// Shared by rewind, seek and the spacing commands, whose requests differ in method, partition,
// offset and Immediate. Success gives an empty result: the drive is not asked here where the tape
// ended up.
CommandResult position_request(DriveUse& drive, TAPE_SET_POSITION request) {
    const TAPE_STATUS status = drive.device().set_position(request);
    if (status != TAPE_STATUS_SUCCESS) return drive.request_failed(status);
    return CommandOutput{};
}

// A failure goes through position_failed, not request_failed as in the other commands. A position
// that was obtained is handed to DriveUse before it is worded, so the state kept and the answer
// printed come from the same reply.
CommandResult tell(DriveUse& drive) {
    TAPE_GET_POSITION request{};
    request.Type = TAPE_LOGICAL_POSITION;
    const TAPE_STATUS status = drive.device().get_position(request);
    if (status != TAPE_STATUS_SUCCESS) return drive.position_failed(status);
    drive.observe_position(request);
    return CommandOutput{fields_json(position_fields(request)), position_sentence(request), {}};
}

// Load, unload, lock and unlock differ in the operation code, so they share this request. With
// Immediate set, success means that the operation was accepted, not that the tape has finished
// moving.
CommandResult prepare(DriveUse& drive, ULONG operation, bool immediate) {
    TAPE_PREPARE request{};
    request.Operation = operation;
    request.Immediate = immediate ? TRUE : FALSE;
    const TAPE_STATUS status = drive.device().prepare(request);
    if (status != TAPE_STATUS_SUCCESS) return drive.request_failed(status);
    return CommandOutput{};
}

// Reads the settings, changes one and reads them again: three requests, each of which can end the
// command. command.kind picks the flag both for the change and for the check afterwards, so a kind
// other than Compression is handled as setmark reporting.
CommandResult drive_setting(DriveUse& drive, const Command& command) {
    TAPE_GET_DRIVE_PARAMETERS current{};
    TAPE_STATUS status = drive.device().get_drive_parameters(current);
    if (status != TAPE_STATUS_SUCCESS) return drive.request_failed(status);
    // Both settings go in one request: the one not asked for is sent back as it is.
    TAPE_SET_DRIVE_PARAMETERS request{};
    request.Compression = current.Compression;
    request.ReportSetmarks = current.ReportSetmarks;
    const bool compression = command.kind == CommandKind::Compression;
    (compression ? request.Compression : request.ReportSetmarks) = command.on ? TRUE : FALSE;
    status = drive.device().set_drive_parameters(request);
    if (status != TAPE_STATUS_SUCCESS) return drive.request_failed(status);
    // A drive that cannot compress accepts the request and stays as it was: read it back so
    // that a setting not taken is not reported as done.
    TAPE_GET_DRIVE_PARAMETERS after{};
    status = drive.device().get_drive_parameters(after);
    if (status != TAPE_STATUS_SUCCESS) return drive.request_failed(status);
    // The flag is compared as a truth value. If compression was asked on and the drive answers 0,
    // now_on is false, differs from command.on, and the command fails with "the drive kept
    // compression off".
    const bool now_on = (compression ? after.Compression : after.ReportSetmarks) != 0;
    if (now_on != command.on) {
        return Failure{kExitRequestFailed,
                       std::string("the drive kept ") +
                           (compression ? "compression " : "setmark reporting ") +
                           on_off_word(now_on) + (compression ? " (it cannot compress)" : "")};
    }
    return CommandOutput{{{compression ? "compression" : "report_setmarks", command.on}}, "", {}};
}

CommandResult drive_parameters(DriveUse& drive) {
    TAPE_GET_DRIVE_PARAMETERS p{};
    const TAPE_STATUS status = drive.device().get_drive_parameters(p);
    if (status != TAPE_STATUS_SUCCESS) return drive.request_failed(status);
    const Fields fields = drive_parameter_fields(p);
    return CommandOutput{fields_json(fields), fields_text(fields), {}};
}

CommandResult media_parameters(DriveUse& drive) {
    TAPE_GET_MEDIA_PARAMETERS p{};
    const TAPE_STATUS status = drive.device().get_media_parameters(p);
    if (status != TAPE_STATUS_SUCCESS) return drive.request_failed(status);
    // The fields join the drive's own answer with what image_space gives for the drive's address.
    // The JSON and the text are then both made from this one list, so they cannot disagree.
    const Fields fields = media_parameter_fields(p, devices::image_space(drive.address()));
    return CommandOutput{fields_json(fields), fields_text(fields), {}};
}

CommandResult media_types(DriveUse& drive) {
    GET_MEDIA_TYPES types{};
    const TAPE_STATUS status = drive.device().get_media_types(types);
    if (status != TAPE_STATUS_SUCCESS) return drive.request_failed(status);
    return CommandOutput{media_types_json(types), media_types_text(types), {}};
}

// What reached the output of a read that its output or a signal stopped, and what went back
// to the drive.
std::string delivery_words(const TransferFailure& failure) {
    // done.bytes counts whole blocks and output_bytes what the output took, so the difference is
    // the start of a block that was cut off. With 2 blocks of 10240 bytes done and 25000 bytes
    // out, partial is 25000 - 20480 = 4520. The subtraction is unsigned and relies on output_bytes
    // being no less than done.bytes.
    const std::uint64_t partial = failure.output_bytes - failure.done.bytes;
    std::string words =
        failure.output_bytes == 0 ? std::string("nothing was delivered")
        : failure.done.blocks == 0
            ? "delivered only the first " + std::to_string(partial) + " bytes of a block"
            : transfer_words("delivered", failure.done) +
                  (partial == 0 ? std::string()
                                : ", and the first " + std::to_string(partial) +
                                      " bytes of the next block, " +
                                      std::to_string(failure.output_bytes) + " bytes in all");
    // With nothing given back the first clause is the whole message. Otherwise the user has to
    // know whether spacing back worked, since that decides if the next read starts with the
    // undelivered blocks or after them.
    if (failure.given_back == 0) return words;
    const std::string blocks = std::to_string(failure.given_back) +
                               (failure.given_back == 1 ? " block" : " blocks") +
                               " taken from the drive and not delivered";
    const char* them = failure.given_back == 1 ? "it" : "them";
    return words +
           (failure.give_back_failed
                ? "; the " + blocks + " could not be given back: the tape stands past " + them
                : "; the tape was spaced back over the " + blocks +
                      ", so the next read starts with " + them);
}

// Picks the exit code and the words for a transfer that stopped, testing for a signal first, then
// for a failure without a tape status, then taking it as a failed tape command. A caller that has
// sent the drive other requests since the failure passes `tape`, the description made at the time;
// without it request_failed is asked here.
Failure transfer_failed(DriveUse& drive, const TransferFailure& failure, const char* verb,
                        std::optional<Failure> tape = std::nullopt) {
    // A failed output is told in bytes as well as blocks, because it can stop inside a block.
    // Other failures are told in whole blocks moved.
    const std::string done = failure.output_failed ? delivery_words(failure)
                             : failure.done.blocks == 0
                                 ? std::string("no block moved")
                                 : transfer_words(verb, failure.done) + " before that";
    // Tested before the status, so an interrupted transfer exits with kSignalExitBase plus the
    // signal's number even if a tape status is set too.
    if (failure.signal != 0) {
        return Failure{kSignalExitBase + failure.signal, failure.message + "; " + done};
    }
    if (!failure.status) {
        return Failure{kExitRequestFailed, failure.message + "; " + done};
    }
    if (!tape) tape = drive.request_failed(*failure.status);
    // The drive's description stays in front, followed by the transfer's own message and then by
    // how much had moved.
    tape->message += "; " + failure.message + "; " + done;
    return std::move(*tape);
}

// A failed command may have written some of its blocks, or all, whatever its sense says (a
// command that timed out): the drive's position tells how many of this file it holds, so that
// a write resumed from the reported point neither repeats nor skips a block.
std::string count_held_blocks(DriveUse& drive, TransferFailure& failure,
                              const std::optional<TapePosition>& start,
                              std::uint32_t block_length) {
    // `start` has to come from before the first block was sent. If either position is missing, or
    // the tape is in another partition or before the start, the difference means nothing and,
    // being unsigned, could wrap; failure.done then stays as the transfer counted it.
    const std::optional<TapePosition> now = tapeuse::drive_position(drive.device());
    if (!start || !now || now->partition != start->partition || now->block < start->block) {
        return "how many blocks the drive holds could not be asked: it does not report its "
               "position";
    }
    const std::uint64_t held = now->block - start->block;
    TransferSummary& done = failure.done;
    if (held == done.blocks) return "the drive's position agrees";
    const std::uint64_t extra_blocks = held > done.blocks ? held - done.blocks : 0;
    // attempted_bytes caps the sum because the failed command may end in a short block. Say 5
    // blocks were counted, the drive holds 8, blocks are 10240 bytes and the command carried
    // 25000: extra_blocks is 3, and the smaller of 30720 and 25000 gives 25000 bytes, the last
    // block holding 4520.
    const std::uint64_t extra_bytes =
        std::min<std::uint64_t>(extra_blocks * block_length, failure.attempted_bytes);
    // The extra blocks are accepted if the command's bytes could have made them: the earlier ones
    // full and at least one byte in the last. For 3 blocks of 10240 that takes 20481 bytes, so
    // 25000 passes and 20000 does not. The held < done.blocks test has to stand first:
    // extra_blocks is 0 in that case, and extra_blocks - 1 would wrap.
    if (held < done.blocks || extra_bytes < (extra_blocks - 1) * block_length + 1) {
        return "the drive's position says it holds " + std::to_string(held) +
               " blocks of this file, which is not what was sent: check the tape before "
               "resuming";
    }
    // `done` refers into the caller's failure, so the message and the caller's later test for
    // written blocks both see the corrected count.
    done.blocks = held;
    done.bytes += extra_bytes;
    // Keeps the largest block size seen. If the one extra block was short, say 4520 bytes, the
    // inner minimum gives 4520, which does not replace a larger size already noted.
    done.block_size =
        std::max(done.block_size,
                 static_cast<std::uint32_t>(std::min<std::uint64_t>(extra_bytes, block_length)));
    return "counted from the drive's position: the failed command's blocks reached the tape";
}

// Takes the mode from the drive's media parameters when it answers, and from the mode kept by
// setblk when it refuses the question; a failure of another sort ends the command. Either source
// goes to choose_block_mode together with the command's own options. The medium's room is filled
// in on the first path alone, so callers must cope without it.
Result<BlockMode, Failure> block_mode(DriveUse& drive, const Command& command) {
    TAPE_GET_MEDIA_PARAMETERS media{};
    const TAPE_STATUS status = drive.device().get_media_parameters(media);
    if (status == TAPE_STATUS_SUCCESS) {
        Result<std::uint32_t> chosen = choose_block_mode(media.BlockSize, std::nullopt, command);
        if (!chosen) return Failure{kExitBadInput, chosen.error().message};
        // Capacity and Remaining are signed in the reply. Converted as it stands, -1 would become
        // 18446744073709551615 bytes, so negative figures are raised to 0 first.
        return BlockMode{
            *chosen,
            MediumRoom{static_cast<std::uint64_t>(std::max<LONGLONG>(media.Capacity.QuadPart, 0)),
                       static_cast<std::uint64_t>(std::max<LONGLONG>(media.Remaining.QuadPart, 0)),
                       media.PartitionCount}};
    }
    if (!is_refusal(status)) return drive.request_failed(status);
    // The mode decides how the data is cut into blocks: it is never guessed.
    Failure failure = drive.request_failed(status);
    Result<std::filesystem::path> file = tapeuse::block_modes_file();
    // Failing to find the file and failing to read it both end up as an error in `kept`, so one
    // test covers them. A lookup that works but finds no mode is no error: its nullopt goes on to
    // choose_block_mode.
    Result<std::optional<std::uint32_t>> kept =
        file ? BlockModeStore(*file).lookup(tapeuse::record_key(drive.address()))
             : Result<std::optional<std::uint32_t>>(file.error());
    if (!kept) {
        failure.message =
            "the drive does not report its block mode (" + failure.message +
            "), and the mode setblk chose cannot be read: " + printable(kept.error().message);
        return failure;
    }
    // If no mode can be chosen here, the drive's failure and its exit code are kept and the reason
    // is added. On the path above, where the drive did report a mode, the same error is bad input.
    Result<std::uint32_t> chosen = choose_block_mode(std::nullopt, *kept, command);
    if (!chosen) {
        failure.message = "the drive does not report its block mode (" + failure.message +
                          "): " + chosen.error().message;
        return failure;
    }
    return BlockMode{*chosen, std::nullopt};
}

// A drive that does not report its block mode and does not take one from setblk gets it kept
// by zrt-mt, for write and read to use; one that reports its mode has none kept.
CommandResult set_block_size(DriveUse& drive, const Command& command) {
    // Two answers decide the outcome: whether the drive took the size, and whether it reports a
    // mode afterwards. Taken and reported: a mode kept earlier is forgotten. Refused but reported:
    // the command fails. Not reported: the size is kept in the store, whether the drive took it or
    // refused it.
    TAPE_SET_MEDIA_PARAMETERS request{};
    request.BlockSize = command.number;
    const TAPE_STATUS status = drive.device().set_media_parameters(request);
    if (status != TAPE_STATUS_SUCCESS && !is_refusal(status)) return drive.request_failed(status);
    const std::string refused =
        status == TAPE_STATUS_SUCCESS ? "" : drive.request_failed(status).message;
    TAPE_GET_MEDIA_PARAMETERS media{};
    const bool reported = drive.device().get_media_parameters(media) == TAPE_STATUS_SUCCESS;
    // Keeping the size would not help here: block_mode asks the drive first and would go by the
    // mode it reports, not by the stored one.
    if (reported && status != TAPE_STATUS_SUCCESS) return drive.request_failed(status);
    const std::string key = tapeuse::record_key(drive.address());
    Result<std::filesystem::path> file = tapeuse::block_modes_file();
    // An error in finding the file is carried in the same Status as an error in changing it. What
    // it leads to depends on `reported`, below.
    Status kept = !file      ? Status(file.error())
                  : reported ? BlockModeStore(*file).forget(key)
                             : BlockModeStore(*file).record(key, command.number);
    json result = {{"block_size", command.number}, {"kept_by_zrt_mt", !reported}};
    // A mode that could not be forgotten is worth a warning and no more, because block_mode does
    // not look in the store while the drive reports its own mode.
    if (reported) {
        if (!kept) {
            std::cerr << "zrt-mt: the mode setblk chose earlier is not forgotten: "
                      << printable(kept.error().message) << "\n";
        }
        return CommandOutput{result, "", {}};
    }
    // Here the store is what write and read depend on. If the mode was not recorded, they would
    // find none, or an earlier one, so the command must not report success.
    if (!kept) {
        return Failure{kExitRequestFailed,
                       "the drive does not report its block mode, and the "
                       "mode chosen cannot be kept: " +
                           printable(kept.error().message)};
    }
    std::cerr << "zrt-mt: the drive "
              << (refused.empty() ? std::string("does not report its block mode")
                                  : "does not take a block mode (" + refused + ")")
              << ": zrt-mt keeps " << block_mode_words(command.number)
              << " for it, which write and read use until the next setblk\n";
    return CommandOutput{result, "", {}};
}

// Serves both commands. The loaded cartridge's code is taken from the media types; densities lists
// it and setdensity compares the asked code with it. setdensity sends no request that sets a
// density: a code that density_refusal lets through is one the drive already writes.
CommandResult densities(DriveUse& drive, const Command& command) {
    GET_MEDIA_TYPES types{};
    const TAPE_STATUS status = drive.device().get_media_types(types);
    if (status != TAPE_STATUS_SUCCESS) return drive.request_failed(status);
    const std::optional<std::uint8_t> mounted = mounted_density(types);
    if (command.kind == CommandKind::Densities) {
        return CommandOutput{densities_json(mounted), densities_text(mounted), {}};
    }
    if (std::optional<std::string> refusal = density_refusal(command.number, mounted)) {
        return Failure{kExitRequestFailed, *refusal};
    }
    return CommandOutput{{{"density_code", command.number}}, "", {}};
}

// A block the path to the drive cannot carry in one command is refused before anything moves.
Step check_block_fits(std::size_t max_transfer, std::uint32_t block_bytes) {
    // A max_transfer of 0 sets no limit. A block of exactly the limit passes: with 65536, a block
    // of 65536 bytes is accepted and one of 65537 refused.
    if (max_transfer == 0 || block_bytes <= max_transfer) return Done{};
    return Failure{kExitBadInput,
                   "blocks of " + std::to_string(block_bytes) +
                       " bytes are more than the path to this drive carries in one command (" +
                       std::to_string(max_transfer) + " bytes): give a smaller --block-size"};
}

// The order matters: mode and block size are settled before the input is opened, and the starting
// position is asked before the first block is sent, since count_held_blocks measures from it after
// a failure.
CommandResult write(DriveUse& drive, const Command& command) {
    Result<BlockMode, Failure> mode = block_mode(drive, command);
    if (!mode) return mode.error();
    const BlockMode& blocks = *mode;
    const std::uint32_t variable_block_size =
        command.block_size.value_or(kDefaultVariableBlockSize);
    if (Step fits = check_block_fits(drive.max_transfer(), blocks.fixed_block_size != 0
                                                               ? blocks.fixed_block_size
                                                               : variable_block_size);
        !fits) {
        return fits.error();
    }
    const bool from_stdin = command.file == kStandardStream;
    const int input =
        from_stdin ? STDIN_FILENO : ::open(command.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0) {
        return Failure{kExitRequestFailed,
                       "cannot open '" + command.file + "': " + std::strerror(errno)};
    }
    const std::optional<TapePosition> start = tapeuse::drive_position(drive.device());
    WriteProgress shown;
    if (blocks.room) {
        // The room depends on whether writing starts at the end of the data, at block 0 or
        // somewhere else. A position that could not be read counts as not being block 0.
        shown.remaining_bytes =
            write_room(*blocks.room, drive.at_end_of_data(), start && start->block == 0);
    }
    struct stat input_file {};
    // A pipe or a device has no length to measure progress against, so input_bytes is set for a
    // regular file alone. The test is made on the descriptor, so it also works for standard input
    // redirected from a file.
    if (::fstat(input, &input_file) == 0 && S_ISREG(input_file.st_mode)) {
        shown.input_bytes = static_cast<std::uint64_t>(input_file.st_size);
    }
    TransferResult result = write_file_to_tape(drive.device(), input, blocks.fixed_block_size,
                                               variable_block_size, shown);
    // Closed before the result is looked at, so that neither the failure path nor the success path
    // leaves it open. Standard input was not opened here and is left alone.
    if (!from_stdin) ::close(input);
    if (!result) {
        TransferFailure failure = result.error();
        std::string held;
        std::optional<Failure> tape;
        if (failure.status) {
            // The failed command is described and kept before the drive is asked anything else.
            tape = drive.request_failed(*failure.status);
            drive.keep_failed_command();
            const std::uint32_t block_length =
                blocks.fixed_block_size != 0 ? blocks.fixed_block_size : variable_block_size;
            // Has to run before the test and the message below, because it may raise failure.done.
            // If the first command failed but its blocks reached the tape, the count goes from 0
            // to what the drive holds, and data_written must then be called.
            held = count_held_blocks(drive, failure, start, block_length);
        }
        if (failure.done.blocks > 0) drive.data_written();
        Failure failed = transfer_failed(drive, failure, "wrote", std::move(tape));
        if (!held.empty()) failed.message += " (" + held + ")";
        return failed;
    }
    const TransferSummary& summary = *result;
    std::cerr << "zrt-mt: " << transfer_words("wrote", summary) << "\n";
    // Fixed blocks have to be full: 2500 bytes in blocks of 1024 take 3 blocks, the last with 3072
    // - 2500 = 572 zero bytes. A later read returns them as data, so the user is told.
    if (summary.padding != 0) {
        std::cerr << "zrt-mt: the last block was padded with " << summary.padding
                  << " zero bytes to the fixed block size\n";
    }
    if (summary.early_warning) {
        std::cerr << "zrt-mt: the drive reports the end of the medium is near\n";
    }
    // An empty input writes no block, and DriveUse must not be told of data that is not on the
    // tape.
    if (summary.blocks > 0) drive.data_written();
    return CommandOutput{transfer_json(summary), "", {summary}};
}

// Settles the block mode and the buffer before the output is created, so a refusal up to there
// does not touch the file. Data goes straight to standard output or into an OutputFile, which is
// committed once the read has succeeded.
CommandResult read(DriveUse& drive, const Command& command) {
    Result<BlockMode, Failure> mode = block_mode(drive, command);
    if (!mode) return mode.error();
    const std::uint32_t fixed_block_size = mode->fixed_block_size;
    // 0 stands for unknown, whether the drive reported nothing or a capacity of 0 or less. The
    // read is then bounded by kLargestMediumBytes, which is 16777215 * 16384 = 274877890560 bytes.
    const std::uint64_t capacity = mode->room ? mode->room->capacity : 0;
    VariableBuffer buffer;
    if (fixed_block_size == 0) {
        TAPE_GET_DRIVE_PARAMETERS limits{};
        const TAPE_STATUS status = drive.device().get_drive_parameters(limits);
        // The buffer starts at the size zrt-mt writes and grows to fit a longer block, within
        // the drive's block limits where it gives them: a block shorter than the buffer ends
        // its read with CHECK CONDITION, and the path may move the whole buffer for it (the
        // kernel's generic driver copies all of it, a target may send all of it).
        if (status == TAPE_STATUS_SUCCESS) {
            buffer.limit = std::clamp<std::uint32_t>(limits.MaximumBlockSize, 1, kMaxReadBuffer);
        } else if (is_refusal(status)) {
            // Not offering the limits request is no obstacle to reading: the READ(6) maximum is
            // used as the limit. A request that failed in another way ends the command.
            buffer.limit = kMaxReadBuffer;
        } else {
            return drive.request_failed(status);
        }
        // A block larger than the path carries comes back as a block longer than the buffer,
        // which the read reports; a buffer the path refuses would read nothing at all.
        if (drive.max_transfer() != 0 && drive.max_transfer() < buffer.limit) {
            // The value was just found to be smaller than a 32-bit limit, so the cast loses
            // nothing. With a limit of 1048576 and a path that carries 65536 bytes, the limit
            // becomes 65536.
            buffer.limit = static_cast<std::uint32_t>(drive.max_transfer());
        }
        // Taken after the limit is final, so that the starting size does not exceed it even where
        // the drive or the path allows less than the default block.
        buffer.initial = std::min(buffer.limit, kDefaultVariableBlockSize);
    } else if (Step fits = check_block_fits(drive.max_transfer(), fixed_block_size); !fits) {
        return fits.error();
    }
    const bool to_stdout = command.file == kStandardStream;
    std::optional<OutputFile> file;
    if (!to_stdout) {
        Result<OutputFile> made = OutputFile::create(command.file);
        if (!made) return Failure{kExitRequestFailed, made.error().message};
        file.emplace(std::move(*made));
    }
    // A file that is not durable is treated as a stream, like standard output. The kind tells the
    // transfer what sort of output it is delivering to.
    const TransferResult result =
        read_tape_to_file(drive.device(), to_stdout ? STDOUT_FILENO : file->fd(), fixed_block_size,
                          buffer, capacity != 0 ? capacity : kLargestMediumBytes,
                          file && file->durable() ? OutputKind::DurableFile : OutputKind::Stream);
    if (!result) {
        Failure failed = transfer_failed(drive, result.error(), "read");
        // True because this path returns without calling commit.
        if (file) failed.message += "; '" + command.file + "' is left as it was";
        // In fixed-block mode the drive says only that a block is not of the set size, never
        // how long it is: variable-block mode reads it whatever its length and says.
        if (fixed_block_size != 0 && result.error().status == TAPE_STATUS_INVALID_BLOCK_LENGTH) {
            failed.message +=
                "; the block there is not " + std::to_string(fixed_block_size) +
                " bytes long: 'setblk 0' then 'bsr 1 read' reads it whatever its length and "
                "shows the size, which 'setblk SIZE' then matches";
        }
        return failed;
    }
    const TransferSummary& summary = *result;
    if (file) {
        // What was read and not stored goes back to the drive, as after a failed read.
        if (Status stored = file->commit(); !stored) {
            // The read itself succeeded, but its blocks were not stored, so the command fails.
            // give_back gets the stop reason along with the block count, as where the tape stands
            // depends on what ended the read.
            return Failure{kExitRequestFailed,
                           stored.error().message +
                               (give_back(drive.device(), summary.blocks, summary.stop)
                                    ? "; the tape was spaced back over the blocks read, so "
                                      "the next read starts with them"
                                    : "; the blocks read could not be given back: the tape "
                                      "stands past them")};
        }
    }
    // Goes to stderr, because stdout may be carrying the data read.
    std::cerr << "zrt-mt: " << transfer_words("read", summary) << ", stopped at "
              << stop_words(summary.stop) << "\n";
    return CommandOutput{transfer_json(summary), "", {summary}};
}

}  // namespace

// Each kind handled here returns from its own case, with an empty result where there is nothing to
// show. Kinds that break out of the switch are answered with bad input at the end.
CommandResult run_drive_command(DriveUse& drive, const Command& command) {
    // For moves relative to where the tape stands. The sign of the count gives the direction, and
    // Immediate keeps its zero value, so the request ends when the tape has stopped.
    const auto space = [&](ULONG method, LONGLONG count) {
        TAPE_SET_POSITION request{};
        request.Method = method;
        request.Offset.QuadPart = count;
        return position_request(drive, request);
    };
    switch (command.kind) {
    case CommandKind::Rewind: {
        TAPE_SET_POSITION request{};
        request.Method = TAPE_REWIND;
        request.Immediate = command.immediate ? TRUE : FALSE;
        return position_request(drive, request);
    }
    case CommandKind::ForwardFiles:
        return space(TAPE_SPACE_FILEMARKS, command.number);
    case CommandKind::BackFiles:
        // Widened to 64 bits before it is negated. Negating the unsigned 32-bit number 3 directly
        // would give 4294967293, a long way forward instead of 3 back.
        return space(TAPE_SPACE_FILEMARKS, -LONGLONG{command.number});
    case CommandKind::ForwardRecords:
        return space(TAPE_SPACE_RELATIVE_BLOCKS, command.number);
    case CommandKind::BackRecords:
        return space(TAPE_SPACE_RELATIVE_BLOCKS, -LONGLONG{command.number});
    case CommandKind::EndOfData:
        return space(TAPE_SPACE_END_OF_DATA, 0);
    case CommandKind::Seek: {
        TAPE_SET_POSITION request{};
        request.Method = TAPE_LOGICAL_BLOCK;
        // The user's partitions count from 0, and the base shifts them to the numbering of the
        // request. Without a partition the request carries 0, which means the current one, so a
        // user's partition 0 must not be passed unshifted.
        request.Partition =
            command.partition ? *command.partition + tapeuse::kRecordPartitionBase : 0;
        request.Offset.QuadPart = command.number;
        request.Immediate = command.immediate ? TRUE : FALSE;
        return position_request(drive, request);
    }
    case CommandKind::Tell:
        return tell(drive);
    case CommandKind::Load:
        return prepare(drive, TAPE_LOAD, command.immediate);
    case CommandKind::Unload:
        return prepare(drive, TAPE_UNLOAD, command.immediate);
    case CommandKind::Lock:
        return prepare(drive, TAPE_LOCK, false);
    case CommandKind::Unlock:
        return prepare(drive, TAPE_UNLOCK, false);
    case CommandKind::Erase: {
        TAPE_ERASE request{};
        request.Type = command.long_erase ? TAPE_ERASE_LONG : TAPE_ERASE_SHORT;
        request.Immediate = command.immediate ? TRUE : FALSE;
        const TAPE_STATUS status = drive.device().erase(request);
        if (status != TAPE_STATUS_SUCCESS) return drive.request_failed(status);
        return CommandOutput{};
    }
    case CommandKind::WriteFilemarks:
    case CommandKind::WriteSetmarks: {
        TAPE_WRITE_MARKS request{};
        request.Type = command.kind == CommandKind::WriteSetmarks ? TAPE_SETMARKS : TAPE_FILEMARKS;
        request.Count = command.number;
        request.Immediate = command.immediate ? TRUE : FALSE;
        const TAPE_STATUS status = drive.device().write_marks(request);
        // mark_written decides which statuses count as done, not a plain comparison with success:
        // END_OF_MEDIA can come back for marks that were written near the end of the tape, and is
        // then reported as a warning.
        if (!tapeuse::mark_written(status)) {
            return drive.request_failed(status);
        }
        const bool in_warning_zone = status == TAPE_STATUS_END_OF_MEDIA;
        // Reported after the status test, so DriveUse does not count marks that were not written.
        drive.marks_written(command.number, in_warning_zone);
        json result = {{"marks", command.number}};
        if (in_warning_zone) {
            warn_early(command.kind == CommandKind::WriteSetmarks ? "the setmarks are"
                                                                  : "the filemarks are");
            result["end_of_medium_warning"] = true;
        }
        return CommandOutput{result, "", {}};
    }
    case CommandKind::SetBlockSize:
        return set_block_size(drive, command);
    case CommandKind::Compression:
    case CommandKind::ReportSetmarks:
        return drive_setting(drive, command);
    case CommandKind::MakePartitions: {
        TAPE_CREATE_PARTITION request{};
        request.Method = command.partition_method;
        // A size of 0 asks for a single partition. With number 100 the request has Count 2 and
        // Size 100; with 0 it has Count 1 and Size 0.
        request.Count = command.number > 0 ? 2 : 1;
        request.Size = command.number;
        const TAPE_STATUS status = drive.device().create_partition(request);
        if (status != TAPE_STATUS_SUCCESS) return drive.request_failed(status);
        // Partitioning discards what the tape held, so DriveUse is told to drop what it knew of
        // the data. This waits for success: a refused request must not change that state.
        drive.tape_erased();
        return CommandOutput{
            {{"partition_count", request.Count}, {"size", command.number}}, "", {}};
    }
    case CommandKind::DriveParameters:
        return drive_parameters(drive);
    case CommandKind::MediaParameters:
        return media_parameters(drive);
    case CommandKind::MediaTypes:
        return media_types(drive);
    case CommandKind::Write:
        return write(drive, command);
    case CommandKind::Read:
        return read(drive, command);
    case CommandKind::NoOperation: {
        // Asks for the drive's status and nothing else; the tape does not move.
        const TAPE_STATUS status = drive.device().get_status();
        if (status != TAPE_STATUS_SUCCESS) return drive.request_failed(status);
        return CommandOutput{};
    }
    case CommandKind::Densities:
    case CommandKind::SetDensity:
        return densities(drive, command);
    // Listed by name rather than under a default, so that the compiler can warn when a new
    // CommandKind has no case here.
    case CommandKind::Status:
    case CommandKind::ErrorStatus:
    case CommandKind::Repair:
    case CommandKind::Create:
        break;
    }
    return Failure{kExitBadInput, printable(command.text) + " is not a command of the drive"};
}


}  // namespace zrt::mt
