// The file a read goes into, written where `cat > FILE` would write it. A device node or a
// FIFO is written through. A regular file, or a new name, is written as a new file that no name
// shows until the read succeeded (an unnamed file of the directory where the filesystem makes
// one, else a temporary name that the next read into FILE clears), then put in place under the
// final name: a failed or killed read leaves an earlier file of that name as it was. A name is
// taken as the kernel takes it for `open(FILE, O_CREAT)`, symbolic links and their protection
// in sticky directories included: a link the kernel would not follow is refused, one it follows
// makes the file it names the one replaced. A file replaced keeps its permissions and owner.
// Such a file is on disk, under its final name, when commit returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <sys/types.h>

#include "transport/result.h"

namespace zrt::mt {

class OutputFile {
public:
    static Result<OutputFile> create(const std::string& name);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    OutputFile& operator=(OutputFile&&) = delete;
    // Without a commit the new file is dropped.
    ~OutputFile();

    int fd() const { return fd_; }

    // Whether the file is made durable at commit (a node written through is not).
    bool durable() const { return kind_ != Kind::Through; }

    // Puts the file in place under its final name, or closes the node written through.
    Status commit();

private:
    enum class Kind : std::uint8_t {
        Through,    // a device node or FIFO, written as it is
        Unnamed,    // a file of the directory with no name yet (O_TMPFILE)
        Temporary,  // a file under a temporary name beside the final one
    };
    // The file the new one replaces, as it was when the read began.
    struct Replaced {
        dev_t device;
        ino_t inode;
        uid_t owner;
        gid_t group;
        // The file held open until the commit, so that its inode number is not given to
        // another file meanwhile and the comparison at the commit means what it says.
        int held;
    };

    OutputFile(int fd, Kind kind, std::string final_name, std::string temporary, int mode,
               std::optional<Replaced> replaced);
    Status link_in_place();
    void drop();
    void release_replaced();

    int fd_;
    Kind kind_;
    std::string final_;
    std::string temporary_;  // Kind::Temporary: its name
    int mode_;               // the permissions the file gets in place
    std::optional<Replaced> replaced_;
};

// Starts the writeback of a file as it is written, a window at a time, and waits for the
// window before the one started: the sync that makes the file durable then waits for little
// more than the last window, and a long read holds at most two windows of dirty pages.
class Writeback {
public:
    explicit Writeback(int fd) : fd_(fd) {}

    // The file now holds `end` bytes. An error of the writeback is returned here, once: the
    // kernel does not report it again to the final sync.
    Status wrote(std::uint64_t end);

private:
    int fd_;
    std::uint64_t started_ = 0;  // the end of the windows whose writeback was started
};

}  // namespace zrt::mt
