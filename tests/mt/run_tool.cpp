/*
 * Runs zrt-mt as a child process in a temporary directory of its own and collects its exit code,
 * output and errors. A sandbox either runs a command to its end or starts one and hands back a
 * RunningTool, which the test can feed, read, signal and wait for. Both ways build a controlled
 * environment, spawn through the same helper and end in reap, which reads the captured files once
 * the child has gone. Those files have fixed names in the sandbox, so use it for one command at a
 * time. A Feeder writes to a running tool from a second thread, leaving the test free to act
 * meanwhile.
 */
#include "tests/mt/run_tool.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zrt::mt::test {
namespace {

// Reads bytes unchanged. A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `entry` is a whole NAME=value string. The "=" in each name keeps HOME from also matching a
// longer name such as HOMEDIR.
bool is_controlled(std::string_view entry) {
    for (const char* name :
         {"TAPE=", "HOME=", "XDG_DATA_HOME=", "XDG_STATE_HOME=", "LIBISCSI_CHAP_USERNAME=",
          "LIBISCSI_CHAP_PASSWORD=", "ZRT_ISCSI_CREDENTIALS="}) {
        if (entry.starts_with(name)) return true;
    }
    return false;
}

// The environment zrt-mt runs with: the test's, with the sandbox's home and state.
std::vector<std::string> tool_environment(const std::filesystem::path& dir,
                                          const std::optional<std::string>& tape,
                                          const std::map<std::string, std::string>& variables) {
    std::vector<std::string> env_strings;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        // Inherited values are dropped here and the sandbox's added below, so each name occurs
        // once. TAPE and the credentials vanish unless given, which keeps the caller's own
        // settings out of the tests.
        if (!is_controlled(text) && !variables.contains(std::string(name))) {
            env_strings.emplace_back(text);
        }
    }
    // A variable the run gives takes the sandbox's place (the first of a name is the one seen).
    std::map<std::string, std::string> given = {{"HOME", (dir / "home").string()},
                                                {"XDG_DATA_HOME", (dir / "data").string()},
                                                {"XDG_STATE_HOME", (dir / "state").string()}};
    // The later assignment wins: a TAPE among `variables` replaces the sandbox's tape, and a HOME
    // there replaces the sandbox's home.
    if (tape) given["TAPE"] = *tape;
    for (const auto& [name, value] : variables) given[name] = value;
    for (const auto& [name, value] : given) env_strings.push_back(name + "=" + value);
    return env_strings;
}

// Makes the null-terminated array that posix_spawn expects. It borrows the characters of
// `strings`, which must stay alive and unchanged until the spawn is done.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

ToolRun reap(pid_t pid, const std::filesystem::path& out_path,
             const std::filesystem::path& err_path) {
    int status = 0;
    // A signal caught by the test may interrupt the wait, which is then simply repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ToolRun result;
    // A death by signal is reported as shells do it: SIGKILL, number 9, gives 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Read only after the wait, when the child can write no more.
    result.out = slurp(out_path);
    result.err = slurp(err_path);
    return result;
}

// zrt-mt starts with the interrupting signals at their default actions, as from a shell,
// whatever the test process does with them.
struct DefaultSignals {
    posix_spawnattr_t attributes{};
    DefaultSignals() {
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, number);
        // An ignored signal stays ignored across exec, and start() ignores SIGPIPE in this
        // process; without this the tool would inherit that. The set has no effect unless the flag
        // below is given too.
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    }
    ~DefaultSignals() { posix_spawnattr_destroy(&attributes); }
    // A copy would destroy the same attributes a second time.
    DefaultSignals(const DefaultSignals&) = delete;
    DefaultSignals& operator=(const DefaultSignals&) = delete;
};

// Starts zrt-mt in `dir` with the descriptor actions given so far, standard error into
// `err_path` and the default dispositions of the signals the tool handles; the actions are
// used up. posix_spawn's result: 0, or the error that kept it from starting.
int spawn_tool(posix_spawn_file_actions_t& actions, const std::filesystem::path& dir,
               const std::filesystem::path& err_path, std::vector<char*>& argv,
               std::vector<char*>& env, pid_t& pid) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Actions run in the order they were added, so files named before this one are opened from the
    // test's directory. The program is started after it: a relative argv[0] would be looked up
    // from `dir`, and PATH is not searched.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    const DefaultSignals signals;
    const int spawned =
        posix_spawn(&pid, argv[0], &actions, &signals.attributes, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned;
}

}  // namespace

// Takes over the child and both descriptors; an `output` of -1 means that standard output goes to
// a file.
RunningTool::RunningTool(pid_t pid, int input, int output, std::filesystem::path out_path,
                         std::filesystem::path err_path)
    : pid_(pid),
      input_(input),
      output_(output),
      out_path_(std::move(out_path)),
      err_path_(std::move(err_path)) {}

// The -1 left in `other` gives its destructor nothing to close or kill.
RunningTool::RunningTool(RunningTool&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)),
      out_path_(std::move(other.out_path_)),
      err_path_(std::move(other.err_path_)) {}

RunningTool::~RunningTool() {
    close_input();
    close_output();
    // After wait() or a move pid_ is -1, and kill would take that as every process it may signal.
    // A child still running is killed and then reaped, so that no zombie is left.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        reap(pid_, out_path_, err_path_);
    }
}

// One write may take only part of the bytes, hence the loop. It blocks while the pipe is full and
// returns false once the tool no longer reads; start() ignores SIGPIPE so that this comes back as
// an error.
bool RunningTool::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(input_, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

// The tool sees the end of its input. Storing -1 makes a second call do nothing.
void RunningTool::close_input() {
    if (input_ >= 0) ::close(std::exchange(input_, -1));
}

// Blocks until `count` bytes have come. A shorter result means that the output ended or the read
// failed, and without an output pipe the result is empty.
std::string RunningTool::take_output(std::size_t count) {
    std::string taken(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t got = ::read(output_, taken.data() + filled, count - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
    }
    taken.resize(filled);
    return taken;
}

void RunningTool::close_output() {
    if (output_ >= 0) ::close(std::exchange(output_, -1));
}

// Call it before wait(), while pid_ still names the child.
void RunningTool::signal(int number) const { ::kill(pid_, number); }

// The input is closed first, or a tool that reads to the end would never finish. The output pipe
// stays open until the child is gone, but nothing reads it here, so take large output beforehand.
ToolRun RunningTool::wait() {
    close_input();
    const ToolRun result = reap(std::exchange(pid_, -1), out_path_, err_path_);
    close_output();
    return result;
}

RunningTool ToolSandbox::start(const std::vector<std::string>& args, bool output_pipe) const {
    // The test writes to a tool that may have stopped reading.
    std::signal(SIGPIPE, SIG_IGN);
    const std::filesystem::path out_path = dir_ / "stdout";
    const std::filesystem::path err_path = dir_ / "stderr";
    std::vector<std::string> env_strings = tool_environment(dir_, tape_, {});
    std::vector<char*> env = pointers(env_strings);
    std::vector<std::string> argv_strings = {program_.string()};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv = pointers(argv_strings);

    std::array<int, 2> input{};
    std::array<int, 2> output{-1, -1};
    // The close-on-exec flag keeps the child from inheriting the test's ends. Otherwise it would
    // hold the write end of its own input and never see that input end. The copies made by dup2
    // below do not carry the flag.
    if (::pipe2(input.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (output_pipe && ::pipe2(output.data(), O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    if (output_pipe) {
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    pid_t pid = 0;
    const int spawned = spawn_tool(actions, dir_, err_path, argv, env, pid);
    ::close(input[0]);
    // With this copy left open, take_output would wait for ever at the end of the tool's output.
    if (output_pipe) ::close(output[1]);
    if (spawned != 0) {
        throw std::runtime_error("cannot start zrt-mt: " + std::string(std::strerror(spawned)));
    }
    return RunningTool(pid, input[1], output[0], out_path, err_path);
}

ToolSandbox::ToolSandbox() : ToolSandbox(ZRT_MT_PATH) {}

ToolSandbox::ToolSandbox(std::filesystem::path program) : program_(std::move(program)) {
    // mkdtemp writes the chosen name over the X's, so the pattern must be a modifiable string, and
    // it holds the directory's path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "zrt-mt-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::filesystem::create_directories(dir_ / "home");
}

ToolSandbox::~ToolSandbox() {
    // The error code overload reports failure without throwing, which a destructor must not do.
    std::error_code error;
    std::filesystem::remove_all(dir_, error);
}

// Follows from the XDG_DATA_HOME that tool_environment sets; change the two together.
std::filesystem::path ToolSandbox::default_image() const {
    return dir_ / "data" / "zrt" / "default.zrt";
}

ToolRun ToolSandbox::run(const std::vector<std::string>& args,
                         const std::optional<std::filesystem::path>& stdin_file,
                         const std::map<std::string, std::string>& variables,
                         const std::optional<std::filesystem::path>& stdout_file) const {
    const std::filesystem::path out_path = dir_ / "stdout";
    const std::filesystem::path err_path = dir_ / "stderr";

    std::vector<std::string> env_strings = tool_environment(dir_, tape_, variables);
    std::vector<char*> env = pointers(env_strings);
    std::vector<std::string> argv_strings = {program_.string()};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv = pointers(argv_strings);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Without a file the tool reads an immediate end of input and cannot wait on the test's
    // terminal.
    const std::string in_name = stdin_file ? stdin_file->string() : "/dev/null";
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in_name.c_str(), O_RDONLY, 0);
    const std::string out_name = stdout_file ? stdout_file->string() : out_path.string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_name.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = spawn_tool(actions, dir_, err_path, argv, env, pid);
    if (spawned != 0)
        throw std::runtime_error("cannot start zrt-mt: " + std::string(std::strerror(spawned)));
    return reap(pid, out_path, err_path);
}

// `path` is taken relative to the sandbox and any earlier content is replaced. An absolute path
// would take the place of dir_ altogether.
void ToolSandbox::write_file(const std::filesystem::path& path, const std::string& bytes) const {
    std::ofstream out(dir_ / path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string ToolSandbox::read_file(const std::filesystem::path& path) const {
    return slurp(dir_ / path);
}

namespace {
// Small pieces let the feeding thread look at stop_ between writes.
constexpr std::size_t kFeedChunk = 16 * 1024;
// A Linux pipe holds 64 KiB by default, so once 256 KiB have been fed the tool must have read at
// least 192 KiB of them.
constexpr std::size_t kPastThePipe = 256 * 1024;
}  // namespace

// The thread keeps references, so `tool` and `data` must stay in place until the Feeder is
// destroyed. It starts during initialisation, so the members it uses must be declared before
// thread_.
Feeder::Feeder(RunningTool& tool, const std::string& data)
    : thread_([&tool, &data, this] {
          for (std::size_t at = 0; at < data.size() && !stop_; at += kFeedChunk) {
              if (!tool.feed(std::string_view(data).substr(at, kFeedChunk))) break;
              // Counts whole pieces: 20 KiB of data ends with 32 KiB here.
              fed_ = at + kFeedChunk;
          }
          // Set however the loop ends, so that wait_until_writing also returns for short data or a
          // tool that quit.
          finished_ = true;
      }) {}

// The flag is seen only between writes. A write blocked on a full pipe ends when the tool reads on
// or exits, and the join waits for that.
Feeder::~Feeder() {
    stop_ = true;
    thread_.join();
}

void Feeder::wait_until_writing() const {
    while (fed_ < kPastThePipe && !finished_) std::this_thread::yield();
}

// Takes the count from the tool's summary: "read 4.88 KiB (5000 bytes) in 10 blocks of 512 bytes"
// gives 10. Text without such a summary gives 0.
std::uint64_t blocks_moved(const std::string& err) {
    std::smatch match;
    static const std::regex moved(R"((wrote|read) [^;]* in (\d+) blocks?)");
    return std::regex_search(err, match, moved) ? std::stoull(match[2].str()) : 0;
}

}  // namespace zrt::mt::test
