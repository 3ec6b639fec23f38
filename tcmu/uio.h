// A TCMU backstore's UIO device: /dev/uioN, whose one map is the shared region of the command
// ring, whose reads wait for the kernel's interrupts (a count of them), and whose writes tell the
// kernel that entries were answered.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "transport/result.h"

namespace zrt::tcmu {

// The UIO device of backstore NAME of TCMU HBA `hba`: the kernel names it
// "tcm-user/HBA/NAME/CONFIG". Nullopt when there is none yet.
std::optional<std::string> find_uio(unsigned hba, std::string_view name,
                                    const std::filesystem::path& sysfs_uio = "/sys/class/uio");

class UioDevice {
public:
    // Opens /dev/uioN and maps its region, whose size sysfs gives.
    static Result<UioDevice> open(const std::string& uio,
                                  const std::filesystem::path& sysfs_uio = "/sys/class/uio",
                                  const std::filesystem::path& dev = "/dev");
    ~UioDevice();
    UioDevice(UioDevice&& other) noexcept;
    UioDevice& operator=(UioDevice&&) = delete;
    UioDevice(const UioDevice&) = delete;
    UioDevice& operator=(const UioDevice&) = delete;

    std::span<std::uint8_t> region() const { return region_; }
    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    // Waits until the kernel raises an interrupt (or has raised one since the last wait) and
    // takes it; false when a signal ended the wait first.
    Result<bool> wait_for_interrupt();
    // Tells the kernel to look at the answered entries.
    Status notify();

private:
    UioDevice(std::string name, int fd, std::span<std::uint8_t> region)
        : name_(std::move(name)), fd_(fd), region_(region) {}
    std::string name_;
    int fd_ = -1;
    std::span<std::uint8_t> region_;
};

}  // namespace zrt::tcmu
