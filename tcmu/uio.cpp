/*
 * Finds a backstore's UIO device by the name sysfs gives it, maps its shared region and exchanges
 * interrupts with the kernel through the same descriptor. find_uio yields the name that
 * UioDevice::open takes; open reads the map's size from sysfs before it maps the device. The
 * device then owns both descriptor and mapping until it is destroyed or moved from. Waiting and
 * notifying are 4-byte reads and writes, and they treat a signal differently: the wait reports it,
 * the notification is repeated.
 */
#include "tcmu/uio.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>

namespace zrt::tcmu {
namespace {

// The largest region a UIO map of TCMU has: the ring and a data area of a few GiB at most.
constexpr std::uint64_t kMaximumMapBytes = 1ull << 36;

std::string errno_text(int error) { return std::strerror(error); }

// Nullopt for a file that cannot be opened and for an empty one alike; the newline is dropped.
std::optional<std::string> read_line(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

}  // namespace

std::optional<std::string> find_uio(unsigned hba, std::string_view name,
                                    const std::filesystem::path& sysfs_uio) {
    // The closing slash keeps "disk1" from matching the device of "disk10".
    const std::string prefix = "tcm-user/" + std::to_string(hba) + "/" + std::string(name) + "/";
    std::error_code error;
    // With the error code, a sysfs directory that cannot be opened gives an empty loop, and so
    // nullopt, instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(sysfs_uio, error)) {
        const auto uio_name = read_line(entry.path() / "name");
        if (uio_name && uio_name->starts_with(prefix)) return entry.path().filename().string();
    }
    return std::nullopt;
}

Result<UioDevice> UioDevice::open(const std::string& uio, const std::filesystem::path& sysfs_uio,
                                  const std::filesystem::path& dev) {
    const auto size_text = read_line(sysfs_uio / uio / "maps" / "map0" / "size");
    if (!size_text) return Error{"cannot read the map size of " + uio};
    // sysfs writes it in hexadecimal: "0x...".
    std::string_view digits = *size_text;
    if (digits.starts_with("0x")) digits.remove_prefix(2);
    std::uint64_t size = 0;
    const auto [end, parsed] =
        std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    // The whole text must be used up: "0x1000" gives 4096, while "0x10zz" stops early and is
    // refused, as are an empty text and a number too large for 64 bits.
    if (parsed != std::errc{} || end != digits.data() + digits.size()) {
        return Error{"the map size of " + uio + " is not a number: " + *size_text};
    }
    if (size == 0 || size > kMaximumMapBytes) {
        return Error{"the map of " + uio + " is " + std::to_string(size) + " bytes"};
    }
    const std::filesystem::path path = dev / uio;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return Error{"cannot open " + path.string() + ": " + errno_text(errno)};
    // MAP_SHARED makes the writes visible to the kernel. In UIO the offset selects the map, in
    // pages: 0 is map0, whose size was read above.
    void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        // Saved first, since close may change errno.
        const int error = errno;
        ::close(fd);
        return Error{"cannot map " + path.string() + ": " + errno_text(error)};
    }
    return UioDevice(uio, fd, {static_cast<std::uint8_t*>(mapped), static_cast<std::size_t>(size)});
}

UioDevice::~UioDevice() {
    if (!region_.empty()) munmap(region_.data(), region_.size());
    if (fd_ >= 0) ::close(fd_);
}

UioDevice::UioDevice(UioDevice&& other) noexcept
    : name_(std::move(other.name_)), fd_(other.fd_), region_(other.region_) {
    // The source must give up both, or its destructor would unmap and close what this object now
    // owns.
    other.fd_ = -1;
    other.region_ = {};
}

Result<bool> UioDevice::wait_for_interrupt() {
    // The read gives the kernel's count of interrupts, which this device does not need.
    std::uint32_t count = 0;
    const ssize_t got = ::read(fd_, &count, sizeof count);
    if (got == static_cast<ssize_t>(sizeof count)) return true;
    // Not repeated here: Server::run has to get control back to see that it was told to stop.
    if (got < 0 && errno == EINTR) return false;
    return Error{"reading /dev/" + name_ + ": " +
                 (got < 0 ? errno_text(errno) : std::string("short read"))};
}

Status UioDevice::notify() {
    const std::uint32_t value = 0;
    for (;;) {
        const ssize_t put = ::write(fd_, &value, sizeof value);
        if (put == static_cast<ssize_t>(sizeof value)) return ok();
        // Repeated, unlike the wait: the kernel has yet to be told of the answered entries.
        if (put < 0 && errno == EINTR) continue;
        return Error{"writing /dev/" + name_ + ": " +
                     (put < 0 ? errno_text(errno) : std::string("short write"))};
    }
}

}  // namespace zrt::tcmu
