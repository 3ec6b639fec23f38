/*
 * Turns tape drive records into text for people and JSON for programs. Drive parameters, media
 * parameters and positions first become a list of Field entries that carry the JSON value and the
 * text side by side, and fields_json or fields_text then renders the list, so a new entry shows up
 * in both forms at once. The media type report, the transfer summary and the kept failure skip
 * that list and build their output directly. Every aligned line ends up in text_line, which sets
 * the value column and adds the newline, while transfer_words returns a phrase with no newline.
 */
#include "mt/reports.h"

#include <array>
#include <cstdio>

#include "mt/features.h"
#include "mt/numbers.h"
#include "mt/text.h"
#include "tapeuse/drive_state.h"

namespace zrt::mt {
namespace {

using nlohmann::json;

// Text output: "label             value", values lined up, lists wrapped to the line width.
constexpr std::size_t kLabelWidth = 18;
// The label column counts towards this width, so wrapped words get 96 - 18 = 78 characters per
// line.
constexpr std::size_t kLineWidth = 96;
// Feature flag names are shown without their common prefix in text.
constexpr std::string_view kFeaturePrefix = "TAPE_DRIVE_";
constexpr std::uint64_t kKibibyte = 1024;

std::string on_off(bool on) { return on ? "on" : "off"; }

std::string yes_no(bool yes) { return yes ? "yes" : "no"; }

std::string byte_count(std::uint64_t bytes) {
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// A block size of 0 means variable-length blocks, not blocks of zero bytes.
std::string block_size_words(std::uint32_t block_size) {
    return block_size == 0 ? "variable" : std::to_string(block_size) + " bytes (fixed)";
}

// Fills each line greedily and gives the label to the first line only; later lines pass an empty
// label, which text_line pads to 18 spaces, so the words stay in one column. Words are never
// split: one longer than 78 characters gets a line of its own that runs past the width.
std::string wrapped(std::string_view label, const std::vector<std::string>& words) {
    std::string text;
    std::string line;
    bool first = true;
    for (const std::string& word : words) {
        // The 1 is the space that would join the word. With 70 characters in the line, a 7-letter
        // word makes 78 and stays, an 8-letter word makes 79 and starts a new line. The empty
        // check keeps an overlong first word from flushing a blank line ahead of it.
        if (!line.empty() && line.size() + 1 + word.size() > kLineWidth - kLabelWidth) {
            text += text_line(first ? label : "", line);
            first = false;
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
    }
    // The loop flushes a line only when the next word does not fit, so the last one is still
    // pending here. It is empty when there were no words, and the label then reads "none".
    return text + text_line(first ? label : "", line.empty() ? "none" : line);
}

// Only the text gets these shortened names; a name without the prefix passes through unchanged, so
// no flag is lost from the list.
std::vector<std::string> short_feature_names(const std::vector<std::string>& names) {
    std::vector<std::string> short_names;
    for (const std::string& name : names) {
        short_names.push_back(name.starts_with(kFeaturePrefix) ? name.substr(kFeaturePrefix.size())
                                                               : name);
    }
    return short_names;
}

// Flat copy of the fields both media type reports and mounted_density use, so that the nested
// record is taken apart in one place, media_entry.
struct MediaEntry {
    std::uint32_t code = 0;
    std::uint32_t characteristics = 0;
    std::uint32_t block_size = 0;
    std::uint32_t bus = 0;
    std::uint8_t medium_type = 0;
    std::uint8_t density = 0;

    bool mounted() const { return (characteristics & MEDIA_CURRENTLY_MOUNTED) != 0; }
    bool write_protected() const { return (characteristics & MEDIA_WRITE_PROTECTED) != 0; }
};

// The record holds one entry; the driver declares one media type.
std::optional<MediaEntry> media_entry(const GET_MEDIA_TYPES& types) {
    // The count must be checked before element 0 is read: with a count of 0 the entry holds
    // nothing valid, and callers get nullopt.
    if (types.MediaInfoCount < 1) return std::nullopt;
    const auto& info = types.MediaInfo[0].DeviceSpecific.TapeInfo;
    return MediaEntry{static_cast<std::uint32_t>(info.MediaType),
                      info.MediaCharacteristics,
                      info.CurrentBlockSize,
                      static_cast<std::uint32_t>(info.BusType),
                      info.BusSpecificData.ScsiInformation.MediumType,
                      info.BusSpecificData.ScsiInformation.DensityCode};
}

}  // namespace

// `digits` is a minimum width, filled with zeros: hex(5, 2) gives "0x05", and a larger value is
// not cut. A 32-bit value has at most 8 digits, so with the widths used here, 2 and 8, prefix and
// terminator included, 11 of the 16 characters are enough.
std::string hex(std::uint32_t value, int digits) {
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "0x%0*x", digits, value);
    return text.data();
}

std::string text_line(std::string_view label, std::string_view value) {
    std::string line(label);
    // An 11-character label such as "compression" gets 7 spaces. A label of 18 characters or more
    // still gets one, and comparing before subtracting keeps the unsigned difference from wrapping
    // to a huge count.
    line += std::string(kLabelWidth > label.size() ? kLabelWidth - label.size() : 1, ' ');
    line += value;
    line += '\n';
    return line;
}

std::string bytes_words(std::uint64_t bytes) {
    // From 1024 up the rounded form is followed by the exact count; below that the count is not
    // repeated.
    if (bytes < kKibibyte) return human_bytes(bytes);
    return human_bytes(bytes) + " (" + std::to_string(bytes) + " bytes)";
}

json fields_json(const Fields& fields) {
    // Starting from an explicit object makes an empty list print as {} and not as null. A key must
    // be unique in its list, since a second entry with the same key would overwrite the first.
    json object = json::object();
    for (const Field& field : fields) object[field.key] = field.value;
    return object;
}

std::string fields_text(const Fields& fields, bool status_only) {
    std::string text;
    for (const Field& field : fields) {
        if (status_only && !field.in_status) continue;
        // The array test matters for an empty list: its `words` are empty too, yet it must go
        // through wrapped to read "none" instead of leaving the value blank.
        text += field.words.empty() && !field.value.is_array() ? text_line(field.label, field.text)
                                                               : wrapped(field.label, field.words);
    }
    return text;
}

Fields drive_parameter_fields(const TAPE_GET_DRIVE_PARAMETERS& p) {
    // Fetched once for both forms: JSON keeps the full flag names, while the text wraps the
    // shortened ones. The last value of each entry below decides whether status shows it, and the
    // order of the entries is the order of the text lines.
    const std::vector<std::string> features = feature_names(p.FeaturesLow, p.FeaturesHigh);
    return {
        {"compression", "compression", p.Compression != 0, on_off(p.Compression != 0), {}, true},
        {"report_setmarks",
         "report setmarks",
         p.ReportSetmarks != 0,
         on_off(p.ReportSetmarks != 0),
         {},
         true},
        {"ecc", "ECC", p.ECC != 0, on_off(p.ECC != 0), {}, false},
        {"data_padding", "data padding", p.DataPadding != 0, on_off(p.DataPadding != 0), {}, false},
        {"minimum_block_size",
         "minimum block",
         p.MinimumBlockSize,
         byte_count(p.MinimumBlockSize),
         {},
         true},
        {"maximum_block_size",
         "maximum block",
         p.MaximumBlockSize,
         byte_count(p.MaximumBlockSize),
         {},
         true},
        {"default_block_size",
         "default block",
         p.DefaultBlockSize,
         byte_count(p.DefaultBlockSize),
         {},
         true},
        {"maximum_partition_count",
         "partition limit",
         p.MaximumPartitionCount,
         std::to_string(p.MaximumPartitionCount),
         {},
         true},
        // The driver does not learn the zone's size (0): the drive warns where it reaches it.
        {"eot_warning_zone_size",
         "EOT warning zone",
         p.EOTWarningZoneSize,
         p.EOTWarningZoneSize == 0
             ? std::string("not reported: the drive warns as writing reaches it")
             : byte_count(p.EOTWarningZoneSize),
         {},
         false},
        {"features_low", "features low", p.FeaturesLow, hex(p.FeaturesLow, 8), {}, false},
        {"features_high", "features high", p.FeaturesHigh, hex(p.FeaturesHigh, 8), {}, false},
        {"features", "features", features, "", short_feature_names(features), true},
    };
}

Fields media_parameter_fields(const TAPE_GET_MEDIA_PARAMETERS& p,
                              std::optional<std::uint64_t> image_space) {
    // Both values are made unsigned so that the comparison with `image_space` below is between
    // like types.
    const auto capacity = static_cast<std::uint64_t>(p.Capacity.QuadPart);
    const auto remaining = static_cast<std::uint64_t>(p.Remaining.QuadPart);
    Fields fields{
        {"write_protected",
         "write protected",
         p.WriteProtected != 0,
         yes_no(p.WriteProtected != 0),
         {},
         true},
        {"block_size", "block size", p.BlockSize, block_size_words(p.BlockSize), {}, true},
        {"capacity", "capacity", capacity, bytes_words(capacity), {}, true},
        {"remaining", "remaining", remaining, bytes_words(remaining), {}, true},
        {"partition_count",
         "partitions",
         p.PartitionCount,
         std::to_string(p.PartitionCount),
         {},
         true},
    };
    // With 100 GiB remaining on the cartridge and 40 GiB free for the image, the line appears;
    // when the two are equal, or the filesystem has more room, the remaining capacity is the real
    // limit and nothing is added.
    if (image_space && *image_space < remaining) {
        // Index 4 is the place right after "remaining", the fourth entry. It must change along
        // with any entry added or removed before that one.
        fields.insert(fields.begin() + 4,
                      {"image_space",
                       "image space",
                       *image_space,
                       bytes_words(*image_space) +
                           ": all the image's filesystem holds, less than the remaining capacity",
                       {},
                       true});
    }
    return fields;
}

Fields position_fields(const TAPE_GET_POSITION& position) {
    // The record counts partitions from kRecordPartitionBase, so the base is taken off for
    // display. position_sentence does the same, and the two must stay in step for `tell` and
    // status to name the same partition.
    const std::uint32_t partition = position.Partition - tapeuse::kRecordPartitionBase;
    const auto block = static_cast<std::uint64_t>(position.Offset.QuadPart);
    return {
        {"partition", "partition", partition, std::to_string(partition), {}, true},
        {"block", "logical block", block, std::to_string(block), {}, true},
    };
}

std::string position_sentence(const TAPE_GET_POSITION& position) {
    return "At block " + std::to_string(static_cast<std::uint64_t>(position.Offset.QuadPart)) +
           " in partition " + std::to_string(position.Partition - tapeuse::kRecordPartitionBase) +
           ".\n";
}

Fields tape_file_fields(const TapeFileState& state) {
    // An unknown number is null in JSON and "unknown" in text, which keeps it apart from a real 0
    // such as the first file or block.
    const auto known = [](const std::optional<std::uint64_t>& value) {
        return value ? json(*value) : json(nullptr);
    };
    const auto words = [](const std::optional<std::uint64_t>& value) {
        return value ? std::to_string(*value) : std::string("unknown");
    };
    return {
        {"file_number", "file number", known(state.file), words(state.file), {}, true},
        {"block_number", "block number", known(state.block), words(state.block), {}, true},
        {"general_status", "general status", state.flags, "", state.flags, true},
    };
}

// The media array is present even without an entry, then as []. The codes go out as plain numbers;
// only the text report renders them in hex.
json media_types_json(const GET_MEDIA_TYPES& types) {
    json entries = json::array();
    if (const std::optional<MediaEntry> entry = media_entry(types)) {
        entries.push_back({{"media_type", entry->code},
                           {"characteristics", entry->characteristics},
                           {"mounted", entry->mounted()},
                           {"write_protected", entry->write_protected()},
                           {"block_size", entry->block_size},
                           {"bus_type", entry->bus},
                           {"medium_type", entry->medium_type},
                           {"density_code", entry->density}});
    }
    return {{"device_type", types.DeviceType}, {"media", entries}};
}

std::string media_types_text(const GET_MEDIA_TYPES& types, bool status_only) {
    std::string text = status_only ? std::string()
                                   : text_line("device type", types.DeviceType == FILE_DEVICE_TAPE
                                                                  ? "tape"
                                                                  : hex(types.DeviceType, 8));
    if (const std::optional<MediaEntry> entry = media_entry(types)) {
        // The media type is read-write; a mounted cartridge is written only when it is not
        // write-protected.
        const bool protected_cartridge = entry->mounted() && entry->write_protected();
        // Without a mounted cartridge the write-protect bit is ignored and the line describes the
        // media type alone, as "read-write".
        std::string words = std::string(protected_cartridge ? "write-protected" : "read-write") +
                            (entry->mounted() ? ", mounted" : "");
        // Block size, density and medium type describe the cartridge, so they are left out when
        // none is mounted.
        if (entry->mounted()) {
            words += ", block size " + block_size_words(entry->block_size) + ", density code " +
                     hex(entry->density, 2) + ", medium type " + hex(entry->medium_type, 2) +
                     (entry->bus == BusTypeScsi ? ", SCSI bus" : "");
        }
        text += text_line("media type " + std::to_string(entry->code), words);
    }
    return text;
}

std::optional<std::uint8_t> mounted_density(const GET_MEDIA_TYPES& types) {
    const std::optional<MediaEntry> entry = media_entry(types);
    // No entry and no mounted cartridge both give nullopt. A mounted cartridge whose density code
    // is 0 returns 0, so callers should test the optional and not its value.
    if (!entry || !entry->mounted()) return std::nullopt;
    return entry->density;
}

// ShortBlock and Error have no wording of their own here and share "none" with None. Every reason
// is listed in place of a default, which lets a compiler with switch warnings point out a newly
// added one.
std::string_view stop_words(StopReason reason) {
    switch (reason) {
    case StopReason::Filemark:
        return "filemark";
    case StopReason::Setmark:
        return "setmark";
    case StopReason::EndOfData:
        return "end of data";
    case StopReason::EndOfMedium:
        return "end of medium";
    case StopReason::None:
    case StopReason::ShortBlock:
    case StopReason::Error:
        break;
    }
    return "none";
}

json transfer_json(const TransferSummary& summary) {
    json result = {{"bytes", summary.bytes},
                   {"blocks", summary.blocks},
                   {"mode", summary.fixed ? "fixed" : "variable"},
                   {"block_size", summary.block_size}};
    // The first four keys are present in every result; the ones from here on appear only when they
    // have something to say. A reader of the JSON takes a missing padding as 0 and a missing
    // warning as false.
    if (summary.padding != 0) result["padding"] = summary.padding;
    if (summary.stop != StopReason::None)
        result["stopped_at"] = std::string(stop_words(summary.stop));
    if (summary.early_warning) result["end_of_medium_warning"] = true;
    return result;
}

std::string transfer_words(std::string_view verb, const TransferSummary& summary) {
    std::string text = std::string(verb) + " " + bytes_words(summary.bytes) + " in " +
                       std::to_string(summary.blocks) +
                       (summary.blocks == 1 ? " block" : " blocks");
    // `block_size` has two meanings: the size of every block in fixed mode, the largest block seen
    // in variable mode. 16384 fixed blocks of 65536 bytes read "wrote 1.00 GiB (1073741824 bytes)
    // in 16384 blocks of 65536 bytes".
    text += summary.fixed ? " of " + std::to_string(summary.block_size) + " bytes"
                          : " (variable, largest " + std::to_string(summary.block_size) + ")";
    return text;
}

namespace {

// A field of a kept record as text: the record may have been edited by hand.
std::string record_field(const json& record, const char* key) {
    // A missing key gives an empty string, which callers can replace with their own default.
    const auto found = record.find(key);
    if (found == record.end()) return "";
    // Strings are taken out directly because dump would put quotes around them; other types are
    // dumped, so a number 512 becomes "512". Both go through printable before they reach the
    // terminal.
    return printable(found->is_string() ? found->get<std::string>() : found->dump());
}

}  // namespace

std::string errstat_text(const std::optional<json>& failure, std::string_view shown_address) {
    if (!failure) return "No failed command kept for " + std::string(shown_address) + ".\n";
    std::string text = text_line("command", record_field(*failure, "command")) +
                       text_line("message", record_field(*failure, "message"));
    const auto failed = failure->find("failed_command");
    // The end test has to come first, as the iterator may be dereferenced only after it. A value
    // that is not an object is treated like a missing one, and the report stops after the command
    // and its message.
    if (failed == failure->end() || !failed->is_object()) {
        return text + text_line("failed CDB", "none: no command sent for it failed at the drive");
    }
    // Read ahead of the return because an empty result is replaced there: no sense reads "none",
    // no residual reads "0". The detail line is instead dropped altogether when its key is absent.
    const std::string sense = record_field(*failed, "sense");
    const std::string residual = record_field(*failed, "residual");
    return text +
           text_line("failed CDB", record_field(*failed, "cdb") + " (" +
                                       record_field(*failed, "operation") + ")") +
           text_line("outcome", record_field(*failed, "outcome")) +
           (failed->contains("detail") ? text_line("detail", record_field(*failed, "detail"))
                                       : std::string()) +
           text_line("sense", sense.empty() ? "none" : sense) +
           text_line("residual", residual.empty() ? "0" : residual);
}

}  // namespace zrt::mt
