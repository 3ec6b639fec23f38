/*
 * Runs one command line against one tape device. run_invocation chooses the device and hands it to
 * a Session, whose run checks the named files, makes or repairs a cartridge if asked, opens the
 * drive when a command first needs it, and takes the commands in order until one fails or a signal
 * arrives. A command yields an Outcome, either output or a Failure, while track, after_command and
 * an observer of the drive's commands keep a shared picture of where the tape stands. Writing is
 * refused while that place is in doubt. The end of the run closes an open tape file and records
 * the position.
 */
#include "tools/session.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "devices/open_device.h"
#include "classhost/sense.h"
#include "classhost/tape_device.h"
#include "tools/errstat_store.h"
#include "tools/image_health.h"
#include "tools/features.h"
#include "tools/interrupts.h"
#include "tools/limits.h"
#include "tools/numbers.h"
#include "tools/output_file.h"
#include "tools/paths.h"
#include "tools/reports.h"
#include "tools/position_record.h"
#include "tools/text.h"
#include "tools/trace.h"
#include "tools/transfer.h"
#include "tools/waiting.h"

namespace zrt::mt {
namespace {

using devices::CartridgeSettings;
using devices::create_cartridge;
using devices::emulated_image;
using devices::shown_address;
using nlohmann::json;

// The default emulated cartridge is made this big on first use.
constexpr std::uint64_t kDefaultCartridgeBytes = 1ULL << 30;
// A variable-block read takes blocks up to the drive's maximum, but never more than READ(6)
// can ask for: its transfer length, like the block length, has 24 bits.
constexpr auto kMaxReadBuffer = static_cast<std::uint32_t>(kMaxBlockSize);
// A drive that does not report its capacity is taken to hold no more than the family's
// largest cartridge: a 24-bit count of 16 KiB units.
constexpr std::uint64_t kLargestMediumBytes = 0xFFFFFFULL * 16384;
// A run ended by a signal exits as the shell shows a process killed by it.
constexpr int kSignalExitBase = 128;

// The exit code also tells the kind of failure: remember_failure keeps those with
// kExitRequestFailed, the default here, for errstat, and passes over bad input and transfers
// stopped by a signal.
struct Failure {
    int exit_code = kExitRequestFailed;
    std::string message;
};

// Both members are filled whichever output mode is on: run prints text in text mode and puts
// result into the JSON document. An empty CommandOutput means that the command succeeded and has
// nothing to show.
struct CommandOutput {
    json result = json::object();
    std::string text;  // what text mode prints on stdout
};

using Outcome = std::variant<CommandOutput, Failure>;

std::string on_off_word(bool on) { return on ? "on" : "off"; }

// How the data of a write or read is cut into blocks.
struct BlockMode {
    std::uint32_t fixed_block_size = 0;  // 0: variable blocks
    bool reported_by_drive = false;      // else --block-size gave it
    // 0 also stands for a capacity that was not reported; read then falls back to
    // kLargestMediumBytes.
    std::uint64_t capacity = 0;          // of the medium, when the drive reports it
    // Empty and 0 differ: empty means that the drive gave no figure, 0 that it reported no room
    // left.
    std::optional<std::uint64_t> remaining;  // the medium's remaining capacity, likewise
};

// A request the drive or the driver does not offer, as opposed to one that failed.
bool is_refusal(TAPE_STATUS status) {
    // block_mode and read treat these two statuses as a missing answer that they can work around,
    // with --block-size or with a default buffer. Another failing status ends the command there.
    return status == TAPE_STATUS_INVALID_DEVICE_REQUEST || status == TAPE_STATUS_NOT_IMPLEMENTED;
}

class Session {
public:
    // The invocation and the layer are held by reference, so both must outlive the Session.
    // run_invocation meets this by running the Session in the same statement that makes it.
    Session(const Invocation& invocation, DeviceChoice device, const TransportLayer& layer)
        : invocation_(invocation), device_choice_(std::move(device)), layer_(layer) {}

    int run();

private:
    bool needs_drive(const Command& command) const;
    Outcome run_command(const Command& command);
    std::optional<Failure> open_drive();
    std::optional<Failure> check_files() const;
    std::optional<Failure> refuse_the_image(const Command& command) const;
    std::optional<Failure> make_cartridge(const Command& create);
    std::optional<Failure> make_default_cartridge();
    void record_new_cartridge() const;
    void keep_position(const LeftAt& left) const;

    Failure request_failed(TAPE_STATUS status);
    Failure position_failed(TAPE_STATUS status);
    void remember_failure(const Command& command, const Failure& failure);
    // Damage found in an emulated cartridge's image: said on stderr and kept for errstat.
    void remember_damage(const devices::ImageHealth& health);
    Outcome repair(const Command& command);

    Outcome status();
    Outcome position_request(TAPE_SET_POSITION request);
    Outcome tell();
    Outcome prepare(ULONG operation, bool immediate);
    Outcome drive_setting(const Command& command);
    Outcome drive_parameters();
    Outcome media_parameters();
    Outcome media_types();
    std::variant<BlockMode, Failure> block_mode(const Command& command);
    std::optional<Failure> check_block_fits(std::uint32_t block_bytes) const;
    Outcome write(const Command& command);
    Outcome read(const Command& command);
    Outcome errstat();
    Outcome transfer_failed(const TransferFailure& failure, const char* verb,
                            std::optional<Failure> tape = std::nullopt);
    std::string count_held_blocks(TransferFailure& failure, const std::optional<TapePosition>& start,
                                  std::uint32_t block_length);
    std::optional<Failure> close_tape_file();
    void track(const Command& command, const CommandOutput* done);
    void observe_position(const TAPE_GET_POSITION& position);

    std::optional<TapePosition> drive_position();
    std::string position_key() const;
    void judge_position(TAPE_STATUS opening);
    void note_attention(const CommandRecord& record);
    void lose_position(std::string doubt);
    std::optional<Failure> refuse_unpositioned(const Command& command) const;
    std::optional<Failure> first_unpositioned_write(std::size_t from) const;
    void after_command(const Command& command);
    std::optional<Failure> leave_drive(int signal, bool say_where);
    void forget_errstat();
    Status print(const std::string& text);
    void warn_early(const char* what) const;

    const Invocation& invocation_;
    DeviceChoice device_choice_;
    const TransportLayer& layer_;
    // Empty until a command needs the drive, so the methods that use it without a check may run
    // only after open_drive has succeeded. request_failed and remember_failure test it themselves.
    std::unique_ptr<TapeDevice> device_;
    std::optional<devices::ImageHealth> image_health_;
    // The largest transfer the path to the drive carries in one command; 0: no limit of its own.
    std::size_t max_transfer_ = 0;
    // Data was written and no mark after it yet: the tape file is still open.
    bool tape_file_open_ = false;
    // Counts the marks that close_tape_file wrote unasked, not those of a weof command. The JSON
    // document shows the count when it is above 0.
    std::uint32_t filemarks_added_ = 0;
    // Where the tape is within its files, as far as this run has seen it move: the drive
    // reports logical blocks only, so the file number and the block within the file are
    // known from the beginning of a partition on, and lost by a move whose end is not known.
    std::optional<std::uint64_t> tape_file_;
    // This can be known while tape_file_ is not: after passing a filemark from an unknown place,
    // the tape stands at block 0 of a file whose number nobody counted.
    std::optional<std::uint64_t> block_in_file_;
    // Set by commands that end where the recorded data ends, such as eod or a write, and cleared
    // by moves away from there. It feeds the EOD flag of status.
    bool at_end_of_data_ = false;
    // Set when data or a mark was taken inside the early-warning zone; status turns it into the
    // EOT flag.
    bool early_warning_ = false;
    // Whether the tape stands where the user put it: writing commands wait until it does.
    bool position_known_ = false;
    // The reason that refuse_unpositioned puts into its message and that leave_drive passes on to
    // the next run's record.
    std::string position_doubt_;
    // The opening's unit attention is taken; any later one is the run's to act on.
    bool watching_attentions_ = false;
    // The failed command of a write, kept before the drive was asked where it stands.
    std::optional<FailedCommand> kept_failure_;
    // errstat's record, forgotten once it has been shown.
    std::optional<json> errstat_shown_;
};

// Logical block 0 is the beginning of a partition, the one offset from which the file number can
// be told, so both counts restart at 0 there. At another offset nothing is learnt, and what track
// has worked out stays as it is.
void Session::observe_position(const TAPE_GET_POSITION& position) {
    if (position.Offset.QuadPart != 0) return;
    tape_file_ = 0;
    block_in_file_ = 0;
}

// done: the command's output, or null when it failed (the tape may be anywhere then).
void Session::track(const Command& command, const CommandOutput* done) {
    // Clears the file number, the block and the end-of-data mark together. It serves a failed
    // command as well as moves whose end cannot be counted, so that status shows no number carried
    // over from before such a move.
    const auto lost = [this] {
        tape_file_.reset();
        block_in_file_.reset();
        at_end_of_data_ = false;
    };
    if (done == nullptr) {
        lost();
        return;
    }
    // The tape now stands just behind a mark, so the block count restarts at 0 even when the file
    // number is unknown. From file 2, block 7, a move over 3 marks leads to file 5, block 0.
    const auto past_marks = [this](std::uint64_t marks) {
        if (tape_file_) *tape_file_ += marks;
        block_in_file_ = 0;
    };
    const std::uint64_t count = command.number;
    switch (command.kind) {
        case CommandKind::Rewind:
        case CommandKind::Load:
        case CommandKind::MakePartitions:
            tape_file_ = 0;
            block_in_file_ = 0;
            at_end_of_data_ = false;
            break;
        // Spacing backwards over a filemark stops on its near side, at the end of a file whose
        // length in blocks was never counted, so the block within the file cannot be given.
        case CommandKind::Unload:
        case CommandKind::BackFiles:
        case CommandKind::WriteSetmarks:
            lost();
            break;
        // Block 0 is the one target whose file is known. Seek 0 gives file 0, block 0, while seek
        // 500 leaves both unknown, as the blocks before it may be split into any number of files.
        case CommandKind::Seek:
            lost();
            if (count == 0) {
                tape_file_ = 0;
                block_in_file_ = 0;
            }
            break;
        case CommandKind::EndOfData:
            lost();
            at_end_of_data_ = true;
            break;
        case CommandKind::ForwardFiles:
            past_marks(count);
            at_end_of_data_ = false;
            break;
        case CommandKind::ForwardRecords:
            if (block_in_file_) *block_in_file_ += count;
            at_end_of_data_ = false;
            break;
        case CommandKind::BackRecords:
            // From block 7, 3 records back give block 4. Going 9 back would reach beyond the start
            // of the file, and the unsigned subtraction would wrap to a huge number, so the count
            // is dropped instead.
            if (block_in_file_ && *block_in_file_ >= count) {
                *block_in_file_ -= count;
            } else {
                block_in_file_.reset();
            }
            at_end_of_data_ = false;
            break;
        case CommandKind::WriteFilemarks:
            past_marks(count);
            at_end_of_data_ = true;
            break;
        case CommandKind::Erase:
            at_end_of_data_ = true;
            break;
        case CommandKind::Write: {
            // The counts are taken from the JSON result that write and read build with
            // transfer_json. A key renamed there has to be renamed here too: value() returns its
            // default for a missing key, so the mismatch would pass silently, with 0 blocks added.
            if (block_in_file_) *block_in_file_ += done->result.value("blocks", std::uint64_t{0});
            at_end_of_data_ = true;
            if (done->result.value("end_of_medium_warning", false)) early_warning_ = true;
            break;
        }
        case CommandKind::Read: {
            // A read stopped by a filemark has passed it and stands at the start of the next file.
            // One stopped by the end of the data has moved over its blocks within the same file.
            // After another kind of stop the place is treated as unknown.
            const std::string stop = done->result.value("stopped_at", "");
            if (stop == stop_words(StopReason::Filemark)) {
                past_marks(1);
            } else if (stop == stop_words(StopReason::EndOfData)) {
                if (block_in_file_) *block_in_file_ += done->result.value("blocks", std::uint64_t{0});
                at_end_of_data_ = true;
            } else {
                lost();
            }
            break;
        }
        default:
            break;
    }
}

// Commands that put the tape where the user says, whatever stood before.
bool positions_the_tape(CommandKind kind) {
    // Success of one of these makes the position known in after_command, and one that comes first
    // on the command line lets the writes behind it pass first_unpositioned_write. Spacing over
    // files or records is not among them, because it starts from the very place that is in doubt.
    switch (kind) {
        case CommandKind::Rewind:
        case CommandKind::EndOfData:
        case CommandKind::Seek:
        case CommandKind::Load: return true;
        default: return false;
    }
}

// Commands that record on the tape where it stands.
bool writes_the_tape(CommandKind kind) {
    // refuse_unpositioned guards exactly this list. A new command kind that changes the tape has
    // to be added here, since the default lets it run with the position in doubt.
    switch (kind) {
        case CommandKind::Write:
        case CommandKind::WriteFilemarks:
        case CommandKind::WriteSetmarks:
        case CommandKind::Erase:
        case CommandKind::MakePartitions: return true;
        default: return false;
    }
}

// Commands that take the tape away from data just written: before any of them the data gets
// its filemark, as a tape device writes one when it is rewound, unloaded or closed after
// writing. Spacing back over blocks does not: it is how blocks are written again.
bool leaves_the_written_data(CommandKind kind) {
    // run asks this before the command starts, while the tape still stands at the end of the data.
    // Once the tape has moved, a filemark would land somewhere else, and writing it there would
    // cut off the data recorded behind that place.
    switch (kind) {
        case CommandKind::Rewind:
        case CommandKind::BackFiles:
        case CommandKind::Seek:
        case CommandKind::Load:
        case CommandKind::Unload: return true;
        default: return false;
    }
}

// These three work on the image or on errstat's file without going through device_, so a drive
// that cannot be opened does not keep them from running.
bool Session::needs_drive(const Command& command) const {
    return command.kind != CommandKind::Create && command.kind != CommandKind::ErrorStatus &&
           command.kind != CommandKind::Repair;
}

// Writing the cartridge image to itself, or reading into it, would destroy the cartridge: the
// file a transfer reads or writes is refused when it is the image, through any name or link,
// as tar refuses to archive its own archive.
std::optional<Failure> Session::refuse_the_image(const Command& command) const {
    if (command.kind != CommandKind::Write && command.kind != CommandKind::Read) return std::nullopt;
    const std::optional<std::filesystem::path> image = emulated_image(device_choice_.address);
    struct stat cartridge {};
    // A real device has no image, and an image that is not there yet cannot be the file a transfer
    // names, so in both cases there is nothing to compare.
    if (!image || ::stat(image->c_str(), &cartridge) != 0) return std::nullopt;
    const bool stream = command.file.empty() || command.file == kStandardStream;
    struct stat named {};
    const bool found =
        stream ? ::fstat(command.kind == CommandKind::Write ? STDIN_FILENO : STDOUT_FILENO,
                         &named) == 0
               : ::stat(command.file.c_str(), &named) == 0;
    // The device and inode numbers identify the file itself, so a hard link, a symbolic link or a
    // shell redirection to the image is recognised where a comparison of paths would miss it. An
    // output name that does not exist yet fails its stat and is let through.
    if (!found || named.st_dev != cartridge.st_dev || named.st_ino != cartridge.st_ino) {
        return std::nullopt;
    }
    const std::string what = stream ? (command.kind == CommandKind::Write ? "standard input"
                                                                          : "standard output")
                                    : "'" + command.file + "'";
    return Failure{kExitBadInput,
                   printable(command.text) + ": " + printable(what) +
                       " is the cartridge image of " + printable(shown_address(device_choice_.address)) +
                       " itself: " +
                       (command.kind == CommandKind::Read ? "reading into it" : "writing it") +
                       " would destroy the cartridge; name another file"};
}

std::optional<Failure> Session::check_files() const {
    // The whole command line is checked before its first command runs, so a bad name in the third
    // command does not leave the first two already done. This looks at the files as they are now;
    // write and read still report errors of their own when they open them.
    for (const Command& command : invocation_.commands) {
        if (command.kind == CommandKind::Write &&
            (command.file.empty() || command.file == kStandardStream) &&
            ::isatty(STDIN_FILENO) == 1) {
            return Failure{kExitBadInput,
                           printable(command.text) +
                               ": standard input is a terminal, and the data to write would be "
                               "typed there: name the FILE, or pass the data through a pipe or a "
                               "redirection (zrt-mt write - < FILE)"};
        }
        if (std::optional<Failure> refused = refuse_the_image(command)) return refused;
        if (command.file.empty() || command.file == kStandardStream) continue;
        const std::filesystem::path path(command.file);
        std::error_code error;
        if (command.kind == CommandKind::Write) {
            // These tests follow symbolic links, so a link to a regular file passes. A directory
            // and a name that does not exist fail all three and are refused; the error code
            // overloads keep a missing name from throwing.
            if (!std::filesystem::is_regular_file(path, error) &&
                !std::filesystem::is_fifo(path, error) &&
                !std::filesystem::is_character_file(path, error)) {
                return Failure{kExitBadInput,
                               command.text + ": no file to write at '" + command.file +
                                   "': name an existing file, or - for standard input"};
            }
            if (::access(path.c_str(), R_OK) != 0) {
                return Failure{kExitBadInput, command.text + ": cannot read '" + command.file +
                                                  "': " + std::strerror(errno)};
            }
        } else if (command.kind == CommandKind::Read) {
            if (std::filesystem::is_directory(path, error)) {
                return Failure{kExitBadInput, command.text + ": '" + command.file +
                                                  "' is a directory: name a file to read into"};
            }
            // For out.bin there is no parent path and the current directory is tested; for
            // logs/out.bin it is logs. The directory has to exist because OutputFile::create puts
            // its temporary file there, beside the final name.
            const std::filesystem::path parent =
                path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
            if (!std::filesystem::is_directory(parent, error)) {
                return Failure{kExitBadInput, command.text + ": no directory '" +
                                                  parent.string() + "' to read into"};
            }
        }
    }
    return std::nullopt;
}

// The refusals go from the address to the image to its directory, and the image is made only after
// all of them have passed. An image that already exists is never overwritten. On success the
// position of the new cartridge is recorded, so that the next run finds an entry for it.
std::optional<Failure> Session::make_cartridge(const Command& create) {
    const std::optional<std::filesystem::path> image = emulated_image(device_choice_.address);
    if (!image) {
        return Failure{kExitBadInput, "create: only emulated cartridges can be made: name one "
                                      "with -f sim:PATH"};
    }
    std::error_code error;
    if (std::filesystem::exists(*image, error)) {
        return Failure{kExitBadInput, "create: '" + image->string() +
                                          "' already exists; remove it first or name another "
                                          "image"};
    }
    // The default cartridge's directory is zrt-mt's own to make; any other is the user's.
    if (device_choice_.is_default) std::filesystem::create_directories(image->parent_path(), error);
    // An error from making the default directory just above is caught here, since a directory that
    // could not be made fails this test. An image given as a bare name has no parent path and goes
    // into the current directory.
    if (image->has_parent_path() && !std::filesystem::is_directory(image->parent_path(), error)) {
        return Failure{kExitBadInput,
                       "create: no directory '" + image->parent_path().string() + "'"};
    }
    if (create.capacity_bytes != create.capacity_asked) {
        std::cerr << "zrt-mt: create: the capacity is " << bytes_words(create.capacity_bytes)
                  << ", rounded down from " << create.capacity_asked
                  << " bytes: a cartridge holds whole units of "
                  << human_bytes(devices::emulated_cartridge_limits().capacity_unit_bytes)
                  << ", up to " << bytes_words(devices::emulated_cartridge_limits().max_capacity_bytes)
                  << "\n";
    }
    const CartridgeSettings settings{create.capacity_bytes, create.extra_partition_megabytes,
                             create.write_protect};
    Status made = create_cartridge(device_choice_.address, settings);
    if (!made) return Failure{kExitRequestFailed, "create: " + made.error().message};
    // The image is sparse: the filesystem is asked for room only as data is written.
    const std::optional<std::uint64_t> space = devices::image_space(device_choice_.address);
    if (space && *space < create.capacity_bytes) {
        std::cerr << "zrt-mt: create: warning: the filesystem of " << printable(image->string())
                  << " has room for " << human_bytes(*space) << " more, less than the capacity of "
                  << human_bytes(create.capacity_bytes)
                  << ": writes will fail with the filesystem full before the cartridge is\n";
    }
    record_new_cartridge();
    return std::nullopt;
}

// Keeps where the drive is left for the next run; one that cannot be kept only costs the next
// run a positioning command.
void Session::keep_position(const LeftAt& left) const {
    // A positions file that cannot be named and a record that cannot be stored both end up in
    // kept, so one message serves both. The caller is not told: losing the record does not fail
    // the run.
    Result<std::filesystem::path> file = positions_file();
    Status kept = file ? PositionStore(*file).record(position_key(), left) : Status(file.error());
    if (!kept) {
        std::cerr << "zrt-mt: where the drive is left cannot be kept ("
                  << printable(kept.error().message)
                  << "): the next run will ask for the tape to be positioned\n";
    }
}

// A new cartridge stands at its beginning, where its maker put it.
void Session::record_new_cartridge() const {
    // The four values say that the drive is not in use, that its position is known, that it stands
    // at block 0 of partition 0, and that there is no doubt to report. leave_drive fills the same
    // fields at the end of a run.
    keep_position(LeftAt{false, true, TapePosition{0, 0}, {}});
}

std::optional<Failure> Session::make_default_cartridge() {
    const std::optional<std::filesystem::path> image = emulated_image(device_choice_.address);
    std::error_code error;
    // An image that is already there is left as it is, so this can be called again on each run
    // that uses the default device. An address without an image has nothing to be made either.
    if (!image || std::filesystem::exists(*image, error)) return std::nullopt;
    std::filesystem::create_directories(image->parent_path(), error);
    if (error) {
        return Failure{kExitRequestFailed, "cannot make the directory of the default cartridge " +
                                               image->parent_path().string() + ": " +
                                               error.message()};
    }
    CartridgeSettings settings;
    settings.capacity_bytes = kDefaultCartridgeBytes;
    Status made = create_cartridge(device_choice_.address, settings);
    if (!made) {
        return Failure{kExitRequestFailed,
                       "cannot make the default cartridge: " + made.error().message};
    }
    std::cerr << "zrt-mt: made the default cartridge " << printable(image->string()) << " ("
              << human_bytes(kDefaultCartridgeBytes) << ")\n";
    record_new_cartridge();
    return std::nullopt;
}

std::optional<Failure> Session::open_drive() {
    // A second call does nothing. The order of the steps matters: the image is looked for before
    // the address is opened, the transport is questioned while it is still held here, then it goes
    // to the observing wrapper and on to the driver, and last the first status is taken and the
    // position judged from it.
    if (device_) return std::nullopt;
    const std::optional<std::filesystem::path> image = emulated_image(device_choice_.address);
    std::error_code error;
    if (image && !std::filesystem::exists(*image, error)) {
        return Failure{kExitBadInput, "no cartridge image at '" + image->string() +
                                          "': make one with 'zrt-mt -f " +
                                          device_choice_.address + " create --capacity 1G'"};
    }
    const int trace = invocation_.options.trace;
    devices::OpenOptions open_options;
    // Commands sent during the opening go out before the ObservedTransport below exists, so
    // tracing them takes an observer of its own.
    if (trace > 0) {
        open_options.observer = [trace](const ScsiCommand& command, const ScsiOutcome& outcome,
                                        std::span<const std::uint8_t> sense) {
            std::cerr << trace_lines(CommandRecord{command.cdb, command.direction, {},
                                                   command.timeout_seconds, outcome, sense},
                                     trace);
        };
    }
    devices::OpenResult transport = devices::open_transport(device_choice_.address, open_options);
    if (!transport) {
        const bool bad_address = transport.error().kind == devices::OpenErrorKind::BadAddress;
        return Failure{bad_address ? kExitBadInput : kExitRequestFailed,
                       "cannot open " + shown_address(device_choice_.address) + ": " +
                           transport.error().message};
    }
    if (const std::optional<std::string> warning =
            devices::opening_warning(device_choice_.address)) {
        std::cerr << "zrt-mt: warning: " << *warning << "\n";
    }
    // The health and the transfer limit are asked for now because the transport is moved into the
    // wrapper below and cannot be used from here afterwards. max_transfer_ is later needed by
    // check_block_fits and read.
    image_health_ = (*transport)->image_health();
    if (image_health_ && image_health_->any()) remember_damage(*image_health_);
    max_transfer_ = (*transport)->max_transfer_bytes();
    // The callback keeps a pointer to this Session, so the Session must stay where it is for as
    // long as device_ lives. A layer, when one is given, lies beneath the observer: the trace and
    // note_attention then see the outcome that the layer passed up, not the one below it.
    auto observed = std::make_unique<ObservedTransport>(
        layer_ ? layer_(std::move(*transport)) : std::move(*transport), [this, trace](const CommandRecord& record) {
            if (trace > 0) std::cerr << trace_lines(record, trace);
            note_attention(record);
        });
    Result<std::unique_ptr<TapeDevice>> device = TapeDevice::attach(std::move(observed));
    if (!device) {
        return Failure{kExitRequestFailed,
                       "cannot use " + shown_address(device_choice_.address) + ": " +
                           device.error().message};
    }
    // Stored before the first status request, because judge_position and drive_position reach the
    // drive through device_.
    device_ = std::move(*device);
    // The drive's first answer after power-on or a cartridge change is a unit attention: a
    // report of its state, not a failure of the first command, so one status request takes it.
    const TAPE_STATUS first = device_->get_status();
    if (trace > 0 && (first == TAPE_STATUS_BUS_RESET || first == TAPE_STATUS_MEDIA_CHANGED)) {
        std::cerr << "    (" << status_name(first) << " taken as the drive's state report)\n";
    }
    judge_position(first);
    return std::nullopt;
}

std::optional<TapePosition> Session::drive_position() {
    // The request numbers partitions from kRecordPartitionBase, and taking that off gives the
    // numbers used in records and messages; Seek in run_command adds it back. A drive that does
    // not answer gives an empty result, which callers take as an unknown place and not as a
    // failure of the command.
    TAPE_GET_POSITION request{};
    request.Type = TAPE_LOGICAL_POSITION;
    if (device_->get_position(request) != TAPE_STATUS_SUCCESS) return std::nullopt;
    return TapePosition{request.Partition - kRecordPartitionBase,
                        static_cast<std::uint64_t>(request.Offset.QuadPart)};
}

// An emulated drive is known by its image, however the path to it is written.
std::string Session::position_key() const {
    const std::optional<std::filesystem::path> image = emulated_image(device_choice_.address);
    if (!image) return device_choice_.address;
    std::error_code error;
    // Links and dot segments are resolved, so tape.zrt and ./tape.zrt give one key, and
    // weakly_canonical accepts parts of the path that do not exist yet. On an error the absolute
    // path takes its place. Records are looked up by this exact string, so a change in its form
    // would hide those already stored.
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(*image, error);
    return "sim:" + (error ? std::filesystem::absolute(*image, error) : canonical).string();
}

void Session::judge_position(TAPE_STATUS opening) {
    // A status that is neither success, a reset nor a cartridge change counts as not ready,
    // including failures that have nothing to do with the cartridge.
    const OpeningReport report = opening == TAPE_STATUS_BUS_RESET     ? OpeningReport::PowerOnOrReset
                                 : opening == TAPE_STATUS_MEDIA_CHANGED ? OpeningReport::CartridgeChanged
                                 : opening == TAPE_STATUS_SUCCESS       ? OpeningReport::Ready
                                                                        : OpeningReport::NotReady;
    // The drive is asked while watching_attentions_ is still false, so a unit attention in this
    // answer is not taken for something that happened during the run. judge_opening then weighs
    // three things: the stored record, or the error met in reading it, the opening report, and the
    // place the drive gives now.
    const std::optional<TapePosition> now = drive_position();
    Result<std::filesystem::path> file = positions_file();
    Result<std::optional<LeftAt>> record =
        file ? PositionStore(*file).lookup(position_key()) : Result<std::optional<LeftAt>>(file.error());
    const PositionJudgement judgement = judge_opening(record, report, now);
    position_known_ = judgement.known;
    position_doubt_ = judgement.doubt;
    // From here on, a reset or a cartridge change seen by note_attention takes the position away
    // again, even if it has just been judged as known.
    watching_attentions_ = true;
    // Marked in use before anything moves the tape: a run that is killed leaves it so.
    keep_position(LeftAt{true, false, now, {}});
}

void Session::note_attention(const CommandRecord& record) {
    // This runs for each command sent through the observed transport, queries included. A drive
    // reports a unit attention once, on whichever command happens to come next, so a reset that
    // shows up in the answer to a status request must still stop a later write.
    if (!watching_attentions_) return;
    if (record.outcome.transport != TransportResult::Delivered) {
        lose_position("a command got no answer from the drive, so where the tape stopped is not "
                      "known");
        return;
    }
    // The drive has answered by this point. Sense data matters here only with a CHECK CONDITION,
    // and of the unit attentions just the reset and the cartridge change put the position in
    // doubt; others, such as changed mode parameters, do not move the tape.
    if (record.outcome.scsi_status != kScsiStatusCheckCondition) return;
    const SenseData sense = parse_sense(record.sense);
    if (!sense.recognised || sense.key != kSenseKeyUnitAttention) return;
    if (sense.asc == kAscPowerOnOrReset) {
        lose_position("the drive reported a power-on or reset during the run");
    } else if (sense.asc == kAscMediumMayHaveChanged) {
        lose_position("the drive reported a cartridge change during the run");
    }
}

void Session::lose_position(std::string doubt) {
    // The first reason stays. When a reset has already put the position in doubt, a later command
    // without an answer does not replace what the user is told. An unknown position that has no
    // reason yet still receives one.
    if (!position_known_ && !position_doubt_.empty()) return;
    position_known_ = false;
    position_doubt_ = std::move(doubt);
}

std::optional<Failure> Session::refuse_unpositioned(const Command& command) const {
    // This is asked before every command and not just at the start, since doubt can arise on the
    // way. In rewind, status, write, a reset noticed during status stops the write, although the
    // rewind had made the position known.
    if (position_known_ || !writes_the_tape(command.kind)) return std::nullopt;
    return Failure{kExitRequestFailed,
                   printable(command.text) + ": not done, as it would write where the tape was not "
                   "positioned: " + position_doubt_ +
                   ". Position the tape first, in this run or an earlier one: 'rewind' to write "
                   "from the beginning, 'eod' to append after the recorded data, or 'seek "
                   "BLOCK'"};
}

// A run whose tape is not where the user put it is refused before anything is done when a
// writing command comes before any command that positions the tape.
std::optional<Failure> Session::first_unpositioned_write(std::size_t from) const {
    if (position_known_) return std::nullopt;
    // The scan starts at the command about to run and stops at whichever comes first, a
    // positioning command or a writing one. Status, write is refused before status is done;
    // status, rewind, write passes, because the rewind settles the place before the write.
    for (std::size_t i = from; i < invocation_.commands.size(); ++i) {
        const Command& command = invocation_.commands[i];
        if (positions_the_tape(command.kind)) return std::nullopt;
        if (std::optional<Failure> refused = refuse_unpositioned(command)) return refused;
    }
    return std::nullopt;
}

void Session::after_command(const Command& command) {
    // Called for commands that succeeded. A rewind, eod, seek or load settles the position
    // whatever doubt there was, even one raised while it ran, since the tape has ended at a place
    // the user named. Relative moves change nothing here: a known position stays known and a
    // doubtful one stays doubtful.
    if (positions_the_tape(command.kind)) {
        position_known_ = true;
        position_doubt_.clear();
    } else if (command.kind == CommandKind::Unload) {
        position_known_ = false;
        position_doubt_ = "the cartridge was unloaded";
    }
}

Failure Session::request_failed(TAPE_STATUS status) {
    std::string message = std::string(status_name(status)) + ": " +
                          std::string(status_message(status));
    // The message takes the most specific cause available: a host fault if there is one, else the
    // last failed command with its outcome and sense, else the status alone. These come from the
    // driver's memory of its latest request, so this has to be called before the drive is asked
    // anything more.
    const HostFault fault = device_ ? device_->last_host_fault() : HostFault::None;
    if (fault != HostFault::None) {
        message += " (" + std::string(host_fault_message(fault)) + ")";
    } else if (device_ && device_->last_failure() != nullptr) {
        const FailedCommand& failed = *device_->last_failure();
        message += " (" + operation_name(failed.cdb) + ": " +
                   describe_outcome(failed.outcome, failed.sense) +
                   (failed.detail.empty() ? "" : "; " + failed.detail) + ")";
    }
    return Failure{kExitRequestFailed, message};
}

void Session::remember_damage(const devices::ImageHealth& health) {
    const std::string words = health_words(health);
    std::cerr << "zrt-mt: warning: the cartridge image is damaged: " << words << "\n";
    // device_ is still empty while the drive is being opened, so remember_failure cannot serve
    // here and the record is built by hand. ErrstatStore::record replaces what is held for an
    // address, so a command that fails later in the run takes the place of this entry.
    Result<std::filesystem::path> file = errstat_file();
    if (!file) return;
    const json record = {{"command", "open"},
                         {"message", "the cartridge image is damaged: " + words},
                         {"damage", health_json(health)}};
    if (Status kept = ErrstatStore(*file).record(device_choice_.address, record); !kept) {
        std::cerr << "zrt-mt: the damage is not kept for errstat: " << kept.error().message
                  << "\n";
    }
}

Outcome Session::repair(const Command& command) {
    std::error_code error;
    // A name already in use is refused before the copying starts, so repair does not overwrite a
    // file, not even an earlier repaired copy. The copy works from the device address without
    // device_, which lets it run on an image that open_drive could not use.
    if (std::filesystem::exists(command.file, error)) {
        return Failure{kExitBadInput, "'" + command.file +
                                          "' already exists: repair makes a new image; name "
                                          "another"};
    }
    Result<devices::ImageCopy> copy = devices::copy_emulated_image(device_choice_.address,
                                                                   command.file);
    if (!copy) return Failure{kExitRequestFailed, copy.error().message};
    return CommandOutput{copy_json(*copy, command.file), copy_words(*copy, command.file)};
}

// The driver refuses a position the drive answered without one (READ POSITION with its block
// position unknown): no command failed, and the drive refused nothing.
Failure Session::position_failed(TAPE_STATUS status) {
    // All three conditions must hold. With a failed command or a host fault on record, the status
    // has a cause that request_failed can describe, and the text here would be untrue.
    if (status == TAPE_STATUS_INVALID_DEVICE_REQUEST && device_->last_failure() == nullptr &&
        device_->last_host_fault() == HostFault::None) {
        return Failure{kExitRequestFailed,
                       std::string(status_name(status)) +
                           ": the drive did not report a position (its READ POSITION answer "
                           "gives no block position)"};
    }
    return request_failed(status);
}

void Session::remember_failure(const Command& command, const Failure& failure) {
    // This must run before device_ is closed, as last_failure points into it. kept_failure_ goes
    // first because write asks the drive for its position after its command has failed, and that
    // query may have changed what the driver remembers. A record that cannot be stored is
    // mentioned on stderr and leaves the command's own failure as it is.
    if (failure.exit_code != kExitRequestFailed || !device_) return;
    json record = {{"command", printable(command.text)}, {"message", printable(failure.message)}};
    const FailedCommand* failed = kept_failure_ ? &*kept_failure_ : device_->last_failure();
    if (failed != nullptr) record["failed_command"] = failed_command_json(*failed);
    Result<std::filesystem::path> file = errstat_file();
    if (!file) {
        std::cerr << "zrt-mt: the failure is not kept for errstat: " << file.error().message
                  << "\n";
        return;
    }
    Status kept = ErrstatStore(*file).record(device_choice_.address, record);
    if (!kept) {
        std::cerr << "zrt-mt: the failure is not kept for errstat: "
                  << printable(kept.error().message) << "\n";
    }
}

std::optional<Failure> Session::close_tape_file() {
    if (!tape_file_open_) return std::nullopt;
    // Cleared before the mark is tried, so the mark is tried once. If it fails ahead of a rewind,
    // the run ends and leave_drive comes here again, finds no open file and sends no second mark.
    tape_file_open_ = false;
    TAPE_WRITE_MARKS mark{};
    mark.Type = TAPE_FILEMARKS;
    mark.Count = 1;
    const TAPE_STATUS status = device_->write_marks(mark);
    if (status != TAPE_STATUS_SUCCESS && status != TAPE_STATUS_END_OF_MEDIA) {
        Failure failure = request_failed(status);
        failure.message = "the filemark after the data written: " + failure.message;
        return failure;
    }
    ++filemarks_added_;
    // This mark is not a command of the user's, so track never sees it and the counts are moved on
    // here. The number rises only when it was known, while the block restarts at 0 either way.
    if (tape_file_) ++*tape_file_;
    block_in_file_ = 0;
    std::cerr << "zrt-mt: wrote a filemark after the data, which ends the tape file\n";
    if (status == TAPE_STATUS_END_OF_MEDIA) {
        warn_early("the filemark is");
        early_warning_ = true;
    }
    return std::nullopt;
}

// A mark the drive took inside its early-warning zone is on tape: a warning, not a failure.
void Session::warn_early(const char* what) const {
    std::cerr << "zrt-mt: " << what << " written, inside the early-warning zone: the end of "
                 "the medium is near\n";
}

Status Session::print(const std::string& text) {
    // The text goes straight to the descriptor and an error comes back from this call. Through a
    // buffered stream it would show up later, when run has already counted the command as done.
    return write_all_to(STDOUT_FILENO,
                        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                        SignalWatch::None);
}

// A fault of zrt-mt itself still ends the run through its ordinary end: the tape file is
// closed and the drive left as after any failure.
template <class Step>
std::optional<Failure> last_resort(Step&& step) {
    // An exception becomes a Failure with kExitRequestFailed, so run goes on to leave_drive and to
    // its report instead of unwinding past them. run wraps the commands and the ending in separate
    // calls, so a throw in the one does not skip the other.
    try {
        return step();
    } catch (const std::exception& error) {
        return Failure{kExitRequestFailed,
                       std::string("internal error of zrt-mt: ") + printable(error.what())};
    } catch (...) {
        return Failure{kExitRequestFailed, "internal error of zrt-mt"};
    }
}

// Ends the tape file when one is open, says where the tape stands after an interrupt, and
// keeps where the drive is left for the next run.
std::optional<Failure> Session::leave_drive(int signal, bool say_where) {
    // A signal that cut a message short must not silence the ones that say how the run ended.
    std::cerr.clear();
    // Remembered before the closing clears the flag: the message about a further signal below is
    // due only when there was a file to close.
    const bool file_was_open = tape_file_open_;
    std::optional<Failure> closing;
    // With the position in doubt no mark is written, since it would go wherever the tape now
    // happens to stand. The flag is cleared all the same, so that the file counts as dealt with,
    // and the caller gets a failure that says why it has no end.
    if (tape_file_open_ && !position_known_) {
        tape_file_open_ = false;
        closing = Failure{kExitRequestFailed,
                          "the tape file is not ended with a filemark: " + position_doubt_ +
                              ", and a filemark written there could land on other data"};
    } else {
        closing = close_tape_file();
    }
    // Asked after the closing mark, so that the place shown and the place recorded are where the
    // tape really is left, behind that mark.
    const std::optional<TapePosition> now = drive_position();
    if (signal != 0 || say_where) {
        std::cerr << "zrt-mt: "
                  << (now ? "the tape is now at " + position_words(*now)
                          : std::string("where the tape now stands could not be asked"))
                  << "\n";
    }
    if (interrupt_count() > 1 && file_was_open) {
        std::cerr << "zrt-mt: a further " << signal_name(signal)
                  << " came while the run was ending: "
                  << (closing ? "the closing filemark could not be written"
                              : "the closing filemark was still written")
                  << "\n";
    }
    // This replaces the in-use record that judge_position stored, so it belongs at the end, when
    // nothing moves the tape any more. If the position is unknown, the doubt is stored with it for
    // the next run.
    keep_position(LeftAt{false, position_known_, now, position_doubt_});
    return closing;
}

// A command that was run and failed is listed with the others, saying why.
json failed_result(const std::string& command, const Failure& failure) {
    return {{"command", printable(command)},
            {"ok", false},
            {"error", {{"message", printable(failure.message)}, {"exit_status", failure.exit_code}}}};
}

int Session::run() {
    // The document is filled along the way in both output modes and printed in one piece at the
    // end in JSON mode, so standard output holds one complete document even after a failure.
    json document = {{"device", printable(shown_address(device_choice_.address))},
                     {"results", json::array()}};
    int exit_code = kExitDone;
    std::optional<Failure> failure = check_files();
    // The index of the first command that has not been run. A command that failed while running is
    // passed over, as it is listed in the results: if the second of four fails, next becomes 2 and
    // the third and fourth are reported as not run. If the drive cannot be opened or the command
    // is refused beforehand, next stays, and that command itself is among those not run.
    std::size_t next = 0;
    const std::vector<Command>& commands = invocation_.commands;
    // A failed transfer says where it left the tape.
    bool say_where = false;

    // A leading repair or create is handled here, ahead of the branch that makes the default
    // cartridge: otherwise create would find an image made a moment before and refuse to replace
    // it. Commands that follow either of them go on through the loop below.
    if (!failure && !commands.empty() && commands.front().kind == CommandKind::Repair) {
        Outcome outcome = repair(commands.front());
        if (auto* bad = std::get_if<Failure>(&outcome)) {
            document["results"].push_back(failed_result(commands.front().text, *bad));
            bad->message = commands.front().text + ": " + bad->message;
            failure = std::move(*bad);
        } else {
            CommandOutput& output = std::get<CommandOutput>(outcome);
            if (!invocation_.options.json) std::cout << output.text << std::flush;
            document["results"].push_back({{"command", commands.front().text},
                                           {"ok", true},
                                           {"result", std::move(output.result)}});
        }
        next = 1;
    } else if (!failure && !commands.empty() && commands.front().kind == CommandKind::Create) {
        failure = make_cartridge(commands.front());
        if (!failure) {
            document["results"].push_back({{"command", printable(commands.front().text)},
                                           {"ok", true},
                                           {"result", json::object()}});
            next = 1;
        }
    } else if (!failure && device_choice_.is_default) {
        failure = make_default_cartridge();
    }

    // A signal is looked for between commands here. One that arrives during a transfer comes back
    // through the transfer's own failure, so that the blocks already moved are reported.
    for (; !failure && next < commands.size() && interrupting_signal() == 0; ++next) {
        const Command& command = commands[next];
        failure = last_resort([&]() -> std::optional<Failure> {
            // The drive is opened when a command first needs it, so errstat followed by status
            // still shows its record if the drive cannot be opened. The check of the remaining
            // command line follows the opening because it depends on the judgement of the position
            // made there.
            if (needs_drive(command) && !device_) {
                if (std::optional<Failure> opened = open_drive()) return opened;
                if (std::optional<Failure> refused = first_unpositioned_write(next)) return refused;
            }
            if (std::optional<Failure> refused = refuse_unpositioned(command)) return refused;
            if (leaves_the_written_data(command.kind)) {
                // A closing filemark that fails keeps the command from running, so the tape is not
                // rewound or unloaded as if the data before it had been ended properly.
                if (std::optional<Failure> closing = close_tape_file()) return closing;
            }
            // Transfers show their own progress; a trace shows every command as it goes.
            const bool transfer =
                command.kind == CommandKind::Write || command.kind == CommandKind::Read;
            std::optional<WaitNotice> waiting;
            // The notice sits in an optional so that it can be ended right after the command; as a
            // plain local it would live on until after the messages and output below.
            waiting.emplace(printable(command.text), !transfer && invocation_.options.trace == 0);
            Outcome outcome = run_command(command);
            waiting.reset();
            // A failed outcome gives a null pointer here, which makes track forget the file and
            // the block. The call stands before the result is moved into the document, because
            // track reads the block counts from it.
            track(command, std::get_if<CommandOutput>(&outcome));
            if (auto* bad = std::get_if<Failure>(&outcome)) {
                // The results get the message without a prefix, as the command has a field of its
                // own there. The command's text is put in front afterwards, for stderr and for
                // errstat.
                document["results"].push_back(failed_result(command.text, *bad));
                bad->message = printable(command.text) + ": " + bad->message;
                remember_failure(command, *bad);
                say_where = command.kind == CommandKind::Write || command.kind == CommandKind::Read;
                // The failed command is named in the message; those after it were not run.
                ++next;
                return std::move(*bad);
            }
            after_command(command);
            CommandOutput& output = std::get<CommandOutput>(outcome);
            if (!invocation_.options.json) {
                Status printed = print(output.text);
                if (!printed) {
                    // In text mode output_written does not learn of this failure, so clearing the
                    // record here is what keeps the end of the run from forgetting something the
                    // user has not seen. The command itself was carried out, hence the step of
                    // next.
                    errstat_shown_.reset();
                    ++next;
                    return Failure{kExitRequestFailed,
                                   printable(command.text) + ": " + printed.error().message};
                }
            }
            document["results"].push_back({{"command", printable(command.text)},
                                           {"ok", true},
                                           {"result", std::move(output.result)}});
            return std::nullopt;
        });
        if (failure) break;
    }

    const int signal = interrupting_signal();
    // A signal decides the exit code even when a command has failed for a reason of its own:
    // SIGINT, which is 2, gives 130. The message of such a failure is kept; without one, a message
    // is made that names the command the signal came before, if any was left.
    if (signal != 0) {
        if (!failure) {
            failure = Failure{kSignalExitBase + signal,
                              "interrupted by " + signal_name(signal) +
                                  (next < commands.size()
                                       ? " before '" + printable(commands[next].text) + "'"
                                       : std::string())};
        }
        failure->exit_code = kSignalExitBase + signal;
    }

    // Said as it happened, before what the end of the run does about it.
    std::cerr.clear();
    if (failure) {
        failure->message = printable(failure->message);
        std::cerr << "zrt-mt: " << failure->message << "\n";
    }
    // The end of the run closes the tape file as closing a tape device does, after a failed
    // command too: the data written before it is then a whole tape file.
    if (device_) {
        std::optional<Failure> closing =
            last_resort([&] { return leave_drive(signal, say_where && failure.has_value()); });
        if (closing) {
            closing->message = printable(closing->message);
            std::cerr << "zrt-mt: " << closing->message << "\n";
            // The first cause wins. An error of the ending is printed in any case, but it sets the
            // exit code and the JSON error only when the commands themselves went well.
            if (!failure) failure = std::move(closing);
        }
        // Closing the drive is what tells an emulated drive the run ended cleanly.
        device_.reset();
    }
    if (failure) {
        exit_code = failure->exit_code;
        document["error"] = {{"message", failure->message}, {"exit_status", exit_code}};
        if (signal != 0) document["error"]["signal"] = signal_name(signal);
        json not_run = json::array();
        for (std::size_t i = next; i < commands.size(); ++i) {
            not_run.push_back(printable(commands[i].text));
        }
        if (!not_run.empty()) {
            std::string words;
            for (const auto& text : not_run) words += " '" + text.get<std::string>() + "'";
            std::cerr << "zrt-mt: not run:" << words << "\n";
            document["not_run"] = not_run;
        }
    }
    if (filemarks_added_ > 0) document["filemarks_added"] = filemarks_added_;
    document["ok"] = !failure.has_value();
    bool output_written = true;
    if (invocation_.options.json) {
        // The replace handler puts a substitute character where text is not valid UTF-8. By
        // default dump would throw on such bytes, which a file name can contain, and this call is
        // outside last_resort.
        Status printed =
            print(document.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
        if (!printed) {
            output_written = false;
            std::cerr << "zrt-mt: " << printed.error().message << "\n";
        }
    }
    // Output that only fails when it is closed (a full disk behind a buffer) fails the run too.
    if (::close(STDOUT_FILENO) != 0 && errno != EBADF) {
        output_written = false;
        std::cerr << "zrt-mt: cannot write the output: " << std::strerror(errno) << "\n";
    }
    // Output that was lost changes the exit code only of a run that was otherwise done; a code set
    // by a failure or a signal stays.
    if (!output_written && exit_code == kExitDone) exit_code = kExitRequestFailed;
    // Done after standard output has been closed without an error, since a record dropped earlier
    // would be lost together with its text.
    if (output_written && errstat_shown_) forget_errstat();
    // Last of all, because the process may end in this call: the drive has been left, the output
    // closed and errstat's record dealt with by now.
    if (signal != 0) end_by_signal(signal);
    return exit_code;
}

Outcome Session::run_command(const Command& command) {
    // The sign of count carries the direction: 2 moves towards the end of the tape and -2 back
    // towards its beginning. The request is not an immediate one, so it is answered when the move
    // is over.
    const auto space = [&](ULONG method, LONGLONG count) {
        TAPE_SET_POSITION request{};
        request.Method = method;
        request.Offset.QuadPart = count;
        return position_request(request);
    };
    switch (command.kind) {
        case CommandKind::Status: return status();
        case CommandKind::Rewind: {
            TAPE_SET_POSITION request{};
            request.Method = TAPE_REWIND;
            request.Immediate = command.immediate ? TRUE : FALSE;
            return position_request(request);
        }
        case CommandKind::ForwardFiles: return space(TAPE_SPACE_FILEMARKS, command.number);
        // The number is widened to a signed 64-bit value before the minus is applied. An unsigned
        // 32-bit 3, negated in its own type, would become 4294967293 and send the tape forwards.
        case CommandKind::BackFiles: return space(TAPE_SPACE_FILEMARKS, -LONGLONG{command.number});
        case CommandKind::ForwardRecords:
            return space(TAPE_SPACE_RELATIVE_BLOCKS, command.number);
        case CommandKind::BackRecords:
            return space(TAPE_SPACE_RELATIVE_BLOCKS, -LONGLONG{command.number});
        case CommandKind::EndOfData: return space(TAPE_SPACE_END_OF_DATA, 0);
        case CommandKind::Seek: {
            TAPE_SET_POSITION request{};
            request.Method = TAPE_LOGICAL_BLOCK;
            // A partition given by the user is raised by kRecordPartitionBase, which
            // drive_position takes off again. Without one the request carries 0, which in the
            // Windows tape interface stands for the current partition.
            request.Partition = command.partition ? *command.partition + kRecordPartitionBase : 0;
            request.Offset.QuadPart = command.number;
            request.Immediate = command.immediate ? TRUE : FALSE;
            return position_request(request);
        }
        case CommandKind::Tell: return tell();
        case CommandKind::Load: return prepare(TAPE_LOAD, command.immediate);
        case CommandKind::Unload: return prepare(TAPE_UNLOAD, command.immediate);
        case CommandKind::Lock: return prepare(TAPE_LOCK, false);
        case CommandKind::Unlock: return prepare(TAPE_UNLOCK, false);
        case CommandKind::Erase: {
            TAPE_ERASE request{};
            request.Type = command.long_erase ? TAPE_ERASE_LONG : TAPE_ERASE_SHORT;
            request.Immediate = command.immediate ? TRUE : FALSE;
            const TAPE_STATUS status = device_->erase(request);
            if (status != TAPE_STATUS_SUCCESS) return request_failed(status);
            return CommandOutput{};
        }
        case CommandKind::WriteFilemarks:
        case CommandKind::WriteSetmarks: {
            TAPE_WRITE_MARKS request{};
            request.Type =
                command.kind == CommandKind::WriteSetmarks ? TAPE_SETMARKS : TAPE_FILEMARKS;
            request.Count = command.number;
            request.Immediate = command.immediate ? TRUE : FALSE;
            const TAPE_STATUS status = device_->write_marks(request);
            // An end-of-media status counts as success here, because the marks are on tape: the
            // result then carries end_of_medium_warning and stderr gets a line, but the run goes
            // on to its next command.
            if (status != TAPE_STATUS_SUCCESS && status != TAPE_STATUS_END_OF_MEDIA) {
                return request_failed(status);
            }
            // weof 0 only flushes: the tape file stays open, to be ended at close.
            if (command.number > 0) tape_file_open_ = false;
            json result = {{"marks", command.number}};
            if (status == TAPE_STATUS_END_OF_MEDIA) {
                warn_early(command.kind == CommandKind::WriteSetmarks ? "the setmarks are"
                                                                     : "the filemarks are");
                result["end_of_medium_warning"] = true;
                early_warning_ = true;
            }
            return CommandOutput{result, ""};
        }
        case CommandKind::SetBlockSize: {
            TAPE_SET_MEDIA_PARAMETERS request{};
            // A size of 0 selects variable blocks. The session does not remember the setting:
            // block_mode asks the drive for it again before each transfer.
            request.BlockSize = command.number;
            const TAPE_STATUS status = device_->set_media_parameters(request);
            if (status != TAPE_STATUS_SUCCESS) return request_failed(status);
            return CommandOutput{{{"block_size", command.number}}, ""};
        }
        case CommandKind::Compression:
        case CommandKind::ReportSetmarks: return drive_setting(command);
        case CommandKind::MakePartitions: {
            TAPE_CREATE_PARTITION request{};
            request.Method = command.partition_method;
            // A size above 0 asks for two partitions and a size of 0 for one. With the number 100
            // the request has Count 2 and Size 100; with 0 it has Count 1 and Size 0, which makes
            // the tape a single partition.
            request.Count = command.number > 0 ? 2 : 1;
            request.Size = command.number;
            const TAPE_STATUS status = device_->create_partition(request);
            if (status != TAPE_STATUS_SUCCESS) return request_failed(status);
            // Partitioning erases the tape: the file being written is gone, and no mark is due.
            tape_file_open_ = false;
            return CommandOutput{{{"partition_count", request.Count}, {"size", command.number}}, ""};
        }
        case CommandKind::DriveParameters: return drive_parameters();
        case CommandKind::MediaParameters: return media_parameters();
        case CommandKind::MediaTypes: return media_types();
        case CommandKind::Write: return write(command);
        case CommandKind::Read: return read(command);
        case CommandKind::ErrorStatus: return errstat();
        case CommandKind::Repair: return repair(command);
        case CommandKind::Create: break;
    }
    // Reached by a create that is not the first command, since run handles a leading one itself
    // and starts its loop behind it. A repair is different: run_command carries it out wherever it
    // stands. As bad input, this failure is not kept for errstat.
    return Failure{kExitBadInput, "create must come first"};
}

Outcome Session::position_request(TAPE_SET_POSITION request) {
    // Success says nothing of where the tape now stands. run passes the command on to track and
    // after_command, which work that out from its kind and its number.
    const TAPE_STATUS status = device_->set_position(request);
    if (status != TAPE_STATUS_SUCCESS) return request_failed(status);
    return CommandOutput{};
}

Outcome Session::tell() {
    TAPE_GET_POSITION request{};
    request.Type = TAPE_LOGICAL_POSITION;
    const TAPE_STATUS status = device_->get_position(request);
    if (status != TAPE_STATUS_SUCCESS) return position_failed(status);
    // A tell at block 0 also teaches the session the file number, which a later status in the same
    // run can then show.
    observe_position(request);
    return CommandOutput{fields_json(position_fields(request)), position_sentence(request)};
}

Outcome Session::prepare(ULONG operation, bool immediate) {
    TAPE_PREPARE request{};
    request.Operation = operation;
    request.Immediate = immediate ? TRUE : FALSE;
    const TAPE_STATUS status = device_->prepare(request);
    if (status != TAPE_STATUS_SUCCESS) return request_failed(status);
    return CommandOutput{};
}

Outcome Session::drive_setting(const Command& command) {
    TAPE_GET_DRIVE_PARAMETERS current{};
    // There are three exchanges: read the settings, send both, read them again. Turning
    // compression on while setmark reporting is off sends on and off, and the command fails if the
    // last answer still has compression off. Without the first read, the other setting would be
    // switched off along the way.
    TAPE_STATUS status = device_->get_drive_parameters(current);
    if (status != TAPE_STATUS_SUCCESS) return request_failed(status);
    // Both settings go in one request: the one not asked for is sent back as it is.
    TAPE_SET_DRIVE_PARAMETERS request{};
    request.Compression = current.Compression;
    request.ReportSetmarks = current.ReportSetmarks;
    const bool compression = command.kind == CommandKind::Compression;
    (compression ? request.Compression : request.ReportSetmarks) = command.on ? TRUE : FALSE;
    status = device_->set_drive_parameters(request);
    if (status != TAPE_STATUS_SUCCESS) return request_failed(status);
    // A drive that cannot compress accepts the request and stays as it was: read it back so
    // that a setting not taken is not reported as done.
    TAPE_GET_DRIVE_PARAMETERS after{};
    status = device_->get_drive_parameters(after);
    if (status != TAPE_STATUS_SUCCESS) return request_failed(status);
    const bool now_on = (compression ? after.Compression : after.ReportSetmarks) != 0;
    if (now_on != command.on) {
        return Failure{kExitRequestFailed,
                       std::string("the drive kept ") +
                           (compression ? "compression " : "setmark reporting ") +
                           on_off_word(now_on) +
                           (compression ? " (it cannot compress)" : "")};
    }
    return CommandOutput{{{compression ? "compression" : "report_setmarks", command.on}}, ""};
}

Outcome Session::drive_parameters() {
    TAPE_GET_DRIVE_PARAMETERS p{};
    const TAPE_STATUS status = device_->get_drive_parameters(p);
    if (status != TAPE_STATUS_SUCCESS) return request_failed(status);
    const Fields fields = drive_parameter_fields(p);
    return CommandOutput{fields_json(fields), fields_text(fields)};
}

Outcome Session::media_parameters() {
    TAPE_GET_MEDIA_PARAMETERS p{};
    const TAPE_STATUS status = device_->get_media_parameters(p);
    if (status != TAPE_STATUS_SUCCESS) return request_failed(status);
    // The room in the image's filesystem is shown along with the drive's own figures, because a
    // sparse image can fill its disk before the cartridge is full.
    const Fields fields = media_parameter_fields(p, devices::image_space(device_choice_.address));
    return CommandOutput{fields_json(fields), fields_text(fields)};
}

Outcome Session::media_types() {
    GET_MEDIA_TYPES types{};
    const TAPE_STATUS status = device_->get_media_types(types);
    if (status != TAPE_STATUS_SUCCESS) return request_failed(status);
    return CommandOutput{media_types_json(types), media_types_text(types)};
}

// Each record the drive answers is shown with the fields of its own command; one it cannot
// answer is shown as unavailable with its status, so that a drive which refuses some requests
// still tells what it can.
Outcome Session::status() {
    const InquiryInfo& inquiry = device_->inquiry();
    json result = {{"drive",
                    {{"vendor", inquiry.vendor},
                     {"product", inquiry.product},
                     {"revision", inquiry.revision}}}};
    std::string text =
        text_line("drive", inquiry.vendor + " " + inquiry.product + ", revision " + inquiry.revision);
    if (const std::optional<std::string> serial = device_->unit_serial_number()) {
        result["drive"]["serial_number"] = *serial;
        text += text_line("serial number", *serial);
    }
    json unavailable = json::object();
    // Each request below either raises this count or goes through missing, which records the first
    // failure. A count of 0 at the end therefore means that first_failure is set and may be
    // dereferenced. A new request has to keep to the same rule.
    int answered = 0;
    std::optional<Failure> first_failure;
    const auto missing = [&](std::string_view key, std::string_view label, TAPE_STATUS status,
                             const Failure& failure) {
        unavailable[std::string(key)] = std::string(status_name(status));
        text += text_line(label, "unavailable (" + failure.message + ")");
        if (!first_failure) first_failure = failure;
    };

    // No cartridge and not ready are answers about the drive's state, so they count as answered;
    // another failing status is listed as unavailable. The requests about the medium are sent only
    // when a cartridge is loaded, the one for the drive parameters in either case.
    const TAPE_STATUS ready = device_->get_status();
    const bool loaded = ready == TAPE_STATUS_SUCCESS;
    result["loaded"] = loaded;
    if (!loaded) result["cartridge_state"] = std::string(status_name(ready));
    // Filled with what the run knows so far and again after the position request, since
    // observe_position may learn at that point that the tape stands at the beginning.
    TapeFileState tape_state{tape_file_, block_in_file_, {}};
    if (loaded || ready == TAPE_STATUS_NO_MEDIA || ready == TAPE_STATUS_DEVICE_NOT_READY) {
        ++answered;
        text += text_line("cartridge", loaded ? std::string("loaded")
                                       : ready == TAPE_STATUS_NO_MEDIA
                                           ? std::string("none")
                                           : "not ready (" + std::string(status_message(ready)) + ")");
    } else {
        missing("cartridge", "cartridge", ready, request_failed(ready));
    }

    // These two are gathered apart from text because the file number and the flags are printed
    // ahead of them, yet depend on the answers that fill them.
    std::string position_text;
    std::string cartridge_text;
    bool beginning = false;
    bool write_protected = false;
    bool no_room = false;
    if (loaded) {
        GET_MEDIA_TYPES types{};
        const TAPE_STATUS types_status = device_->get_media_types(types);
        if (types_status == TAPE_STATUS_SUCCESS) {
            ++answered;
            result["media_types"] = media_types_json(types);
            if (const std::optional<std::uint8_t> density = mounted_density(types)) {
                result["density_code"] = *density;
            }
            cartridge_text += media_types_text(types, true);
        } else {
            missing("media_types", "media type", types_status, request_failed(types_status));
        }

        TAPE_GET_POSITION position{};
        position.Type = TAPE_LOGICAL_POSITION;
        const TAPE_STATUS position_status = device_->get_position(position);
        if (position_status == TAPE_STATUS_SUCCESS) {
            ++answered;
            const Fields fields = position_fields(position);
            result["position"] = fields_json(fields);
            position_text = fields_text(fields, true);
            beginning = position.Offset.QuadPart == 0;
            observe_position(position);
            tape_state.file = tape_file_;
            tape_state.block = block_in_file_;
        } else {
            missing("position", "position", position_status, position_failed(position_status));
        }

        TAPE_GET_MEDIA_PARAMETERS media{};
        const TAPE_STATUS media_status = device_->get_media_parameters(media);
        if (media_status == TAPE_STATUS_SUCCESS) {
            ++answered;
            const Fields fields =
                media_parameter_fields(media, devices::image_space(device_choice_.address));
            result["media_parameters"] = fields_json(fields);
            cartridge_text += fields_text(fields, true);
            write_protected = media.WriteProtected != 0;
            no_room = media.Remaining.QuadPart == 0;
        } else {
            missing("media_parameters", "media parameters", media_status,
                    request_failed(media_status));
        }
    }

    // The general status flags as mt prints them, from what the drive reported.
    if (beginning) tape_state.flags.emplace_back("BOT");
    // An unknown block is an empty optional, which does not compare equal to 0, so no EOF is
    // claimed for it. At the beginning of a partition the block is 0 as well, and BOT is shown in
    // place of EOF.
    if (!beginning && block_in_file_ == 0) tape_state.flags.emplace_back("EOF");
    if (at_end_of_data_) tape_state.flags.emplace_back("EOD");
    // Either sign is enough: the run met the early-warning zone itself, or the drive reports that
    // no room remains.
    if (loaded && (early_warning_ || no_room)) tape_state.flags.emplace_back("EOT");
    if (write_protected) tape_state.flags.emplace_back("WR_PROT");
    if (loaded) tape_state.flags.emplace_back("ONLINE");
    if (ready == TAPE_STATUS_NO_MEDIA) tape_state.flags.emplace_back("DR_OPEN");
    const Fields file_fields = tape_file_fields(tape_state);
    for (const Field& field : file_fields) result[field.key] = field.value;
    text += fields_text(file_fields) + position_text + cartridge_text;

    TAPE_GET_DRIVE_PARAMETERS drive{};
    const TAPE_STATUS drive_status = device_->get_drive_parameters(drive);
    if (drive_status == TAPE_STATUS_SUCCESS) {
        ++answered;
        const Fields fields = drive_parameter_fields(drive);
        result["drive_parameters"] = fields_json(fields);
        text += fields_text(fields, true);
    } else {
        missing("drive_parameters", "drive parameters", drive_status,
                request_failed(drive_status));
    }
    if (!unavailable.empty()) result["unavailable"] = unavailable;

    if (image_health_) {
        result["damage"] = health_json(*image_health_);
        text += text_line("damage", health_words(*image_health_));
    }

    // A drive that answers nothing after the opening has no state to report.
    if (answered == 0) {
        Failure failure = *first_failure;
        failure.message = "the drive answered none of the status requests: " + failure.message;
        return failure;
    }
    return CommandOutput{result, text};
}

// What reached the output of a read that its output or a signal stopped, and what went back
// to the drive.
std::string delivery_words(const TransferFailure& failure) {
    // done counts whole blocks, while output_bytes counts all that reached the output, so the
    // difference is the cut-off part of one block. With 3 blocks of 1000 bytes done and 3400 bytes
    // out, partial is 400, and the words speak of 3 blocks, the first 400 bytes of the next and
    // 3400 bytes in all.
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
    if (failure.given_back == 0) return words;
    const std::string blocks = std::to_string(failure.given_back) +
                               (failure.given_back == 1 ? " block" : " blocks") +
                               " taken from the drive and not delivered";
    const char* them = failure.given_back == 1 ? "it" : "them";
    return words + (failure.give_back_failed
                        ? "; the " + blocks + " could not be given back: the tape stands past " +
                              them
                        : "; the tape was spaced back over the " + blocks +
                              ", so the next read starts with " + them);
}

Outcome Session::transfer_failed(const TransferFailure& failure, const char* verb,
                                 std::optional<Failure> tape) {
    // Three causes are told apart below: a signal, which sets the exit code to 128 plus its
    // number; a fault that has no tape status, such as one of the input or the output; and a
    // failed tape command. Each path returns a Failure, which is why read may take it out of the
    // Outcome without a check.
    const std::string done = failure.output_failed ? delivery_words(failure)
                             : failure.done.blocks == 0
                                 ? std::string("no block moved")
                                 : transfer_words(verb, failure.done) + " before that";
    if (failure.signal != 0) {
        return Failure{kSignalExitBase + failure.signal, failure.message + "; " + done};
    }
    if (!failure.status) {
        return Failure{kExitRequestFailed, failure.message + "; " + done};
    }
    // write hands in the description it took straight after the failure, as it has since asked the
    // drive for its position. read sends nothing in between and leaves it to be made here.
    if (!tape) tape = request_failed(*failure.status);
    tape->message += "; " + failure.message + "; " + done;
    return *tape;
}

// A failed command may have written some of its blocks, or all, whatever its sense says (a
// command that timed out): the drive's position tells how many of this file it holds, so that
// a write resumed from the reported point neither repeats nor skips a block.
std::string Session::count_held_blocks(TransferFailure& failure,
                                       const std::optional<TapePosition>& start,
                                       std::uint32_t block_length) {
    const std::optional<TapePosition> now = drive_position();
    // A difference between two places is a number of blocks only within one partition and not
    // before the start. Without both answers nothing is changed, and the counts of the transfer
    // stand.
    if (!start || !now || now->partition != start->partition || now->block < start->block) {
        return "how many blocks the drive holds could not be asked: it does not report its "
               "position";
    }
    const std::uint64_t held = now->block - start->block;
    TransferSummary& done = failure.done;
    if (held == done.blocks) return "the drive's position agrees";
    // Suppose 10 blocks of 512 bytes are done and the failed command carried 1300. If the drive
    // holds 13, extra_blocks is 3 and extra_bytes is the smaller of 1536 and 1300; three blocks
    // need at least 2 * 512 + 1 = 1025 bytes, so the count is accepted. If it holds 14, four
    // blocks need at least 1537, more than the 1300 sent, and the mismatch is reported. Holding
    // fewer than 10 is a mismatch too, tested first so that extra_blocks - 1 cannot wrap.
    const std::uint64_t extra_blocks = held > done.blocks ? held - done.blocks : 0;
    const std::uint64_t extra_bytes =
        std::min<std::uint64_t>(extra_blocks * block_length, failure.attempted_bytes);
    if (held < done.blocks || extra_bytes < (extra_blocks - 1) * block_length + 1) {
        return "the drive's position says it holds " + std::to_string(held) +
               " blocks of this file, which is not what was sent: check the tape before "
               "resuming";
    }
    done.blocks = held;
    done.bytes += extra_bytes;
    // block_size is kept at the largest block counted. If a single block of 300 bytes is added and
    // block_length is 512, it is raised to 300 at most, not to 512.
    done.block_size = std::max(done.block_size, static_cast<std::uint32_t>(
                                                    std::min<std::uint64_t>(extra_bytes, block_length)));
    return "counted from the drive's position: the failed command's blocks reached the tape";
}

std::variant<BlockMode, Failure> Session::block_mode(const Command& command) {
    TAPE_GET_MEDIA_PARAMETERS media{};
    const TAPE_STATUS status = device_->get_media_parameters(media);
    if (status == TAPE_STATUS_SUCCESS) {
        // On a drive set to fixed blocks, --block-size may only repeat the size in use. On one set
        // to variable blocks, where BlockSize is 0, any size passes this test, and write takes it
        // as the length of its variable blocks.
        if (media.BlockSize != 0 && command.block_size && *command.block_size != media.BlockSize) {
            return Failure{kExitBadInput,
                           "--block-size " + std::to_string(*command.block_size) +
                               " does not match the drive, which is set to fixed blocks of " +
                               std::to_string(media.BlockSize) + " bytes: give --block-size " +
                               std::to_string(media.BlockSize) +
                               " or leave it out, or write setblk 0 first for variable blocks"};
        }
        // A negative figure becomes 0 before the cast, where -1 would otherwise turn into an
        // enormous unsigned number.
        return BlockMode{media.BlockSize, true,
                         static_cast<std::uint64_t>(std::max<LONGLONG>(media.Capacity.QuadPart, 0)),
                         static_cast<std::uint64_t>(std::max<LONGLONG>(media.Remaining.QuadPart, 0))};
    }
    if (!is_refusal(status)) return request_failed(status);
    // The mode decides how the data is cut into blocks: it is never guessed.
    if (!command.block_size) {
        Failure failure = request_failed(status);
        failure.message = "the drive does not report its block mode (" + failure.message +
                          "): give --block-size 0 for variable blocks, or --block-size N for "
                          "fixed blocks of N bytes";
        return failure;
    }
    // Here --block-size is the mode itself, so 4096 means fixed blocks of 4096 bytes. With a drive
    // that reports variable blocks, the same 4096 only sets how long each variable block is.
    return BlockMode{*command.block_size, false, 0, std::nullopt};
}

// A block the path to the drive cannot carry in one command is refused before anything moves.
std::optional<Failure> Session::check_block_fits(std::uint32_t block_bytes) const {
    // A block of exactly max_transfer_ bytes still fits: with a limit of 65536, a block of 65536
    // is taken and one of 65537 refused.
    if (max_transfer_ == 0 || block_bytes <= max_transfer_) return std::nullopt;
    return Failure{kExitBadInput,
                   "blocks of " + std::to_string(block_bytes) +
                       " bytes are more than the path to this drive carries in one command (" +
                       std::to_string(max_transfer_) + " bytes): give a smaller --block-size"};
}

Outcome Session::write(const Command& command) {
    std::variant<BlockMode, Failure> mode = block_mode(command);
    if (auto* failure = std::get_if<Failure>(&mode)) return std::move(*failure);
    const BlockMode& blocks = std::get<BlockMode>(mode);
    // --block-size chooses the length of variable blocks only when the drive reports its mode.
    // When it does not, a size other than 0 has already been taken as a fixed size, so variable
    // blocks have the default length there. With fixed blocks this value is not the one that is
    // checked.
    const std::uint32_t variable_block_size =
        blocks.reported_by_drive && command.block_size.value_or(0) != 0
            ? *command.block_size
            : kDefaultVariableBlockSize;
    if (auto too_large = check_block_fits(blocks.fixed_block_size != 0 ? blocks.fixed_block_size
                                                                       : variable_block_size)) {
        return std::move(*too_large);
    }
    const bool from_stdin = command.file == kStandardStream;
    // The input is opened before any data goes to the drive, so a file that cannot be opened
    // leaves the tape as it was.
    const int input = from_stdin ? STDIN_FILENO : ::open(command.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0) {
        return Failure{kExitRequestFailed,
                       "cannot open '" + command.file + "': " + std::strerror(errno)};
    }
    // count_held_blocks measures from this place after a failure, so it has to be taken before the
    // first block is sent. It may be empty, and the write goes ahead all the same.
    const std::optional<TapePosition> start = drive_position();
    WriteProgress shown;
    shown.remaining_bytes = blocks.remaining;
    struct stat input_file {};
    // A regular file has a size that can be known in advance. For a pipe or a device input_bytes
    // is not filled in, as its length shows only at its end.
    if (::fstat(input, &input_file) == 0 && S_ISREG(input_file.st_mode)) {
        shown.input_bytes = static_cast<std::uint64_t>(input_file.st_size);
    }
    TransferResult result =
        write_file_to_tape(*device_, input, blocks.fixed_block_size, variable_block_size, shown);
    // This stands ahead of the check for failure, so the file is closed on both paths. Standard
    // input belongs to the process and is left open.
    if (!from_stdin) ::close(input);
    if (auto* failure = std::get_if<TransferFailure>(&result)) {
        std::string held;
        std::optional<Failure> tape;
        if (failure->status) {
            // The failed command is described and kept before the drive is asked anything else.
            tape = request_failed(*failure->status);
            if (device_->last_failure() != nullptr) kept_failure_ = *device_->last_failure();
            const std::uint32_t block_length =
                blocks.fixed_block_size != 0 ? blocks.fixed_block_size : variable_block_size;
            held = count_held_blocks(*failure, start, block_length);
        }
        // This follows count_held_blocks, which can raise the count from 0. A single block on the
        // tape is enough to make the file open, so that leave_drive ends it with a filemark even
        // after a failed write.
        if (failure->done.blocks > 0) tape_file_open_ = true;
        Outcome outcome = transfer_failed(*failure, "wrote", std::move(tape));
        if (auto* failed = std::get_if<Failure>(&outcome); failed && !held.empty()) {
            failed->message += " (" + held + ")";
        }
        return outcome;
    }
    const TransferSummary& summary = std::get<TransferSummary>(result);
    std::cerr << "zrt-mt: " << transfer_words("wrote", summary) << "\n";
    // With fixed blocks of 512 bytes, an input of 1300 bytes fills two blocks and 276 bytes of a
    // third, so 236 zero bytes are added. A later read returns them as part of the data, which is
    // why the user is told.
    if (summary.padding != 0) {
        std::cerr << "zrt-mt: the last block was padded with " << summary.padding
                  << " zero bytes to the fixed block size\n";
    }
    if (summary.early_warning) {
        std::cerr << "zrt-mt: the drive reports the end of the medium is near\n";
    }
    if (summary.blocks > 0) tape_file_open_ = true;
    return CommandOutput{transfer_json(summary), ""};
}

Outcome Session::read(const Command& command) {
    std::variant<BlockMode, Failure> mode = block_mode(command);
    if (auto* failure = std::get_if<Failure>(&mode)) return std::move(*failure);
    const std::uint32_t fixed_block_size = std::get<BlockMode>(mode).fixed_block_size;
    const std::uint64_t capacity = std::get<BlockMode>(mode).capacity;
    VariableBuffer buffer;
    // These buffer settings concern variable blocks, whose length is not known before they are
    // read. A fixed block has its known size and just needs to fit the path.
    if (fixed_block_size == 0) {
        TAPE_GET_DRIVE_PARAMETERS drive{};
        const TAPE_STATUS status = device_->get_drive_parameters(drive);
        if (status == TAPE_STATUS_SUCCESS) {
            // The drive's own maximum is held between 1 and kMaxReadBuffer, so a larger figure is
            // cut to what a single READ(6) can ask for.
            buffer.limit = std::clamp<std::uint32_t>(drive.MaximumBlockSize, 1, kMaxReadBuffer);
        } else if (is_refusal(status)) {
            // Without the drive's block limits the buffer starts at the size zrt-mt writes and
            // grows to fit a longer block: a target may send the whole buffer for every block.
            buffer.limit = kMaxReadBuffer;
        } else {
            return request_failed(status);
        }
        // A block larger than the path carries comes back as a block longer than the buffer,
        // which the read reports; a buffer the path refuses would read nothing at all.
        if (max_transfer_ != 0 && max_transfer_ < buffer.limit) {
            buffer.limit = static_cast<std::uint32_t>(max_transfer_);
        }
        // A limit known from the drive is used from the first read on. When the drive refused the
        // question, the buffer starts at the default size, or at the path's limit if that is
        // smaller, and has room to grow up to limit.
        buffer.initial = status == TAPE_STATUS_SUCCESS
                             ? buffer.limit
                             : std::min(buffer.limit, kDefaultVariableBlockSize);
    } else if (auto too_large = check_block_fits(fixed_block_size)) {
        return std::move(*too_large);
    }
    const bool to_stdout = command.file == kStandardStream;
    std::optional<OutputFile> file;
    if (!to_stdout) {
        // Created after the mode and size checks, so a refused read makes no file, and before the
        // tape moves, so a name that cannot be written leaves the blocks unread.
        Result<OutputFile> made = OutputFile::create(command.file);
        if (!made) return Failure{kExitRequestFailed, made.error().message};
        file.emplace(std::move(*made));
    }
    // A capacity of 0 means that there is no figure, and 16777215 * 16384 = 274877890560 bytes is
    // passed in its place. Only an output that commit will make durable is read into as a
    // DurableFile; standard output and a node written through are streams.
    const TransferResult result =
        read_tape_to_file(*device_, to_stdout ? STDOUT_FILENO : file->fd(), fixed_block_size,
                          buffer, capacity != 0 ? capacity : kLargestMediumBytes,
                          file && file->durable() ? OutputKind::DurableFile : OutputKind::Stream);
    if (const auto* failure = std::get_if<TransferFailure>(&result)) {
        Outcome failed = transfer_failed(*failure, "read");
        // file is destroyed on this return without a commit, and its destructor removes the
        // temporary file, so what was read so far does not replace the earlier one.
        if (file) std::get<Failure>(failed).message += "; '" + command.file + "' is left as it was";
        // In fixed-block mode the drive says only that a block is not of the set size, never
        // how long it is: variable-block mode reads it whatever its length and says.
        if (fixed_block_size != 0 && failure->status == TAPE_STATUS_INVALID_BLOCK_LENGTH) {
            std::get<Failure>(failed).message +=
                "; the block there is not " + std::to_string(fixed_block_size) +
                " bytes long: 'setblk 0' then 'bsr 1 read' reads it whatever its length and "
                "shows the size, which 'setblk SIZE' then matches";
        }
        return failed;
    }
    const TransferSummary& summary = std::get<TransferSummary>(result);
    // Until commit succeeds the data lies under a temporary name, so the line that reports the
    // read comes after it. On a failure the tape has already passed the blocks, and what give_back
    // returns decides whether the user is told that the next read repeats them or that the tape
    // stands behind them.
    if (file) {
        // What was read and not stored goes back to the drive, as after a failed read.
        if (Status stored = file->commit(); !stored) {
            return Failure{kExitRequestFailed,
                           stored.error().message +
                               (give_back(*device_, summary.blocks, summary.stop)
                                    ? "; the tape was spaced back over the blocks read, so "
                                      "the next read starts with them"
                                    : "; the blocks read could not be given back: the tape "
                                      "stands past them")};
        }
    }
    std::cerr << "zrt-mt: " << transfer_words("read", summary) << ", stopped at "
              << stop_words(summary.stop) << "\n";
    return CommandOutput{transfer_json(summary), ""};
}

Outcome Session::errstat() {
    Result<std::filesystem::path> file = errstat_file();
    if (!file) return Failure{kExitRequestFailed, file.error().message};
    Result<std::optional<json>> kept = ErrstatStore(*file).find(device_choice_.address);
    if (!kept) return Failure{kExitRequestFailed, printable(kept.error().message)};
    // Keeping a copy marks the record as due to be forgotten, and forget_errstat hands that same
    // copy to the store. Having no record is not a failure: the JSON result then holds null.
    if (*kept) errstat_shown_ = **kept;
    const std::string text = errstat_text(*kept, printable(shown_address(device_choice_.address)));
    return CommandOutput{{{"failure", *kept ? **kept : json(nullptr)}}, text};
}

// errstat's record is forgotten only once it has been shown, so output that fails keeps it.
void Session::forget_errstat() {
    Result<std::filesystem::path> file = errstat_file();
    if (!file) return;
    // The outcome of the run is settled by now, so a record that cannot be removed is mentioned on
    // stderr and does not change the exit code; errstat will show it again.
    Status forgotten = ErrstatStore(*file).forget(device_choice_.address, *errstat_shown_);
    if (!forgotten) {
        std::cerr << "zrt-mt: errstat's record is kept: " << printable(forgotten.error().message)
                  << "\n";
    }
}

}  // namespace

// Serves input that is refused before a Session exists. The message goes to stderr in both modes,
// and JSON mode adds a document with the ok, results and error members that run also uses, so a
// caller that parses the output finds them in either case.
int refuse_input(const BadInput& bad) {
    std::cerr << "zrt-mt: " << bad.message << "\n";
    if (bad.json) {
        const json document = {{"results", json::array()},
                               {"ok", false},
                               {"error", {{"message", bad.message}, {"exit_status", kExitBadInput}}}};
        std::cout << document.dump(2) << "\n";
    }
    return kExitBadInput;
}

int run_invocation(const Invocation& invocation, const TransportLayer& layer) {
    Result<DeviceChoice> device = choose_device(invocation.options.device);
    if (!device) return refuse_input({device.error().message, invocation.options.json});
    // Declared ahead of the Session and therefore destroyed after it: the handlers stay in place
    // until run has returned, which covers the closing filemark and the record of the position.
    const InterruptHandlers interrupts;
    return Session(invocation, std::move(*device), layer).run();
}

}  // namespace zrt::mt
