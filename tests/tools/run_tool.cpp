/*
 * Each run starts the tool as a separate process and hands back its exit code and its two output
 * streams. The constructor makes a private temporary directory, run builds the environment,
 * arguments and redirections around it and waits for the process to end, and the destructor
 * removes the tree. The output passes through two files in that directory, so a run replaces what
 * the one before it captured there, and two runs on one sandbox must not overlap.
 */
#include "tests/tools/run_tool.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zrt::mt::test {
namespace {

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each name is matched with its equals sign, so TAPE=x is held back while TAPE_DIR=x passes
// through to the tool.
bool is_controlled(std::string_view entry) {
    for (const char* name : {"TAPE=", "HOME=", "XDG_DATA_HOME=", "XDG_STATE_HOME=",
                             "LIBISCSI_CHAP_USERNAME=", "LIBISCSI_CHAP_PASSWORD=",
                             "ZRT_ISCSI_CREDENTIALS="}) {
        if (entry.starts_with(name)) return true;
    }
    return false;
}

}  // namespace

ToolSandbox::ToolSandbox() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zrt-mt-test-XXXXXX").string();
    // mkdtemp writes the chosen name into pattern in place, so dir_ is taken from the string after
    // the call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::filesystem::create_directories(dir_ / "home");
}

ToolSandbox::~ToolSandbox() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code error;
    std::filesystem::remove_all(dir_, error);
}

std::filesystem::path ToolSandbox::default_image() const {
    return dir_ / "data" / "zrt" / "default.zrt";
}

ToolRun ToolSandbox::run(const std::vector<std::string>& args,
                         const std::optional<std::filesystem::path>& stdin_file,
                         const std::map<std::string, std::string>& variables) const {
    const std::filesystem::path out_path = dir_ / "stdout";
    const std::filesystem::path err_path = dir_ / "stderr";

    std::vector<std::string> env_strings;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        // An inherited entry that the caller also names is left out: with two entries of one name,
        // the lookup in the tool would decide which value wins.
        if (!is_controlled(text) && !variables.contains(std::string(name))) {
            env_strings.emplace_back(text);
        }
    }
    env_strings.push_back("HOME=" + (dir_ / "home").string());
    env_strings.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
    env_strings.push_back("XDG_STATE_HOME=" + (dir_ / "state").string());
    if (tape_) env_strings.push_back("TAPE=" + *tape_);
    for (const auto& [name, value] : variables) env_strings.push_back(name + "=" + value);

    // The pointers refer to the buffers of env_strings, so they are taken once that vector has
    // stopped growing; a later push_back could move the strings.
    std::vector<char*> env;
    for (std::string& s : env_strings) env.push_back(s.data());
    env.push_back(nullptr);
    std::vector<std::string> argv_strings = {ZRT_MT_PATH};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string in_name = stdin_file ? stdin_file->string() : "/dev/null";
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in_name.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The file actions run in order in the child, so a relative stdin_file is opened from the
    // caller's working directory before the child moves into the sandbox.
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start zrt-mt: " + std::string(std::strerror(spawned)));
    int status = 0;
    ::waitpid(pid, &status, 0);

    ToolRun result;
    // A process ended by signal 11 gives 139, which is 128 + 11.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = slurp(out_path);
    result.err = slurp(err_path);
    return result;
}

void ToolSandbox::write_file(const std::filesystem::path& path, const std::string& bytes) const {
    std::ofstream out(dir_ / path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string ToolSandbox::read_file(const std::filesystem::path& path) const {
    return slurp(dir_ / path);
}

std::string pattern_bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // The same size and seed give the same bytes again, so a test can rebuild what it wrote; the
    // unsigned arithmetic wraps at 32 bits.
    std::uint32_t state = seed * 2654435761U + 1;
    for (char& byte : bytes) {
        state = state * 1664525U + 1013904223U;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

}  // namespace zrt::mt::test
