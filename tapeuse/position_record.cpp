/*
 * Stores where each drive was left and judges at the next opening whether that still holds.
 * PositionStore turns a LeftAt into a JSON entry and back; its result goes, with the opening
 * report and the drive's present position, to judge_opening for the user's position and to
 * carried_count for the file and block numbers. The two judge apart: a position in doubt can still
 * have a count that carries on.
 */
#include "tapeuse/position_record.h"

#include <system_error>

#include "devices/open_device.h"

namespace zrt::tapeuse {

std::string position_words(const TapePosition& position) {
    return "block " + std::to_string(position.block) + " of partition " +
           std::to_string(position.partition);
}

std::string record_key(const std::string& address) {
    const std::optional<std::filesystem::path> image = devices::emulated_image(address);
    if (!image) return address;
    std::error_code error;
    // Resolves links and dots, so two spellings of an existing image's path share one key; an
    // image not made yet is no error.
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(*image, error);
    return "sim:" + (error ? std::filesystem::absolute(*image, error) : canonical).string();
}

Result<std::optional<LeftAt>> PositionStore::lookup(const std::string& device) const {
    Result<nlohmann::json> all = file_.read();
    if (!all) return all.error();
    const auto found = all->find(device);
    if (found == all->end() || !found->is_object()) return std::optional<LeftAt>{};
    const nlohmann::json& entry = *found;
    LeftAt left;
    // Missing flags read as the doubtful case, in use and not known, so an incomplete entry does
    // not vouch for the position.
    left.in_use = entry.value("in_use", true);
    left.known = entry.value("known", false);
    const auto doubt = entry.find("doubt");
    if (doubt != entry.end() && doubt->is_string()) left.doubt = doubt->get<std::string>();
    const auto partition = entry.find("partition");
    const auto block = entry.find("block");
    // Both numbers are needed: half a position, or one with a negative number, leaves it unset.
    if (partition != entry.end() && block != entry.end() && partition->is_number_unsigned() &&
        block->is_number_unsigned()) {
        left.position = TapePosition{partition->get<std::uint32_t>(), block->get<std::uint64_t>()};
    }
    const auto number = [&entry](const char* key) -> std::optional<std::uint64_t> {
        const auto found_number = entry.find(key);
        if (found_number == entry.end() || !found_number->is_number_unsigned()) return std::nullopt;
        return found_number->get<std::uint64_t>();
    };
    left.files = FileCount{number("file_number"), number("block_number")};
    return std::optional<LeftAt>{left};
}

Status PositionStore::record(const std::string& device, const LeftAt& left) const {
    nlohmann::json entry = {{"in_use", left.in_use}, {"known", left.known}};
    if (!left.known && !left.doubt.empty()) entry["doubt"] = left.doubt;
    if (left.position) {
        entry["partition"] = left.position->partition;
        entry["block"] = left.position->block;
    }
    // An unknown number is left out, and lookup reads the missing key back as unknown.
    if (left.files.file) entry["file_number"] = *left.files.file;
    if (left.files.block) entry["block_number"] = *left.files.block;
    return file_.update([&](nlohmann::json& all) {
        all[device] = entry;
        return true;
    });
}

PositionJudgement judge_opening(const Result<std::optional<LeftAt>>& record, OpeningReport report,
                                const std::optional<TapePosition>& now) {
    // Checked before the record, as another cartridge may happen to stand at the same block.
    if (report == OpeningReport::CartridgeChanged) {
        return {false, "the drive reports that its cartridge was changed"};
    }
    if (!record) {
        return {false,
                "zrt-mt cannot read where it left the drive (" + record.error().message + ")"};
    }
    if (!*record) return {false, "zrt-mt has no record of where it left this drive"};
    const LeftAt& left = **record;
    // Tested before known, because an entry still in use does not tell where that run ended.
    if (left.in_use) {
        return {false,
                "the last run on this drive did not end (it was killed, or the system "
                "went down), so the tape may stand wherever it stopped"};
    }
    if (!left.known) {
        return {false, left.doubt.empty() ? "the last run on this drive did not know where the "
                                            "tape stood"
                                          : left.doubt};
    }
    // A drive that cannot say where it is is taken at the record's word.
    if (!now) return {true, ""};
    if (!left.position) {
        return {false, "the drive is at " + position_words(*now) +
                           ", and zrt-mt did not learn where it left it"};
    }
    // A reset alone is no doubt while the positions match. Left at block 7 and now at block 0 of
    // partition 0, the tape has moved, and the report picks which cause is named.
    if (*left.position != *now) {
        const std::string cause = report == OpeningReport::PowerOnOrReset
                                      ? "the drive was reset or powered off"
                                      : "another program moved it";
        return {false, "the drive is at " + position_words(*now) + ", not where zrt-mt left it (" +
                           position_words(*left.position) + "): " + cause};
    }
    return {true, ""};
}

FileCount carried_count(const Result<std::optional<LeftAt>>& record, OpeningReport report,
                        const std::optional<TapePosition>& now) {
    // Two unknown positions compare equal here, so the count carries on for a drive that cannot
    // say where it is. known is not asked for, since the count follows the tape and not where the
    // user put it.
    if (report != OpeningReport::CartridgeChanged && record && *record && !(*record)->in_use &&
        (*record)->position == now) {
        return (*record)->files;
    }
    if (now && now->block == 0) return FileCount::at_partition_start();
    return {};
}

}  // namespace zrt::tapeuse
