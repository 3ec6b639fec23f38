// A file being read into: written beside its final name and put in place only when the read
// succeeded, so a failed read leaves an earlier file of that name as it was.
#pragma once

#include <string>

#include "transport/result.h"

namespace zrt::mt {

class OutputFile {
public:
    // Makes the temporary file beside `name`.
    static Result<OutputFile> create(const std::string& name);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    OutputFile& operator=(OutputFile&&) = delete;
    // Without a commit the temporary file is removed.
    ~OutputFile();

    int fd() const { return fd_; }

    // Puts the file in place under its final name.
    Status commit();

private:
    OutputFile(int fd, std::string temporary, std::string final_name);

    int fd_;
    std::string temporary_;
    std::string final_;
};

}  // namespace zrt::mt
