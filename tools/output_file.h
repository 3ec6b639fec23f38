// The file a read goes into, written as `cat > FILE` would write it. A regular file, or a new
// name, is written beside its final name and put in place only when the read succeeded, so a
// failed read leaves an earlier file of that name as it was; a symbolic link is followed, so
// the file it names is the one replaced. A device node or a FIFO is written through.
#pragma once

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

    // Puts the file in place under its final name, or closes the node written through.
    Status commit();

private:
    OutputFile(int fd, std::string temporary, std::string final_name, int mode);

    int fd_;
    std::string temporary_;  // empty: written through
    std::string final_;
    int mode_;  // the permissions the file gets in place
};

}  // namespace zrt::mt
