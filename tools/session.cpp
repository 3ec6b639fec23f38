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
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "devices/open_device.h"
#include "classhost/sense.h"
#include "classhost/tape_device.h"
#include "tools/errstat_store.h"
#include "tools/features.h"
#include "tools/limits.h"
#include "tools/numbers.h"
#include "tools/output_file.h"
#include "tools/paths.h"
#include "tools/trace.h"
#include "tools/transfer.h"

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
// The platform's records count partitions from 1; zrt-mt, like the drive and mt, from 0.
constexpr std::uint32_t kRecordPartitionBase = 1;
// Feature flag names are shown without their common prefix in text.
constexpr std::string_view kFeaturePrefix = "TAPE_DRIVE_";
// Text output: "label             value", values lined up, lists wrapped to the line width.
constexpr std::size_t kLabelWidth = 18;
constexpr std::size_t kLineWidth = 96;

struct Failure {
    int exit_code = kExitRequestFailed;
    std::string message;
};

struct CommandOutput {
    json result = json::object();
    std::string text;  // what text mode prints on stdout
};

using Outcome = std::variant<CommandOutput, Failure>;

std::string on_off_word(bool on) { return on ? "on" : "off"; }

std::string bytes_words(std::uint64_t bytes) {
    constexpr std::uint64_t kKibibyte = 1024;
    if (bytes < kKibibyte) return human_bytes(bytes);
    return human_bytes(bytes) + " (" + std::to_string(bytes) + " bytes)";
}

std::string block_size_words(std::uint32_t block_size) {
    return block_size == 0 ? "variable" : std::to_string(block_size) + " bytes (fixed)";
}

// "label            value" lines, with the values lined up.
class Lines {
public:
    Lines& add(std::string_view label, const std::string& value) {
        text_ += std::string(label);
        text_ += std::string(kLabelWidth > label.size() ? kLabelWidth - label.size() : 1, ' ');
        text_ += value + "\n";
        return *this;
    }

    // A list of words wrapped under one label.
    Lines& add_words(std::string_view label, const std::vector<std::string>& words) {
        std::string line;
        bool first = true;
        for (const std::string& word : words) {
            if (!line.empty() && line.size() + 1 + word.size() > kLineWidth - kLabelWidth) {
                add(first ? label : "", line);
                first = false;
                line.clear();
            }
            if (!line.empty()) line += ' ';
            line += word;
        }
        add(first ? label : "", line.empty() ? "none" : line);
        return *this;
    }

    std::string str() const { return text_; }

private:
    std::string text_;
};

// How the data of a write or read is cut into blocks.
struct BlockMode {
    std::uint32_t fixed_block_size = 0;  // 0: variable blocks
    bool reported_by_drive = false;      // else --block-size gave it
};

// A request the drive or the driver does not offer, as opposed to one that failed.
bool is_refusal(TAPE_STATUS status) {
    return status == TAPE_STATUS_INVALID_DEVICE_REQUEST || status == TAPE_STATUS_NOT_IMPLEMENTED;
}

// What status gathers: the sections the drive answered, and the ones it could not.
struct StatusReport {
    json result = json::object();
    Lines lines;
    int answered = 0;
    std::optional<Failure> first_failure;

    void unavailable(std::string_view key, std::string_view label, const Failure& failure,
                     TAPE_STATUS status);
};

std::vector<std::string> short_feature_names(const std::vector<std::string>& names) {
    std::vector<std::string> short_names;
    for (const std::string& name : names) {
        short_names.push_back(name.starts_with(kFeaturePrefix) ? name.substr(kFeaturePrefix.size())
                                                               : name);
    }
    return short_names;
}

std::string stop_words(StopReason reason) {
    switch (reason) {
        case StopReason::Filemark: return "filemark";
        case StopReason::Setmark: return "setmark";
        case StopReason::EndOfData: return "end of data";
        case StopReason::EndOfMedium: return "end of medium";
        case StopReason::None:
        case StopReason::ShortBlock:
        case StopReason::Error: break;
    }
    return "none";
}

class Session {
public:
    Session(const Invocation& invocation, DeviceChoice device)
        : invocation_(invocation), device_choice_(std::move(device)) {}

    int run();

private:
    bool needs_drive(const Command& command) const;
    Outcome run_command(const Command& command);
    std::optional<Failure> open_drive();
    std::optional<Failure> check_files() const;
    std::optional<Failure> make_cartridge(const Command& create);
    std::optional<Failure> make_default_cartridge();

    Failure request_failed(TAPE_STATUS status);
    void remember_failure(const Command& command, const Failure& failure);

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
    Outcome transfer_failed(const TransferFailure& failure, const char* verb);
    std::optional<Failure> close_tape_file();

    const Invocation& invocation_;
    DeviceChoice device_choice_;
    std::unique_ptr<TapeDevice> device_;
    // The largest transfer the path to the drive carries in one command; 0: no limit of its own.
    std::size_t max_transfer_ = 0;
    // Data was written and no mark after it yet: the tape file is still open.
    bool tape_file_open_ = false;
    std::uint32_t filemarks_added_ = 0;
};

// Commands that take the tape away from data just written: before any of them the data gets
// its filemark, as a tape device writes one when it is rewound, unloaded or closed after
// writing. Spacing back over blocks does not: it is how blocks are written again.
bool leaves_the_written_data(CommandKind kind) {
    switch (kind) {
        case CommandKind::Rewind:
        case CommandKind::BackFiles:
        case CommandKind::Seek:
        case CommandKind::Load:
        case CommandKind::Unload: return true;
        default: return false;
    }
}

bool Session::needs_drive(const Command& command) const {
    return command.kind != CommandKind::Create && command.kind != CommandKind::ErrorStatus;
}

std::optional<Failure> Session::check_files() const {
    for (const Command& command : invocation_.commands) {
        if (command.file.empty() || command.file == kStandardStream) continue;
        const std::filesystem::path path(command.file);
        std::error_code error;
        if (command.kind == CommandKind::Write) {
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
    if (image->has_parent_path() && !std::filesystem::is_directory(image->parent_path(), error)) {
        return Failure{kExitBadInput,
                       "create: no directory '" + image->parent_path().string() + "'"};
    }
    const CartridgeSettings settings{create.capacity_bytes, create.extra_partition_megabytes,
                             create.write_protect};
    Status made = create_cartridge(device_choice_.address, settings);
    if (!made) return Failure{kExitRequestFailed, "create: " + made.error().message};
    return std::nullopt;
}

std::optional<Failure> Session::make_default_cartridge() {
    const std::optional<std::filesystem::path> image = emulated_image(device_choice_.address);
    std::error_code error;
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
    std::cerr << "zrt-mt: made the default cartridge " << image->string() << " ("
              << human_bytes(kDefaultCartridgeBytes) << ")\n";
    return std::nullopt;
}

std::optional<Failure> Session::open_drive() {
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
    max_transfer_ = (*transport)->max_transfer_bytes();
    auto observed = std::make_unique<ObservedTransport>(
        std::move(*transport), [this, trace](const CommandRecord& record) {
            if (trace > 0) std::cerr << trace_lines(record, trace);
        });
    Result<std::unique_ptr<TapeDevice>> device = TapeDevice::attach(std::move(observed));
    if (!device) {
        return Failure{kExitRequestFailed,
                       "cannot use " + shown_address(device_choice_.address) + ": " +
                           device.error().message};
    }
    device_ = std::move(*device);
    // The drive's first answer after power-on or a cartridge change is a unit attention: a
    // report of its state, not a failure of the first command, so one status request takes it.
    const TAPE_STATUS first = device_->get_status();
    if (trace > 0 && (first == TAPE_STATUS_BUS_RESET || first == TAPE_STATUS_MEDIA_CHANGED)) {
        std::cerr << "    (" << status_name(first) << " taken as the drive's state report)\n";
    }
    return std::nullopt;
}

Failure Session::request_failed(TAPE_STATUS status) {
    std::string message = std::string(status_name(status)) + ": " +
                          std::string(status_message(status));
    const HostFault fault = device_ ? device_->last_host_fault() : HostFault::None;
    if (fault != HostFault::None) {
        message += " (" + std::string(host_fault_message(fault)) + ")";
    } else if (device_ && device_->last_failure() != nullptr) {
        const FailedCommand& failed = *device_->last_failure();
        message += " (" + operation_name(failed.cdb) + ": " +
                   describe_outcome(failed.outcome, failed.sense) + ")";
    }
    return Failure{kExitRequestFailed, message};
}

void Session::remember_failure(const Command& command, const Failure& failure) {
    if (failure.exit_code != kExitRequestFailed || !device_) return;
    json record = {{"command", command.text}, {"message", failure.message}};
    if (device_->last_failure() != nullptr) {
        record["failed_command"] = failed_command_json(*device_->last_failure());
    }
    Result<std::filesystem::path> file = errstat_file();
    if (!file) {
        std::cerr << "zrt-mt: the failure is not kept for errstat: " << file.error().message
                  << "\n";
        return;
    }
    Status kept = ErrstatStore(*file).record(device_choice_.address, record);
    if (!kept) {
        std::cerr << "zrt-mt: the failure is not kept for errstat: " << kept.error().message
                  << "\n";
    }
}

std::optional<Failure> Session::close_tape_file() {
    if (!tape_file_open_) return std::nullopt;
    tape_file_open_ = false;
    TAPE_WRITE_MARKS mark{};
    mark.Type = TAPE_FILEMARKS;
    mark.Count = 1;
    const TAPE_STATUS status = device_->write_marks(mark);
    if (status != TAPE_STATUS_SUCCESS) {
        Failure failure = request_failed(status);
        failure.message = "the filemark after the data written: " + failure.message;
        return failure;
    }
    ++filemarks_added_;
    std::cerr << "zrt-mt: wrote a filemark after the data, which ends the tape file\n";
    return std::nullopt;
}

int Session::run() {
    json document = {{"device", shown_address(device_choice_.address)},
                     {"results", json::array()}};
    int exit_code = kExitDone;
    std::optional<Failure> failure = check_files();
    std::size_t next = 0;
    const std::vector<Command>& commands = invocation_.commands;

    if (!failure && !commands.empty() && commands.front().kind == CommandKind::Create) {
        failure = make_cartridge(commands.front());
        if (!failure) {
            document["results"].push_back(
                {{"command", commands.front().text}, {"ok", true}, {"result", json::object()}});
            next = 1;
        }
    } else if (!failure && device_choice_.is_default) {
        failure = make_default_cartridge();
    }

    for (; !failure && next < commands.size(); ++next) {
        const Command& command = commands[next];
        if (needs_drive(command)) failure = open_drive();
        if (failure) break;
        if (leaves_the_written_data(command.kind)) failure = close_tape_file();
        if (failure) break;
        Outcome outcome = run_command(command);
        if (auto* bad = std::get_if<Failure>(&outcome)) {
            bad->message = command.text + ": " + bad->message;
            remember_failure(command, *bad);
            failure = std::move(*bad);
            // The failed command is named in the message; those after it were not run.
            ++next;
            break;
        }
        CommandOutput& output = std::get<CommandOutput>(outcome);
        if (!invocation_.options.json) {
            std::cout << output.text << std::flush;
        }
        document["results"].push_back(
            {{"command", command.text}, {"ok", true}, {"result", std::move(output.result)}});
    }

    // The end of the run closes the tape file as closing a tape device does, after a failed
    // command too: the data written before it is then a whole tape file.
    if (device_) {
        std::optional<Failure> closing = close_tape_file();
        if (closing && !failure) {
            failure = std::move(closing);
        } else if (closing) {
            std::cerr << "zrt-mt: " << closing->message << "\n";
        }
    }
    if (failure) {
        exit_code = failure->exit_code;
        std::cerr << "zrt-mt: " << failure->message << "\n";
        document["error"] = {{"message", failure->message}, {"exit_status", exit_code}};
        json not_run = json::array();
        for (std::size_t i = next; i < commands.size(); ++i) {
            not_run.push_back(commands[i].text);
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
    if (invocation_.options.json) std::cout << document.dump(2) << "\n";
    return exit_code;
}

Outcome Session::run_command(const Command& command) {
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
        case CommandKind::BackFiles: return space(TAPE_SPACE_FILEMARKS, -LONGLONG{command.number});
        case CommandKind::ForwardRecords:
            return space(TAPE_SPACE_RELATIVE_BLOCKS, command.number);
        case CommandKind::BackRecords:
            return space(TAPE_SPACE_RELATIVE_BLOCKS, -LONGLONG{command.number});
        case CommandKind::EndOfData: return space(TAPE_SPACE_END_OF_DATA, 0);
        case CommandKind::Seek: {
            TAPE_SET_POSITION request{};
            request.Method = TAPE_LOGICAL_BLOCK;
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
            if (status != TAPE_STATUS_SUCCESS) return request_failed(status);
            tape_file_open_ = false;
            return CommandOutput{{{"marks", command.number}}, ""};
        }
        case CommandKind::SetBlockSize: {
            TAPE_SET_MEDIA_PARAMETERS request{};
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
            request.Count = command.number > 0 ? 2 : 1;
            request.Size = command.number;
            const TAPE_STATUS status = device_->create_partition(request);
            if (status != TAPE_STATUS_SUCCESS) return request_failed(status);
            return CommandOutput{{{"partitions", request.Count}, {"size", command.number}}, ""};
        }
        case CommandKind::DriveParameters: return drive_parameters();
        case CommandKind::MediaParameters: return media_parameters();
        case CommandKind::MediaTypes: return media_types();
        case CommandKind::Write: return write(command);
        case CommandKind::Read: return read(command);
        case CommandKind::ErrorStatus: return errstat();
        case CommandKind::Create: break;
    }
    return Failure{kExitBadInput, "create must come first"};
}

Outcome Session::position_request(TAPE_SET_POSITION request) {
    const TAPE_STATUS status = device_->set_position(request);
    if (status != TAPE_STATUS_SUCCESS) return request_failed(status);
    return CommandOutput{};
}

Outcome Session::tell() {
    TAPE_GET_POSITION request{};
    request.Type = TAPE_LOGICAL_POSITION;
    const TAPE_STATUS status = device_->get_position(request);
    if (status != TAPE_STATUS_SUCCESS) return request_failed(status);
    const std::uint32_t partition = request.Partition - kRecordPartitionBase;
    const auto block = static_cast<std::uint64_t>(request.Offset.QuadPart);
    return CommandOutput{{{"block", block}, {"partition", partition}},
                         "At block " + std::to_string(block) + " in partition " +
                             std::to_string(partition) + ".\n"};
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

json drive_parameters_json(const TAPE_GET_DRIVE_PARAMETERS& p) {
    return {
        {"compression", p.Compression != 0},
        {"data_padding", p.DataPadding != 0},
        {"ecc", p.ECC != 0},
        {"report_setmarks", p.ReportSetmarks != 0},
        {"default_block_size", p.DefaultBlockSize},
        {"maximum_block_size", p.MaximumBlockSize},
        {"minimum_block_size", p.MinimumBlockSize},
        {"maximum_partition_count", p.MaximumPartitionCount},
        {"features_low", p.FeaturesLow},
        {"features_high", p.FeaturesHigh},
        {"features", feature_names(p.FeaturesLow, p.FeaturesHigh)},
        {"eot_warning_zone_size", p.EOTWarningZoneSize},
    };
}

std::string hex32(std::uint32_t value) {
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "0x%08x", value);
    return text.data();
}

Outcome Session::drive_parameters() {
    TAPE_GET_DRIVE_PARAMETERS p{};
    const TAPE_STATUS status = device_->get_drive_parameters(p);
    if (status != TAPE_STATUS_SUCCESS) return request_failed(status);
    Lines lines;
    lines.add("compression", on_off_word(p.Compression != 0))
        .add("report setmarks", on_off_word(p.ReportSetmarks != 0))
        .add("ECC", on_off_word(p.ECC != 0))
        .add("data padding", on_off_word(p.DataPadding != 0))
        .add("default block", std::to_string(p.DefaultBlockSize) + " bytes")
        .add("minimum block", std::to_string(p.MinimumBlockSize) + " bytes")
        .add("maximum block", std::to_string(p.MaximumBlockSize) + " bytes")
        .add("partitions", "at most " + std::to_string(p.MaximumPartitionCount))
        .add("EOT warning zone", std::to_string(p.EOTWarningZoneSize) + " bytes")
        .add("features low", hex32(p.FeaturesLow))
        .add("features high", hex32(p.FeaturesHigh))
        .add_words("features",
                   short_feature_names(feature_names(p.FeaturesLow, p.FeaturesHigh)));
    return CommandOutput{drive_parameters_json(p), lines.str()};
}

Outcome Session::media_parameters() {
    TAPE_GET_MEDIA_PARAMETERS p{};
    const TAPE_STATUS status = device_->get_media_parameters(p);
    if (status != TAPE_STATUS_SUCCESS) return request_failed(status);
    const auto capacity = static_cast<std::uint64_t>(p.Capacity.QuadPart);
    const auto remaining = static_cast<std::uint64_t>(p.Remaining.QuadPart);
    Lines lines;
    lines.add("capacity", bytes_words(capacity))
        .add("remaining", bytes_words(remaining))
        .add("block size", block_size_words(p.BlockSize))
        .add("partitions", std::to_string(p.PartitionCount))
        .add("write protected", p.WriteProtected != 0 ? "yes" : "no");
    return CommandOutput{{{"capacity", capacity},
                          {"remaining", remaining},
                          {"block_size", p.BlockSize},
                          {"partition_count", p.PartitionCount},
                          {"write_protected", p.WriteProtected != 0}},
                         lines.str()};
}

struct MediaTypeEntry {
    std::uint32_t code = 0;
    std::uint32_t characteristics = 0;
    std::uint32_t block_size = 0;
    std::uint32_t bus = 0;
    std::uint8_t medium_type = 0;
    std::uint8_t density = 0;

    bool mounted() const { return (characteristics & MEDIA_CURRENTLY_MOUNTED) != 0; }
    bool write_protected() const { return (characteristics & MEDIA_WRITE_PROTECTED) != 0; }
};

MediaTypeEntry media_entry(const GET_MEDIA_TYPES& types) {
    const auto& info = types.MediaInfo[0].DeviceSpecific.TapeInfo;
    return {static_cast<std::uint32_t>(info.MediaType), info.MediaCharacteristics,
            info.CurrentBlockSize, static_cast<std::uint32_t>(info.BusType),
            info.BusSpecificData.ScsiInformation.MediumType,
            info.BusSpecificData.ScsiInformation.DensityCode};
}

std::string hex8(std::uint8_t value) {
    std::array<char, 8> text{};
    std::snprintf(text.data(), text.size(), "0x%02x", value);
    return text.data();
}

Outcome Session::media_types() {
    GET_MEDIA_TYPES types{};
    const TAPE_STATUS status = device_->get_media_types(types);
    if (status != TAPE_STATUS_SUCCESS) return request_failed(status);
    json entries = json::array();
    Lines lines;
    lines.add("device type", types.DeviceType == FILE_DEVICE_TAPE ? "tape" : hex32(types.DeviceType));
    // The record holds one entry; the driver declares one media type.
    if (types.MediaInfoCount >= 1) {
        const MediaTypeEntry entry = media_entry(types);
        std::string words = std::string("read-write") + (entry.mounted() ? ", mounted" : "");
        if (entry.mounted()) {
            words += entry.write_protected() ? ", write-protected" : "";
            words += ", block size " + block_size_words(entry.block_size) + ", density code " +
                     hex8(entry.density) + ", medium type " + hex8(entry.medium_type) +
                     (entry.bus == BusTypeScsi ? ", SCSI bus" : "");
        }
        lines.add("media type " + std::to_string(entry.code), words);
        entries.push_back({{"media_type", entry.code},
                           {"characteristics", entry.characteristics},
                           {"mounted", entry.mounted()},
                           {"write_protected", entry.write_protected()},
                           {"block_size", entry.block_size},
                           {"bus_type", entry.bus},
                           {"medium_type", entry.medium_type},
                           {"density_code", entry.density}});
    }
    return CommandOutput{{{"device_type", types.DeviceType}, {"media", entries}}, lines.str()};
}

// A status request the drive could not answer: its section shows the status instead.
void StatusReport::unavailable(std::string_view key, std::string_view label,
                               const Failure& failure, TAPE_STATUS status) {
    result["unavailable"][std::string(key)] = std::string(status_name(status));
    lines.add(label, "unavailable (" + failure.message + ")");
    if (!first_failure) first_failure = failure;
}

// Each section the drive answers is shown; one it cannot answer is shown as unavailable with
// its status, so that a drive which refuses some requests still tells what it can.
Outcome Session::status() {
    const InquiryInfo& inquiry = device_->inquiry();
    StatusReport report;
    report.result = {{"drive",
                      {{"vendor", inquiry.vendor},
                       {"product", inquiry.product},
                       {"revision", inquiry.revision}}}};
    report.lines.add("drive",
                     inquiry.vendor + " " + inquiry.product + ", revision " + inquiry.revision);
    const TAPE_STATUS ready = device_->get_status();
    const bool loaded = ready == TAPE_STATUS_SUCCESS;
    report.result["loaded"] = loaded;
    if (!loaded) report.result["cartridge_state"] = std::string(status_name(ready));
    if (loaded || ready == TAPE_STATUS_NO_MEDIA || ready == TAPE_STATUS_DEVICE_NOT_READY) {
        ++report.answered;
        report.lines.add("cartridge",
                         loaded ? std::string("loaded")
                         : ready == TAPE_STATUS_NO_MEDIA
                             ? std::string("none")
                             : "not ready (" + std::string(status_message(ready)) + ")");
    } else {
        report.unavailable("cartridge", "cartridge", request_failed(ready), ready);
    }

    if (loaded) {
        GET_MEDIA_TYPES types{};
        const TAPE_STATUS status = device_->get_media_types(types);
        if (status == TAPE_STATUS_SUCCESS) {
            ++report.answered;
            const MediaTypeEntry entry = media_entry(types);
            report.result["media_type"] = entry.mounted() ? json(entry.code) : json(nullptr);
            report.lines.add("type", entry.mounted()
                                         ? "ZRT cartridge (media type " +
                                               std::to_string(entry.code) + ", density code " +
                                               hex8(entry.density) + ")"
                                         : std::string("not a ZRT cartridge"));
        } else {
            report.unavailable("media_type", "type", request_failed(status), status);
        }

        TAPE_GET_MEDIA_PARAMETERS media{};
        const TAPE_STATUS media_status = device_->get_media_parameters(media);
        const Failure media_failure = request_failed(media_status);
        TAPE_GET_POSITION position{};
        position.Type = TAPE_LOGICAL_POSITION;
        const TAPE_STATUS position_status = device_->get_position(position);
        const Failure position_failure = request_failed(position_status);

        // Write protection, then the position, then the rest of the media parameters.
        if (media_status == TAPE_STATUS_SUCCESS) {
            ++report.answered;
            report.result["write_protected"] = media.WriteProtected != 0;
            report.lines.add("write protection", on_off_word(media.WriteProtected != 0));
        } else {
            report.unavailable("media_parameters", "media parameters", media_failure,
                               media_status);
        }
        if (position_status == TAPE_STATUS_SUCCESS) {
            ++report.answered;
            const std::uint32_t partition = position.Partition - kRecordPartitionBase;
            const auto block = static_cast<std::uint64_t>(position.Offset.QuadPart);
            report.result["position"] = {{"partition", partition}, {"block", block}};
            report.lines.add("position", "partition " + std::to_string(partition) +
                                             ", block " + std::to_string(block));
        } else {
            report.unavailable("position", "position", position_failure, position_status);
        }
        if (media_status == TAPE_STATUS_SUCCESS) {
            const auto capacity = static_cast<std::uint64_t>(media.Capacity.QuadPart);
            const auto remaining = static_cast<std::uint64_t>(media.Remaining.QuadPart);
            report.result["block_size"] = media.BlockSize;
            report.result["capacity"] = capacity;
            report.result["remaining"] = remaining;
            report.result["partition_count"] = media.PartitionCount;
            report.lines.add("block size", block_size_words(media.BlockSize))
                .add("capacity", bytes_words(capacity))
                .add("remaining", bytes_words(remaining))
                .add("partitions", std::to_string(media.PartitionCount));
        }
    }

    TAPE_GET_DRIVE_PARAMETERS drive{};
    const TAPE_STATUS status = device_->get_drive_parameters(drive);
    if (status == TAPE_STATUS_SUCCESS) {
        ++report.answered;
        const std::vector<std::string> features =
            feature_names(drive.FeaturesLow, drive.FeaturesHigh);
        report.result["maximum_partition_count"] = drive.MaximumPartitionCount;
        report.result["compression"] = drive.Compression != 0;
        report.result["report_setmarks"] = drive.ReportSetmarks != 0;
        report.result["block_limits"] = {{"minimum", drive.MinimumBlockSize},
                                         {"maximum", drive.MaximumBlockSize},
                                         {"default", drive.DefaultBlockSize}};
        report.result["features"] = features;
        report.lines.add("partition limit", std::to_string(drive.MaximumPartitionCount))
            .add("compression", on_off_word(drive.Compression != 0))
            .add("setmarks", drive.ReportSetmarks != 0 ? "reported" : "not reported")
            .add("block limits", std::to_string(drive.MinimumBlockSize) + " to " +
                                     std::to_string(drive.MaximumBlockSize) + " bytes (default " +
                                     std::to_string(drive.DefaultBlockSize) + ")")
            .add_words("features", short_feature_names(features));
    } else {
        report.unavailable("drive_parameters", "settings", request_failed(status), status);
    }

    // A drive that answers nothing after the opening has no state to report.
    if (report.answered == 0) {
        Failure failure = *report.first_failure;
        failure.message = "the drive answered none of the status requests: " + failure.message;
        return failure;
    }
    return CommandOutput{report.result, report.lines.str()};
}

json summary_json(const TransferSummary& summary) {
    json result = {{"bytes", summary.bytes},
                   {"blocks", summary.blocks},
                   {"mode", summary.fixed ? "fixed" : "variable"},
                   {"block_size", summary.block_size}};
    if (summary.padding != 0) result["padding"] = summary.padding;
    if (summary.stop != StopReason::None) result["stopped_at"] = stop_words(summary.stop);
    if (summary.early_warning) result["end_of_medium_warning"] = true;
    return result;
}

std::string summary_words(const char* verb, const TransferSummary& summary) {
    std::string text = std::string(verb) + " " + bytes_words(summary.bytes) + " in " +
                       std::to_string(summary.blocks) + (summary.blocks == 1 ? " block" : " blocks");
    text += summary.fixed ? " of " + std::to_string(summary.block_size) + " bytes"
                          : " (variable, largest " + std::to_string(summary.block_size) + ")";
    return text;
}

Outcome Session::transfer_failed(const TransferFailure& failure, const char* verb) {
    const std::string done = failure.done.blocks == 0
                                 ? std::string("no block moved")
                                 : summary_words(verb, failure.done) + " before that";
    if (!failure.status) {
        return Failure{kExitRequestFailed, failure.message + "; " + done};
    }
    Failure tape = request_failed(*failure.status);
    tape.message += "; " + failure.message + "; " + done;
    return tape;
}

std::variant<BlockMode, Failure> Session::block_mode(const Command& command) {
    TAPE_GET_MEDIA_PARAMETERS media{};
    const TAPE_STATUS status = device_->get_media_parameters(media);
    if (status == TAPE_STATUS_SUCCESS) {
        if (media.BlockSize != 0 && command.block_size && *command.block_size != media.BlockSize) {
            return Failure{kExitBadInput,
                           "--block-size " + std::to_string(*command.block_size) +
                               " does not match the drive, which is set to fixed blocks of " +
                               std::to_string(media.BlockSize) +
                               " bytes: leave it out, or write setblk 0 first"};
        }
        return BlockMode{media.BlockSize, true};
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
    return BlockMode{*command.block_size, false};
}

// A block the path to the drive cannot carry in one command is refused before anything moves.
std::optional<Failure> Session::check_block_fits(std::uint32_t block_bytes) const {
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
    const std::uint32_t variable_block_size =
        blocks.reported_by_drive && command.block_size.value_or(0) != 0
            ? *command.block_size
            : kDefaultVariableBlockSize;
    if (auto too_large = check_block_fits(blocks.fixed_block_size != 0 ? blocks.fixed_block_size
                                                                       : variable_block_size)) {
        return std::move(*too_large);
    }
    const bool from_stdin = command.file == kStandardStream;
    const int input = from_stdin ? STDIN_FILENO : ::open(command.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0) {
        return Failure{kExitRequestFailed,
                       "cannot open '" + command.file + "': " + std::strerror(errno)};
    }
    const TransferResult result =
        write_file_to_tape(*device_, input, blocks.fixed_block_size, variable_block_size);
    if (!from_stdin) ::close(input);
    if (const auto* failure = std::get_if<TransferFailure>(&result)) {
        if (failure->done.blocks > 0) tape_file_open_ = true;
        return transfer_failed(*failure, "wrote");
    }
    const TransferSummary& summary = std::get<TransferSummary>(result);
    std::cerr << "zrt-mt: " << summary_words("wrote", summary) << "\n";
    if (summary.padding != 0) {
        std::cerr << "zrt-mt: the last block was padded with " << summary.padding
                  << " zero bytes to the fixed block size\n";
    }
    if (summary.early_warning) {
        std::cerr << "zrt-mt: the drive reports the end of the medium is near\n";
    }
    if (summary.blocks > 0) tape_file_open_ = true;
    return CommandOutput{summary_json(summary), ""};
}

Outcome Session::read(const Command& command) {
    std::variant<BlockMode, Failure> mode = block_mode(command);
    if (auto* failure = std::get_if<Failure>(&mode)) return std::move(*failure);
    const std::uint32_t fixed_block_size = std::get<BlockMode>(mode).fixed_block_size;
    std::uint32_t buffer = 0;
    if (fixed_block_size == 0) {
        TAPE_GET_DRIVE_PARAMETERS drive{};
        const TAPE_STATUS status = device_->get_drive_parameters(drive);
        if (status == TAPE_STATUS_SUCCESS) {
            buffer = std::clamp<std::uint32_t>(drive.MaximumBlockSize, 1, kMaxReadBuffer);
        } else if (is_refusal(status)) {
            // Without the drive's block limits every block the drive can send must fit.
            buffer = kMaxReadBuffer;
        } else {
            return request_failed(status);
        }
        // A block larger than the path carries comes back as a block longer than the buffer,
        // which the read reports; a buffer the path refuses would read nothing at all.
        if (max_transfer_ != 0 && max_transfer_ < buffer) {
            buffer = static_cast<std::uint32_t>(max_transfer_);
        }
    } else if (auto too_large = check_block_fits(fixed_block_size)) {
        return std::move(*too_large);
    }
    const bool to_stdout = command.file == kStandardStream;
    std::optional<OutputFile> file;
    if (!to_stdout) {
        Result<OutputFile> made = OutputFile::create(command.file);
        if (!made) return Failure{kExitRequestFailed, made.error().message};
        file.emplace(std::move(*made));
    }
    std::cout << std::flush;
    const TransferResult result = read_tape_to_file(
        *device_, to_stdout ? STDOUT_FILENO : file->fd(), fixed_block_size, buffer);
    if (const auto* failure = std::get_if<TransferFailure>(&result)) {
        return transfer_failed(*failure, "read");
    }
    if (file) {
        Status stored = file->commit();
        if (!stored) return Failure{kExitRequestFailed, stored.error().message};
    }
    const TransferSummary& summary = std::get<TransferSummary>(result);
    std::cerr << "zrt-mt: " << summary_words("read", summary) << ", stopped at "
              << stop_words(summary.stop) << "\n";
    return CommandOutput{summary_json(summary), ""};
}

Outcome Session::errstat() {
    Result<std::filesystem::path> file = errstat_file();
    if (!file) return Failure{kExitRequestFailed, file.error().message};
    Result<std::optional<json>> kept = ErrstatStore(*file).take(device_choice_.address);
    if (!kept) return Failure{kExitRequestFailed, kept.error().message};
    if (!*kept) {
        return CommandOutput{{{"failure", nullptr}},
                             "No failed command kept for " +
                                 shown_address(device_choice_.address) + ".\n"};
    }
    const json& failure = **kept;
    Lines lines;
    lines.add("command", failure.value("command", ""))
        .add("message", failure.value("message", ""));
    if (failure.contains("failed_command")) {
        const json& failed = failure["failed_command"];
        lines.add("failed CDB", failed.value("cdb", "") + " (" + failed.value("operation", "") + ")")
            .add("outcome", failed.value("outcome", ""))
            .add("sense", failed.value("sense", "").empty() ? "none" : failed.value("sense", ""))
            .add("residual", std::to_string(failed.value("residual", 0)));
    } else {
        lines.add("failed CDB", "none: no command sent for it failed at the drive");
    }
    return CommandOutput{{{"failure", failure}}, lines.str()};
}

}  // namespace

int run_invocation(const Invocation& invocation) {
    Result<DeviceChoice> device = choose_device(invocation.options.device);
    if (!device) {
        std::cerr << "zrt-mt: " << device.error().message << "\n";
        return kExitBadInput;
    }
    return Session(invocation, std::move(*device)).run();
}

}  // namespace zrt::mt
