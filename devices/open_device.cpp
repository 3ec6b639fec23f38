#include "devices/open_device.h"

#include <algorithm>
#include <cctype>
#include <span>
#include <string>
#include <system_error>

#include "iscsi/iscsi_transport.h"
#include "sim/drive.h"

namespace zrt::devices {
namespace {

constexpr std::string_view kSimPrefix = "sim:";
constexpr std::string_view kIscsiPrefix = "iscsi://";
// The Medium Partition page carries 16-bit partition sizes.
constexpr std::uint64_t kMaxPartitionUnits = 0xFFFF;

constexpr std::string_view kSchemeEnd = "://";
constexpr std::string_view kHiddenRest = "... (the rest is not shown: it may carry a password)";

bool is_scheme(std::string_view text) {
    return !text.empty() && std::isalpha(static_cast<unsigned char>(text.front())) != 0 &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' ||
                      c == '-' || c == '.';
           });
}

// "name:..." with a URI scheme name before the colon; "/dev/nst0" and "tape0" have none.
bool has_scheme(std::string_view address) {
    const std::size_t colon = address.find(':');
    return colon != std::string_view::npos && is_scheme(address.substr(0, colon));
}

OpenError bad_address(std::string message) {
    return {OpenErrorKind::BadAddress, std::move(message)};
}

OpenError cannot_open(std::string message) {
    return {OpenErrorKind::CannotOpen, std::move(message)};
}

OpenResult open_emulated(std::string_view address) {
    const std::filesystem::path image(address.substr(kSimPrefix.size()));
    if (image.empty()) return bad_address("no image in '" + std::string(address) + "': write sim:PATH");
    std::error_code error;
    if (!std::filesystem::exists(image, error)) {
        return bad_address("no cartridge image at '" + image.string() + "'");
    }
    Result<std::unique_ptr<Transport>> drive = sim::open_drive(image);
    if (!drive) return cannot_open(drive.error().message);
    return std::move(drive.value());
}

OpenResult open_iscsi(std::string_view address) {
    // A malformed address is the user's to mend; what fails after it (credentials, portal,
    // login) is the device not reached.
    Result<iscsi::Address> parsed = iscsi::parse_address(address);
    if (!parsed) return bad_address(parsed.error().message);
    Result<std::unique_ptr<Transport>> session = iscsi::open_transport(address);
    if (!session) return cannot_open(session.error().message);
    return std::move(session.value());
}

// One address form: how messages write it, whether an address is of this form, and how it
// opens. A new transport is one more line here.
struct Form {
    std::string_view written;
    bool (*names)(std::string_view address);
    OpenResult (*open)(std::string_view address);
};

constexpr Form kForms[] = {
    {"sim:PATH", [](std::string_view a) { return a.starts_with(kSimPrefix); }, open_emulated},
    {"iscsi://HOST[:PORT]/IQN/LUN", [](std::string_view a) { return a.starts_with(kIscsiPrefix); },
     open_iscsi},
};

}  // namespace

std::string served_forms() {
    std::string words;
    const std::span forms(kForms);
    for (std::size_t i = 0; i < forms.size(); ++i) {
        if (i > 0) words += i + 1 == forms.size() ? " or " : ", ";
        words += forms[i].written;
    }
    return words;
}

std::string shown_address(std::string_view address) {
    if (address.starts_with(kSimPrefix) || address.find('@') == std::string_view::npos) {
        return std::string(address);
    }
    const std::size_t scheme_end = address.find(kSchemeEnd);
    if (scheme_end == std::string_view::npos || !is_scheme(address.substr(0, scheme_end))) {
        return std::string(kHiddenRest);
    }
    return std::string(address.substr(0, scheme_end + kSchemeEnd.size())) +
           std::string(kHiddenRest);
}

OpenResult open_transport(std::string_view address) {
    for (const Form& form : kForms) {
        if (form.names(address)) return form.open(address);
    }
    if (!has_scheme(address)) {
        return cannot_open("'" + shown_address(address) +
                           "' is a device path, and no transport of this build opens device "
                           "paths: this build serves " + served_forms());
    }
    return bad_address("unknown device address '" + shown_address(address) + "': write " +
                       served_forms());
}

std::optional<std::filesystem::path> emulated_image(std::string_view address) {
    if (!address.starts_with(kSimPrefix)) return std::nullopt;
    return std::filesystem::path(address.substr(kSimPrefix.size()));
}

CartridgeLimits emulated_cartridge_limits() {
    return {
        .capacity_unit_bytes = sim::kCapacityUnitBytes,
        .min_capacity_bytes = sim::kCapacityUnitBytes,
        .max_capacity_bytes = sim::kMaximumCapacityUnits * sim::kCapacityUnitBytes,
        .max_partitions = sim::kMaximumPartitions,
        .partition_unit_bytes = sim::kPartitionSizeUnitBytes,
        .max_partition_units = kMaxPartitionUnits,
    };
}

Status create_cartridge(std::string_view address, const CartridgeSettings& settings) {
    const std::optional<std::filesystem::path> image = emulated_image(address);
    if (!image || image->empty()) {
        return Error{"only emulated cartridges can be made: write sim:PATH, not '" +
                     shown_address(address) + "'"};
    }
    sim::CartridgeOptions options;
    options.capacity_bytes = settings.capacity_bytes;
    options.extra_partition_units = settings.extra_partition_units;
    options.write_protected = settings.write_protected;
    return sim::create_cartridge(*image, options);
}

}  // namespace zrt::devices
