// Fails the Nth write, sync, rename or truncate of the files under a directory, from inside the
// test program: linking this library puts its own write, pwrite, pwritev, writev, fsync,
// fdatasync, rename, renameat, renameat2, link, linkat (a file put in place under its name
// counts as a rename), ftruncate and truncate in place of the C library's,
// which they call unless a fault is armed and the call is one it counts. Calls on other files
// (the test's own output) are never counted or failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zrt::test {

enum class IoOperation : std::uint8_t { Write, Sync, Rename, Truncate };

struct IoFault {
    IoOperation operation = IoOperation::Write;
    std::uint64_t nth = 0;    // counted from 1 among the calls of the operation on the files
    int error = 0;            // the errno the call fails with
    bool persistent = false;  // the Nth call and every later one fail, as a failing disk does
    std::string under;        // an absolute directory: the files counted are those beneath it
};

struct IoTally {
    std::uint64_t calls = 0;  // calls of the operation on the files
    bool fired = false;
};

// Counting starts afresh; a call already under way is counted by the fault it started with.
void arm_io_fault(const IoFault& fault);
// Stops failing and counting, and says what the armed fault saw.
IoTally disarm_io_fault();

std::string operation_name(IoOperation operation);
// One line of text for a fault, to hand to another process ("4 sync 5 0 /tmp/x"), and back.
std::string fault_text(const IoFault& fault);
std::optional<IoFault> parse_io_fault(std::string_view text);

}  // namespace zrt::test
