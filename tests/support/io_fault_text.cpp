// The text form of an I/O fault, apart from the calls that inject it: a test hands it to a
// program that links those.
#include <array>
#include <sstream>
#include <string_view>

#include "tests/support/io_faults.h"

namespace zrt::test {
namespace {

constexpr std::array<std::string_view, 4> kOperationNames = {"write", "sync", "rename", "truncate"};

}  // namespace

std::string operation_name(IoOperation operation) {
    return std::string(kOperationNames[static_cast<std::size_t>(operation)]);
}

std::string fault_text(const IoFault& fault) {
    return std::to_string(fault.nth) + " " + operation_name(fault.operation) + " " +
           std::to_string(fault.error) + " " + (fault.persistent ? "1" : "0") + " " + fault.under;
}

std::optional<IoFault> parse_io_fault(std::string_view text) {
    std::istringstream in{std::string(text)};
    IoFault fault;
    std::string name;
    int persistent = 0;
    if (!(in >> fault.nth >> name >> fault.error >> persistent)) return std::nullopt;
    in >> std::ws;
    std::getline(in, fault.under);
    fault.persistent = persistent != 0;
    for (std::size_t i = 0; i < kOperationNames.size(); ++i) {
        if (kOperationNames[i] == name) {
            fault.operation = static_cast<IoOperation>(i);
            return fault.under.empty() || fault.under.front() != '/'
                       ? std::nullopt
                       : std::optional<IoFault>(fault);
        }
    }
    return std::nullopt;
}

}  // namespace zrt::test
