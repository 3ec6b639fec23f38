/*
 * Renders the damage found in a cartridge image, and the outcome of copying it, once as words for
 * people and once as JSON for programs. Both forms read the same ImageHealth or ImageCopy and
 * change nothing in it. The words leave out what is in order, while the JSON gives every key
 * whether or not there is damage. Small helpers shared by the functions join phrases, choose
 * singular or plural and list blocks.
 */
#include "mt/image_health.h"

#include <cstddef>
#include <vector>

namespace zrt::mt {
namespace {

using nlohmann::json;

std::string join(const std::vector<std::string>& parts, const char* separator) {
    std::string joined;
    for (const std::string& part : parts) {
        if (!joined.empty()) joined += separator;
        joined += part;
    }
    return joined;
}

// Only a count of exactly 1 takes the singular, so 0 reads as a plural.
std::string count_words(std::uint64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// The blocks of all partitions share one list, so those of the wanted partition are picked out
// here. The count may exceed what is listed, and the dots then say so: a count of 5 with blocks 3,
// 7 and 9 listed gives "3, 7, 9, ...".
std::string block_list(const std::vector<devices::DamagedObject>& blocks, std::uint32_t partition,
                       std::uint64_t count) {
    std::vector<std::string> numbers;
    for (const devices::DamagedObject& block : blocks) {
        if (block.partition == partition) numbers.push_back(std::to_string(block.position));
    }
    std::string listed = join(numbers, ", ");
    if (count > numbers.size()) listed += ", ...";
    return listed;
}

json block_array(const std::vector<devices::DamagedObject>& blocks) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    json array = json::array();
    for (const devices::DamagedObject& block : blocks) {
        array.push_back({{"partition", block.partition}, {"block", block.position}});
    }
    return array;
}

}  // namespace

std::string health_words(const devices::ImageHealth& health) {
    if (!health.any()) return "none";
    std::vector<std::string> parts;
    // The index is the partition number. Counts of 0 and 2, with blocks 5 and 9 of partition 1
    // listed, give "partition 1: 2 damaged blocks or marks (block 5, 9)" and nothing for partition
    // 0.
    for (std::size_t p = 0; p < health.damaged_objects.size(); ++p) {
        const std::uint64_t count = health.damaged_objects[p];
        if (count == 0) continue;
        parts.push_back("partition " + std::to_string(p) + ": " +
                        count_words(count, "damaged block or mark", "damaged blocks or marks") +
                        " (block " +
                        block_list(health.listed, static_cast<std::uint32_t>(p), count) + ")");
    }
    for (const std::uint32_t p : health.ends_unknown) {
        parts.push_back("partition " + std::to_string(p) + ": its end of data is damaged");
    }
    if (health.cut_short) {
        parts.push_back("the image ends at byte " + std::to_string(health.file_size) +
                        ", before the " + std::to_string(health.durable_end) +
                        " it had made durable");
    }
    if (health.damaged_stretches > 0) {
        parts.push_back(count_words(health.damaged_stretches, "stretch", "stretches") + " of " +
                        count_words(health.damaged_bytes, "byte", "bytes") +
                        " held no valid record");
    }
    if (health.state_disagrees) parts.push_back("the drive state disagrees with the records");
    if (health.index_damaged) {
        parts.push_back(
            "the image's index is damaged (its records were read instead; the next "
            "write makes a new one)");
    }
    if (health.header_copy_used) parts.push_back("the header is damaged (its copy served)");
    if (health.header_lost) {
        parts.push_back(
            "the header and its copy are damaged (the format was taken from the "
            "records; the capacity is not known)");
    }
    if (health.state_lost) {
        parts.push_back(
            "both state slots are damaged (the partitioning was taken from the "
            "records; nothing is known to have been made durable)");
    }
    // With both slots lost the loop is skipped: that case is worded above, and "the other served"
    // would be false for it.
    for (std::size_t slot = 0; slot < health.slot_damaged.size() && !health.state_lost; ++slot) {
        if (health.slot_damaged[slot]) {
            parts.push_back(std::string("state slot ") + (slot == 0 ? "A" : "B") +
                            " is damaged (the other served)");
        }
    }
    // A lost header or state makes the whole image read-only, so this advice takes precedence over
    // the narrower one about writing near damaged data. At most one of the two is given.
    if (health.header_lost || health.state_lost) {
        parts.push_back(
            "the image is opened read-only (write-protected); 'repair NEW' copies "
            "what reads to a new image");
    } else if (health.data_damaged()) {
        parts.push_back(
            "writing over or after the damage is refused but from the beginning "
            "of its partition; 'repair NEW' copies what reads to a new image");
    }
    return join(parts, "; ");
}

// The keys are an interface to whoever parses the output. "damaged_blocks" holds the full count
// for each partition, while "listed" holds the single positions and may be shorter.
json health_json(const devices::ImageHealth& health) {
    json ends = json::array();
    for (const std::uint32_t p : health.ends_unknown) ends.push_back(p);
    // The library makes an object of a braced list whose elements are all pairs starting with a
    // string, and an array of any other. The two booleans of "state_slots_damaged" therefore
    // become an array, slot A first.
    return {{"damaged", health.any()},
            {"data_damaged", health.data_damaged()},
            {"damaged_blocks", health.damaged_objects},
            {"listed", block_array(health.listed)},
            {"ends_unknown", ends},
            {"cut_short", health.cut_short},
            {"durable_end", health.durable_end},
            {"file_size", health.file_size},
            {"damaged_stretches", health.damaged_stretches},
            {"damaged_bytes", health.damaged_bytes},
            {"state_disagrees", health.state_disagrees},
            {"index_damaged", health.index_damaged},
            {"header_copy_used", health.header_copy_used},
            {"header_lost", health.header_lost},
            {"state_lost", health.state_lost},
            {"state_slots_damaged", {health.slot_damaged[0], health.slot_damaged[1]}}};
}

// Gives one line for each partition, even one with nothing copied, then one for each block left
// out and each end of data that was damaged. Every line ends in a newline, unlike the single line
// from health_words.
std::string copy_words(const devices::ImageCopy& copy, const std::string& destination) {
    std::string text = "copied to " + destination + ":\n";
    for (std::size_t p = 0; p < copy.copied.size(); ++p) {
        text += "  partition " + std::to_string(p) + ": " +
                count_words(copy.copied[p], "block or mark", "blocks and marks") + "\n";
    }
    // The block numbers are those of the damaged image, before the blocks after them move up.
    for (const devices::DamagedObject& block : copy.left_out) {
        text += "  left out: partition " + std::to_string(block.partition) + " block " +
                std::to_string(block.position) + " (damaged; the blocks after it move up by one)\n";
    }
    for (const std::uint32_t p : copy.ends_unknown) {
        text += "  partition " + std::to_string(p) +
                ": its end of data was damaged; what followed it is not known\n";
    }
    return text;
}

json copy_json(const devices::ImageCopy& copy, const std::string& destination) {
    json ends = json::array();
    for (const std::uint32_t p : copy.ends_unknown) ends.push_back(p);
    return {{"image", destination},
            {"copied", copy.copied},
            {"left_out", block_array(copy.left_out)},
            {"ends_unknown", ends}};
}

}  // namespace zrt::mt
