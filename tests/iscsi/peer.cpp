/*
 * Runs a private tgtd by calling a shell script through popen and reading the KEY=value lines it
 * prints. Peer::start() makes a temporary directory, passes it to the script as DIR and fills the
 * Peer from the reply; the destructor passes the same DIR to stop that instance, then deletes the
 * directory. Both address methods depend on the port and IQN learnt at start.
 */
#include "tests/iscsi/peer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

namespace zrt::iscsi::testing {
namespace {

// Runs a command through the shell; its standard output, or an error with the exit status.
Result<std::string> run(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return Error{"cannot run " + command};
    std::string output;
    char chunk[512];
    std::size_t got = 0;
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
    // This is the raw wait status, not the exit code: on Linux, a command that exits with 1 is
    // reported as 256.
    const int status = pclose(pipe);
    if (status != 0) {
        return Error{"'" + command + "' failed (status " + std::to_string(status) + "): " + output};
    }
    return output;
}

std::string value_of(const std::string& env_lines, const std::string& key) {
    std::istringstream lines(env_lines);
    for (std::string line; std::getline(lines, line);) {
        // Matching the "=" too keeps a key from matching a longer one that it begins. The first
        // match wins, and a missing key looks the same as an empty value.
        if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
    }
    return {};
}

}  // namespace

std::optional<std::string> why_peer_unavailable() {
    if (geteuid() != 0) return "tgtd needs root: the tests against tgt's virtual tape are skipped";
    return std::nullopt;
}

Result<std::unique_ptr<Peer>> Peer::start(const PeerOptions& options) {
    char pattern[] = "/tmp/zrt-tgt-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return Error{"cannot make a directory for tgtd"};
    // From here an early return runs the destructor, which removes the directory but skips the
    // stop command while pid_ is 0.
    std::unique_ptr<Peer> peer(new Peer());
    peer->directory_ = pattern;

    std::string command = "DIR=" + peer->directory_.string() + " CP=auto PORT=auto" +
                          " SIZE_MB=" + std::to_string(options.size_mb) +
                          " OWNER_PID=" + std::to_string(getpid());
    if (options.chap_username && options.chap_password) {
        const std::filesystem::path chap = peer->directory_ / "chap";
        const std::string lines =
            "username=" + *options.chap_username + "\npassword=" + *options.chap_password + "\n";
        // The password goes into a new file with owner-only access, so the command line carries
        // just its path.
        const int fd = open(chap.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const bool written =
            fd >= 0 && write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
        if (fd >= 0) close(fd);
        if (!written) return Error{"cannot write the CHAP file for tgtd"};
        command += " CHAP_FILE=" + chap.string();
    }
    command += " " ZRT_TGT_TAPE_SCRIPT " start 2>&1";

    Result<std::string> output = run(command);
    if (!output) return output.error();
    peer->pid_ = static_cast<pid_t>(std::stol(value_of(*output, "TGT_PID")));
    peer->port_ = static_cast<std::uint16_t>(std::stoul(value_of(*output, "TGT_PORT")));
    peer->iqn_ = value_of(*output, "TGT_IQN");
    return peer;
}

Peer::~Peer() {
    if (pid_ != 0) {
        (void)run("DIR=" + directory_.string() + " " ZRT_TGT_TAPE_SCRIPT " stop 2>&1");
    }
    // The error_code overload reports a failed removal without throwing, since an exception
    // leaving a destructor would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

std::string Peer::address(std::uint32_t lun) const {
    return "iscsi://127.0.0.1:" + std::to_string(port_) + "/" + iqn_ + "/" + std::to_string(lun);
}

std::string Peer::chap_address(std::uint32_t lun) const {
    return "iscsi://127.0.0.1:" + std::to_string(port_) + "/" + iqn_ + "-chap/" +
           std::to_string(lun);
}

}  // namespace zrt::iscsi::testing
