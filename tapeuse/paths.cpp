/*
 * Works out the device address and the state file paths from the command line option and the
 * environment. choose_device takes the first source that names a device and falls back to the
 * default image; the path functions build on base_directory and pass its error up. These functions
 * create nothing on disk.
 */
#include "tapeuse/paths.h"

#include <cstdlib>
#include <string_view>

#include "devices/open_device.h"

namespace zrt::tapeuse {
namespace {

// The XDG base directory rules: a variable that is unset, empty or relative is ignored.
Result<std::filesystem::path> base_directory(const char* variable, std::string_view fallback) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0' && std::filesystem::path(value).is_absolute()) {
        return std::filesystem::path(value);
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        return Error{std::string("neither ") + variable + " (an absolute path) nor HOME is set"};
    }
    // With XDG_DATA_HOME=data, which is relative, and HOME=/home/u this gives
    // /home/u/.local/share.
    return std::filesystem::path(home) / fallback;
}

}  // namespace

Result<DeviceChoice> choose_device(const std::optional<std::string>& option) {
    if (option) {
        // An option given but empty is an error and does not fall through to $TAPE; an empty $TAPE
        // below counts as unset.
        if (option->empty()) return Error{"-f needs a device: " + devices::served_forms()};
        return DeviceChoice{*option, false};
    }
    const char* tape = std::getenv(kTapeVariable);
    if (tape != nullptr && *tape != '\0') return DeviceChoice{tape, false};
    Result<std::filesystem::path> image = default_cartridge_image();
    if (!image) {
        return Error{image.error().message + ": name the device with -f DEVICE or $TAPE"};
    }
    // true marks the address as chosen by default, not named by the user.
    return DeviceChoice{"sim:" + image->string(), true};
}

Result<std::filesystem::path> default_cartridge_image() {
    Result<std::filesystem::path> data = base_directory("XDG_DATA_HOME", ".local/share");
    if (!data) return data.error();
    return *data / "zrt" / "default.zrt";
}

Result<std::filesystem::path> state_directory() {
    Result<std::filesystem::path> state = base_directory("XDG_STATE_HOME", ".local/state");
    if (!state) return state.error();
    return *state / "zrt";
}

Result<std::filesystem::path> errstat_file() {
    Result<std::filesystem::path> state = state_directory();
    if (!state) return state.error();
    return *state / "errstat.json";
}

Result<std::filesystem::path> positions_file() {
    Result<std::filesystem::path> state = base_directory("XDG_STATE_HOME", ".local/state");
    if (!state) return state.error();
    return *state / "zrt" / "positions.json";
}

}  // namespace zrt::tapeuse
