// A scratch home for running the real clients (GNU tar, cpio, mt-gnu) and zrt-mt against the
// built zrt-rmt, and a client of the protocol's own for what the real ones cannot show.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/patterns.h"

namespace zrt::rmt::test {

struct Ran {
    int exit_code = -1;
    std::string out;
    std::string err;
};

class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    // A cartridge image in the scratch home, made with zrt-mt.
    std::filesystem::path make_cartridge(std::string_view name, std::string_view capacity = "64M");
    // Runs a shell command in the scratch home, with HOME and the XDG directories inside it,
    // RMT_SERVER the built zrt-rmt (allowed to serve the scratch home), and $RSH, $ZRT_MT,
    // $ZRT_RMT naming the stand-in for rsh and the built tools.
    Ran shell(const std::string& command) const;
    void write_file(const std::filesystem::path& path, const std::string& bytes) const;
    std::string read_file(const std::filesystem::path& path) const;
    // The environment of shell() as NAME=VALUE entries.
    std::vector<std::string> environment() const;

private:
    std::filesystem::path dir_;
};

using zrt::test::pattern_bytes;

// A reply as the protocol carries it.
struct Answer {
    bool ok = false;
    std::int64_t value = 0;
    int error = 0;
    std::string message;
    std::string data;  // the bytes after a reply to R or S
};

// zrt-rmt run as a child on two pipes, spoken to request by request.
class Server {
public:
    explicit Server(const Scratch& scratch, const std::vector<std::string>& arguments = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void send(std::string_view bytes);
    // Reads one reply; `data_follows` for R and S, whose data comes after the line.
    Answer answer(bool data_follows = false);
    Answer request(std::string_view bytes, bool data_follows = false) {
        send(bytes);
        return answer(data_follows);
    }
    void close_input();
    // Stops reading the server's replies, as a client that went away.
    void close_output();
    void signal(int number);
    // Waits for the server to end: its exit status, or 128 + the signal that ended it.
    int wait();

private:
    std::string read_line();
    std::string read_bytes(std::size_t count);

    pid_t pid_ = -1;
    int to_server_ = -1;
    int from_server_ = -1;
    std::string pending_;
};

}  // namespace zrt::rmt::test
