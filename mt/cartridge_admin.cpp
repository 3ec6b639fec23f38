/*
 * Makes emulated cartridge images on the host's filesystem and has damaged ones copied. An address
 * is first turned into an image path: no path means that the device is not emulated, an empty one
 * that the address names no image. The create command and the first use of the default cartridge
 * both make the image and then keep its starting position under the address. Repair hands the
 * copying to the device layer and keeps no position.
 */
#include "mt/cartridge_admin.h"

#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>

#include "devices/open_device.h"
#include "mt/drive_use.h"
#include "mt/image_health.h"
#include "mt/numbers.h"
#include "mt/reports.h"
#include "mt/text.h"

namespace zrt::mt {
namespace {

using devices::CartridgeSettings;
using devices::emulated_image;

// The default emulated cartridge is made this big on first use.
constexpr std::uint64_t kDefaultCartridgeBytes = 1ULL << 30;

// A new cartridge stands at its beginning, where its maker put it.
void record_new_cartridge(const std::string& address) {
    // Positions are kept by address, and a removed image may have left one under the same address;
    // the new tape starts at block 0 of partition 0 whatever stood there.
    keep_position(address, tapeuse::LeftAt{false,
                                           true,
                                           tapeuse::TapePosition{0, 0},
                                           {},
                                           tapeuse::FileCount::at_partition_start()});
}

}  // namespace

Step check_image_named(const std::string& address) {
    const std::optional<std::filesystem::path> image = emulated_image(address);
    // A device that is not emulated passes, as does an address with a path; only the empty path is
    // refused.
    if (!image || !image->empty()) return Done{};
    return Failure{kExitBadInput, "'" + printable(address) +
                                      "' names no cartridge image: write sim:PATH, e.g. 'zrt-mt "
                                      "-f sim:tape.zrt create --capacity 1G'"};
}

Step make_cartridge(const tapeuse::DeviceChoice& device, const Command& create) {
    const std::optional<std::filesystem::path> image = emulated_image(device.address);
    if (!image) {
        return Failure{kExitBadInput,
                       "create: only emulated cartridges can be made: name one "
                       "with -f sim:PATH"};
    }
    std::error_code error;
    // This overload does not throw: a check that fails gives false, and the trouble then shows
    // when the image is made.
    if (std::filesystem::exists(*image, error)) {
        return Failure{kExitBadInput, "create: '" + image->string() +
                                          "' already exists; remove it first or name another "
                                          "image"};
    }
    // The default cartridge's directory is zrt-mt's own to make; any other is the user's.
    if (device.is_default) std::filesystem::create_directories(image->parent_path(), error);
    // A failure to make the default directory above also ends here, since the directory is then
    // missing. A bare file name has no parent path and goes in the current directory, hence the
    // first test.
    if (image->has_parent_path() && !std::filesystem::is_directory(image->parent_path(), error)) {
        return Failure{kExitBadInput,
                       "create: no directory '" + image->parent_path().string() + "'"};
    }
    // The command line has already rounded the capacity; the user is told of it on stderr, so
    // standard output stays free for results.
    if (create.capacity_bytes != create.capacity_asked) {
        std::cerr << "zrt-mt: create: the capacity is " << bytes_words(create.capacity_bytes)
                  << ", rounded down from " << create.capacity_asked
                  << " bytes: a cartridge holds whole units of "
                  << human_bytes(devices::emulated_cartridge_limits().capacity_unit_bytes)
                  << ", up to "
                  << bytes_words(devices::emulated_cartridge_limits().max_capacity_bytes) << "\n";
    }
    const CartridgeSettings settings{create.capacity_bytes, create.extra_partition_megabytes,
                                     create.write_protect};
    Status made = devices::create_cartridge(device.address, settings);
    if (!made) return Failure{kExitRequestFailed, "create: " + made.error().message};
    // The image is sparse: the filesystem is asked for room only as data is written.
    const std::optional<std::uint64_t> space = devices::image_space(device.address);
    // Only a warning, since the image can still be made and used in part; when the space cannot be
    // told, nothing is said.
    if (space && *space < create.capacity_bytes) {
        std::cerr << "zrt-mt: create: warning: the filesystem of " << printable(image->string())
                  << " has room for " << human_bytes(*space) << " more, less than the capacity of "
                  << human_bytes(create.capacity_bytes)
                  << ": writes will fail with the filesystem full before the cartridge is\n";
    }
    // Comes after the image is made, so that a failed create leaves the kept position as it was.
    record_new_cartridge(device.address);
    return Done{};
}

Step make_default_cartridge(const tapeuse::DeviceChoice& device) {
    const std::optional<std::filesystem::path> image = emulated_image(device.address);
    std::error_code error;
    // A device that is not the default one, or a default image that is already there, is left
    // alone and counts as success, so the call does no harm on later runs.
    if (!device.is_default || !image || std::filesystem::exists(*image, error)) return Done{};
    std::filesystem::create_directories(image->parent_path(), error);
    if (error) {
        return Failure{kExitRequestFailed, "cannot make the directory of the default cartridge " +
                                               image->parent_path().string() + ": " +
                                               error.message()};
    }
    CartridgeSettings settings;
    // The other settings keep the defaults of CartridgeSettings; only the size is chosen here.
    settings.capacity_bytes = kDefaultCartridgeBytes;
    Status made = devices::create_cartridge(device.address, settings);
    if (!made) {
        return Failure{kExitRequestFailed,
                       "cannot make the default cartridge: " + made.error().message};
    }
    std::cerr << "zrt-mt: made the default cartridge " << printable(image->string()) << " ("
              << human_bytes(kDefaultCartridgeBytes) << ")\n";
    record_new_cartridge(device.address);
    return Done{};
}

CommandResult repair_cartridge(const std::string& address, const Command& repair) {
    std::error_code error;
    // Checked before the damaged image is read, so that naming an existing file as the new image
    // cannot overwrite it.
    if (std::filesystem::exists(repair.file, error)) {
        return Failure{kExitBadInput, "'" + repair.file +
                                          "' already exists: repair makes a new image; name "
                                          "another"};
    }
    Result<devices::ImageCopy> copy = devices::copy_emulated_image(address, repair.file);
    if (!copy) return Failure{kExitRequestFailed, copy.error().message};
    // The one copy result is given both as JSON and as words for people.
    return CommandOutput{copy_json(*copy, repair.file), copy_words(*copy, repair.file), {}};
}

}  // namespace zrt::mt
