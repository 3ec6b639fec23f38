#include "devices/open_device.h"

#include <netdb.h>
#include <sys/statvfs.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <span>
#include <string>
#include <system_error>

#include "iscsi/iscsi_transport.h"
#include "sg/device_node.h"
#include "sg/sg_transport.h"
#include "sim/drive.h"

namespace zrt::devices {
namespace {

// The prefixes match by case. "SIM:x" matches none of them, yet it has a scheme, so it is not
// taken for a path either and open_transport reports an unknown address.
constexpr std::string_view kSimPrefix = "sim:";
constexpr std::string_view kIscsiPrefix = "iscsi://";
constexpr std::string_view kSgPrefix = "sg:";
// The Medium Partition page carries 16-bit partition sizes.
constexpr std::uint64_t kMaxPartitionUnits = 0xFFFF;


bool is_scheme(std::string_view text) {
    return !text.empty() && std::isalpha(static_cast<unsigned char>(text.front())) != 0 &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' ||
                      c == '.';
           });
}

// "name:..." with a URI scheme name before the colon; "/dev/nst0" and "tape0" have none.
bool has_scheme(std::string_view address) {
    // Only the first colon counts. "sg:/dev/sg0" gives "sg", a scheme; "/dev/a:b" gives "/dev/a",
    // which starts with no letter; ":x" gives an empty text, which is_scheme refuses.
    const std::size_t colon = address.find(':');
    return colon != std::string_view::npos && is_scheme(address.substr(0, colon));
}

OpenError bad_address(std::string message) {
    return {OpenErrorKind::BadAddress, std::move(message)};
}

OpenError cannot_open(std::string message) {
    return {OpenErrorKind::CannotOpen, std::move(message)};
}

constexpr std::string_view kIscsiLockPrefix = "zrt-iscsi-";
constexpr std::string_view kLockSuffix = ".lock";
// Lock names longer than this end in a hash of the whole key instead, within NAME_MAX.
constexpr std::size_t kMaxReadableKey = 160;
// The 64-bit FNV-1a parameters. Changing them changes the lock names of long keys, and processes
// that use different values would no longer exclude each other.
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// The address the host name resolves to, so that "localhost" and "127.0.0.1" lock alike; the
// name itself where it does not resolve (the login will then fail anyway).
std::string numeric_host(const std::string& host) {
    std::string name = host;
    // An IPv6 literal stands in brackets in an address, but getaddrinfo takes it bare: "[::1]"
    // becomes "::1".
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    addrinfo hints{};
    // Without a socket type the resolver may list the same address once for each type. The family
    // stays open, so the result can be IPv4 or IPv6.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return name;
    std::array<char, NI_MAXHOST> text{};
    // Only the first address found goes into the key. NI_NUMERICHOST asks for the digits and
    // avoids a reverse lookup that could give back a name.
    const int got = getnameinfo(found->ai_addr, found->ai_addrlen, text.data(), text.size(),
                                nullptr, 0, NI_NUMERICHOST);
    freeaddrinfo(found);
    return got == 0 ? std::string(text.data()) : name;
}

// A file name of the key: letters, digits, '.', '-' and '_' as they are, every other byte %XX.
std::string lock_file_name(std::string_view prefix, std::string_view key) {
    std::string name;
    for (const char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        // '%' is itself escaped, so two different keys cannot give the same escaped name, and '/'
        // becomes "%2f", which keeps the key a single path component. The SCSI address "0:0:1:0"
        // becomes "0%3a0%3a1%3a0".
        if (std::isalnum(byte) != 0 || c == '.' || c == '-' || c == '_') {
            name.push_back(c);
        } else {
            constexpr char kDigits[] = "0123456789abcdef";
            name += {'%', kDigits[byte >> 4], kDigits[byte & 0xF]};
        }
    }
    // The length is tested after escaping, but the hash runs over the raw key. The cut name keeps
    // 160 - 17 = 143 characters, then '-' and 16 hex digits bring it back to 160; the longest
    // prefix (10) and the suffix (5) make 175 in all.
    if (name.size() > kMaxReadableKey) {
        std::uint64_t hash = kFnvOffset;
        for (const char c : key) hash = (hash ^ static_cast<unsigned char>(c)) * kFnvPrime;
        // Sixteen digits and the terminating null. The format pads with zeros, so the digits fill
        // the array whatever the hash.
        std::array<char, 17> digits{};
        std::snprintf(digits.data(), digits.size(), "%016llx",
                      static_cast<unsigned long long>(hash));
        name = name.substr(0, kMaxReadableKey - digits.size()) + "-" + digits.data();
    }
    return std::string(prefix) + name + std::string(kLockSuffix);
}

// iSCSI names compare without regard to case.
std::string lowercase(std::string text) {
    std::ranges::transform(text, text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

OpenResult open_emulated(std::string_view address, const OpenOptions&) {
    const std::filesystem::path image(address.substr(kSimPrefix.size()));
    if (image.empty())
        return bad_address("no image in '" + std::string(address) + "': write sim:PATH");
    std::error_code error;
    if (!std::filesystem::exists(image, error)) {
        return bad_address("no cartridge image at '" + image.string() + "'");
    }
    Result<std::unique_ptr<Transport>> drive = sim::open_drive(image);
    if (!drive) return cannot_open(drive.error().message);
    return std::move(drive.value());
}

OpenResult open_iscsi(std::string_view address, const OpenOptions& options) {
    // A malformed address is the user's to mend; what fails after it (the lock, credentials,
    // portal, login, the reservation) is the device not reached.
    Result<iscsi::Address> parsed = iscsi::parse_address(address);
    if (!parsed) return bad_address(parsed.error().message);
    Result<std::filesystem::path> directory = lock_directory();
    if (!directory) return cannot_open(directory.error().message);
    const std::string key = numeric_host(parsed->host) + "_" + std::to_string(parsed->port) + "_" +
                            lowercase(parsed->target) + "_" + std::to_string(parsed->lun);
    Result<HostLock> lock =
        HostLock::take(*directory / lock_file_name(kIscsiLockPrefix, key), "the drive");
    if (!lock) return cannot_open(lock.error().message);
    Result<std::unique_ptr<Transport>> session = iscsi::open_transport(address);
    if (!session) return cannot_open(session.error().message);
    Result<std::unique_ptr<Transport>> reserved = reserve_drive(
        std::move(session.value()), std::move(lock.value()), "the drive", options.observer);
    if (!reserved) return cannot_open(reserved.error().message);
    return std::move(reserved.value());
}

// The device node a "sg:PATH" address or a bare path names.
std::filesystem::path node_path(std::string_view address) {
    // Both spellings end in the same path, so "sg:/dev/sg0" and "/dev/sg0" open alike and take the
    // same lock.
    return std::filesystem::path(address.starts_with(kSgPrefix) ? address.substr(kSgPrefix.size())
                                                                : address);
}

// A path that names no SCSI node is the user's to mend; a node that will not open (in use, not
// permitted, gone) is the device not reached.
OpenResult open_pass_through(std::string_view address, const OpenOptions& options) {
    // Messages about a path repeat it: one with an '@' (an iSCSI address with its scheme left
    // out, credentials and all) is taken for no path.
    if (address.find('@') != std::string_view::npos) {
        return bad_address("'" + shown_address(address) + "' is no device path: write " +
                           served_forms());
    }
    const std::filesystem::path path = node_path(address);
    if (path.empty())
        return bad_address("no device in '" + std::string(address) + "': write sg:/dev/sgN");
    Result<sg::DeviceNode> node = sg::identify_node(path);
    if (!node) return bad_address(node.error().message);
    const std::string shown = "the drive at " + path.string();
    // Held through its generic node, which only the drive's users can open: a generic node is
    // opened exclusively (O_EXCL), which refuses every other open of it meanwhile; a tape node
    // holds the drive's generic node open and locked, which such an exclusive open, or another
    // tape node's lock, refuses. Without a generic node (the kernel's sg driver not loaded) the
    // tape driver itself opens a drive for one process at a time.
    HostLock lock;
    if (const std::optional<std::string> generic = sg::generic_node_of(*node)) {
        Result<HostLock> held = HostLock::hold(*generic, shown);
        if (!held) return cannot_open(held.error().message);
        lock = std::move(held.value());
    }
    Result<std::unique_ptr<Transport>> opened = sg::open_node(*node);
    if (!opened) return cannot_open(opened.error().message);
    Result<std::unique_ptr<Transport>> reserved =
        reserve_drive(std::move(opened.value()), std::move(lock), shown, options.observer);
    if (!reserved) return cannot_open(reserved.error().message);
    return std::move(reserved.value());
}

// One address form: how messages write it, whether an address is of this form, and how it
// opens. A new transport is one more line here.
struct Form {
    // Text for messages only; matching does not look at it.
    std::string_view written;
    // Must be cheap and free of side effects: open_transport asks it of entries that turn out not
    // to match.
    bool (*names)(std::string_view address);
    OpenResult (*open)(std::string_view address, const OpenOptions& options);
};

// The first match wins. No address matches two entries, since each prefix is itself a scheme and
// the last entry takes only addresses without one. An empty address has no scheme, reaches the
// last entry and is refused there for naming no device. A new prefix must also be a scheme, or the
// last entry could match the same address.
constexpr Form kForms[] = {
    {"sim:PATH", [](std::string_view a) { return a.starts_with(kSimPrefix); }, open_emulated},
    {"iscsi://HOST[:PORT]/IQN/LUN", [](std::string_view a) { return a.starts_with(kIscsiPrefix); },
     open_iscsi},
    {"sg:/dev/sgN", [](std::string_view a) { return a.starts_with(kSgPrefix); }, open_pass_through},
    // As mt and tar take them: /dev/sgN, /dev/nstN, /dev/stN, or a relative path.
    {"a device path (/dev/sgN, /dev/nstN)", [](std::string_view a) { return !has_scheme(a); },
     open_pass_through},
};

}  // namespace

std::string served_forms() {
    std::string words;
    const std::span forms(kForms);
    for (std::size_t i = 0; i < forms.size(); ++i) {
        // The separator goes before each form but the first: with four forms, i = 1 and 2 get a
        // comma and i = 3 gets " or ".
        if (i > 0) words += i + 1 == forms.size() ? " or " : ", ";
        words += forms[i].written;
    }
    return words;
}

void protect_environment_secrets() { iscsi::protect_environment_secret(); }

std::string shown_address(std::string_view address) {
    // A file name may well contain '@' or '%', so an image path does not go through the iSCSI
    // masking.
    if (address.starts_with(kSimPrefix)) return std::string(address);
    return iscsi::shown_address(address);
}

OpenResult open_transport(std::string_view address, const OpenOptions& options) {
    for (const Form& form : kForms) {
        if (form.names(address)) return form.open(address, options);
    }
    // The address goes through shown_address, since a mistyped scheme can still carry a password.
    return bad_address("unknown device address '" + shown_address(address) + "': write " +
                       served_forms());
}

std::optional<std::string> opening_warning(std::string_view address) {
    // Lets through just what open_pass_through would try to identify: "sg:" addresses and bare
    // paths, without an '@'.
    if ((has_scheme(address) && !address.starts_with(kSgPrefix)) ||
        address.find('@') != std::string_view::npos) {
        return std::nullopt;
    }
    Result<sg::DeviceNode> node = sg::identify_node(node_path(address));
    // Silent on purpose of the caller's next step: open_transport identifies the node again and
    // reports the failure with its message.
    if (!node) return std::nullopt;
    return sg::tape_driver_warning(*node, sg::generic_node_of(*node));
}

std::optional<std::uint64_t> image_space(std::string_view address) {
    const std::optional<std::filesystem::path> image = emulated_image(address);
    if (!image || image->empty()) return std::nullopt;
    std::error_code error;
    const std::filesystem::path where =
        std::filesystem::exists(*image, error) ? *image : image->parent_path();
    struct statvfs filesystem {};
    if (::statvfs(where.empty() ? "." : where.c_str(), &filesystem) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(filesystem.f_bavail) * filesystem.f_frsize;
}

std::optional<std::filesystem::path> emulated_image(std::string_view address) {
    if (!address.starts_with(kSimPrefix)) return std::nullopt;
    // Nothing is checked on disk. "sim:" alone gives an empty path rather than nullopt, which is
    // why callers test for both.
    return std::filesystem::path(address.substr(kSimPrefix.size()));
}

CartridgeLimits emulated_cartridge_limits() {
    return {
        .capacity_unit_bytes = sim::kCapacityUnitBytes,
        .min_capacity_bytes = sim::kMinimumPartitionBytes,
        .min_partition_bytes = sim::kMinimumPartitionBytes,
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
    // The settings are handed on as they are, and what sim::create_cartridge returns is the
    // answer.
    sim::CartridgeOptions options;
    options.capacity_bytes = settings.capacity_bytes;
    options.extra_partition_units = settings.extra_partition_units;
    options.write_protected = settings.write_protected;
    return sim::create_cartridge(*image, options);
}

Result<ImageCopy> copy_emulated_image(std::string_view address,
                                      const std::filesystem::path& destination) {
    const std::optional<std::filesystem::path> image = emulated_image(address);
    if (!image || image->empty()) {
        return Error{"only emulated cartridges can be copied: write sim:PATH, not '" +
                     shown_address(address) + "'"};
    }
    auto copied = sim::copy_readable_cartridge(*image, destination);
    if (!copied) return copied.error();
    ImageCopy copy;
    for (std::uint8_t p = 0; p < copied->partitions; ++p) {
        copy.copied.push_back(copied->objects_copied[p]);
        if (copied->end_unknown[p]) copy.ends_unknown.push_back(p);
    }
    copy.left_out = copied->left_out;
    return copy;
}

}  // namespace zrt::devices
