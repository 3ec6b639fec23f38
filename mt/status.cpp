#include "mt/status.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "devices/open_device.h"
#include "mt/image_health.h"
#include "mt/reports.h"

namespace zrt::mt {

using nlohmann::json;

// Each record the drive answers is shown with the fields of its own command; one it cannot
// answer is shown as unavailable with its status, so that a drive which refuses some requests
// still tells what it can.
CommandResult drive_status(DriveUse& drive) {
    const InquiryInfo& inquiry = drive.device().inquiry();
    json result = {{"drive",
                    {{"vendor", inquiry.vendor},
                     {"product", inquiry.product},
                     {"revision", inquiry.revision}}}};
    std::string text =
        text_line("drive", inquiry.vendor + " " + inquiry.product + ", revision " + inquiry.revision);
    if (const std::optional<std::string> serial = drive.device().unit_serial_number()) {
        result["drive"]["serial_number"] = *serial;
        text += text_line("serial number", *serial);
    }
    json unavailable = json::object();
    int answered = 0;
    std::optional<Failure> first_failure;
    const auto missing = [&](std::string_view key, std::string_view label, TAPE_STATUS status,
                             const Failure& failure) {
        unavailable[std::string(key)] = std::string(status_name(status));
        text += text_line(label, "unavailable (" + failure.message + ")");
        if (!first_failure) first_failure = failure;
    };

    const TAPE_STATUS ready = drive.device().get_status();
    const bool loaded = ready == TAPE_STATUS_SUCCESS;
    result["loaded"] = loaded;
    if (!loaded) result["cartridge_state"] = std::string(status_name(ready));
    TapeFileState tape_state{drive.count().file, drive.count().block, {}};
    if (loaded || ready == TAPE_STATUS_NO_MEDIA || ready == TAPE_STATUS_DEVICE_NOT_READY) {
        ++answered;
        text += text_line("cartridge", loaded ? std::string("loaded")
                                       : ready == TAPE_STATUS_NO_MEDIA
                                           ? std::string("none")
                                           : "not ready (" + std::string(status_message(ready)) + ")");
    } else {
        missing("cartridge", "cartridge", ready, drive.request_failed(ready));
    }

    std::string position_text;
    std::string cartridge_text;
    bool beginning = false;
    bool write_protected = false;
    bool no_room = false;
    if (loaded) {
        GET_MEDIA_TYPES types{};
        const TAPE_STATUS types_status = drive.device().get_media_types(types);
        if (types_status == TAPE_STATUS_SUCCESS) {
            ++answered;
            result["media_types"] = media_types_json(types);
            if (const std::optional<std::uint8_t> density = mounted_density(types)) {
                result["density_code"] = *density;
            }
            cartridge_text += media_types_text(types, true);
        } else {
            missing("media_types", "media type", types_status, drive.request_failed(types_status));
        }

        TAPE_GET_POSITION position{};
        position.Type = TAPE_LOGICAL_POSITION;
        const TAPE_STATUS position_status = drive.device().get_position(position);
        if (position_status == TAPE_STATUS_SUCCESS) {
            ++answered;
            const Fields fields = position_fields(position);
            result["position"] = fields_json(fields);
            position_text = fields_text(fields, true);
            beginning = position.Offset.QuadPart == 0;
            drive.observe_position(position);
            tape_state.file = drive.count().file;
            tape_state.block = drive.count().block;
        } else {
            missing("position", "position", position_status, drive.position_failed(position_status));
        }

        TAPE_GET_MEDIA_PARAMETERS media{};
        const TAPE_STATUS media_status = drive.device().get_media_parameters(media);
        if (media_status == TAPE_STATUS_SUCCESS) {
            ++answered;
            const Fields fields =
                media_parameter_fields(media, devices::image_space(drive.address()));
            result["media_parameters"] = fields_json(fields);
            cartridge_text += fields_text(fields, true);
            write_protected = media.WriteProtected != 0;
            no_room = media.Remaining.QuadPart == 0;
        } else {
            missing("media_parameters", "media parameters", media_status,
                    drive.request_failed(media_status));
        }
    }

    // The general status flags as mt prints them, from what the drive reported.
    if (beginning) tape_state.flags.emplace_back("BOT");
    if (!beginning && drive.count().block == 0) tape_state.flags.emplace_back("EOF");
    if (drive.at_end_of_data()) tape_state.flags.emplace_back("EOD");
    if (loaded && (drive.early_warning() || no_room)) tape_state.flags.emplace_back("EOT");
    if (write_protected) tape_state.flags.emplace_back("WR_PROT");
    if (loaded) tape_state.flags.emplace_back("ONLINE");
    if (ready == TAPE_STATUS_NO_MEDIA) tape_state.flags.emplace_back("DR_OPEN");
    const Fields file_fields = tape_file_fields(tape_state);
    for (const Field& field : file_fields) result[field.key] = field.value;
    text += fields_text(file_fields) + position_text + cartridge_text;

    TAPE_GET_DRIVE_PARAMETERS settings{};
    const TAPE_STATUS settings_status = drive.device().get_drive_parameters(settings);
    if (settings_status == TAPE_STATUS_SUCCESS) {
        ++answered;
        const Fields fields = drive_parameter_fields(settings);
        result["drive_parameters"] = fields_json(fields);
        text += fields_text(fields, true);
    } else {
        missing("drive_parameters", "drive parameters", settings_status,
                drive.request_failed(settings_status));
    }
    if (!unavailable.empty()) result["unavailable"] = unavailable;

    if (const std::optional<devices::ImageHealth>& health = drive.image_health()) {
        result["damage"] = health_json(*health);
        text += text_line("damage", health_words(*health));
    }

    // A drive that answers nothing after the opening has no state to report.
    if (answered == 0) {
        Failure failure = *first_failure;
        failure.message = "the drive answered none of the status requests: " + failure.message;
        return failure;
    }
    return CommandOutput{result, text, {}};
}

}  // namespace zrt::mt
