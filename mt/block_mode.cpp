/*
 * Settles whether a write or read moves fixed or variable blocks, as one number in which 0 means
 * variable. A mode the drive reports comes first, then the command's own words, then the mode kept
 * from an earlier setblk; where none of them decides, the result is an error. The store keeps that
 * last source as one JSON entry per device in a state file, which lookup reads and which record
 * and forget change through the file's update call.
 */
#include "mt/block_mode.h"

namespace zrt::mt {
namespace {

std::string size_words(std::uint32_t size) { return std::to_string(size); }

Result<std::uint32_t> from_the_drive(std::uint32_t reported, const Command& command) {
    // The command's words can only confirm what the drive reports: --variable against a drive set
    // to 512, or --fixed against one set to 0, is refused.
    if (command.mode == BlockModeWord::Variable && reported != 0) {
        return Error{"the drive is set to " + block_mode_words(reported) +
                     ": write setblk 0 first for variable blocks"};
    }
    if (command.mode == BlockModeWord::Fixed && reported == 0) {
        return Error{
            "the drive is set to variable blocks: write setblk N first for fixed "
            "blocks of N bytes"};
    }
    // A size beside a drive in variable mode is no contradiction, so the two are compared only
    // when the drive reports fixed blocks.
    if (reported != 0 && command.block_size && *command.block_size != reported) {
        return Error{"--block-size " + size_words(*command.block_size) +
                     " does not match the drive, which is set to " + block_mode_words(reported) +
                     ": give --block-size " + size_words(reported) +
                     " or leave it out, or write setblk 0 first for variable blocks"};
    }
    return reported;
}

}  // namespace

std::string block_mode_words(std::uint32_t fixed_block_size) {
    return fixed_block_size == 0 ? "variable blocks"
                                 : "fixed blocks of " + size_words(fixed_block_size) + " bytes";
}

Result<std::uint32_t> choose_block_mode(std::optional<std::uint32_t> reported,
                                        std::optional<std::uint32_t> kept, const Command& command) {
    if (reported) return from_the_drive(*reported, command);
    // The words on the line outrank the kept mode for this command only; nothing is recorded here.
    if (command.mode) {
        // The fallback 0 would read as variable blocks, so --fixed has to arrive with a size,
        // which the command line insists on.
        return command.mode == BlockModeWord::Fixed ? command.block_size.value_or(0) : 0;
    }
    if (kept) {
        if (*kept != 0 && command.block_size && *command.block_size != *kept) {
            return Error{"--block-size " + size_words(*command.block_size) +
                         " does not match the mode setblk chose for this drive, " +
                         block_mode_words(*kept) + ": give --block-size " + size_words(*kept) +
                         " or leave it out, --variable, or setblk 0 first"};
        }
        return *kept;
    }
    // --block-size chose fixed blocks here once: it is never taken for either mode unasked.
    if (command.block_size) {
        return Error{"--block-size " + size_words(*command.block_size) +
                     " gives the size of the blocks, not their mode: add --variable for "
                     "variable blocks of that size or --fixed for fixed blocks, or choose the "
                     "mode once with setblk (0: variable), which zrt-mt keeps for this drive"};
    }
    return Error{
        "give --variable for variable blocks or --fixed --block-size N for fixed "
        "blocks of N bytes, or choose the mode once with setblk (0: variable), which "
        "zrt-mt keeps for this drive"};
}

Result<std::optional<std::uint32_t>> BlockModeStore::lookup(const std::string& device) const {
    Result<nlohmann::json> all = file_.read();
    if (!all) return all.error();
    const auto found = all->find(device);
    // No entry, or one that is not an object, counts as nothing kept; only a failed read is an
    // error.
    if (found == all->end() || !found->is_object()) return std::optional<std::uint32_t>{};
    const auto size = found->find("fixed_block_size");
    // The size must fit in 24 bits and is tested at 64 bits before it is narrowed: 4294967808 is
    // dropped here instead of turning into 512.
    if (size == found->end() || !size->is_number_unsigned() ||
        size->get<std::uint64_t>() > 0xFFFFFF) {
        return std::optional<std::uint32_t>{};
    }
    return std::optional<std::uint32_t>{size->get<std::uint32_t>()};
}

Status BlockModeStore::record(const std::string& device, std::uint32_t fixed_block_size) const {
    return file_.update([&](nlohmann::json& all) {
        // Replaces the device's whole entry, so a second setblk leaves nothing of the first.
        all[device] = {{"fixed_block_size", fixed_block_size}};
        return true;
    });
}

Status BlockModeStore::forget(const std::string& device) const {
    return file_.update([&](nlohmann::json& all) { return all.erase(device) > 0; });
}

}  // namespace zrt::mt
