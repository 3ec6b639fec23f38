// Where the tools find their device and keep their state, from the environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "transport/result.h"

namespace zrt::tapeuse {

inline constexpr const char* kTapeVariable = "TAPE";

struct DeviceChoice {
    std::string address;
    bool is_default = false;  // the default emulated cartridge, made on first use
};

// -f DEVICE, else $TAPE, else sim: on $XDG_DATA_HOME/zrt/default.zrt (an absolute
// XDG_DATA_HOME; else ~/.local/share).
Result<DeviceChoice> choose_device(const std::optional<std::string>& option);

// The default emulated cartridge: $XDG_DATA_HOME/zrt/default.zrt (else ~/.local/share/...).
Result<std::filesystem::path> default_cartridge_image();

// $XDG_STATE_HOME/zrt (else ~/.local/state/zrt): where the tools keep their state.
Result<std::filesystem::path> state_directory();

// $XDG_STATE_HOME/zrt/errstat.json (else ~/.local/state/zrt/errstat.json): the last failed
// command of each device, for errstat in a later run.
Result<std::filesystem::path> errstat_file();

// $XDG_STATE_HOME/zrt/positions.json: where zrt-mt left each drive, so that a later run knows
// whether the tape still stands where the user put it.
Result<std::filesystem::path> positions_file();

}  // namespace zrt::tapeuse
