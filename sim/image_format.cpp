/*
 * Turns the image's structures into bytes and back: header, identity, slots, log entries, index
 * chunks, their directory and group records. Nothing here touches the file or keeps state; callers
 * pass spans long enough for the structure and the offsets they lie at. Decoders refuse bytes
 * whose checksum or values do not hold, except that a first format entry and a payload are left
 * for the caller to verify. To store an index, chunks_to_store gives the bodies, the caller places
 * them, and encode_directory lists those places in the same order. On opening, decode_directory
 * checks the head, then the table, then the chunks, as each step gives the sizes the next relies
 * on.
 */
#include "sim/image_format.h"

#include <algorithm>
#include <cstring>

#include "sim/little_endian.h"
#include "sim/xxh3.h"

namespace zrt::sim::format {
namespace {

// The fields end at byte 20. Bytes 21 to 23 stay zero, and the checksum covers them too.
constexpr std::size_t kImageHeaderChecksumAt = 24;
constexpr std::size_t kIdentityAt = 8;
constexpr std::size_t kIdentityChecksumAt = kIdentityAt + sizeof(CartridgeIdentity);
constexpr std::array<std::uint8_t, 8> kIdentityMagic = {'Z', 'R', 'T', 'I', 'D', 'E', 'N', 'T'};
constexpr std::size_t kSlotChecksumAt = kSlotSize - 8;
constexpr std::size_t kFirstFormatSlotChecksumAt = kFirstFormatSlotSize - 8;

// What the checks of chunks a directory lists compare, gathered over some of them: whether
// their data bytes shrink, the furthest an entry starts from the log's start, and the most
// marks a chunk adds, of each kind (or'ed) or of both.
struct ListedGrowth {
    bool shrinks = false;
    std::uint64_t furthest = 0;
    std::uint64_t most_marks = 0;
};

[[gnu::always_inline]] inline void take_listed(std::span<const std::uint8_t> record,
                                               ChunkTotals& before, ListedGrowth& growth) {
    // A record's totals run from the partition's start through its chunk, so what the chunk adds
    // is the difference from the record before. Records therefore have to be taken in order, with
    // `before` carried from one to the next.
    const ChunkTotals through{get<std::uint64_t>(record, 16), get<std::uint64_t>(record, 24),
                              get<std::uint64_t>(record, 32)};
    // Unsigned on purpose: a total that falls, say from 5 to 3, gives 2^64 - 2, which is more
    // marks than a chunk has objects.
    const std::uint64_t filemarks = through.filemarks - before.filemarks;
    const std::uint64_t setmarks = through.setmarks - before.setmarks;
    growth.shrinks |= through.data_bytes < before.data_bytes;
    // An offset below kLogStart wraps to a huge distance, so one comparison with the room finds
    // chunks that lie too early as well as too late.
    growth.furthest = std::max(growth.furthest, get<std::uint64_t>(record, 0) - kLogStart);
    // The sum alone could wrap back to something small: 2^64 - 1 filemarks and 1 setmark add up to
    // 0. The or is at least as large as either count and no larger than a sum that did not wrap,
    // so taking the larger of both hides nothing and refuses nothing valid.
    growth.most_marks =
        std::max(growth.most_marks, std::max(filemarks | setmarks, filemarks + setmarks));
    before = through;
}

// Whether any chunk the directory lists, in `listed`, for a partition of `end_of_data` objects
// is amiss: its entry does not lie whole between the log's start and `directory`, its data
// bytes shrink, or its marks grow by more than it holds objects. Totals that start at zero and
// grow so never wrap, so that this also finds marks that shrink. After the read and the checksum
// this is most of an opening of a large image: every chunk but the last holds kChunkObjects, so
// that what those add up to is compared once, and nothing branches per chunk. Not in line: in
// the loop that reads the directory its values would not all fit in registers.
[[gnu::noinline]] bool listed_chunks_amiss(std::span<const std::uint8_t> listed, ChunkTotals before,
                                           std::uint64_t last_chunk_objects,
                                           std::uint64_t directory, std::uint32_t version) {
    const std::uint64_t count = listed.size() / kDirectoryChunkSize;
    if (count == 0) return false;
    const std::uint64_t room = directory - kLogStart;
    // Format 5 lists a chunk's record, whose payload lies elsewhere in its group.
    const bool grouped = version >= kGroupedFormatVersion;
    // The test that the room holds one entry has to come before room - entry_length, which would
    // wrap otherwise. The furthest chunk stands for all those gathered, since they share one
    // length.
    const auto beyond = [room, grouped](const ListedGrowth& growth, std::uint64_t objects) {
        const std::uint64_t entry_length =
            grouped ? kRecordSize : kEntryHeaderSize + objects * kIndexRecordSize;
        return growth.shrinks || room < entry_length || growth.furthest > room - entry_length ||
               growth.most_marks > objects;
    };
    ListedGrowth full;
    // Stops short of the last chunk, which may hold fewer objects and so has a shorter entry and a
    // lower limit of marks. `before` goes on from this loop into the last chunk's differences.
    for (std::uint64_t c = 0; c + 1 < count; ++c) {
        take_listed(listed.subspan(c * kDirectoryChunkSize, kDirectoryChunkSize), before, full);
    }
    ListedGrowth last;
    take_listed(listed.last(kDirectoryChunkSize), before, last);
    // With a single chunk `full` gathered nothing, and testing it would still ask for the room of
    // a full chunk, refusing a small image whose one chunk is partly filled.
    return (count > 1 && beyond(full, kChunkObjects)) || beyond(last, last_chunk_objects);
}

// The fields an entry header holds at the same places in both formats: kind (up to `last`, the
// format's last), partition, epoch, length and position; false for a kind not the format's.
inline bool decode_shared_fields(std::span<const std::uint8_t> in, EntryKind last,
                                 EntryHeader& entry) {
    // The kind is compared as a number before the cast, so that no value outside the format's
    // kinds becomes an EntryKind. When it is refused, `entry` is left untouched. The partition is
    // taken as it stands, without a comparison to the cartridge's layout.
    const auto kind = get<std::uint8_t>(in, 4);
    if (kind < static_cast<std::uint8_t>(EntryKind::Data) ||
        kind > static_cast<std::uint8_t>(last)) {
        return false;
    }
    entry.kind = static_cast<EntryKind>(kind);
    entry.partition = get<std::uint8_t>(in, 5);
    entry.epoch = get<std::uint32_t>(in, 8);
    entry.length = get<std::uint32_t>(in, 12);
    entry.position = get<std::uint64_t>(in, 16);
    return true;
}

}  // namespace

// The seed is 0 here; where a checksum must also depend on an offset or on other bytes, the code
// calls xxh3 with that as the seed. Images hold these values, so another function or seed would
// make existing ones fail to verify.
std::uint64_t checksum(std::span<const std::uint8_t> bytes) { return xxh3(bytes, 0); }

std::array<std::uint8_t, kHeaderSize> encode_header(std::uint32_t capacity_units,
                                                    std::uint8_t medium_type,
                                                    std::uint32_t version) {
    std::array<std::uint8_t, kHeaderSize> out{};
    std::copy(kImageMagic.begin(), kImageMagic.end(), out.begin());
    put<std::uint32_t>(out, 8, version);
    put<std::uint32_t>(out, 12, static_cast<std::uint32_t>(kLogStart));
    put<std::uint32_t>(out, 16, capacity_units);
    put<std::uint8_t>(out, 20, medium_type);
    // Written last, as it covers the fields before it. A field added below byte 24 has to be put
    // above this line.
    put<std::uint64_t>(out, kImageHeaderChecksumAt,
                       checksum(std::span(out).first(kImageHeaderChecksumAt)));
    return out;
}

// Says that the header was written whole, not that its version is one that can be read: the caller
// judges the decoded fields.
bool header_verifies(std::span<const std::uint8_t> header) {
    return std::equal(kImageMagic.begin(), kImageMagic.end(), header.begin()) &&
           get<std::uint64_t>(header, kImageHeaderChecksumAt) ==
               checksum(header.first(kImageHeaderChecksumAt));
}

// `head` has to reach past the header's copy. The flag in the result is true when the copy was
// taken, so that the caller can tell that the first header did not verify.
std::optional<HeaderChoice> choose_header(std::span<const std::uint8_t> head) {
    const auto decoded = [](std::span<const std::uint8_t> header) {
        return ImageHeader{get<std::uint32_t>(header, 8), get<std::uint32_t>(header, 12),
                           get<std::uint32_t>(header, 16), get<std::uint8_t>(header, 20)};
    };
    const auto first = head.first(kHeaderSize);
    if (header_verifies(first)) return HeaderChoice{decoded(first), false};
    const auto copy = head.subspan(kHeaderCopyOffset, kHeaderSize);
    // A copy that names the first format is refused even if it verifies, so an image of that
    // format depends on its first header alone.
    if (header_verifies(copy) && get<std::uint32_t>(copy, 8) != kFirstFormatVersion) {
        return HeaderChoice{decoded(copy), true};
    }
    return std::nullopt;
}

std::array<std::uint8_t, kIdentityRecordSize> encode_identity(const CartridgeIdentity& identity) {
    std::array<std::uint8_t, kIdentityRecordSize> out{};
    std::copy(kIdentityMagic.begin(), kIdentityMagic.end(), out.begin());
    std::copy(identity.begin(), identity.end(), out.begin() + kIdentityAt);
    put<std::uint64_t>(out, kIdentityChecksumAt,
                       checksum(std::span(out).first(kIdentityChecksumAt)));
    return out;
}

std::optional<CartridgeIdentity> decode_identity(std::span<const std::uint8_t> record) {
    if (!std::equal(kIdentityMagic.begin(), kIdentityMagic.end(), record.begin()) ||
        get<std::uint64_t>(record, kIdentityChecksumAt) !=
            checksum(record.first(kIdentityChecksumAt))) {
        return std::nullopt;
    }
    CartridgeIdentity identity;
    std::copy_n(record.begin() + kIdentityAt, identity.size(), identity.begin());
    return identity;
}

// The copy is decoded when the first record does not verify; two records that both verify are not
// compared.
std::optional<CartridgeIdentity> choose_identity(std::span<const std::uint8_t> head) {
    const auto identity = decode_identity(head.subspan(kIdentityOffset, kIdentityRecordSize));
    return identity ? identity
                    : decode_identity(head.subspan(kIdentityCopyOffset, kIdentityRecordSize));
}

// Derives an identity from where the file lies and what its header holds, so the same file with
// the same header gives the same identity again, while a copy with another inode gets a different
// one. The integers are hashed in the machine's byte order.
CartridgeIdentity file_identity(std::uint64_t device, std::uint64_t inode,
                                std::span<const std::uint8_t> header) {
    const std::array<std::uint64_t, 2> file = {device, inode};
    const auto file_bytes = std::as_bytes(std::span(file));
    const std::span<const std::uint8_t> place(
        reinterpret_cast<const std::uint8_t*>(file_bytes.data()), file_bytes.size());
    CartridgeIdentity identity{};
    // Each half hashes one input seeded with the other's checksum, so both halves change when
    // either input does. The copy below takes identity.size() bytes out of these 16, so an
    // identity must not be longer than that.
    const std::array<std::uint64_t, 2> halves = {xxh3(place, checksum(header)),
                                                 xxh3(header, checksum(place))};
    std::memcpy(identity.data(), halves.data(), identity.size());
    return identity;
}

// Bytes that the version gives no field stay zero and are covered by the checksum. An offset or a
// version test changed here has to change in decode_slot as well.
std::array<std::uint8_t, kSlotSize> encode_slot(const Slot& slot, std::uint32_t version) {
    std::array<std::uint8_t, kSlotSize> out{};
    put<std::uint64_t>(out, 0, slot.sequence);
    put<std::uint32_t>(out, 8, slot.epoch);
    put<std::uint8_t>(out, 12, slot.in_use);
    put<std::uint8_t>(out, 13, slot.write_protected);
    put<std::uint8_t>(out, 14, slot.layout.count);
    put<std::uint8_t>(out, 15, slot.drive.present);
    put<std::uint32_t>(out, 16, slot.layout.units[0]);
    put<std::uint32_t>(out, 20, slot.layout.units[1]);
    put<std::uint64_t>(out, 24, slot.synced_log_end);
    put<std::uint8_t>(out, 32, slot.drive.loaded);
    put<std::uint8_t>(out, 33, slot.drive.partition);
    put<std::uint8_t>(out, 34, slot.drive.compression);
    put<std::uint8_t>(out, 35, slot.drive.report_setmarks);
    put<std::uint8_t>(out, 36, slot.drive.removal_prevented);
    put<std::uint8_t>(out, 37, static_cast<std::uint8_t>(slot.drive.attention));
    put<std::uint64_t>(out, 40, slot.drive.position);
    put<std::uint32_t>(out, 48, slot.drive.block_length);
    // The first format's slot ends sooner, with its checksum at its own place, so the fields below
    // must not be written for it; the rest of the returned array stays zero.
    if (version == kFirstFormatVersion) {
        put<std::uint64_t>(out, kFirstFormatSlotChecksumAt,
                           checksum(std::span(out).first(kFirstFormatSlotChecksumAt)));
        return out;
    }
    put<std::uint64_t>(out, 56, slot.synced_entries);
    put<std::uint64_t>(out, 64, slot.synced_end_of_data[0]);
    put<std::uint64_t>(out, 72, slot.synced_end_of_data[1]);
    if (version > kUnindexedFormatVersion) {
        put<std::uint64_t>(out, 80, slot.index_directory);
        put<std::uint64_t>(out, 88, slot.index_log_end);
        put<std::uint64_t>(out, 96, slot.index_entries);
    }
    // Bytes 52 to 55 lie between older fields and stay zero in versions before the grouped one,
    // which is why decode_slot reads them under the same condition.
    if (version >= kGroupedFormatVersion) put<std::uint32_t>(out, 52, slot.generation);
    put<std::uint64_t>(out, 104, slot.read_damage[0]);
    put<std::uint64_t>(out, 112, slot.read_damage[1]);
    put<std::uint64_t>(out, kSlotChecksumAt, checksum(std::span(out).first(kSlotChecksumAt)));
    return out;
}

// The checksum is compared before any field is read. Fields that the version does not have keep
// the defaults of Slot, so a caller sees those and not stray bytes.
std::optional<Slot> decode_slot(std::span<const std::uint8_t> in, std::uint32_t capacity_units,
                                std::uint32_t version) {
    const std::size_t checksum_at =
        version == kFirstFormatVersion ? kFirstFormatSlotChecksumAt : kSlotChecksumAt;
    if (get<std::uint64_t>(in, checksum_at) != checksum(in.first(checksum_at))) {
        return std::nullopt;
    }
    Slot slot;
    slot.sequence = get<std::uint64_t>(in, 0);
    slot.epoch = get<std::uint32_t>(in, 8);
    slot.in_use = get<std::uint8_t>(in, 12) != 0;
    slot.write_protected = get<std::uint8_t>(in, 13) != 0;
    slot.layout.count = get<std::uint8_t>(in, 14);
    slot.drive.present = get<std::uint8_t>(in, 15) != 0;
    slot.layout.units[0] = get<std::uint32_t>(in, 16);
    slot.layout.units[1] = get<std::uint32_t>(in, 20);
    slot.synced_log_end = get<std::uint64_t>(in, 24);
    slot.drive.loaded = get<std::uint8_t>(in, 32) != 0;
    slot.drive.partition = get<std::uint8_t>(in, 33);
    slot.drive.compression = get<std::uint8_t>(in, 34) != 0;
    slot.drive.report_setmarks = get<std::uint8_t>(in, 35) != 0;
    slot.drive.removal_prevented = get<std::uint8_t>(in, 36) != 0;
    // Kept as a number until it has been compared with the last known value; it becomes a
    // PendingAttention after the checks.
    const auto attention = get<std::uint8_t>(in, 37);
    slot.drive.position = get<std::uint64_t>(in, 40);
    slot.drive.block_length = get<std::uint32_t>(in, 48);
    if (version != kFirstFormatVersion) {
        slot.synced_entries = get<std::uint64_t>(in, 56);
        slot.synced_end_of_data[0] = get<std::uint64_t>(in, 64);
        slot.synced_end_of_data[1] = get<std::uint64_t>(in, 72);
        slot.read_damage[0] = get<std::uint64_t>(in, 104);
        slot.read_damage[1] = get<std::uint64_t>(in, 112);
    }
    if (version > kUnindexedFormatVersion) {
        slot.index_directory = get<std::uint64_t>(in, 80);
        slot.index_log_end = get<std::uint64_t>(in, 88);
        slot.index_entries = get<std::uint64_t>(in, 96);
    }
    if (version >= kGroupedFormatVersion) slot.generation = get<std::uint32_t>(in, 52);

    // A checksum only proves the slot was written whole; the values must still make sense.
    std::uint64_t units = 0;
    // The count has not been checked yet, so the loop is bounded by kMaximumPartitions too: a
    // count of 200 stops there and is refused below. The sum is 64 bits wide, so that adding
    // 32-bit units cannot wrap past the capacity test.
    for (std::uint8_t p = 0; p < slot.layout.count && p < kMaximumPartitions; ++p) {
        units += slot.layout.units[p];
    }
    if (slot.layout.count < 1 || slot.layout.count > kMaximumPartitions || units > capacity_units ||
        slot.drive.partition >= slot.layout.count ||
        attention > static_cast<std::uint8_t>(PendingAttention::PowerOn) ||
        slot.drive.block_length > kMaximumBlockLength || slot.synced_log_end < kLogStart) {
        return std::nullopt;
    }
    slot.drive.attention = static_cast<PendingAttention>(attention);
    return slot;
}

// Takes the valid slot with the higher sequence, so damage to one slot leaves the other to open
// with. On equal sequences the first slot stays.
SlotChoice choose_slot(std::span<const std::uint8_t> head, std::uint32_t capacity_units,
                       std::uint32_t version) {
    SlotChoice choice;
    for (std::uint64_t i = 0; i < 2; ++i) {
        const auto raw = head.subspan(kSlotOffset + i * kSlotSpacing, kSlotSize);
        const auto slot = decode_slot(raw, capacity_units, version);
        choice.valid[i] = slot.has_value();
        // Tells a slot of zeros from one with damaged contents. A blank slot is not valid as well,
        // since its partition count of 0 is refused.
        choice.blank[i] =
            std::all_of(raw.begin(), raw.end(), [](std::uint8_t b) { return b == 0; });
        if (slot && (!choice.current || slot->sequence > choice.current->sequence)) {
            choice.current = slot;
        }
    }
    return choice;
}

// Writes the header alone; the payload is read for its checksum, and entry.payload_checksum is not
// used. `offset` has to be where the header will lie in the file.
void encode_entry(std::span<std::uint8_t> out, const EntryHeader& entry,
                  std::span<const std::uint8_t> payload, std::uint64_t offset) {
    put<std::uint32_t>(out, 0, kEntryMagic);
    put<std::uint8_t>(out, 4, static_cast<std::uint8_t>(entry.kind));
    put<std::uint8_t>(out, 5, entry.partition);
    put<std::uint16_t>(out, 6, 0);
    put<std::uint32_t>(out, 8, entry.epoch);
    put<std::uint32_t>(out, 12, entry.length);
    put<std::uint64_t>(out, 16, entry.position);
    put<std::uint64_t>(out, 24, entry.number);
    put<std::uint64_t>(out, 32, checksum(payload));
    // Seeded with the offset, so that a header's bytes found elsewhere, such as within a block
    // that itself holds image data, do not verify there. This lets the scan trust a match of the
    // magic it comes across.
    put<std::uint64_t>(out, kHeaderChecksumAt,
                       xxh3(std::span<const std::uint8_t>(out).first(kHeaderChecksumAt), offset));
}

// True says that the header holds at `offset`; the payload is not looked at, and its checksum is
// handed over for the caller to compare. On false, `entry` may already be partly filled.
bool decode_entry(std::span<const std::uint8_t> in, std::uint64_t offset, EntryHeader& entry) {
    if (get<std::uint32_t>(in, 0) != kEntryMagic || get<std::uint16_t>(in, 6) != 0 ||
        get<std::uint64_t>(in, kHeaderChecksumAt) != xxh3(in.first(kHeaderChecksumAt), offset)) {
        return false;
    }
    if (!decode_shared_fields(in, EntryKind::IndexDirectory, entry)) return false;
    entry.number = get<std::uint64_t>(in, 24);
    entry.payload_checksum = get<std::uint64_t>(in, 32);
    // No version is passed in, so lengths are judged by the rules of kIndexedFormatVersion for any
    // image read through here.
    return valid_entry_length(entry.kind, entry.length, kIndexedFormatVersion);
}

// One value covers header and payload: the header's checksum seeds the payload's hash, so a change
// in either shows. The offset plays no part, unlike in encode_entry.
std::uint64_t first_format_checksum(std::span<const std::uint8_t> header,
                                    std::span<const std::uint8_t> payload) {
    return xxh3(payload, checksum(header.first(kFirstFormatChecksumAt)));
}

// True means no more than that the fields are plausible, as the checksum also covers the payload:
// the caller has to read that and compare first_format_checksum. entry.number is not set, as this
// format stores none.
bool decode_first_format_entry(std::span<const std::uint8_t> in, EntryHeader& entry) {
    if (get<std::uint32_t>(in, 0) != kFirstFormatEntryMagic || get<std::uint16_t>(in, 6) != 0) {
        return false;
    }
    if (!decode_shared_fields(in, EntryKind::Erase, entry)) return false;
    entry.payload_checksum = get<std::uint64_t>(in, kFirstFormatChecksumAt);
    return valid_length(entry.kind, entry.length);
}

// Writes a place for each possible partition, eight bytes apiece, whatever the layout's count, so
// the payload's length is fixed.
std::array<std::uint8_t, kCheckpointLength> encode_checkpoint(
    const std::array<std::uint64_t, kMaximumPartitions>& ends) {
    std::array<std::uint8_t, kCheckpointLength> payload{};
    for (std::size_t p = 0; p < kMaximumPartitions; ++p) {
        put<std::uint64_t>(payload, 8 * p, ends[p]);
    }
    return payload;
}

std::array<std::uint64_t, kMaximumPartitions> decode_checkpoint(
    std::span<const std::uint8_t> payload) {
    std::array<std::uint64_t, kMaximumPartitions> ends{};
    for (std::size_t p = 0; p < kMaximumPartitions; ++p) {
        ends[p] = get<std::uint64_t>(payload, 8 * p);
    }
    return ends;
}

std::vector<std::uint8_t> encode_chunk_records(std::span<const IndexRecord> records,
                                               std::uint32_t version) {
    const std::uint32_t size = index_record_size(version);
    // Starts as zeros, and the three bytes after each kind are left so; decode_chunk_records
    // refuses a record where they are anything else.
    std::vector<std::uint8_t> body(records.size() * size);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::size_t at = i * size;
        put<std::uint64_t>(body, at, records[i].image_offset);
        put<std::uint32_t>(body, at + 8, records[i].length);
        put<std::uint8_t>(body, at + 12, static_cast<std::uint8_t>(records[i].kind));
        if (size == kGroupedIndexRecordSize) put<std::uint64_t>(body, at + 16, records[i].checksum);
    }
    return body;
}

// `totals` is added to, not reset, so the chunks of a partition can be decoded one after another
// with the same totals, while `records` is replaced. On false both may hold what came before the
// bad record, so the caller has to discard them.
bool decode_chunk_records(std::span<const std::uint8_t> payload, std::uint64_t bound,
                          std::vector<IndexRecord>& records, ChunkTotals& totals,
                          std::uint32_t version) {
    const std::uint32_t size = index_record_size(version);
    if (payload.size() % size != 0) return false;
    const bool grouped = version >= kGroupedFormatVersion;
    const std::uint64_t objects = payload.size() / size;
    records.clear();
    records.reserve(objects);
    for (std::uint64_t i = 0; i < objects; ++i) {
        const std::size_t at = i * size;
        const auto image_offset = get<std::uint64_t>(payload, at);
        const auto block_length = get<std::uint32_t>(payload, at + 8);
        // The kind, then three bytes of zeros.
        const auto kind_and_zeros = get<std::uint32_t>(payload, at + 12);
        const auto kind = static_cast<EntryKind>(kind_and_zeros & 0xFF);
        // Format 5 keeps a data block's payload offset, a mark's record offset.
        const std::uint64_t extent = !grouped                  ? kEntryHeaderSize + block_length
                                     : kind == EntryKind::Data ? block_length
                                                               : kRecordSize;
        if (!holds_object(kind) || !valid_length(kind, block_length) ||
            (kind_and_zeros >> 8) != 0 || image_offset < kLogStart ||
            image_offset + extent > bound) {
            return false;
        }
        // The cast from EntryKind relies on ObjectKind using the same numbers for blocks and
        // marks; holds_object has already ruled out other kinds.
        records.push_back({image_offset, block_length, static_cast<ObjectKind>(kind),
                           grouped ? get<std::uint64_t>(payload, at + 16) : 0});
        totals.data_bytes += block_length;
        totals.filemarks += kind == EntryKind::Filemark;
        totals.setmarks += kind == EntryKind::Setmark;
    }
    return true;
}

std::uint64_t directory_groups(std::uint64_t chunks) {
    // Rounds up: no chunks take no group, kDirectoryGroupChunks take one, and one chunk more takes
    // two.
    return (chunks + kDirectoryGroupChunks - 1) / kDirectoryGroupChunks;
}

std::uint64_t directory_table_length(const DirectoryHead& head) {
    std::uint64_t groups = 0;
    // Rounded up for each partition by itself, because a group does not span two partitions. The 8
    // bytes added at the end are the table's checksum, present even when no chunk is listed.
    for (const std::uint64_t count : head.counts) groups += directory_groups(count);
    return groups * kDirectoryGroupSize + 8;
}

// `head` may be just the start of the directory, while `length` is that of the whole, so the shape
// can be judged before the rest is read. The head has no checksum that this function could
// compare.
std::optional<DirectoryHead> decode_directory_head(std::span<const std::uint8_t> head,
                                                   std::uint8_t partitions, std::uint64_t length,
                                                   std::uint32_t version) {
    if (head.size() < kDirectoryHeadSize || get<std::uint32_t>(head, 0) != kChunkObjects ||
        get<std::uint32_t>(head, 4) != partitions) {
        return std::nullopt;
    }
    DirectoryHead decoded;
    std::uint64_t listed = 0;
    for (std::size_t p = 0; p < kMaximumPartitions; ++p) {
        decoded.ends[p] = get<std::uint64_t>(head, 8 + 16 * p);
        decoded.counts[p] = get<std::uint64_t>(head, 16 + 16 * p);
        // The count has to be the end rounded up to whole chunks: an end of kChunkObjects + 1
        // needs 2, an end of 0 needs none. A partition past the layout's must have an end of 0,
        // and so lists no chunks either.
        if (decoded.counts[p] != (decoded.ends[p] + kChunkObjects - 1) / kChunkObjects ||
            (p >= partitions && decoded.ends[p] != 0)) {
            return std::nullopt;
        }
        listed += decoded.counts[p];
    }
    const std::uint64_t table =
        version > kUngroupedDirectoryVersion ? directory_table_length(decoded) : 0;
    // An exact match, as the callers cut the chunk records and the table out of the directory by
    // these counts.
    if (length != kDirectoryHeadSize + listed * kDirectoryChunkSize + table) return std::nullopt;
    return decoded;
}

std::optional<DirectoryTable> decode_directory_table(std::span<const std::uint8_t> head_bytes,
                                                     std::span<const std::uint8_t> table,
                                                     const DirectoryHead& head,
                                                     std::uint8_t partitions) {
    // Comes first, so that there are at least 8 bytes for the checksum and the loops below stay
    // within the table. `head` should come from decode_directory_head, which ties its counts to
    // its ends.
    if (head_bytes.size() != kDirectoryHeadSize || table.size() != directory_table_length(head)) {
        return std::nullopt;
    }
    const std::uint64_t listed_sum = get<std::uint64_t>(table, table.size() - 8);
    const auto groups_bytes = table.first(table.size() - 8);
    // Seeded with the head's checksum, so this one comparison verifies the head along with the
    // table, and a table does not pass with another directory's head.
    if (xxh3(groups_bytes, checksum(head_bytes)) != listed_sum) return std::nullopt;
    DirectoryTable decoded;
    std::size_t at = 0;
    for (std::uint8_t p = 0; p < partitions; ++p) {
        // Totals start again at zero for each partition, while `at` runs on through the whole
        // table.
        ChunkTotals before;
        const std::uint64_t groups = directory_groups(head.counts[p]);
        for (std::uint64_t g = 0; g < groups; ++g, at += kDirectoryGroupSize) {
            const auto record = groups_bytes.subspan(at, kDirectoryGroupSize);
            const DirectoryGroup group{get<std::uint64_t>(record, 0),
                                       {get<std::uint64_t>(record, 8),
                                        get<std::uint64_t>(record, 16),
                                        get<std::uint64_t>(record, 24)}};
            // The group's records are checked chunk by chunk when read; here only that the
            // totals grow as its objects allow.
            const std::uint64_t first = g * kDirectoryGroupChunks * kChunkObjects;
            // A full group holds kDirectoryGroupChunks * kChunkObjects objects and the last one
            // what is left: if the partition ends 5 objects past `first`, this is 5.
            const std::uint64_t objects =
                std::min(head.ends[p], first + kDirectoryGroupChunks * kChunkObjects) - first;
            const std::uint64_t filemarks = group.through.filemarks - before.filemarks;
            const std::uint64_t setmarks = group.through.setmarks - before.setmarks;
            // The differences above may have wrapped, so falling totals are refused first.
            // Filemarks are compared with the objects before they are subtracted from them, which
            // keeps that subtraction from wrapping; together the two tests say that both kinds of
            // mark fit in the group's objects.
            if (group.through.data_bytes < before.data_bytes ||
                group.through.filemarks < before.filemarks ||
                group.through.setmarks < before.setmarks || filemarks > objects ||
                setmarks > objects - filemarks) {
                return std::nullopt;
            }
            decoded.groups[p].push_back(group);
            before = group.through;
        }
    }
    return decoded;
}

// Checks one group by itself: group.before holds the totals up to its start, so the groups before
// it need not be read.
bool directory_group_holds(std::span<const std::uint8_t> records, const ListedGroup& group,
                           std::uint32_t version) {
    // The size and the count of chunks are tested before anything else, as the reading of the last
    // record below needs at least one. The checksum goes ahead of the check of the chunks, so that
    // values are compared in bytes already known to be whole.
    if (records.size() != group.chunks * kDirectoryChunkSize || group.chunks == 0 ||
        checksum(records) != group.table.checksum ||
        listed_chunks_amiss(records, group.before, group.last_chunk_objects, group.directory,
                            version)) {
        return false;
    }
    const auto last = records.last(kDirectoryChunkSize);
    // Ties the records to the table: the totals in the group's last record have to be those that
    // the table gives, from which the next group starts.
    return ChunkTotals{get<std::uint64_t>(last, 16), get<std::uint64_t>(last, 24),
                       get<std::uint64_t>(last, 32)} == group.table.through;
}

// `directory_offset` is where the directory lies in the image, and also the limit that the listed
// chunks have to lie below.
std::optional<DirectoryHead> decode_directory(std::span<const std::uint8_t> directory,
                                              std::uint8_t partitions,
                                              std::uint64_t directory_offset,
                                              std::uint32_t version) {
    const std::optional<DirectoryHead> head =
        decode_directory_head(directory, partitions, directory.size(), version);
    if (!head) return std::nullopt;
    std::uint64_t listed = 0;
    for (const std::uint64_t count : head->counts) listed += count;
    // Within the directory, as decode_directory_head has matched its length to these counts.
    const std::size_t table_at = kDirectoryHeadSize + listed * kDirectoryChunkSize;
    std::optional<DirectoryTable> table;
    if (version > kUngroupedDirectoryVersion) {
        table = decode_directory_table(directory.first(kDirectoryHeadSize),
                                       directory.subspan(table_at), *head, partitions);
        if (!table) return std::nullopt;
    }
    // Every chunk is checked here, before the indexes use any of them.
    std::size_t at = kDirectoryHeadSize;
    // Gathered over all partitions and judged once at the end; a bad group does not stop the loop.
    bool amiss = false;
    for (std::uint8_t p = 0; p < partitions; ++p) {
        const std::uint64_t count = head->counts[p];
        if (count == 0) continue;
        // What the full chunks before the last leave over: an end of 2 * kChunkObjects + 3 has 3
        // chunks and gives 3, while an end of exactly 2 * kChunkObjects has 2 chunks and gives a
        // full one, not 0. An empty partition is skipped above, since count - 1 would wrap.
        const std::uint64_t last_objects = head->ends[p] - (count - 1) * kChunkObjects;
        // Versions without a table have no groups, so the partition's chunks are checked in one go
        // with totals from zero.
        if (!table) {
            amiss |= listed_chunks_amiss(directory.subspan(at, count * kDirectoryChunkSize), {},
                                         last_objects, directory_offset, version);
        }
        for (std::uint64_t g = 0; table && g < table->groups[p].size(); ++g) {
            const std::uint64_t first = g * kDirectoryGroupChunks;
            const std::uint64_t chunks = std::min(kDirectoryGroupChunks, count - first);
            // The totals before a group are those through the group before it, or zeros for a
            // partition's first. A group that ends with the partition's last chunk takes that
            // chunk's object count; in the others the last chunk is full.
            const ListedGroup group{directory_offset,
                                    0,
                                    chunks,
                                    table->groups[p][g],
                                    g == 0 ? ChunkTotals{} : table->groups[p][g - 1].through,
                                    first + chunks == count ? last_objects : kChunkObjects};
            amiss |= !directory_group_holds(
                directory.subspan(at + first * kDirectoryChunkSize, chunks * kDirectoryChunkSize),
                group, version);
        }
        at += count * kDirectoryChunkSize;
    }
    if (amiss) return std::nullopt;
    return head;
}

namespace {

// Adds to `bodies` the records of each chunk of `index` in [first, end) that the image does not
// keep as it is now.
void add_fresh_chunks(std::vector<ChunkBody>& bodies, const PartitionIndex& index,
                      std::uint8_t partition, std::uint64_t first, std::uint64_t end,
                      std::uint32_t version) {
    // Goes upwards through the chunks, an order that encode_directory counts on when it matches
    // places to them.
    for (std::uint64_t c = first; c < end; ++c) {
        if (index.chunk_stored(c)) continue;
        bodies.push_back({partition, c, encode_chunk_records(index.chunk_records(c), version)});
    }
}

std::uint64_t directory_table_length_of(std::span<const PartitionIndex> indexes) {
    DirectoryHead head;
    // The table's length depends on the counts alone, so the ends are left unset. There must be no
    // more indexes than kMaximumPartitions, the places that the head has.
    for (std::size_t p = 0; p < indexes.size(); ++p) head.counts[p] = indexes[p].chunk_count();
    return directory_table_length(head);
}

}  // namespace

// Gives at most `most` of the full chunks not yet stored, oldest first, so that the stored ones
// stay an unbroken run from the start. With 5 full chunks, 3 of them stored and `most` 1, it gives
// chunk 3. A partly filled last chunk is left out, as `full` rounds down.
std::vector<ChunkBody> full_chunks_to_store(const PartitionIndex& index, std::uint8_t partition,
                                            std::uint64_t most, std::uint32_t version) {
    std::vector<ChunkBody> bodies;
    const std::uint64_t full = index.end_of_data() / kChunkObjects;
    // The chunks not kept are the last ones: every full chunk before them was kept when it
    // filled.
    std::uint64_t first = std::min(full, index.chunk_count());
    while (first > 0 && !index.chunk_stored(first - 1)) --first;
    add_fresh_chunks(bodies, index, partition, first, std::min(full, first + most), version);
    return bodies;
}

// Unlike full_chunks_to_store, this includes a partly filled last chunk, as a directory has to
// list all objects. An empty vector means that every chunk is already stored; nullopt means that
// the directory would be too long, found before any chunk is encoded.
std::optional<std::vector<ChunkBody>> chunks_to_store(std::span<const PartitionIndex> indexes,
                                                      std::uint32_t version) {
    std::uint64_t listed = 0;
    for (const PartitionIndex& index : indexes) listed += index.chunk_count();
    const std::uint64_t table = directory_table_length_of(indexes);
    if (kDirectoryHeadSize + listed * kDirectoryChunkSize + table > kMaximumDirectoryLength) {
        return std::nullopt;
    }
    std::vector<ChunkBody> bodies;
    for (std::size_t p = 0; p < indexes.size(); ++p) {
        add_fresh_chunks(bodies, indexes[p], static_cast<std::uint8_t>(p), 0,
                         indexes[p].chunk_count(), version);
    }
    return bodies;
}

// `fresh` must hold a place for each chunk that is not stored, in the order in which
// chunks_to_store gave the bodies, and the indexes must not have changed in between. The table is
// written whatever the image's version, as no version is passed in.
std::vector<std::uint8_t> encode_directory(std::span<const PartitionIndex> indexes,
                                           std::span<const StoredChunk> fresh) {
    std::uint64_t listed = 0;
    for (const PartitionIndex& index : indexes) listed += index.chunk_count();
    const std::uint64_t table = directory_table_length_of(indexes);
    std::vector<std::uint8_t> directory(kDirectoryHeadSize + listed * kDirectoryChunkSize + table);
    put<std::uint32_t>(directory, 0, static_cast<std::uint32_t>(kChunkObjects));
    put<std::uint32_t>(directory, 4, static_cast<std::uint32_t>(indexes.size()));
    std::size_t at = kDirectoryHeadSize;
    // Runs on across the partitions and does not start again with each, because `fresh` is one
    // list for all of them.
    std::size_t next_fresh = 0;
    for (std::size_t p = 0; p < indexes.size(); ++p) {
        const PartitionIndex& index = indexes[p];
        put<std::uint64_t>(directory, 8 + 16 * p, index.end_of_data());
        put<std::uint64_t>(directory, 16 + 16 * p, index.chunk_count());
        for (std::uint64_t c = 0; c < index.chunk_count(); ++c, at += kDirectoryChunkSize) {
            const StoredChunk where =
                index.chunk_stored(c) ? index.stored_chunk(c) : fresh[next_fresh++];
            ChunkDirectory::encode(
                std::span(directory).subspan(at).first<ChunkDirectory::kRecordSize>(), where,
                index.totals_through(c));
        }
    }
    // The table: each group's checksum and totals, then the checksum of the head and the table.
    std::size_t records_at = kDirectoryHeadSize;
    // A second pass, since a group's checksum hashes records that have to be complete.
    // `records_at` walks the chunk records again, while `at` goes on from where they ended, which
    // is the table's start.
    for (std::size_t p = 0; p < indexes.size(); ++p) {
        const PartitionIndex& index = indexes[p];
        for (std::uint64_t first = 0; first < index.chunk_count(); first += kDirectoryGroupChunks) {
            const std::uint64_t chunks =
                std::min(kDirectoryGroupChunks, index.chunk_count() - first);
            const auto records = std::span<const std::uint8_t>(directory).subspan(
                records_at, chunks * kDirectoryChunkSize);
            // Totals through the group's last chunk, the same as in that chunk's record;
            // directory_group_holds compares the two.
            const ChunkTotals through = index.totals_through(first + chunks - 1);
            put<std::uint64_t>(directory, at, checksum(records));
            put<std::uint64_t>(directory, at + 8, through.data_bytes);
            put<std::uint64_t>(directory, at + 16, through.filemarks);
            put<std::uint64_t>(directory, at + 24, through.setmarks);
            at += kDirectoryGroupSize;
            records_at += records.size();
        }
    }
    const auto head_bytes = std::span<const std::uint8_t>(directory).first(kDirectoryHeadSize);
    const std::size_t table_at = directory.size() - directory_table_length_of(indexes);
    // `at` has reached the last 8 bytes. The head's fields were all put in the first pass, so its
    // checksum can seed this one; decode_directory_table computes the same value.
    put<std::uint64_t>(
        directory, at,
        xxh3(std::span<const std::uint8_t>(directory).subspan(table_at, at - table_at),
             checksum(head_bytes)));
    return directory;
}

// Unlike encode_entry, this takes the payload's checksum from the entry, so it has to be set
// beforehand, as GroupWriter::add does. `offset` is the record's own place, not the payload's.
void encode_record(std::span<std::uint8_t> out, const GroupRecord& record, std::uint64_t offset) {
    const EntryHeader& entry = record.entry;
    put<std::uint16_t>(out, 0, kRecordMagic);
    put<std::uint8_t>(out, 2, static_cast<std::uint8_t>(entry.kind));
    put<std::uint8_t>(out, 3, entry.partition);
    put<std::uint32_t>(out, 4, entry.epoch);
    put<std::uint32_t>(out, 8, record.generation);
    put<std::uint32_t>(out, 12, entry.length);
    put<std::uint64_t>(out, 16, entry.position);
    put<std::uint64_t>(out, 24, entry.number);
    put<std::uint64_t>(out, 32, record.payload_offset);
    put<std::uint64_t>(out, 40, entry.payload_checksum);
    put<std::uint16_t>(out, 48, record.record_pages);
    put<std::uint16_t>(out, 50, record.page);
    put<std::uint32_t>(out, 52, 0);
    // Seeded with the record's offset, so a record moved to another place in its page or to
    // another group does not verify.
    put<std::uint64_t>(out, kRecordChecksumAt,
                       xxh3(std::span<const std::uint8_t>(out).first(kRecordChecksumAt), offset));
}

// Past the checksum, the record has to fit the place it was read from. Its page number must not
// reach back before the file's start, which is tested before the group's start is worked out from
// it, and its payload must not lie before the group's payloads, which is tested before the
// distance between them is taken.
bool decode_record(std::span<const std::uint8_t> in, std::uint64_t offset, GroupRecord& record) {
    if (get<std::uint16_t>(in, 0) != kRecordMagic ||
        get<std::uint64_t>(in, kRecordChecksumAt) != xxh3(in.first(kRecordChecksumAt), offset)) {
        return false;
    }
    const auto kind = get<std::uint8_t>(in, 2);
    if (kind < static_cast<std::uint8_t>(EntryKind::Data) ||
        kind > static_cast<std::uint8_t>(EntryKind::IndexDirectory)) {
        return false;
    }
    // The fields are filled in before they are judged, so on false the record may hold refused
    // values and must not be used.
    EntryHeader& entry = record.entry;
    entry.kind = static_cast<EntryKind>(kind);
    entry.partition = get<std::uint8_t>(in, 3);
    entry.epoch = get<std::uint32_t>(in, 4);
    record.generation = get<std::uint32_t>(in, 8);
    entry.length = get<std::uint32_t>(in, 12);
    entry.position = get<std::uint64_t>(in, 16);
    entry.number = get<std::uint64_t>(in, 24);
    record.payload_offset = get<std::uint64_t>(in, 32);
    entry.payload_checksum = get<std::uint64_t>(in, 40);
    record.record_pages = get<std::uint16_t>(in, 48);
    record.page = get<std::uint16_t>(in, 50);
    // The record lies in its group's record pages, its payload after them, within the bound.
    return get<std::uint32_t>(in, 52) == 0 &&
           valid_entry_length(entry.kind, entry.length, kGroupedFormatVersion) &&
           record.record_pages >= 1 && record.record_pages <= kMaximumRecordPages &&
           record.page < record.record_pages && offset / kPageSize >= record.page &&
           record.group_start(offset) >= kLogStart &&
           record.payload_offset >= record.payloads_start(offset) &&
           record.payload_offset - record.payloads_start(offset) <=
               kGroupPayloadBound + kPageSize &&
           payload_place(record.payload_offset, entry.length) == record.payload_offset;
}

bool record_blank(std::span<const std::uint8_t> in) {
    // Looks at the first kRecordSize bytes, so `in` may be longer but not shorter. A place that no
    // record was written to reads as zeros, which tells it from a damaged record.
    return std::all_of(in.begin(), in.begin() + kRecordSize, [](std::uint8_t b) { return b == 0; });
}

}  // namespace zrt::sim::format
