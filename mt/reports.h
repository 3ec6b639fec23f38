// What zrt-mt prints of each record the drive gives, in text and in JSON. Each field of a
// record has one key and one wording, made here only: `status` shows the same fields as the
// command of each record (drvparams, mediaparams, mediatypes, tell), built from the same
// renderers. Pure functions of their records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/tapeclass.h"
#include "mt/transfer.h"

namespace zrt::mt {

// One field of a record: its JSON key and value, and the label and words of its text line.
// A field with `words` shows them wrapped under its label.
struct Field {
    std::string key;
    std::string label;
    nlohmann::json value;
    std::string text;
    std::vector<std::string> words;
    bool in_status = true;  // status shows it; the record's own command shows every field
};

using Fields = std::vector<Field>;

// {key: value, ...} of the fields, in order.
nlohmann::json fields_json(const Fields& fields);
// "label             text" lines, the texts lined up, word lists wrapped; every field, or
// those status shows.
std::string fields_text(const Fields& fields, bool status_only = false);

// "label             value" lines, the values lined up, as every report writes them.
std::string text_line(std::string_view label, std::string_view value);

Fields drive_parameter_fields(const TAPE_GET_DRIVE_PARAMETERS& parameters);
// `image_space`: the room left on the filesystem of an emulated cartridge's image, shown when
// it is less than the remaining capacity (the image grows as data is written).
Fields media_parameter_fields(const TAPE_GET_MEDIA_PARAMETERS& parameters,
                              std::optional<std::uint64_t> image_space = std::nullopt);
Fields position_fields(const TAPE_GET_POSITION& position);

// The media type report: JSON {device_type, media: [...]}, and its text.
nlohmann::json media_types_json(const GET_MEDIA_TYPES& types);
// status_only: the media type lines without the device type.
std::string media_types_text(const GET_MEDIA_TYPES& types, bool status_only = false);
// The density code of the mounted cartridge; nullopt when none is mounted.
std::optional<std::uint8_t> mounted_density(const GET_MEDIA_TYPES& types);

// `tell`: "At block N in partition P."
std::string position_sentence(const TAPE_GET_POSITION& position);

// Where the tape is within its files, as mt prints it: the file number and the block number
// within the file, where they are known, and the general status flags.
struct TapeFileState {
    std::optional<std::uint64_t> file;
    std::optional<std::uint64_t> block;
    std::vector<std::string> flags;  // "BOT", "EOF", "EOD", "EOT", "WR_PROT", "ONLINE", "DR_OPEN"
};
Fields tape_file_fields(const TapeFileState& state);

// write and read: what moved. `verb` is "wrote" or "read".
nlohmann::json transfer_json(const TransferSummary& summary);
std::string transfer_words(std::string_view verb, const TransferSummary& summary);
// "filemark", "setmark", "end of data", "end of medium"; "none" when all was moved.
std::string_view stop_words(StopReason reason);

// errstat: the kept failure (as errstat_store keeps it), or none for the shown address.
std::string errstat_text(const std::optional<nlohmann::json>& failure,
                         std::string_view shown_address);

// "1.00 GiB (1073741824 bytes)"
std::string bytes_words(std::uint64_t bytes);

}  // namespace zrt::mt
