// Runs the built zrt-mt as a process in a scratch directory whose environment the test controls.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zrt::mt::test {

struct ToolRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// A scratch home for one test: HOME, XDG_DATA_HOME and XDG_STATE_HOME point inside it, TAPE is
// unset unless set_tape() gave it, and so are the iSCSI credential variables unless a run
// gives them; the directory is removed at the end.
class ToolSandbox {
public:
    ToolSandbox();
    ~ToolSandbox();
    ToolSandbox(const ToolSandbox&) = delete;
    ToolSandbox& operator=(const ToolSandbox&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path default_image() const;
    void set_tape(std::optional<std::string> tape) { tape_ = std::move(tape); }

    // Runs zrt-mt with the arguments, standard input from `stdin_file` (else /dev/null), and
    // the given environment variables besides the sandbox's.
    ToolRun run(const std::vector<std::string>& args,
                const std::optional<std::filesystem::path>& stdin_file = std::nullopt,
                const std::map<std::string, std::string>& variables = {}) const;

    void write_file(const std::filesystem::path& path, const std::string& bytes) const;
    std::string read_file(const std::filesystem::path& path) const;

private:
    std::filesystem::path dir_;
    std::optional<std::string> tape_;
};

// Bytes that differ from block to block, so a block out of place shows.
std::string pattern_bytes(std::size_t size, unsigned seed);

}  // namespace zrt::mt::test
