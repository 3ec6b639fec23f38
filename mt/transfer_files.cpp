/*
 * Looks at the commands in order and returns the first Failure found, or Done when none is
 * refused. Each write is tested for a terminal as its input, then each transfer is compared with
 * the cartridge image, and last the named path is examined according to its direction. The checks
 * query file metadata and access rights without opening a file, so they describe the moment of the
 * call and hold nothing for the transfer that follows.
 */
#include "mt/transfer_files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "devices/open_device.h"
#include "mt/text.h"

namespace zrt::mt {
namespace {

// Writing the cartridge image to itself, or reading into it, would destroy the cartridge: the
// file a transfer reads or writes is refused when it is the image, through any name or link,
// as tar refuses to archive its own archive.
Step refuse_the_image(const Command& command, const std::string& address) {
    if (command.kind != CommandKind::Write && command.kind != CommandKind::Read) return Done{};
    const std::optional<std::filesystem::path> image = devices::emulated_image(address);
    struct stat cartridge {};
    // An address without an image file, or an image that stat cannot find, leaves nothing to
    // compare, so the command passes.
    if (!image || ::stat(image->c_str(), &cartridge) != 0) return Done{};
    // An empty name counts as the standard stream too. The descriptor itself is queried below, so
    // a shell redirection from or to the image is recognised although the command names no file.
    const bool stream = command.file.empty() || command.file == kStandardStream;
    struct stat named {};
    const bool found =
        stream ? ::fstat(command.kind == CommandKind::Write ? STDIN_FILENO : STDOUT_FILENO,
                         &named) == 0
               : ::stat(command.file.c_str(), &named) == 0;
    // Inode numbers are unique only within one file system, so device and inode must both match.
    // Because stat follows links, a symbolic or hard link to the image matches as well.
    if (!found || named.st_dev != cartridge.st_dev || named.st_ino != cartridge.st_ino) {
        return Done{};
    }
    const std::string what =
        stream ? (command.kind == CommandKind::Write ? "standard input" : "standard output")
               : "'" + command.file + "'";
    return Failure{
        kExitBadInput,
        printable(command.text) + ": " + printable(what) + " is the cartridge image of " +
            printable(devices::shown_address(address)) +
            " itself: " + (command.kind == CommandKind::Read ? "reading into it" : "writing it") +
            " would destroy the cartridge; name another file"};
}

}  // namespace

Step check_transfer_files(std::span<const Command> commands, const std::string& address) {
    for (const Command& command : commands) {
        if (command.kind == CommandKind::Write &&
            (command.file.empty() || command.file == kStandardStream) &&
            ::isatty(STDIN_FILENO) == 1) {
            return Failure{kExitBadInput,
                           printable(command.text) +
                               ": standard input is a terminal, and the data to write would be "
                               "typed there: name the FILE, or pass the data through a pipe or a "
                               "redirection (zrt-mt write - < FILE)"};
        }
        // This must stay ahead of the skip for standard streams below, or a redirected image would
        // go unnoticed.
        if (Step refused = refuse_the_image(command, address); !refused) return refused;
        if (command.file.empty() || command.file == kStandardStream) continue;
        const std::filesystem::path path(command.file);
        std::error_code error;
        if (command.kind == CommandKind::Write) {
            if (std::filesystem::is_directory(path, error)) {
                return Failure{kExitBadInput, command.text + ": '" + command.file +
                                                  "' is a directory: name a file to write (a "
                                                  "directory goes through tar: tar -cf - DIR | "
                                                  "zrt-mt write --tar)"};
            }
            // With the error_code overloads a missing path yields false instead of throwing, so it
            // ends in this refusal, as do block devices and sockets.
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
            // A bare name such as "out.bin" has an empty parent, which would fail the directory
            // test, so "." stands in; "a/out.bin" gives "a". The output file itself need not
            // exist.
            const std::filesystem::path parent =
                path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
            if (!std::filesystem::is_directory(parent, error)) {
                return Failure{kExitBadInput, command.text + ": no directory '" + parent.string() +
                                                  "' to read into"};
            }
        }
    }
    return Done{};
}

}  // namespace zrt::mt
