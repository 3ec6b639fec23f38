// The migration of an image of the first format, whose entries carry one checksum and no
// number: the first write copies the whole cartridge to an image of the current format, which
// takes its name. (An image of format 2 becomes format 3 in place when its first index is
// written: see append_index().)
#include <unistd.h>

#include <cstdint>
#include <string>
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
    // The whole cartridge is copied to an image of the current format, which takes its name.
    const Result<ReplacementPlace> place = ReplacementPlace::of(path_, fd_);
    if (!place) return place.error();
    auto fresh = NewImage::start(place->destination(), capacity_units_, medium_type_, identity_);
    if (!fresh) return fresh.error();
    const auto copied = copy_objects(*fresh, epoch_, [this](const DamagedObject& object) {
        return Status(Error{"cannot migrate " + path_.string() + ": a block of partition " +
                            std::to_string(object.partition) + " fails its check"});
    });
    if (!copied) return copied.error();
    const Slot slot = next_slot(true);
    const std::uint64_t log_end = fresh->log_end();
    const std::uint64_t entries = fresh->entries();
    const auto end_of_data = fresh->end_of_data();
    auto replaced = fresh->finish(slot, true);
    if (!replaced) return replaced.error();
    // The old file's writeback no longer matters: the new one was synced whole.
    writeback_.reset();
    ::close(fd_);
    fd_ = *replaced;
    format_version_ = kImageFormatVersion;
    sequence_ = slot.sequence;
    saved_drive_ = drive_;
    run_.in_use_marked = true;
    log_end_ = log_end;
    file_size_ = log_end;
    next_entry_ = entries;
    durable_.log_end = log_end;
    durable_.entries = entries;
    durable_.end_of_data = end_of_data;
    index_.current = {};
    index_.pending = {};
    // The index points into the new log, whose entries lie in the order of the partitions.
    std::uint64_t offset = kLogStart;
    for (std::uint8_t p = 0; p < layout_.count; ++p) {
        PartitionIndex rebuilt;
        const PartitionIndex& index = indexes_[p];
        for (std::uint64_t position = 0; position < index.end_of_data(); ++position) {
            const std::uint32_t length =
                index.kind(position) == ObjectKind::Data ? index.length(position) : 0;
            rebuilt.append(index.kind(position), offset, length);
            offset += kEntryHeaderSize + length;
        }
        indexes_[p] = std::move(rebuilt);
    }
    return ok();
}

}  // namespace zrt::sim
