/*
 * Turns the collected answers into a JSON result and lines of text, both filled as each record is
 * visited. An answered record adds its fields and raises a counter, while a refused one is listed
 * as unavailable in both forms. Facts met on the way, such as an offset of zero or write
 * protection, are kept until the general status flags are worked out from them.
 */
#include "mt/status_report.h"

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mt/image_health.h"
#include "mt/reports.h"

namespace zrt::mt {

using nlohmann::json;

CommandResult status_report(const StatusRecords& records) {
    const InquiryInfo& inquiry = records.inquiry;
    json result = {{"drive",
                    {{"vendor", inquiry.vendor},
                     {"product", inquiry.product},
                     {"revision", inquiry.revision}}}};
    std::string text = text_line("drive", inquiry.vendor + " " + inquiry.product + ", revision " +
                                              inquiry.revision);
    if (records.serial_number) {
        result["drive"]["serial_number"] = *records.serial_number;
        text += text_line("serial number", *records.serial_number);
    }
    json unavailable = json::object();
    int answered = 0;
    std::optional<std::string> first_failure;
    // Notes one refusal in both forms: the status name under key in the JSON, the reason under
    // label in the text. The earliest reason is kept for the failure returned when nothing was
    // answered.
    const auto missing = [&](std::string_view key, std::string_view label, const Unanswered& why) {
        unavailable[std::string(key)] = std::string(status_name(why.status));
        text += text_line(label, "unavailable (" + why.why + ")");
        if (!first_failure) first_failure = why.why;
    };

    const TAPE_STATUS ready = records.ready;
    const bool loaded = ready == TAPE_STATUS_SUCCESS;
    result["loaded"] = loaded;
    if (!loaded) result["cartridge_state"] = std::string(status_name(ready));
    // No cartridge and not ready are answers too, so they raise the counter. With
    // TAPE_STATUS_NO_MEDIA the text says "none", loaded is false and cartridge_state holds the
    // status name. Any other status is a refusal explained by ready_failure.
    if (loaded || ready == TAPE_STATUS_NO_MEDIA || ready == TAPE_STATUS_DEVICE_NOT_READY) {
        ++answered;
        text +=
            text_line("cartridge", loaded ? std::string("loaded")
                                   : ready == TAPE_STATUS_NO_MEDIA
                                       ? std::string("none")
                                       : "not ready (" + std::string(status_message(ready)) + ")");
    } else {
        missing("cartridge", "cartridge", Unanswered{ready, records.ready_failure});
    }

    std::string position_text;
    std::string cartridge_text;
    bool beginning = false;
    bool write_protected = false;
    bool no_room = false;
    // Two tests are nested here and in the next two records: an empty optional means the request
    // was not made and shows nothing, while an Answer holding an error means it was refused and
    // shows as unavailable.
    if (records.media_types) {
        if (const Answer<GET_MEDIA_TYPES>& types = *records.media_types) {
            ++answered;
            result["media_types"] = media_types_json(*types);
            if (const std::optional<std::uint8_t> density = mounted_density(*types)) {
                result["density_code"] = *density;
            }
            // Cartridge and position text is held back so that it can follow the file number and
            // flags, whereas the lines for refusals go into the text at once and come before them.
            cartridge_text += media_types_text(*types, true);
        } else {
            missing("media_types", "media type", types.error());
        }
    }
    if (records.position) {
        if (const Answer<TAPE_GET_POSITION>& position = *records.position) {
            ++answered;
            const Fields fields = position_fields(*position);
            result["position"] = fields_json(fields);
            position_text = fields_text(fields, true);
            beginning = position->Offset.QuadPart == 0;
        } else {
            missing("position", "position", position.error());
        }
    }
    if (records.media) {
        if (const Answer<TAPE_GET_MEDIA_PARAMETERS>& media = *records.media) {
            ++answered;
            const Fields fields = media_parameter_fields(*media, records.image_space);
            result["media_parameters"] = fields_json(fields);
            cartridge_text += fields_text(fields, true);
            write_protected = media->WriteProtected != 0;
            no_room = media->Remaining.QuadPart == 0;
        } else {
            missing("media_parameters", "media parameters", media.error());
        }
    }

    // The general status flags as mt prints them, from what the drive reported; without its
    // position, the count says whether this is the beginning.
    if (loaded && (!records.position || !*records.position)) {
        // Limited to a loaded cartridge, so BOT is not shown without one.
        beginning = records.count == tapeuse::FileCount::at_partition_start();
    }
    TapeFileState tape_state{records.count.file, records.count.block, {}};
    if (beginning) tape_state.flags.emplace_back("BOT");
    // The two flags exclude each other: with a block count of 0, a reported offset of 0 gives BOT,
    // and any other offset gives EOF.
    if (!beginning && records.count.block == 0) tape_state.flags.emplace_back("EOF");
    if (records.at_end_of_data) tape_state.flags.emplace_back("EOD");
    // Either sign is enough: the warning met during the run, or a remaining capacity reported as
    // zero.
    if (loaded && (records.early_warning || no_room)) tape_state.flags.emplace_back("EOT");
    if (write_protected) tape_state.flags.emplace_back("WR_PROT");
    if (loaded) tape_state.flags.emplace_back("ONLINE");
    if (ready == TAPE_STATUS_NO_MEDIA) tape_state.flags.emplace_back("DR_OPEN");
    const Fields file_fields = tape_file_fields(tape_state);
    for (const Field& field : file_fields) result[field.key] = field.value;
    text += fields_text(file_fields) + position_text + cartridge_text;

    // Unlike the cartridge records, the settings are not optional, so they show either as fields
    // or as unavailable.
    if (const Answer<TAPE_GET_DRIVE_PARAMETERS>& settings = records.settings) {
        ++answered;
        const Fields fields = drive_parameter_fields(*settings);
        result["drive_parameters"] = fields_json(fields);
        text += fields_text(fields, true);
    } else {
        missing("drive_parameters", "drive parameters", settings.error());
    }
    if (!unavailable.empty()) result["unavailable"] = unavailable;

    if (records.health) {
        result["damage"] = health_json(*records.health);
        text += text_line("damage", health_words(*records.health));
    }

    // This is reached only when the readiness status was a refusal and the settings were refused
    // as well, so the reason quoted is the first one noted, that of the readiness request. The
    // count, flags and damage do not raise the counter.
    if (answered == 0) {
        return Failure{kExitRequestFailed, "the drive answered none of the status requests: " +
                                               first_failure.value_or("")};
    }
    return CommandOutput{result, text, {}};
}

}  // namespace zrt::mt
