/*
 * Asks the drive for each part of its status in turn and hands all the answers to status_report,
 * which decides how they are shown. A refused request does not stop the others: it becomes an
 * Unanswered that carries the status and the reason in words.
 */
#include "mt/status.h"

#include "mt/status_report.h"

namespace zrt::mt {
namespace {

// The drive's answer to one request: the record, or why there is none.
template <class Record, class Ask, class Failed>
Answer<Record> ask(Ask&& asking, Failed&& failed) {
    Record record{};
    const TAPE_STATUS status = asking(record);
    if (status == TAPE_STATUS_SUCCESS) return record;
    return Unanswered{status, failed(status).message};
}

}  // namespace

CommandResult drive_status(DriveUse& drive) {
    TapeDevice& device = drive.device();
    const auto request_failed = [&drive](TAPE_STATUS status) {
        return drive.request_failed(status);
    };
    StatusRecords records;
    records.inquiry = device.inquiry();
    records.serial_number = device.unit_serial_number();
    records.ready = device.get_status();
    // The requests about the cartridge are made only when one is loaded; otherwise their optionals
    // stay empty, which the report tells apart from a refusal.
    if (records.ready != TAPE_STATUS_SUCCESS) {
        records.ready_failure = drive.request_failed(records.ready).message;
    } else {
        records.media_types = ask<GET_MEDIA_TYPES>(
            [&](GET_MEDIA_TYPES& types) { return device.get_media_types(types); }, request_failed);
        records.position = ask<TAPE_GET_POSITION>(
            [&](TAPE_GET_POSITION& position) {
                // Type is set before the call because it selects which position is asked for.
                position.Type = TAPE_LOGICAL_POSITION;
                return device.get_position(position);
            },
            [&drive](TAPE_STATUS status) { return drive.position_failed(status); });
        // The outer test asks whether the drive answered. The position is passed on before the
        // count and flags are read below, so that those can take it into account.
        if (*records.position) drive.observe_position(**records.position);
        records.media = ask<TAPE_GET_MEDIA_PARAMETERS>(
            [&](TAPE_GET_MEDIA_PARAMETERS& media) { return device.get_media_parameters(media); },
            request_failed);
        records.image_space = devices::image_space(drive.address());
    }
    records.count = drive.count();
    records.at_end_of_data = drive.at_end_of_data();
    records.early_warning = drive.early_warning();
    records.settings = ask<TAPE_GET_DRIVE_PARAMETERS>(
        [&](TAPE_GET_DRIVE_PARAMETERS& settings) { return device.get_drive_parameters(settings); },
        request_failed);
    records.health = drive.image_health();
    return status_report(records);
}

}  // namespace zrt::mt
