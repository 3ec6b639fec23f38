#include "sim/image_scan.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "sim/cartridge_image.h"
#include "sim/image_file.h"

namespace zrt::sim {

using namespace format;

namespace {

// What the scan of the log knows besides the indexes.
struct Scan {
    std::uint64_t expected = 0;  // the number of the next entry
    // Entries lost to damage that may have been this partition's and are not yet placed.
    std::array<std::uint64_t, kMaximumPartitions> pending{};
    bool past_durable_end = false;
    std::optional<std::uint64_t> damage_start;

    // Places the objects `pending` entries of `partition` may have held before `target`
    // became its end of data: the last `pending` positions before it are damaged (the lost
    // entries may have rewritten them) and so is any gap up to it.
    void place(PartitionIndex& index, std::uint64_t target, std::uint64_t lost) {
        const std::uint64_t first = target >= lost ? target - lost : 0;
        index.truncate(std::min(first, index.end_of_data()));
        while (index.end_of_data() < target) index.append(ObjectKind::Damaged, 0, 0);
    }
};

// Takes the chunk entry `entry` at `offset` as the image's keeping of its chunk when it holds
// the records `index` has of it now.
void adopt_chunk(PartitionIndex& index, const EntryHeader& entry, std::uint64_t offset) {
    const std::uint64_t chunk = entry.position;
    if (chunk >= index.chunk_count() || index.chunk_stored(chunk)) return;
    const std::span<const IndexRecord> records = index.chunk_records(chunk);
    if (records.size() * kIndexRecordSize != entry.length ||
        checksum(encode_chunk_records(records)) != entry.payload_checksum) {
        return;
    }
    index.mark_stored(chunk, {offset, entry.payload_checksum});
}

Found first_entry_of_format(int fd, std::uint64_t file_size, std::uint32_t version,
                            FirstEntry& first) {
    const bool first_format = version == kFirstFormatVersion;
    const std::uint64_t header_size = first_format ? kFirstFormatEntryHeaderSize : kEntryHeaderSize;
    LogWindow window(fd, file_size, kLogStart);
    std::vector<std::uint8_t> payload;
    const auto entry_at = [&](std::uint64_t offset, EntryHeader& entry) -> Found {
        if (offset + header_size > file_size) return Found::Nothing;
        const auto header = window.at(offset, header_size);
        if (header.empty()) return window.failed() ? Found::ReadFailed : Found::Nothing;
        if (!first_format)
            return decode_entry(header, offset, entry) ? Found::Entry : Found::Nothing;
        std::array<std::uint8_t, kFirstFormatEntryHeaderSize> copied{};
        std::copy(header.begin(), header.end(), copied.begin());
        if (!decode_first_format_entry(copied, entry) ||
            offset + header_size + entry.length > file_size) {
            return Found::Nothing;
        }
        payload.resize(entry.length);
        const ssize_t got = read_some(fd, payload, offset + header_size);
        if (got < 0) return Found::ReadFailed;
        return static_cast<std::size_t>(got) == payload.size() &&
                       first_format_checksum(copied, payload) == entry.payload_checksum
                   ? Found::Entry
                   : Found::Nothing;
    };
    EntryHeader entry;
    Found found = entry_at(kLogStart, entry);
    if (found == Found::Nothing) {
        std::uint64_t next = 0;
        found = window.next_entry(first_format ? kFirstFormatEntryMagic : kEntryMagic, kLogStart,
                                  entry_at, next);
        if (found == Found::Entry) found = entry_at(next, entry);
    }
    if (found == Found::Entry) first = {version, entry.epoch};
    return found;
}

}  // namespace

Found first_entry(int fd, std::uint64_t file_size, std::optional<std::uint32_t> version,
                  FirstEntry& first) {
    if (version) return first_entry_of_format(fd, file_size, *version, first);
    const Found current = first_entry_of_format(fd, file_size, kImageFormatVersion, first);
    if (current != Found::Nothing) return current;
    return first_entry_of_format(fd, file_size, kFirstFormatVersion, first);
}

Result<ScanEnd> scan_log(const LogSource& in, std::uint64_t from_offset, std::uint64_t from_entry,
                         LogContents& known) {
    Scan scan;
    scan.expected = from_entry;
    LogWindow window(in.fd, in.file_size, from_offset);
    std::vector<std::uint8_t> payload;
    const std::uint64_t durable_end = in.durable.log_end;

    // Each partition's end of data as the slot or a checkpoint states it after `entries`
    // entries: lost entries are placed, and a disagreement that no loss explains is damage.
    const auto settle = [&](std::uint64_t entries,
                            const std::array<std::uint64_t, kMaximumPartitions>& targets) {
        if (entries < scan.expected) {
            known.damage.state_disagrees = true;
            return;
        }
        const std::uint64_t lost = entries - scan.expected;
        for (std::uint8_t p = 0; p < in.partitions; ++p) {
            const std::uint64_t pending = scan.pending[p] + lost;
            PartitionIndex& index = known.indexes[p];
            std::uint64_t target = targets[p];
            if (target > index.end_of_data() + pending) {
                known.damage.state_disagrees = true;
                target = index.end_of_data() + pending;
            }
            if (pending == 0 && target != index.end_of_data()) {
                known.damage.state_disagrees = true;
            }
            if (pending > 0 || target != index.end_of_data()) scan.place(index, target, pending);
            scan.pending[p] = 0;
        }
        scan.expected = entries;
    };

    // Whether the entry at `offset` is whole and fits what the scan knows; it lands in
    // `entry`. Filled in place: the index of a large image is rebuilt from millions of these.
    const auto entry_at = [&](std::uint64_t offset, EntryHeader& entry) -> Found {
        if (offset + kEntryHeaderSize > in.file_size) return Found::Nothing;
        const auto header = window.at(offset, kEntryHeaderSize);
        if (header.empty()) return window.failed() ? Found::ReadFailed : Found::Nothing;
        if (!decode_entry(header, offset, entry)) return Found::Nothing;
        const std::uint64_t end = offset + kEntryHeaderSize + entry.length;
        if (entry.epoch != in.epoch || entry.number < scan.expected || end > in.file_size ||
            (offset < durable_end && end > durable_end) ||
            (entry.kind != EntryKind::Checkpoint && entry.partition >= in.partitions)) {
            return Found::Nothing;
        }
        if (holds_object(entry.kind) || entry.kind == EntryKind::Erase) {
            const std::uint64_t lost = entry.number - scan.expected;
            const PartitionIndex& index = known.indexes[entry.partition];
            if (entry.position > index.end_of_data() + scan.pending[entry.partition] + lost) {
                return Found::Nothing;
            }
        }
        // Past the durable end, and for checkpoints, the payload is checked at once.
        if (offset >= durable_end || entry.kind == EntryKind::Checkpoint) {
            payload.resize(entry.length);
            const ssize_t got = read_some(in.fd, payload, offset + kEntryHeaderSize);
            if (got < 0) return Found::ReadFailed;
            if (static_cast<std::size_t>(got) != payload.size() ||
                checksum(payload) != entry.payload_checksum) {
                return Found::Nothing;
            }
        }
        return Found::Entry;
    };

    std::uint64_t offset = from_offset;
    std::uint64_t valid_end = from_offset;  // the end of the last valid entry
    for (;;) {
        if (!scan.past_durable_end && offset >= durable_end) {
            settle(in.durable.entries, in.durable.end_of_data);
            scan.past_durable_end = true;
        }
        EntryHeader e;
        const Found found = entry_at(offset, e);
        if (found == Found::ReadFailed) return Error{describe_errno("cannot read", in.path)};
        if (found == Found::Nothing) {
            if (!scan.damage_start) scan.damage_start = offset;
            // Resynchronise on the next entry that verifies at its own offset.
            std::uint64_t next = 0;
            const Found resync = window.next_entry(kEntryMagic, offset, entry_at, next);
            if (resync == Found::ReadFailed) return Error{describe_errno("cannot read", in.path)};
            if (resync == Found::Nothing) break;
            // A stretch past the durable end is damage, not a torn tail, when a valid entry
            // follows it: it is kept, as anything that may hold data is.
            if (!scan.past_durable_end && next >= durable_end) {
                settle(in.durable.entries, in.durable.end_of_data);
                scan.past_durable_end = true;
            }
            offset = next;
            continue;
        }
        const std::uint64_t lost = e.number - scan.expected;
        if (scan.damage_start) {
            known.damage.add_stretch(offset - *scan.damage_start);
            scan.damage_start.reset();
        }
        if (e.kind == EntryKind::Checkpoint) {
            settle(e.number, decode_checkpoint(payload));
        } else if (is_index(e.kind)) {
            // Holds no object, and says nothing of whose the lost entries were.
            for (std::uint8_t p = 0; p < in.partitions; ++p) scan.pending[p] += lost;
            if (known.adopt_chunks && e.kind == EntryKind::IndexChunk) {
                adopt_chunk(known.indexes[e.partition], e, offset);
            }
        } else {
            PartitionIndex& index = known.indexes[e.partition];
            if (lost > 0) {
                // At least the gap's worth of the lost entries were this partition's.
                const std::uint64_t gap =
                    e.position > index.end_of_data() ? e.position - index.end_of_data() : 0;
                for (std::uint8_t p = 0; p < in.partitions; ++p) {
                    scan.pending[p] += p == e.partition ? lost : lost - std::min(lost, gap);
                }
            }
            if (scan.pending[e.partition] > 0) {
                scan.place(index, e.position, scan.pending[e.partition]);
                scan.pending[e.partition] = 0;
            }
            index.truncate(e.position);
            if (holds_object(e.kind)) {
                index.append(static_cast<ObjectKind>(e.kind), offset, e.length);
            }
        }
        scan.expected = is_index(e.kind) ? e.number : e.number + 1;
        offset += kEntryHeaderSize + e.length;
        valid_end = offset;
    }
    if (!scan.past_durable_end) {
        // The log ends (cut short, or damaged to its end) before its durable end.
        settle(in.durable.entries, in.durable.end_of_data);
        scan.past_durable_end = true;
    }
    if (scan.damage_start && *scan.damage_start < durable_end) {
        known.damage.add_stretch(durable_end - *scan.damage_start);
    }
    // Entries lost past the durable end, with valid ones after them, that no later entry
    // placed: what they held, and where the partition ends, is not known.
    for (std::uint8_t p = 0; p < in.partitions; ++p) {
        if (scan.pending[p] > 0) {
            scan.place(known.indexes[p], known.indexes[p].end_of_data(), scan.pending[p]);
            known.end_unknown[p] = true;
        }
    }
    if ((known.damage.slot_damaged[0] || known.damage.slot_damaged[1]) &&
        valid_end >= durable_end && in.file_size > valid_end) {
        // The damaged slot may have promised more than the one in use: what follows the last
        // valid entry is kept as damage, not cut as a torn tail.
        known.damage.add_stretch(in.file_size - valid_end);
        known.end_unknown.fill(true);
        valid_end = in.file_size;
    }
    // Nothing is ever written over what the durable end promises; a torn tail past it goes
    // when the drive next writes.
    return ScanEnd{std::max(valid_end, durable_end), std::max(scan.expected, in.durable.entries)};
}

Result<ScanEnd> scan_first_format_log(const LogSource& in, LogContents& known) {
    Scan scan;
    LogWindow window(in.fd, in.file_size, kLogStart);
    std::vector<std::uint8_t> payload;
    const std::uint64_t durable_end = in.durable.log_end;

    // Entries of the first format carry one checksum over header and payload: each is
    // checked whole, here at once.
    const auto entry_at = [&](std::uint64_t offset, EntryHeader& entry) -> Found {
        if (offset + kFirstFormatEntryHeaderSize > in.file_size) return Found::Nothing;
        const auto view = window.at(offset, kFirstFormatEntryHeaderSize);
        if (view.empty()) return window.failed() ? Found::ReadFailed : Found::Nothing;
        std::array<std::uint8_t, kFirstFormatEntryHeaderSize> header{};
        std::copy(view.begin(), view.end(), header.begin());
        if (!decode_first_format_entry(header, entry) || entry.epoch != in.epoch ||
            entry.partition >= in.partitions ||
            offset + kFirstFormatEntryHeaderSize + entry.length > in.file_size) {
            return Found::Nothing;
        }
        payload.resize(entry.length);
        const ssize_t got = read_some(in.fd, payload, offset + kFirstFormatEntryHeaderSize);
        if (got < 0) return Found::ReadFailed;
        if (static_cast<std::size_t>(got) != payload.size() ||
            first_format_checksum(header, payload) != entry.payload_checksum) {
            return Found::Nothing;
        }
        return Found::Entry;
    };

    std::uint64_t offset = kLogStart;
    std::uint64_t valid_end = kLogStart;
    for (;;) {
        EntryHeader e;
        const Found found = entry_at(offset, e);
        if (found == Found::ReadFailed) return Error{describe_errno("cannot read", in.path)};
        if (found == Found::Nothing) {
            if (!scan.damage_start) scan.damage_start = offset;
            std::uint64_t next = 0;
            const Found resync = window.next_entry(kFirstFormatEntryMagic, offset, entry_at, next);
            if (resync == Found::ReadFailed) return Error{describe_errno("cannot read", in.path)};
            if (resync == Found::Nothing) break;
            offset = next;
            continue;
        }
        PartitionIndex& index = known.indexes[e.partition];
        if (scan.damage_start) {
            known.damage.add_stretch(offset - *scan.damage_start);
            scan.damage_start.reset();
            // Unnumbered entries: the gap in positions is what was lost here at least, and
            // any partition may have lost one more.
            const std::uint64_t gap =
                e.position > index.end_of_data() ? e.position - index.end_of_data() : 0;
            for (std::uint8_t p = 0; p < in.partitions; ++p) {
                scan.pending[p] += p == e.partition ? std::max<std::uint64_t>(gap, 1) : 1;
            }
        }
        if (e.position > index.end_of_data() + scan.pending[e.partition]) {
            // A position no loss explains: what it means is not known.
            known.damage.state_disagrees = true;
            scan.pending[e.partition] = e.position - index.end_of_data();
        }
        if (scan.pending[e.partition] > 0) {
            scan.place(index, e.position, scan.pending[e.partition]);
            scan.pending[e.partition] = 0;
        }
        index.truncate(e.position);
        if (holds_object(e.kind)) index.append(static_cast<ObjectKind>(e.kind), offset, e.length);
        offset += kFirstFormatEntryHeaderSize + e.length;
        valid_end = offset;
    }
    const bool short_of_promise = valid_end < durable_end;
    if (scan.damage_start && *scan.damage_start < durable_end) {
        known.damage.add_stretch(durable_end - *scan.damage_start);
    }
    for (std::uint8_t p = 0; p < in.partitions; ++p) {
        if (scan.pending[p] > 0 || short_of_promise) {
            scan.place(known.indexes[p], known.indexes[p].end_of_data(), scan.pending[p]);
            known.end_unknown[p] = true;
        }
    }
    return ScanEnd{std::max(valid_end, durable_end), 0};
}

}  // namespace zrt::sim
