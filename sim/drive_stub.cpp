// PLACEHOLDER until the emulator lands.
#include "sim/drive.h"

namespace zrt::sim {
// Answers both creating a cartridge and opening a drive with the same fixed error and touches no
// file.
Status create_cartridge(const std::filesystem::path&, const CartridgeOptions&) {
    return Error{"the emulated drive is not built yet"};
}
Result<std::unique_ptr<Transport>> open_drive(const std::filesystem::path&, const DriveOptions&) {
    return Error{"the emulated drive is not built yet"};
}
}  // namespace zrt::sim
