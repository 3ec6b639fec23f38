// A test host that loads the driver's image (zrt.sys) of the processor it runs on, x64 or
// ARM64, into this process the way the platform's loader would: it maps the image's sections,
// applies its base relocations, binds its imports from TAPE.SYS to the user-space host's four
// operations, and calls DriverEntry.
//
// The image follows the platform's calling convention; this host's code follows its own. The
// imports are bound to entry points of the platform's convention that call the user-space
// host's operations, and the registration record the image hands to TapeClassInitialize comes
// back with every routine replaced by a thunk of this host's convention that calls the image's
// routine through the platform's. On x64 the two conventions differ (ms_abi against System V);
// on ARM64 they are one for these routines (image_loader.cpp says why). The records themselves
// need no translation: host/tapeclass.h uses fixed-width types only, so the image's layout and
// this host's are the same (the checks of tests/driver/host_layout.cpp).
//
// One image is loaded at a time (the thunks find its routines through one table).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "host/tapeclass.h"
#include "transport/result.h"

namespace zrt::test {

// The build folder of the images this host runs, and of the one it cannot.
#if defined(__x86_64__)
inline constexpr const char* kImageArchitecture = "x64";
inline constexpr const char* kForeignImageArchitecture = "arm64";
#elif defined(__aarch64__)
inline constexpr const char* kImageArchitecture = "arm64";
inline constexpr const char* kForeignImageArchitecture = "x64";
#else
#error "the loader runs the driver's x64 image on x86-64 and its ARM64 image on AArch64"
#endif

class LoadedImage {
public:
    // Loads the image and calls its DriverEntry with the given arguments. Fails, naming what is
    // wrong, for an image that is not a PE32+ image of this processor, is damaged, imports
    // anything but the four operations of TAPE.SYS, has a relocation of another kind, or does
    // not register.
    static Result<std::unique_ptr<LoadedImage>> load(const std::filesystem::path& image,
                                                     void* driver_object = nullptr,
                                                     void* registry_path = nullptr);
    ~LoadedImage();
    LoadedImage(const LoadedImage&) = delete;
    LoadedImage& operator=(const LoadedImage&) = delete;

    // The record as the image registered it, each routine callable from this host.
    const TAPE_INIT_DATA_EX& registration() const { return registration_; }
    // What DriverEntry returned, and what TapeClassInitialize saw.
    ULONG entry_status() const { return entry_status_; }
    void* registered_driver_object() const { return driver_object_; }
    void* registered_registry_path() const { return registry_path_; }

    // Where the image was mapped, and how far from its preferred base.
    std::uintptr_t base() const { return reinterpret_cast<std::uintptr_t>(mapping_); }
    std::int64_t relocation_delta() const { return delta_; }
    std::size_t relocations_applied() const { return relocations_; }

private:
    LoadedImage() = default;

    void* mapping_ = nullptr;
    std::size_t mapping_size_ = 0;
    std::int64_t delta_ = 0;
    std::size_t relocations_ = 0;
    TAPE_INIT_DATA_EX registration_{};
    ULONG entry_status_ = 0;
    void* driver_object_ = nullptr;
    void* registry_path_ = nullptr;
};

}  // namespace zrt::test
