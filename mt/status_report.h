// status as a pure function of what the drive answered: each record is shown with the fields
// its own command shows (reports.h), one it could not answer as unavailable with its status,
// so that a drive which refuses some requests still tells what it can; and mt's file number,
// block number and general status flags.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "classhost/tape_device.h"
#include "devices/open_device.h"
#include "mt/command_output.h"
#include "tapeuse/file_count.h"

namespace zrt::mt {

// A request the drive did not answer: its status, and the failure in words.
struct Unanswered {
    TAPE_STATUS status = TAPE_STATUS_SUCCESS;
    std::string why;
};

template <class Record>
using Answer = Result<Record, Unanswered>;

struct StatusRecords {
    InquiryInfo inquiry;
    std::optional<std::string> serial_number;
    // Whether a cartridge is loaded; `ready_failure` says why when the drive answered neither
    // loaded, no cartridge nor not ready.
    TAPE_STATUS ready = TAPE_STATUS_SUCCESS;
    std::string ready_failure;
    // Asked for only when a cartridge is loaded.
    std::optional<Answer<GET_MEDIA_TYPES>> media_types;
    std::optional<Answer<TAPE_GET_POSITION>> position;
    std::optional<Answer<TAPE_GET_MEDIA_PARAMETERS>> media;
    std::optional<std::uint64_t> image_space;  // the room left for an emulated cartridge's image
    Answer<TAPE_GET_DRIVE_PARAMETERS> settings = Unanswered{};
    // Where the run counts the tape to be, and what it met.
    tapeuse::FileCount count;
    bool at_end_of_data = false;
    bool early_warning = false;
    std::optional<devices::ImageHealth> health;
};

// The report; a failure when the drive answered none of the requests after its opening.
CommandResult status_report(const StatusRecords& records);

}  // namespace zrt::mt
