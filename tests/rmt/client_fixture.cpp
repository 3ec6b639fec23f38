/*
 * Runs command-line programs against a temporary directory and drives a server child over two
 * pipes. Shell commands go through system() with a fixed environment, and their output is
 * collected from files in that directory. The child is started with the same environment; requests
 * are written to its input, and replies pass through one buffer shared by the line and byte
 * readers, so bytes read ahead are kept for the next call. Destroying the server object closes its
 * input and then reaps the child.
 */
#include "tests/rmt/client_fixture.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zrt::rmt::test {
namespace {

constexpr int kSignalExitBase = 128;

// Inside single quotes the shell gives no character a meaning except the closing quote, so each
// quote in the text closes the string, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

Scratch::Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zrt-rmt-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    // Links in the temporary path are resolved here, so the directory given to --allow and the
    // paths built from dir_ have the same link-free prefix.
    dir_ = std::filesystem::canonical(pattern);
}

Scratch::~Scratch() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code error;
    std::filesystem::remove_all(dir_, error);
}

std::vector<std::string> Scratch::environment() const {
    const std::string home = dir_.string();
    return {"PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
            "HOME=" + home,
            "XDG_DATA_HOME=" + home + "/.local/share",
            "XDG_STATE_HOME=" + home + "/.local/state",
            "XDG_CONFIG_HOME=" + home + "/.config",
            "LC_ALL=C",
            std::string("RMT_SERVER=") + ZRT_RMT_PATH,
            "RMT_SERVER_ARGS=--allow " + home,
            std::string("RSH=") + ZRT_RMT_RSH,
            std::string("ZRT_MT=") + ZRT_MT_PATH,
            std::string("ZRT_RMT=") + ZRT_RMT_PATH};
}

std::filesystem::path Scratch::make_cartridge(std::string_view name, std::string_view capacity) {
    const std::filesystem::path image = dir_ / name;
    // The image path is quoted for the inner shell, which also expands $ZRT_MT; shell() then
    // quotes the whole command once more for the outer one.
    const Ran made = shell("\"$ZRT_MT\" -f sim:" + quoted(image.string()) + " create --capacity " +
                           std::string(capacity));
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return image;
}

Ran Scratch::shell(const std::string& command) const {
    const std::filesystem::path out = dir_ / ".out";
    const std::filesystem::path err = dir_ / ".err";
    // env -i drops the caller's variables, so the command starts with just the entries of
    // environment().
    std::string line = "cd " + quoted(dir_.string()) + " && env -i";
    for (const std::string& variable : environment()) line += " " + quoted(variable);
    // Both output files are reused and truncated by each call, and a command that reads its input
    // meets end of file at once.
    line += " /bin/sh -c " + quoted(command) + " >" + quoted(out.string()) + " 2>" +
            quoted(err.string()) + " </dev/null";
    const int status = std::system(line.c_str());
    Ran ran;
    ran.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.out = read_file(out);
    ran.err = read_file(err);
    return ran;
}

void Scratch::write_file(const std::filesystem::path& path, const std::string& bytes) const {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file that cannot be opened reads as an empty string.
std::string Scratch::read_file(const std::filesystem::path& path) const {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

Server::Server(const Scratch& scratch, const std::vector<std::string>& arguments) {
    // A server that ended shows as a failed write, not as this process killed.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2];
    int out[2];
    // Close-on-exec matters for end of file: if the child kept its copy of in[1], closing the
    // parent's end would never end its input. The dup2 copies do not carry the flag and survive
    // the exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> words = {ZRT_RMT_PATH, "--allow", scratch.dir().string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    const std::vector<std::string> variables = scratch.environment();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        // A child that cannot change directory or exec ends with 127, which wait() returns like
        // any other exit status.
        if (::chdir(scratch.dir().c_str()) != 0) ::_exit(127);
        std::vector<char*> argv;
        for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& variable : variables) {
            envp.push_back(const_cast<char*>(variable.c_str()));
        }
        envp.push_back(nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_server_ = in[1];
    from_server_ = out[0];
}

Server::~Server() {
    close_input();
    if (pid_ > 0) wait();
    if (from_server_ >= 0) ::close(from_server_);
}

void Server::send(std::string_view bytes) {
    std::size_t done = 0;
    // A pipe may accept part of a large request, so the rest is sent from where the last write
    // stopped.
    while (done < bytes.size()) {
        const ssize_t put = ::write(to_server_, bytes.data() + done, bytes.size() - done);
        if (put <= 0) {
            ADD_FAILURE() << "the server stopped reading: " << std::strerror(errno);
            return;
        }
        done += static_cast<std::size_t>(put);
    }
}

// Returns fewer than `count` bytes if the stream ends first; anything beyond `count` stays in
// pending_.
std::string Server::read_bytes(std::size_t count) {
    while (pending_.size() < count) {
        char chunk[65536];
        const ssize_t got = ::read(from_server_, chunk, sizeof chunk);
        if (got <= 0) break;
        pending_.append(chunk, static_cast<std::size_t>(got));
    }
    const std::size_t taken = std::min(count, pending_.size());
    std::string bytes = pending_.substr(0, taken);
    pending_.erase(0, taken);
    return bytes;
}

std::string Server::read_line() {
    std::string line;
    while (true) {
        const std::size_t newline = pending_.find('\n');
        if (newline != std::string::npos) {
            line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        char chunk[4096];
        const ssize_t got = ::read(from_server_, chunk, sizeof chunk);
        if (got <= 0) {
            // At end of stream an unfinished line is returned as it is, and an empty result is
            // what answer() takes for a closed connection.
            line = pending_;
            pending_.clear();
            return line;
        }
        pending_.append(chunk, static_cast<std::size_t>(got));
    }
}

Answer Server::answer(bool data_follows) {
    Answer answer;
    const std::string line = read_line();
    if (line.empty()) {
        answer.message = "no reply: the connection ended";
        return answer;
    }
    if (line[0] == 'A') {
        answer.ok = true;
        // For a line A5 the value is 5, and with `data_follows` the next 5 bytes are the data; A0
        // reads none.
        answer.value = std::stoll(line.substr(1));
        if (data_follows && answer.value > 0) {
            answer.data = read_bytes(static_cast<std::size_t>(answer.value));
        }
    } else if (line[0] == 'E') {
        answer.error = std::stoi(line.substr(1));
        // An error reply spans two lines, the number and then its text, and both must be consumed
        // to keep the next reply aligned.
        answer.message = read_line();
    } else {
        answer.message = "not a reply: " + line;
    }
    return answer;
}

void Server::close_input() {
    if (to_server_ >= 0) ::close(to_server_);
    // The reset makes a later call, such as the destructor's, do nothing instead of closing a
    // reused descriptor number.
    to_server_ = -1;
}

void Server::close_output() {
    if (from_server_ >= 0) ::close(from_server_);
    from_server_ = -1;
}

void Server::signal(int number) {
    if (pid_ > 0) ::kill(pid_, number);
}

int Server::wait() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    // Once reaped, the process id may be reused, so forgetting it keeps signal() and the
    // destructor off a stranger; a second wait() returns -1.
    pid_ = -1;
    // A child ended by SIGTERM, 15, gives 143.
    if (WIFSIGNALED(status)) return kSignalExitBase + WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace zrt::rmt::test
