// How the data of a write or read is cut into blocks: in the drive's block mode where it
// reports one, else in the mode the user gave, by --variable or --fixed, or by setblk, which
// zrt-mt keeps for such a drive between runs (as the st driver keeps its block size).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "mt/command.h"
#include "tapeuse/state_file.h"
#include "transport/result.h"

namespace zrt::mt {

// The fixed block size of a write or read (0: variable blocks), from the drive's mode when it
// reports one (`reported`), else from the command's words or the mode kept for the drive; an
// error says which words choose it.
Result<std::uint32_t> choose_block_mode(std::optional<std::uint32_t> reported,
                                        std::optional<std::uint32_t> kept, const Command& command);

// "variable blocks", "fixed blocks of 512 bytes".
std::string block_mode_words(std::uint32_t fixed_block_size);

// The block mode setblk chose for each drive that does not report one.
class BlockModeStore {
public:
    explicit BlockModeStore(std::filesystem::path file) : file_(std::move(file)) {}

    Result<std::optional<std::uint32_t>> lookup(const std::string& device) const;
    Status record(const std::string& device, std::uint32_t fixed_block_size) const;
    Status forget(const std::string& device) const;

private:
    tapeuse::StateFile file_;
};

}  // namespace zrt::mt
