#include "sim/image_scan.h"

#include <algorithm>
#include <cerrno>
#include <limits>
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

// The first record of a log of groups that verifies, on a page boundary.
Found first_grouped_record(int fd, std::uint64_t file_size, FirstEntry& first) {
    LogWindow window(fd, file_size, kLogStart);
    for (std::uint64_t page = kLogStart; page + kPageSize <= file_size; page += kPageSize) {
        const auto bytes = window.at(page, kPageSize);
        if (bytes.empty()) return window.failed() ? Found::ReadFailed : Found::Nothing;
        for (std::uint64_t slot = 0; slot < kRecordsPerPage; ++slot) {
            GroupRecord record;
            if (decode_record(bytes.subspan(slot * kRecordSize, kRecordSize),
                              page + slot * kRecordSize, record)) {
                first = {kGroupedFormatVersion, record.entry.epoch};
                return Found::Entry;
            }
        }
    }
    return Found::Nothing;
}

// Takes the chunk entry `entry` at `offset` (format 5: its record's) as the image's keeping of
// its chunk when it holds the records `index` has of it now.
void adopt_chunk(PartitionIndex& index, const EntryHeader& entry, std::uint64_t offset,
                 std::uint32_t version) {
    const std::uint64_t chunk = entry.position;
    if (chunk >= index.chunk_count() || index.chunk_stored(chunk)) return;
    const std::span<const IndexRecord> records = index.chunk_records(chunk);
    if (records.size() * index_record_size(version) != entry.length ||
        checksum(encode_chunk_records(records, version)) != entry.payload_checksum) {
        return;
    }
    index.mark_stored(chunk, {offset, entry.payload_checksum});
}

Found first_entry_of_format(int fd, std::uint64_t file_size, std::uint32_t version,
                            FirstEntry& first) {
    if (version >= kGroupedFormatVersion) return first_grouped_record(fd, file_size, first);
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
    for (const std::uint32_t format :
         {kGroupedFormatVersion, kIndexedFormatVersion, kFirstFormatVersion}) {
        const Found found = first_entry_of_format(fd, file_size, format, first);
        if (found != Found::Nothing) return found;
    }
    return Found::Nothing;
}

namespace {

// What scans of the current formats share: each entry found whole is taken onto the indexes,
// the ends of data the slot and the checkpoints state are settled against them, and what the
// scan knows decides whether an entry fits where it lies.
class LogScan {
public:
    LogScan(const LogSource& in, std::uint64_t from_entry, LogContents& known)
        : in_(in), known_(known) {
        scan_.expected = from_entry;
    }

    // Each partition's end of data as the slot or a checkpoint states it after `entries`
    // entries: lost entries are placed, and a disagreement that no loss explains is damage.
    void settle(std::uint64_t entries,
                const std::array<std::uint64_t, kMaximumPartitions>& targets) {
        if (entries < scan_.expected) {
            known_.damage.state_disagrees = true;
            return;
        }
        const std::uint64_t lost = entries - scan_.expected;
        for (std::uint8_t p = 0; p < in_.partitions; ++p) {
            const std::uint64_t pending = scan_.pending[p] + lost;
            PartitionIndex& index = known_.indexes[p];
            std::uint64_t target = targets[p];
            if (target > index.end_of_data() + pending) {
                known_.damage.state_disagrees = true;
                target = index.end_of_data() + pending;
            }
            if (pending == 0 && target != index.end_of_data()) {
                known_.damage.state_disagrees = true;
            }
            if (pending > 0 || target != index.end_of_data()) scan_.place(index, target, pending);
            scan_.pending[p] = 0;
        }
        scan_.expected = entries;
    }

    // Settles the durable end once the scan reaches `offset` past it.
    void reach(std::uint64_t offset) {
        if (!scan_.past_durable_end && offset >= in_.durable.log_end) {
            settle(in_.durable.entries, in_.durable.end_of_data);
            scan_.past_durable_end = true;
        }
    }

    // Whether a verified entry of this epoch and numbering may be the next one taken.
    bool fits(const EntryHeader& entry) const {
        if (entry.epoch != in_.epoch || entry.number < scan_.expected ||
            (entry.kind != EntryKind::Checkpoint && entry.partition >= in_.partitions)) {
            return false;
        }
        if (holds_object(entry.kind) || entry.kind == EntryKind::Erase) {
            const std::uint64_t lost = entry.number - scan_.expected;
            const PartitionIndex& index = known_.indexes[entry.partition];
            if (entry.position > index.end_of_data() + scan_.pending[entry.partition] + lost) {
                return false;
            }
        }
        return true;
    }

    // Damage starts at `offset`, unless it already has.
    void damage_from(std::uint64_t offset) {
        if (!scan_.damage_start) scan_.damage_start = offset;
    }

    // Takes the entry `e` found whole at `offset`, the object it holds kept as lying at
    // `object_offset` with the payload checksum `payload_checksum`; `payload` is a
    // checkpoint's.
    void take(const EntryHeader& e, std::uint64_t offset, std::uint64_t object_offset,
              std::uint64_t payload_checksum, std::span<const std::uint8_t> payload) {
        const std::uint64_t lost = e.number - scan_.expected;
        if (scan_.damage_start) {
            known_.damage.add_stretch(offset - *scan_.damage_start);
            scan_.damage_start.reset();
        }
        if (e.kind == EntryKind::Checkpoint) {
            settle(e.number, decode_checkpoint(payload));
        } else if (is_index(e.kind)) {
            // Holds no object, and says nothing of whose the lost entries were.
            for (std::uint8_t p = 0; p < in_.partitions; ++p) scan_.pending[p] += lost;
            if (known_.adopt_chunks && e.kind == EntryKind::IndexChunk) {
                adopt_chunk(known_.indexes[e.partition], e, offset, in_.version);
            }
        } else {
            PartitionIndex& index = known_.indexes[e.partition];
            if (lost > 0) {
                // At least the gap's worth of the lost entries were this partition's.
                const std::uint64_t gap =
                    e.position > index.end_of_data() ? e.position - index.end_of_data() : 0;
                for (std::uint8_t p = 0; p < in_.partitions; ++p) {
                    scan_.pending[p] += p == e.partition ? lost : lost - std::min(lost, gap);
                }
            }
            if (scan_.pending[e.partition] > 0) {
                scan_.place(index, e.position, scan_.pending[e.partition]);
                scan_.pending[e.partition] = 0;
            }
            index.truncate(e.position);
            if (holds_object(e.kind)) {
                index.append(static_cast<ObjectKind>(e.kind), object_offset, e.length,
                             payload_checksum);
            }
        }
        scan_.expected = is_index(e.kind) ? e.number : e.number + 1;
    }

    // What the scan found, the last valid entry ending at `valid_end`.
    ScanEnd finish(std::uint64_t valid_end) {
        const std::uint64_t durable_end = in_.durable.log_end;
        // The log ends (cut short, or damaged to its end) before its durable end.
        reach(durable_end);
        if (scan_.damage_start && *scan_.damage_start < durable_end) {
            known_.damage.add_stretch(durable_end - *scan_.damage_start);
        }
        // Entries lost past the durable end, with valid ones after them, that no later entry
        // placed: what they held, and where the partition ends, is not known.
        for (std::uint8_t p = 0; p < in_.partitions; ++p) {
            if (scan_.pending[p] > 0) {
                scan_.place(known_.indexes[p], known_.indexes[p].end_of_data(), scan_.pending[p]);
                known_.end_unknown[p] = true;
            }
        }
        if ((known_.damage.slot_damaged[0] || known_.damage.slot_damaged[1]) &&
            valid_end >= durable_end && in_.file_size > valid_end) {
            // The damaged slot may have promised more than the one in use: what follows the
            // last valid entry is kept as damage, not cut as a torn tail.
            known_.damage.add_stretch(in_.file_size - valid_end);
            known_.end_unknown.fill(true);
            valid_end = in_.file_size;
        }
        // Nothing is ever written over what the durable end promises; a torn tail past it goes
        // when the drive next writes.
        return ScanEnd{std::max(valid_end, durable_end),
                       std::max(scan_.expected, in_.durable.entries)};
    }

    bool past_durable_end() const { return scan_.past_durable_end; }

private:
    const LogSource& in_;
    LogContents& known_;
    Scan scan_;
};

}  // namespace

Result<ScanEnd> scan_log(const LogSource& in, std::uint64_t from_offset, std::uint64_t from_entry,
                         LogContents& known) {
    if (in.version >= kGroupedFormatVersion) {
        return scan_grouped_log(in, from_offset, from_entry, known);
    }
    LogScan scan(in, from_entry, known);
    LogWindow window(in.fd, in.file_size, from_offset);
    std::vector<std::uint8_t> payload;
    const std::uint64_t durable_end = in.durable.log_end;

    // Whether the entry at `offset` is whole and fits what the scan knows; it lands in
    // `entry`. Filled in place: the index of a large image is rebuilt from millions of these.
    const auto entry_at = [&](std::uint64_t offset, EntryHeader& entry) -> Found {
        if (offset + kEntryHeaderSize > in.file_size) return Found::Nothing;
        const auto header = window.at(offset, kEntryHeaderSize);
        if (header.empty()) return window.failed() ? Found::ReadFailed : Found::Nothing;
        if (!decode_entry(header, offset, entry)) return Found::Nothing;
        const std::uint64_t end = offset + kEntryHeaderSize + entry.length;
        if (!scan.fits(entry) || end > in.file_size ||
            (offset < durable_end && end > durable_end)) {
            return Found::Nothing;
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
        scan.reach(offset);
        EntryHeader e;
        const Found found = entry_at(offset, e);
        if (found == Found::ReadFailed) return Error{describe_errno("cannot read", in.path)};
        if (found == Found::Nothing) {
            scan.damage_from(offset);
            // Resynchronise on the next entry that verifies at its own offset.
            std::uint64_t next = 0;
            const Found resync = window.next_entry(kEntryMagic, offset, entry_at, next);
            if (resync == Found::ReadFailed) return Error{describe_errno("cannot read", in.path)};
            if (resync == Found::Nothing) break;
            // A stretch past the durable end is damage, not a torn tail, when a valid entry
            // follows it: it is kept, as anything that may hold data is.
            scan.reach(next);
            offset = next;
            continue;
        }
        scan.take(e, offset, offset, 0, payload);
        offset += kEntryHeaderSize + e.length;
        valid_end = offset;
    }
    return scan.finish(valid_end);
}

Result<ScanEnd> scan_grouped_log(const LogSource& in, std::uint64_t from_offset,
                                 std::uint64_t from_entry, LogContents& known) {
    LogScan scan(in, from_entry, known);
    LogWindow window(in.fd, in.file_size, from_offset);
    std::vector<std::uint8_t> payload;
    const std::uint64_t durable_end = in.durable.log_end;
    // Generations never decrease in the order of the file.
    std::uint32_t generation = 0;

    // Whether the record at `offset` is whole and fits what the scan knows; it lands in
    // `record`. Found::Nothing for a record that does not; Found::End for one of a generation
    // lower than one before it, which ends the log.
    // Found::Cut for a record a cut of the log left before the durable end, superseded: of an
    // older generation, its payload past the durable end.
    enum class Record : std::uint8_t { Entry, Nothing, End, Cut, ReadFailed };
    const auto record_at = [&](std::uint64_t offset, std::span<const std::uint8_t> bytes,
                               GroupRecord& record) -> Record {
        if (!decode_record(bytes, offset, record)) return Record::Nothing;
        if (record.generation < generation) return Record::End;
        const EntryHeader& entry = record.entry;
        const std::uint64_t payload_end = record.payload_offset + entry.length;
        if (offset < durable_end && record.payload_offset >= durable_end &&
            record.generation < in.generation) {
            return Record::Cut;
        }
        // Past the durable end, a payload past the end of the file is one whose write never
        // landed: what follows it in the log was written later, a torn tail.
        if (offset >= durable_end && entry.length > 0 && payload_end > in.file_size) {
            return Record::End;
        }
        if (record.generation > in.generation || (entry.length > 0 && payload_end > in.file_size) ||
            (offset < durable_end && payload_end > durable_end) ||
            (offset >= durable_end && record.generation != in.generation) || !scan.fits(entry)) {
            return Record::Nothing;
        }
        // Past the durable end, and for checkpoints, the payload is checked at once.
        if (offset >= durable_end || entry.kind == EntryKind::Checkpoint) {
            payload.resize(entry.length);
            const ssize_t got = read_some(in.fd, payload, record.payload_offset);
            if (got < 0) return Record::ReadFailed;
            if (static_cast<std::size_t>(got) != payload.size() ||
                checksum(payload) != entry.payload_checksum) {
                return Record::Nothing;
            }
        }
        return Record::Entry;
    };
    // Whether the page at `page` holds a record that verifies and fits.
    const auto holds_record = [&](std::uint64_t page) -> Found {
        const auto bytes = window.at(page, kPageSize);
        if (bytes.empty()) return window.failed() ? Found::ReadFailed : Found::Nothing;
        for (std::uint64_t slot = 0; slot < kRecordsPerPage; ++slot) {
            const auto record_bytes = bytes.subspan(slot * kRecordSize, kRecordSize);
            if (get<std::uint16_t>(record_bytes, 0) != kRecordMagic) continue;
            GroupRecord record;
            switch (record_at(page + slot * kRecordSize, record_bytes, record)) {
            case Record::Entry:
                return Found::Entry;
            case Record::ReadFailed:
                return Found::ReadFailed;
            default:
                break;
            }
        }
        return Found::Nothing;
    };

    std::uint64_t page = page_ceiling(from_offset);
    std::uint64_t valid_end = from_offset;  // the end of the last valid record's group
    // Of the group being read: where its payloads start and the end of its last one so far.
    std::uint64_t payloads_start = 0;
    std::uint64_t last_record_end = 0;  // of the last record taken
    std::uint64_t group_end = 0;
    bool ended = false;
    while (!ended) {
        scan.reach(page);
        if (page + kPageSize > in.file_size) {
            if (page < in.file_size || page < durable_end) scan.damage_from(page);
            break;
        }
        const auto bytes = window.at(page, kPageSize);
        if (bytes.empty()) {
            if (window.failed()) return Error{describe_errno("cannot read", in.path)};
            break;
        }
        // The page's records in order; a record that does not verify is lost alone.
        // Records are added in order: slots of zeros before the last record are damage, after
        // it never written.
        std::uint64_t slots = kRecordsPerPage;
        while (slots > 0 && record_blank(bytes.subspan((slots - 1) * kRecordSize, kRecordSize))) {
            --slots;
        }
        const bool blank_slot = slots < kRecordsPerPage;
        bool any_valid = false;
        for (std::uint64_t slot = 0; slot < slots; ++slot) {
            const std::uint64_t offset = page + slot * kRecordSize;
            const auto record_bytes = window.at(offset, kRecordSize);
            GroupRecord record;
            const Record found = record_at(offset, record_bytes, record);
            if (found == Record::ReadFailed) return Error{describe_errno("cannot read", in.path)};
            if (found == Record::End) {
                ended = true;
                break;
            }
            if (found == Record::Cut) continue;
            if (found == Record::Nothing) {
                scan.damage_from(offset);
                continue;
            }
            const EntryHeader& e = record.entry;
            if (!any_valid && record.payloads_start(offset) != payloads_start) {
                payloads_start = record.payloads_start(offset);
                group_end = payloads_start;
            }
            any_valid = true;
            generation = record.generation;
            group_end = std::max(group_end, record.group_end());
            // A block is found by its payload and its checksum, a mark by its record alone, as
            // the writer indexes them: a chunk entry met is then taken only if it agrees.
            const bool data_block = e.kind == EntryKind::Data;
            scan.take(e, offset, data_block ? record.payload_offset : offset,
                      data_block ? e.payload_checksum : 0, payload);
            valid_end = std::max(valid_end, group_end);
            last_record_end = offset + kRecordSize;
        }
        if (ended) break;
        if (any_valid || (page < payloads_start && slots == 0)) {
            // The group's next record page, or the next group: record pages set aside and
            // never used hold zeros. Damage among a page's records ends with its slots.
            page = !blank_slot && page + kPageSize < payloads_start ? page + kPageSize : group_end;
            continue;
        }
        // Resynchronise on the next page that holds a record which verifies at its own offset.
        scan.damage_from(page);
        std::uint64_t next = page + kPageSize;
        Found resync = Found::Nothing;
        for (; next + kPageSize <= in.file_size; next += kPageSize) {
            resync = holds_record(next);
            if (resync != Found::Nothing) break;
        }
        if (resync == Found::ReadFailed) return Error{describe_errno("cannot read", in.path)};
        if (resync == Found::Nothing) break;
        // A stretch past the durable end is damage, not a torn tail, when a valid record
        // follows it: it is kept, as anything that may hold data is.
        scan.reach(next);
        page = next;
    }
    ScanEnd end = scan.finish(valid_end);
    if (last_record_end >= durable_end && last_record_end < payloads_start) {
        end.stale_from = last_record_end;
        end.stale_to = payloads_start;
    }
    return end;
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
