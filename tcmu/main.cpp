// zrt-target: serves cartridge images as emulated KAVRO ZRT drives to the Linux kernel's SCSI
// target core through TCMU, and on request to the local kernel (tcm_loop) or over iSCSI.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <scsi/sg_lib.h>

#include "iscsi/credentials.h"
#include "scsi/sense.h"
#include "sim/drive.h"
#include "tcmu/configfs.h"
#include "tcmu/fabric.h"
#include "tcmu/names.h"
#include "tcmu/server.h"
#include "tcmu/uio.h"
#include "zrt_version.h"

namespace zrt::tcmu {
namespace {

namespace fs = std::filesystem;

// 1 is a failure while setting up, serving or taking down; 2 is a command line or configuration
// refused before anything was set up.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr auto kUioWait = std::chrono::seconds(10);
constexpr auto kAttachWait = std::chrono::seconds(30);
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr std::size_t kWordsLength = 128;
constexpr int kSenseTraceLevel = 2;

// names[i] belongs to images[i], and there may be fewer names than images. The backstores and
// servers keep the order of the images, and the LUN numbers follow it.
struct Options {
    std::vector<fs::path> images;
    std::vector<std::string> names;
    unsigned hba = 0;
    bool existing = false;
    bool loop = false;
    std::string iscsi_name;
    std::string portal;
    std::vector<std::string> initiators;
    std::optional<unsigned> command_timeout;
    // Counts the -v flags: 0 traces nothing, 1 each command, 2 or more the sense bytes as well.
    int verbosity = 0;
};

void say(const std::string& line) {
    // Built whole and written in one call, so that lines from several threads do not mix.
    const std::string text = "zrt-target: " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (const std::uint8_t byte : bytes) {
        // Room for a space, two digits and the terminating NUL. The bytes 34h and 00h give "34
        // 00": the first one goes without a space.
        std::array<char, 4> digits{};
        std::snprintf(digits.data(), digits.size(), "%s%02x", text.empty() ? "" : " ", byte);
        text += digits.data();
    }
    return text;
}

// One line per command, as zrt-mt --trace words them: the command by name, its CDB, the status
// and the sense in words.
DriveHandler::Observer tracer(const std::string& name, int verbosity) {
    // An empty function, which DriveHandler tests for before calling, so no text is built for
    // untraced commands.
    if (verbosity <= 0) return {};
    return [name, verbosity](const RingCommand& command, const ScsiOutcome& outcome,
                             std::span<const std::uint8_t> sense) {
        std::array<char, kWordsLength> words{};
        sg_get_opcode_name(command.cdb[0], PDT_TAPE, static_cast<int>(words.size()), words.data());
        std::string line = name + ": " + words.data() + " [" + hex(command.cdb) + "] " +
                           std::to_string(command.data_length) + " bytes: ";
        sg_get_scsi_status_str(outcome.scsi_status, static_cast<int>(words.size()), words.data());
        line += words.data();
        if (const SenseData parsed = parse_sense(sense); parsed.recognised) {
            sg_get_sense_key_str(parsed.key, static_cast<int>(words.size()), words.data());
            line += std::string(", sense key: ") + words.data();
            sg_get_asc_ascq_str(parsed.asc, parsed.ascq, static_cast<int>(words.size()),
                                words.data());
            line += std::string("; ") + words.data();
            if (verbosity >= kSenseTraceLevel) line += "; sense [" + hex(sense) + "]";
        }
        say(line);
    };
}

// The devices and the fabric, made in order and undone in reverse: the fabric first (the
// servers still answer what the kernel has in hand while it goes), then the servers, whose
// drives are closed (durable), then the backstores.
struct Running {
    explicit Running(ConfigfsChanges::Complaint complain)
        : backstore_changes(complain), fabric_changes(complain) {}
    // The order of these members matters: they are destroyed last to first, which gives an early
    // return from serve() the same order as shut_down. With backstore_changes declared after
    // servers, backstores would be removed while their servers still exist.
    ConfigfsChanges backstore_changes;
    std::vector<std::unique_ptr<Server>> servers;
    ConfigfsChanges fabric_changes;
};

std::optional<std::string> wait_for_uio(unsigned hba, const std::string& name,
                                        const std::function<bool()>& give_up) {
    const auto deadline = std::chrono::steady_clock::now() + kUioWait;
    for (;;) {
        if (auto uio = find_uio(hba, name)) return uio;
        // Nothing is returned both for a stop and for a time-out; the caller asks stop_pending
        // again to tell them apart.
        if (give_up() || std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(kPollInterval);
    }
}

std::uint64_t capacity_of(sim::EmulatedDrive& drive) {
    // Partitions are added up before scaling: 100 and 50 units give 150 * kCapacityUnitBytes. The
    // result becomes the dev_size of a backstore made for this drive.
    std::uint64_t units = 0;
    for (std::uint8_t p = 0; p < drive.status().partition_count; ++p) {
        units += drive.partition_status(p).capacity_units;
    }
    return units * sim::kCapacityUnitBytes;
}

Status check(const Options& options, std::vector<Backstore>& backstores) {
    if (options.names.size() > options.images.size()) {
        return Error{"more --name options than images"};
    }
    std::set<std::string> seen;
    for (std::size_t i = 0; i < options.images.size(); ++i) {
        // With three images and one --name, the first image takes that name and the other two get
        // theirs from their file names.
        const std::string name =
            i < options.names.size() ? options.names[i] : backstore_name_of(options.images[i]);
        if (auto checked = check_backstore_name(name); !checked) return checked;
        // insert gives false for a name already in the set. Without this test the second drive
        // would fail on an existing directory or, with --existing, take the first one's backstore.
        if (!seen.insert(name).second) {
            return Error{"two drives would be backstore " + name + ": name them with --name"};
        }
        backstores.push_back({options.hba, name});
    }
    if (!options.iscsi_name.empty() || !options.portal.empty() || !options.initiators.empty()) {
        if (options.iscsi_name.empty() || options.portal.empty()) {
            return Error{"an iSCSI target needs both --iscsi IQN and --portal ADDRESS:PORT"};
        }
        if (auto checked = check_iscsi_name(options.iscsi_name); !checked) return checked;
        for (const auto& initiator : options.initiators) {
            if (auto checked = check_iscsi_name(initiator); !checked) return checked;
        }
        // Parsed here for the error only; serve() parses the same text again and dereferences the
        // result, relying on this check.
        if (auto portal = parse_portal(options.portal); !portal) return portal.error();
    }
    return ok();
}

// Blocks the signals that stop the server in every thread; main takes them from a signalfd.
int stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
    // Must come before any thread is started, as new threads inherit the mask. A thread with these
    // signals unblocked could take their default action, which ends the process with nothing
    // undone.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
    ::signal(SIGPIPE, SIG_IGN);
    // A signalfd hands over only signals that are blocked, hence the mask first. It lets a single
    // poll wait for a stop and for a failed server.
    return signalfd(-1, &set, SFD_CLOEXEC);
}

// Works in stages: check the options, open the images, give each a backstore and a server, wire
// the fabrics, wait, take down. Returns the exit code. Until it is ready, failures return directly
// and leave the undoing to Running's destructor, while a stop goes through shut_down.
int serve(const Options& options, int signals) {
    std::vector<Backstore> backstores;
    if (auto checked = check(options, backstores); !checked) {
        say(checked.error().message);
        return kExitUsage;
    }
    std::optional<iscsi::Credentials> chap;
    std::optional<IscsiSettings> iscsi_settings;
    if (!options.iscsi_name.empty()) {
        auto loaded = iscsi::load_credentials(iscsi::process_environment());
        if (!loaded) {
            say(loaded.error().message);
            return kExitUsage;
        }
        chap = std::move(*loaded);
        iscsi_settings =
            IscsiSettings{options.iscsi_name, *parse_portal(options.portal), options.initiators};
        if (auto checked = check_iscsi(*iscsi_settings, chap); !checked) {
            say(checked.error().message);
            return kExitUsage;
        }
    }

    // This event and clean are declared before running so that they outlive it: the servers are
    // handed the event, and complaints from Running's destructor still write to clean.
    Event failed;
    bool clean = true;
    const auto complain = [&clean](const std::string& message) {
        clean = false;
        say(message);
    };
    Running running(complain);
    // A stop asked for while setting up: what was set up is undone, and that is a clean end.
    const auto stop_pending = [signals] {
        // A poll with no wait that leaves the signal unread, so later calls and the main loop
        // still see it.
        pollfd pending{signals, POLLIN, 0};
        return ::poll(&pending, 1, 0) > 0;
    };
    // The fabric first (the servers answer what the kernel has in hand while it goes), then the
    // servers, whose drives are closed (durable), then the backstores.
    const auto shut_down = [&](int status) {
        running.fabric_changes.undo();
        for (auto& server : running.servers) {
            if (auto error = server->stop()) {
                say(*error);
                status = kExitFailure;
            }
            server->close_drive();
        }
        running.servers.clear();
        running.backstore_changes.undo();
        // A failed undo turns even a requested stop into a failure, since entries may be left in
        // configfs.
        return clean ? status : kExitFailure;
    };
    const auto stopped_early = [&] {
        say("stopped before it was ready");
        return shut_down(0);
    };

    // Every image opens (its lock taken) before anything is set up.
    std::vector<std::unique_ptr<sim::EmulatedDrive>> drives;
    for (const auto& image : options.images) {
        auto drive = sim::EmulatedDrive::open(image);
        if (!drive) {
            say(image.string() + ": " + drive.error().message);
            return kExitFailure;
        }
        drives.push_back(std::move(*drive));
    }

    for (std::size_t i = 0; i < drives.size(); ++i) {
        if (stop_pending()) return stopped_early();
        const Backstore& backstore = backstores[i];
        // A backstore taken over is not recorded in backstore_changes, so shut_down leaves it in
        // place. The capacity and --command-timeout apply only to one made here.
        auto made = options.existing
                        ? take_backstore(backstore)
                        : create_backstore(running.backstore_changes, backstore,
                                           {capacity_of(*drives[i]), options.command_timeout});
        if (!made) {
            say(made.error().message);
            return kExitFailure;
        }
        const auto uio = wait_for_uio(backstore.hba, backstore.name, stop_pending);
        // A stop is looked for first: wait_for_uio also gives up for it, and a missing device is
        // then no failure.
        if (!uio && stop_pending()) return stopped_early();
        if (!uio) {
            say("no UIO device appeared for " + backstore.path().string());
            return kExitFailure;
        }
        auto device = UioDevice::open(*uio);
        if (!device) {
            say(device.error().message);
            return kExitFailure;
        }
        // drives[i] is empty after this move, so its capacity has to be read before, when the
        // backstore is made.
        auto server = Server::start(backstore.name, std::move(drives[i]), std::move(*device),
                                    tracer(backstore.name, options.verbosity), failed);
        if (!server) {
            say(server.error().message);
            return kExitFailure;
        }
        std::printf("%s: backstore %s, /dev/%s\n", options.images[i].c_str(),
                    backstore.path().c_str(), (*server)->uio().name().c_str());
        running.servers.push_back(std::move(*server));
    }

    if (stop_pending()) return stopped_early();
    if (options.loop) {
        // The servers must be running by now: the kernel sends INQUIRY to each LUN while attaching
        // it, and wire_loopback does not return successfully until the tapes have appeared.
        auto devices = wire_loopback(running.fabric_changes, backstores, kAttachWait, stop_pending);
        if (!devices && stop_pending()) return stopped_early();
        if (!devices) {
            say(devices.error().message);
            return kExitFailure;
        }
        for (std::size_t i = 0; i < devices->size(); ++i) {
            const LocalDevice& device = (*devices)[i];
            std::printf("%s: SCSI %s, /dev/%s /dev/n%s /dev/%s\n", options.images[i].c_str(),
                        device.scsi_address.c_str(), device.tape.c_str(), device.tape.c_str(),
                        device.generic.c_str());
        }
    }
    if (stop_pending()) return stopped_early();
    if (iscsi_settings) {
        if (auto wired = wire_iscsi(running.fabric_changes, backstores, *iscsi_settings, chap);
            !wired) {
            say(wired.error().message);
            return kExitFailure;
        }
        // The last LUN is one less than the count: three images give LUNs 0 to 2. IMAGE is a
        // required option, so the count is at least 1 and the subtraction cannot wrap.
        std::printf("iSCSI target %s at %s, LUNs 0 to %zu%s\n", iscsi_settings->target_name.c_str(),
                    iscsi_settings->portal.configfs_name().c_str(), backstores.size() - 1,
                    chap ? ", CHAP" : "");
    }
    std::printf("ready\n");
    // Into a pipe or a file stdout is fully buffered, and a script waiting for the line above
    // would not see it without this.
    std::fflush(stdout);

    // The signals are looked at first in the loop, so a stop that coincides with a server's
    // failure leaves status at 0 unless shut_down finds something wrong.
    pollfd fds[] = {{signals, POLLIN, 0}, {failed.fd(), POLLIN, 0}};
    int status = 0;
    for (;;) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                say(std::string("stopping on ") + strsignal(static_cast<int>(info.ssi_signo)));
            }
            break;
        }
        if (fds[1].revents & POLLIN) {
            // The servers share one event, so a failure of one drive ends the service for the
            // others too.
            status = kExitFailure;
            break;
        }
    }

    return shut_down(status);
}

}  // namespace
}  // namespace zrt::tcmu

int main(int argc, char** argv) {
    using zrt::tcmu::Options;
    // From the first moment, so that a stop asked for at any point after it is taken in turn.
    const int signals = zrt::tcmu::stop_signals();
    if (signals < 0) {
        std::perror("zrt-target: cannot take signals");
        return zrt::tcmu::kExitFailure;
    }
    Options options;
    CLI::App app{
        "Serves cartridge images as emulated KAVRO ZRT drives through the kernel's "
        "SCSI target core (TCMU).",
        "zrt-target"};
    app.add_option("IMAGE", options.images, "cartridge images, one drive each")
        ->required()
        ->check(CLI::ExistingFile);
    app.add_option("--name", options.names,
                   "backstore names, in the order of the images (default: each image's file "
                   "name without its extension)");
    app.add_option("--hba", options.hba, "the TCMU HBA: core/user_N (default 0)");
    app.add_flag("--existing", options.existing,
                 "the backstores exist already: they are taken as they are, not made or removed");
    app.add_flag("--loop", options.loop,
                 "a tcm_loop LUN for each drive: a local /dev/stN, /dev/nstN and /dev/sgN");
    app.add_option("--iscsi", options.iscsi_name, "an iSCSI target of this name (an IQN)");
    app.add_option("--portal", options.portal, "its portal: IPV4:PORT or [IPV6]:PORT");
    app.add_option("--initiator", options.initiators,
                   "an initiator the iSCSI target lets in (may be repeated; none: any "
                   "initiator, with CHAP)");
    app.add_option("--command-timeout", options.command_timeout,
                   "seconds the kernel waits for an answer before it fails a command")
        ->check(CLI::Range(1u, 3600u));
    app.set_version_flag("-V,--version", "zrt-target " ZRT_VERSION, "print the version and stop");
    app.add_flag("-v,--verbose", options.verbosity,
                 "trace every command on stderr; -vv adds the sense bytes");
    app.footer(
        "CHAP credentials for --iscsi come from LIBISCSI_CHAP_USERNAME and "
        "LIBISCSI_CHAP_PASSWORD or the owner-only file named by ZRT_ISCSI_CREDENTIALS, "
        "never from the command line. SIGTERM, SIGINT or SIGHUP stops: the command in "
        "hand is finished, the images are made durable and what was set up is removed.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // --help and --version arrive as exceptions too: exit prints their text and gives 0. A
        // real parse error gives CLI11's own code, which is replaced by 2.
        const int code = app.exit(error);
        return code == 0 ? 0 : zrt::tcmu::kExitUsage;
    }
    const int status = zrt::tcmu::serve(options, signals);
    ::close(signals);
    return status;
}
