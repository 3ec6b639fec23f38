// The image replaced by a new one of format 5 that holds its objects: the migration of an image
// of an older format (1 to 4; the first write copies the whole cartridge to a new image beside
// it, which takes its name once it is synced whole, so that a run killed before leaves the old
// image as it was), and the compaction of a log that superseded records outgrew
// (sim/image_reclaim.cpp).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "sim/cartridge_image.h"
#include "sim/new_image.h"

namespace zrt::sim {

using namespace format;

Status CartridgeImage::migrate() {
    if (damaged()) {
        return Error{"cartridge image " + path_.string() +
                     " is damaged: copy what is readable to a new image first"};
    }
    // Every write needs it: an image of several names or another owner is converted all the
    // same, under the name it was opened by.
    const Result<ReplacementPlace> place = ReplacementPlace::of(path_, fd_);
    if (!place) return place.error();
    auto fresh = start_replacement(*place, false);
    if (!fresh) return fresh.error();
    const auto copied =
        copy_objects(*fresh, epoch_, whole_cartridge(), [this](const DamagedObject& object) {
            return Status(Error{"cannot migrate " + path_.string() + ": a block of partition " +
                                std::to_string(object.partition) + " fails its check"});
        });
    if (!copied) return copied.error();
    return replace_with(*fresh);
}

Result<NewImage> CartridgeImage::start_replacement(const ReplacementPlace& place,
                                                   bool strict) const {
    std::error_code error;
    const std::filesystem::path destination = place.destination() == path_
                                                  ? std::filesystem::canonical(path_, error)
                                                  : place.destination();
    struct stat opened {};
    struct stat named {};
    if (error || ::fstat(fd_, &opened) != 0 || ::lstat(destination.c_str(), &named) != 0 ||
        !S_ISREG(named.st_mode) || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino ||
        (strict && opened.st_nlink != 1)) {
        return Error{"cartridge image " + path_.string() + " cannot be replaced by its name"};
    }
    auto fresh = NewImage::start(destination, capacity_units_, medium_type_, identity_);
    if (!fresh) return fresh.error();
    // A new image is made this user's alone (0600): so it stays where the owner cannot be kept.
    if (auto kept = fresh->take_owner_and_mode(opened); !kept && strict) return kept.error();
    return fresh;
}

Status CartridgeImage::replace_with(NewImage& fresh) {
    Slot slot = next_slot(true);
    // The old log's index is not the new one's; the new image opens from its own from the
    // first, once it holds enough to have one.
    slot.index_directory = 0;
    slot.index_log_end = 0;
    slot.index_entries = 0;
    if (auto indexed = fresh.add_index(slot); !indexed) return indexed;
    auto replaced = fresh.finish(slot, true);
    if (!replaced) return replaced.error();
    // Where the log ends once its last group is closed.
    const std::uint64_t log_end = fresh.log_end();
    const std::uint64_t entries = fresh.entries();
    const auto end_of_data = fresh.end_of_data();
    // The old file's writeback no longer matters: the new one was synced whole.
    writeback_.reset();
    ::close(fd_);
    fd_ = *replaced;
    identity_stored_ = true;
    format_version_ = NewImage::kVersion;
    generation_ = 0;
    groups_.restart(log_end);
    stale_from_ = stale_to_ = 0;
    sequence_ = slot.sequence;
    saved_drive_ = drive_;
    run_.in_use_marked = true;
    run_.written = false;
    log_end_ = log_end;
    file_size_ = log_end;
    writeback_from_ = log_end;
    next_entry_ = entries;
    durable_.log_end = log_end;
    durable_.entries = entries;
    durable_.end_of_data = end_of_data;
    index_.current = {slot.index_directory, slot.index_log_end, slot.index_entries};
    index_.pending = {};
    index_.opened_from = false;
    indexes_ = fresh.take_indexes();
    for (std::uint8_t p = 0; p < kMaximumPartitions; ++p) indexes_[p].read_back_from(p, *this);
    return ok();
}

}  // namespace zrt::sim
