// The image format's decoders on any bytes, without a file: the first byte picks the decoder,
// the rest are its input. Whatever a decoder accepts must encode back to what it decoded; an
// index encoded from any partitions must decode back to the same records. The sanitizers see
// any read past the bytes given, each decoder being handed a buffer of its exact size.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "sim/image_format.h"

namespace {

using namespace zrt::sim;
using namespace zrt::sim::format;
using zrt::fuzz::FuzzInput;

// `size` bytes of the input from its position on, zeros past its end, in a buffer of their own.
std::vector<std::uint8_t> take(FuzzInput& input, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    input.fill(bytes);
    return bytes;
}

// Offsets and bounds drawn here can be any 64-bit value, so the decoders also meet unaligned ones
// and ones near the top of the range. Exhausted input gives 0.
std::uint64_t u64(FuzzInput& input) {
    return (static_cast<std::uint64_t>(input.u32()) << 32) | input.u32();
}

// Treats kLogStart bytes as the start of an image and tries the identity, header and slots on the
// same buffer, each whether or not the others were found.
void head(FuzzInput& input) {
    const std::vector<std::uint8_t> bytes = take(input, kLogStart);
    if (const auto identity = choose_identity(bytes)) {
        ZRT_FUZZ_CHECK(decode_identity(encode_identity(*identity)) == identity,
                       "a decoded identity re-encodes to the same");
    }
    const auto header = choose_header(bytes);
    // Slot decoding needs a capacity. Without a readable header a fixed one is used, so that slots
    // are still tried.
    const std::uint32_t capacity = header ? header->header.capacity_units : 0xFFFFFF;
    // The version is an argument of the slot functions, so the same bytes are tried as a slot of
    // each version in turn, not only of the one a header might name.
    for (std::uint32_t version = kFirstFormatVersion; version <= kImageFormatVersion; ++version) {
        const SlotChoice choice = choose_slot(bytes, capacity, version);
        if (!choice.current) continue;
        // A slot accepted encodes back to one that decodes the same.
        const auto again = decode_slot(encode_slot(*choice.current, version), capacity, version);
        // Testing again first turns a slot that no longer decodes into a finding instead of a read
        // of an empty result. Only the members named here are compared, so a new slot member is
        // not covered until it is added.
        ZRT_FUZZ_CHECK(again && again->sequence == choice.current->sequence &&
                           again->drive == choice.current->drive &&
                           again->synced_log_end == choice.current->synced_log_end &&
                           again->layout.units == choice.current->layout.units,
                       "a decoded slot re-encodes to the same");
    }
}

void entry(FuzzInput& input) {
    const std::uint64_t offset = u64(input);
    const std::vector<std::uint8_t> bytes = take(input, kEntryHeaderSize);
    // Declared outside the if because the last entry_holds call uses its members even when the
    // decode failed.
    EntryHeader decoded;
    if (decode_entry(bytes, offset, decoded)) {
        ZRT_FUZZ_CHECK(valid_entry_length(decoded.kind, decoded.length, kIndexedFormatVersion),
                       "a decoded length is valid");
        // Encoded with an empty payload while decoded.length may be above zero, so the 32 bytes
        // compared must come from the header's members and the offset, not from the payload handed
        // over.
        std::array<std::uint8_t, kEntryHeaderSize> again{};
        encode_entry(again, decoded, {}, offset);
        // Only the payload's checksum may differ: the payload is not known here.
        ZRT_FUZZ_CHECK(std::equal(again.begin(), again.begin() + 32, bytes.begin()),
                       "a decoded entry re-encodes to the same fields");
    }
    EntryHeader first;
    // The same bytes read as the first format's header. The result is dropped because arbitrary
    // bytes may or may not decode; the call is there for the reads it makes.
    static_cast<void>(decode_first_format_entry(bytes, first));
    // One byte gives the payload's size, 0 to 255, independent of the length in either header, so
    // entry_holds meets payloads both shorter and longer than the header says.
    const std::vector<std::uint8_t> payload = take(input, input.byte());
    const auto first_format_header = std::span(bytes).first(kFirstFormatEntryHeaderSize);
    // Epoch, partition and position are taken from the header itself, so after a successful decode
    // these expectations agree with the bytes. Either answer is acceptable, hence the cast.
    static_cast<void>(entry_holds(kFirstFormatVersion, first.epoch, first_format_header, payload,
                                  offset, ObjectKind::Data, first.partition, first.position));
    static_cast<void>(entry_holds(kIndexedFormatVersion, decoded.epoch, bytes, payload, offset,
                                  ObjectKind::Data, decoded.partition, decoded.position));
}

// The opposite direction to entry(): the members are chosen first, encoded, and must come back
// from decode_entry.
void encoded_entry(FuzzInput& input) {
    const std::uint64_t offset = u64(input);
    EntryHeader written;
    // Kinds 1 to 7: a pick of 0 gives 1, a pick of 6 gives 7. Kind 0 is never written here.
    written.kind = static_cast<EntryKind>(1 + input.pick(7));
    written.partition = input.byte();
    written.epoch = input.u32();
    written.position = u64(input);
    written.number = u64(input);
    const std::vector<std::uint8_t> payload = take(input, input.u16());
    // The length follows the payload really taken, at most 65535 bytes, so header and payload
    // agree and only the rules for the kind can make the length invalid.
    written.length = static_cast<std::uint32_t>(payload.size());
    std::array<std::uint8_t, kEntryHeaderSize> bytes{};
    encode_entry(bytes, written, payload, offset);
    EntryHeader read;
    const bool decoded = decode_entry(bytes, offset, read);
    // Comparing the two booleans checks both directions: a valid length that is refused and an
    // invalid one that is accepted are both findings.
    ZRT_FUZZ_CHECK(decoded ==
                       valid_entry_length(written.kind, written.length, kIndexedFormatVersion),
                   "an entry of a valid length decodes, and only such an entry");
    if (!decoded) return;
    // written.payload_checksum is never set here. encode_entry has the payload, so the checksum
    // read back is compared with one computed directly from it.
    ZRT_FUZZ_CHECK(read.kind == written.kind && read.partition == written.partition &&
                       read.epoch == written.epoch && read.length == written.length &&
                       read.position == written.position && read.number == written.number &&
                       read.payload_checksum == checksum(payload),
                   "an encoded entry decodes to what was written");
    EntryHeader elsewhere;
    // The distance is 1 to 256 bytes, never 0: a byte of 0 tries offset + 1, a byte of 255 tries
    // offset + 256. Identical bytes must be refused there, so the encoding has to depend on the
    // offset.
    ZRT_FUZZ_CHECK(!decode_entry(bytes, offset + 1 + input.byte(), elsewhere),
                   "an entry does not verify at another offset");
    // Entries of other kinds have no ObjectKind to ask for. The cast relies on both enumerations
    // giving the same value to the same kind of object.
    if (holds_object(written.kind)) {
        ZRT_FUZZ_CHECK(entry_holds(kIndexedFormatVersion, written.epoch, bytes, payload, offset,
                                   static_cast<ObjectKind>(written.kind), written.partition,
                                   written.position),
                       "an encoded object's entry holds it");
    }
}

void chunk(FuzzInput& input) {
    const std::uint32_t version =
        input.pick(2) == 0 ? kIndexedFormatVersion : kGroupedFormatVersion;
    const std::uint64_t bound = u64(input);
    // The size is a whole number of records of the chosen version, 0 to 65535 of them, so a
    // refusal comes from what the records say and not from a partial last record.
    const std::vector<std::uint8_t> payload = take(input, index_record_size(version) * input.u16());
    std::vector<IndexRecord> records;
    ChunkTotals totals;
    if (!decode_chunk_records(payload, bound, records, totals, version)) return;
    ZRT_FUZZ_CHECK(encode_chunk_records(records, version) == payload,
                   "decoded chunk records re-encode to the same bytes");
    for (const IndexRecord& record : records) {
        // What image_offset points at depends on the version. In the indexed format it is the
        // entry's header, with the payload behind it. In the grouped format it is the payload of a
        // data object, so 100 bytes of data extend 100 bytes, but the record itself for any other
        // kind, which extends kRecordSize.
        const std::uint64_t extent = version == kIndexedFormatVersion
                                         ? kEntryHeaderSize + record.length
                                     : record.kind == ObjectKind::Data ? record.length
                                                                       : kRecordSize;
        ZRT_FUZZ_CHECK(record.image_offset >= kLogStart && record.image_offset + extent <= bound,
                       "a record accepted lies before its chunk");
    }
}

// Any 64 bytes as a record of format 5: what decodes re-encodes to the same bytes and lies
// where a group can hold it.
void record(FuzzInput& input) {
    const std::uint64_t offset = u64(input);
    const std::vector<std::uint8_t> bytes = take(input, kRecordSize);
    GroupRecord decoded;
    if (!decode_record(bytes, offset, decoded)) return;
    std::array<std::uint8_t, kRecordSize> again{};
    encode_record(again, decoded, offset);
    // All bytes can be compared here, unlike in entry(): a record's payload checksum is a member
    // that encode_record writes as given, so the payload is not needed.
    ZRT_FUZZ_CHECK(std::equal(again.begin(), again.end(), bytes.begin()),
                   "a decoded record re-encodes to the same bytes");
    // The + 1 keeps a payload out of the record's own page even when the record sits exactly at
    // the start of that page. The last condition catches a page number too large for the offset,
    // where stepping back to the group's start would wrap around zero.
    ZRT_FUZZ_CHECK(
        valid_entry_length(decoded.entry.kind, decoded.entry.length, kGroupedFormatVersion) &&
            decoded.payload_offset >= page_ceiling(offset + 1) &&
            decoded.payload_offset >= decoded.payloads_start(offset) &&
            decoded.group_start(offset) <= offset,
        "a decoded record's payload lies after its group's record pages");
}

// A record encoded at its place decodes there to what was written, and nowhere else.
void encoded_record(FuzzInput& input) {
    GroupRecord written;
    const std::uint64_t group = kLogStart + kPageSize * input.u32();
    written.entry.kind = static_cast<EntryKind>(1 + input.pick(7));
    written.entry.partition = input.byte();
    written.entry.epoch = input.u32();
    written.entry.position = u64(input);
    written.entry.number = u64(input);
    // A quarter of the byte values (192 to 255) select a full 32-bit length, the others one of at
    // most 65535. No payload is allocated for it, so huge lengths cost nothing.
    written.entry.length = input.rarely(4) ? input.u32() : input.u16();
    written.entry.payload_checksum = u64(input);
    written.generation = input.u32();
    written.record_pages = static_cast<std::uint16_t>(1 + input.pick(kMaximumRecordPages));
    // Drawn below record_pages, so the record lies in one of its group's record pages: with 3
    // record pages, page is 0, 1 or 2.
    written.page = static_cast<std::uint16_t>(input.pick(written.record_pages));
    // The offset has to agree with the page stored in the record. Page 1 and a pick of 2 give
    // group + kPageSize + 2 * kRecordSize.
    const std::uint64_t offset =
        group + kPageSize * written.page + kRecordSize * input.pick(kRecordsPerPage);
    // Starts from the end of the record pages plus up to 65535 bytes, then lets payload_place
    // settle the position for this length.
    written.payload_offset =
        payload_place(group + kPageSize * written.record_pages + input.u16(), written.entry.length);
    std::array<std::uint8_t, kRecordSize> bytes{};
    encode_record(bytes, written, offset);
    GroupRecord read;
    const bool valid =
        valid_entry_length(written.entry.kind, written.entry.length, kGroupedFormatVersion);
    // The page numbers and the payload's place are built to be consistent, which leaves the length
    // as the only reason for a refusal.
    ZRT_FUZZ_CHECK(decode_record(bytes, offset, read) == valid,
                   "a record of a valid length decodes, and only such a record");
    if (!valid) return;
    ZRT_FUZZ_CHECK(
        read.entry.kind == written.entry.kind && read.entry.partition == written.entry.partition &&
            read.entry.epoch == written.entry.epoch && read.entry.length == written.entry.length &&
            read.entry.position == written.entry.position &&
            read.entry.number == written.entry.number &&
            read.entry.payload_checksum == written.entry.payload_checksum &&
            read.generation == written.generation &&
            read.payload_offset == written.payload_offset &&
            read.record_pages == written.record_pages && read.page == written.page,
        "an encoded record decodes to what was written");
    GroupRecord elsewhere;
    // Moves by 1 to 256 whole records, so the new offset is still a place where a record could
    // start and misalignment cannot be what gets it refused.
    ZRT_FUZZ_CHECK(!decode_record(bytes, offset + kRecordSize * (1 + input.byte()), elsewhere),
                   "a record does not verify at another offset");
}

void directory(FuzzInput& input) {
    const std::uint8_t partitions = input.byte();
    const std::uint64_t offset = u64(input);
    // A directory of format 3 (no table), 4 (entries and a table) or 5 (records and a table).
    const auto version = static_cast<std::uint32_t>(kIndexedFormatVersion + input.pick(3));
    const std::vector<std::uint8_t> bytes = take(input, input.u16());
    const auto decoded = decode_directory(bytes, partitions, offset, version);
    if (!decoded) return;
    // Covers the whole arrays and not just the first partitions entries: that byte may be 0 or
    // above kMaximumPartitions, and the relation must hold for unused places too.
    for (std::size_t p = 0; p < kMaximumPartitions; ++p) {
        // Division rounded up: an end of 0 needs no chunk, kChunkObjects needs one, and
        // kChunkObjects + 1 needs two.
        ZRT_FUZZ_CHECK(decoded->counts[p] == (decoded->ends[p] + kChunkObjects - 1) / kChunkObjects,
                       "a directory accepted lists the chunks its ends of data need");
    }
}

// Partitions of any objects, laid out in a log as a drive writes them, encoded as index entries:
// the directory and every chunk decode back to the same records.
void index(FuzzInput& input) {
    const std::uint8_t partitions = static_cast<std::uint8_t>(1 + input.pick(kMaximumPartitions));
    std::array<PartitionIndex, kMaximumPartitions> indexes;
    // Records from the log's start, payloads after them: a mark is found by its record, a
    // block by its payload, as the writer of format 5 keeps them.
    std::uint64_t record = kLogStart;
    // The gap is 16777216 bytes. The most objects possible, 65535 records of 64 bytes, take
    // 4194240, so the records, with those of the chunks added below, stay clear of the payloads.
    std::uint64_t payload = kLogStart + (1u << 24);
    // One byte value in eight allows up to 65535 objects, enough for partitions of several chunks;
    // the others keep the run short with at most 255.
    const std::size_t objects = input.rarely(8) ? input.u16() : input.byte();
    for (std::size_t i = 0; i < objects; ++i) {
        const auto kind = static_cast<ObjectKind>(1 + input.pick(3));
        const std::uint32_t length = kind == ObjectKind::Data ? input.u16() : 0;
        const bool data = kind == ObjectKind::Data;
        indexes[input.pick(partitions)].append(kind, data ? payload : record, length,
                                               data ? u64(input) : 0);
        // Advances for data objects too: they have a record as well, although the index finds them
        // by their payload.
        record += kRecordSize;
        payload = payload_place(payload + length, 0);
    }
    const std::span<const PartitionIndex> listed_indexes = std::span(indexes).first(partitions);
    const auto chunks = chunks_to_store(listed_indexes, kGroupedFormatVersion);
    ZRT_FUZZ_CHECK(chunks.has_value(), "a small index is encoded");
    // The chunks' records follow the objects', their payloads the objects'.
    std::vector<StoredChunk> fresh;
    for (const ChunkBody& chunk : *chunks) {
        // Kept in the order of chunks, each with the place its record would take and the checksum
        // of its encoded bytes, as encode_directory gets no other description of them.
        fresh.push_back({record, checksum(chunk.records)});
        record += kRecordSize;
    }
    const std::vector<std::uint8_t> listed = encode_directory(listed_indexes, fresh);
    // By now record is just past the last chunk's record, so it serves as the directory's own
    // offset, with every listed chunk before it.
    const auto head = decode_directory(listed, partitions, record, kGroupedFormatVersion);
    ZRT_FUZZ_CHECK(head.has_value(), "an encoded directory decodes");
    for (const ChunkBody& chunk : *chunks) {
        std::vector<IndexRecord> records;
        ChunkTotals totals;
        // After the loop above, payload lies past every object's record and payload, so as the
        // bound it must not exclude any of them.
        ZRT_FUZZ_CHECK(
            decode_chunk_records(chunk.records, payload, records, totals, kGroupedFormatVersion),
            "an encoded chunk decodes");
        const auto expected = indexes[chunk.partition].chunk_records(chunk.chunk);
        // Given both ends of both ranges, std::equal also fails when the number of records
        // differs, instead of reading past the shorter one.
        ZRT_FUZZ_CHECK(std::equal(records.begin(), records.end(), expected.begin(), expected.end(),
                                  [](const IndexRecord& a, const IndexRecord& b) {
                                      return a.image_offset == b.image_offset &&
                                             a.length == b.length && a.kind == b.kind &&
                                             a.checksum == b.checksum;
                                  }),
                       "an encoded chunk decodes to its records");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(std::span(data, size));
    // Picks 0 to 7 have their own case and 8 falls to the default, so a new case needs a larger
    // count here. That also changes which decoder an already saved input reaches. Empty input runs
    // head() on zeros.
    switch (input.pick(9)) {
    case 0:
        head(input);
        break;
    case 1:
        entry(input);
        break;
    case 2:
        encoded_entry(input);
        break;
    case 3:
        chunk(input);
        break;
    case 4:
        directory(input);
        break;
    case 5:
        index(input);
        break;
    case 6:
        record(input);
        break;
    case 7:
        encoded_record(input);
        break;
    default: {
        std::array<std::uint8_t, kCheckpointLength> bytes{};
        input.fill(bytes);
        // There is no refusal to allow for: any bytes of this length must decode to something that
        // keeps all of them.
        ZRT_FUZZ_CHECK(encode_checkpoint(decode_checkpoint(bytes)) == bytes,
                       "a checkpoint re-encodes to the same bytes");
        break;
    }
    }
    return 0;
}
