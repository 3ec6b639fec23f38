// Changes to the target core's configfs tree, each one undone, in the reverse order, when the
// record of them goes away: what zrt-target sets up it removes, and nothing else.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/result.h"

namespace zrt::tcmu {

inline constexpr const char* kConfigfsTarget = "/sys/kernel/config/target";

class ConfigfsChanges {
public:
    // Told of each undo that failed (the tree is then left with that entry in it).
    using Complaint = std::function<void(const std::string&)>;

    explicit ConfigfsChanges(Complaint complain) : complain_(std::move(complain)) {}
    ~ConfigfsChanges() { undo(); }
    ConfigfsChanges(const ConfigfsChanges&) = delete;
    ConfigfsChanges& operator=(const ConfigfsChanges&) = delete;

    // Makes a directory, to be removed; one that exists already is an error, unless `may_exist`,
    // and is then left alone. A directory made with `may_exist` is one others may share (an HBA,
    // a fabric): it stays, without complaint, while another's entries are in it.
    Status make_directory(const std::filesystem::path& path, bool may_exist = false);
    // Makes a symbolic link, to be removed.
    Status link(const std::filesystem::path& target, const std::filesystem::path& path);
    // Writes an attribute; `undo_value` (when not empty) is written back when undoing.
    Status write(const std::filesystem::path& path, std::string_view value,
                 std::string_view undo_value = {});

    // Undoes every change, the last first.
    void undo();

private:
    struct Undo {
        enum class Kind { RemoveDirectory, RemoveSharedDirectory, RemoveLink, Write } kind;
        std::filesystem::path path;
        std::string value;
    };
    std::vector<Undo> undo_;
    Complaint complain_;
};

// Writes one attribute of configfs (or sysfs) in a single write, as the kernel parses it.
Status write_attribute(const std::filesystem::path& path, std::string_view value);
Result<std::string> read_attribute(const std::filesystem::path& path);

}  // namespace zrt::tcmu
