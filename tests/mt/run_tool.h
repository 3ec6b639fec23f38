// Runs the built zrt-mt as a process in a scratch directory whose environment the test controls.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/types.h>

#include "tests/support/patterns.h"

namespace zrt::mt::test {

struct ToolRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// zrt-mt's exit statuses, as mt-st and GNU mt exit.
inline constexpr int kDone = 0;
inline constexpr int kBadInput = 1;       // nothing was sent
inline constexpr int kRequestFailed = 2;  // a failed operation

// A run's exit status and output, for a failed expectation to show.
inline std::string describe(const ToolRun& run) {
    return "exit " + std::to_string(run.exit_code) + "\nstdout:\n" + run.out + "\nstderr:\n" +
           run.err;
}

// zrt-mt started and left running: its standard input is a pipe the test feeds, its standard
// output a pipe the test reads or a file.
class RunningTool {
public:
    RunningTool(pid_t pid, int input, int output, std::filesystem::path out_path,
                std::filesystem::path err_path);
    ~RunningTool();
    RunningTool(RunningTool&& other) noexcept;
    RunningTool(const RunningTool&) = delete;
    RunningTool& operator=(const RunningTool&) = delete;
    RunningTool& operator=(RunningTool&&) = delete;

    // Writes all of `bytes` to its standard input; false once it no longer reads.
    bool feed(std::string_view bytes);
    void close_input();
    // Reads up to `count` bytes of its standard output (a pipe); fewer at its end.
    std::string take_output(std::size_t count);
    void close_output();
    void signal(int number) const;
    // Waits for it to end; what it printed on a standard output that was not a pipe.
    ToolRun wait();

private:
    pid_t pid_;
    int input_;
    int output_;
    std::filesystem::path out_path_;
    std::filesystem::path err_path_;
};

// A scratch home for one test: HOME, XDG_DATA_HOME and XDG_STATE_HOME point inside it, TAPE is
// unset unless set_tape() gave it, and so are the iSCSI credential variables unless a run
// gives them; the directory is removed at the end.
class ToolSandbox {
public:
    ToolSandbox();
    // Runs `program` in zrt-mt's place (zrt-mt built with something of the test's own).
    explicit ToolSandbox(std::filesystem::path program);
    ~ToolSandbox();
    ToolSandbox(const ToolSandbox&) = delete;
    ToolSandbox& operator=(const ToolSandbox&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path default_image() const;
    void set_tape(std::optional<std::string> tape) { tape_ = std::move(tape); }

    // Runs zrt-mt with the arguments, standard input from `stdin_file` (else /dev/null),
    // standard output to `stdout_file` (else a file of the sandbox, returned in `out`), and
    // the given environment variables besides the sandbox's.
    ToolRun run(const std::vector<std::string>& args,
                const std::optional<std::filesystem::path>& stdin_file = std::nullopt,
                const std::map<std::string, std::string>& variables = {},
                const std::optional<std::filesystem::path>& stdout_file = std::nullopt) const;

    // Starts zrt-mt with its standard input a pipe, and its standard output a pipe when
    // `output_pipe`, else a file. The interrupting signals start with their default actions.
    RunningTool start(const std::vector<std::string>& args, bool output_pipe = false) const;

    void write_file(const std::filesystem::path& path, const std::string& bytes) const;
    std::string read_file(const std::filesystem::path& path) const;

private:
    std::filesystem::path program_;
    std::filesystem::path dir_;
    std::optional<std::string> tape_;
};

// Feeds a running zrt-mt from its own thread, as a producer in a pipeline would, until the end
// of the data or until the tool stops reading.
class Feeder {
public:
    Feeder(RunningTool& tool, const std::string& data);
    ~Feeder();
    Feeder(const Feeder&) = delete;
    Feeder& operator=(const Feeder&) = delete;

    // Waits until the tool has taken more than a pipe holds: it is then writing to the tape.
    void wait_until_writing() const;

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::atomic<std::size_t> fed_{0};
    std::thread thread_;
};

// The blocks a transfer reports it moved ("wrote ... in N blocks"); 0 when none.
std::uint64_t blocks_moved(const std::string& err);

using zrt::test::pattern_bytes;

// Reads every tape file back from the beginning, each into a file of the sandbox, through
// `run` (which names the device), with `read_options` after each read; returns how many of
// them differ from `files`, each reported as a failure.
template <typename Run>
int tape_files_lost(const ToolSandbox& sandbox, const Run& run,
                    const std::vector<std::string>& files,
                    const std::vector<std::string>& read_options = {}) {
    std::vector<std::string> args = {"rewind"};
    for (std::size_t i = 0; i < files.size(); ++i) {
        args.insert(args.end(), {"read", "back" + std::to_string(i)});
        args.insert(args.end(), read_options.begin(), read_options.end());
    }
    const ToolRun read = run(args);
    EXPECT_EQ(read.exit_code, kDone) << describe(read);
    int lost = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (sandbox.read_file("back" + std::to_string(i)) != files[i]) {
            ADD_FAILURE() << "tape file " << i << " differs";
            ++lost;
        }
    }
    return lost;
}

}  // namespace zrt::mt::test
