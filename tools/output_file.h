// The file a read goes into, written as `cat > FILE` would write it. A regular file, or a new
// name, is written beside its final name and put in place only when the read succeeded, so a
// failed read leaves an earlier file of that name as it was; a symbolic link is followed, so
// the file it names is the one replaced. Such a file is on disk, under its final name, when
// commit returns. A device node or a FIFO is written through.
#pragma once

#include <cstdint>
#include <string>

#include "transport/result.h"

namespace zrt::mt {

class OutputFile {
public:
    static Result<OutputFile> create(const std::string& name);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    OutputFile& operator=(OutputFile&&) = delete;
    // Without a commit a temporary file is removed.
    ~OutputFile();

    int fd() const { return fd_; }

    // Whether the file is made durable at commit (a node written through is not).
    bool durable() const { return !temporary_.empty(); }

    // Puts the file in place under its final name, or closes the node written through.
    Status commit();

private:
    OutputFile(int fd, std::string temporary, std::string final_name, int mode);

    int fd_;
    std::string temporary_;  // empty: written through
    std::string final_;
    int mode_;  // the permissions the file gets in place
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
