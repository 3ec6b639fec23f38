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

std::uint64_t u64(FuzzInput& input) {
    return (static_cast<std::uint64_t>(input.u32()) << 32) | input.u32();
}

void head(FuzzInput& input) {
    const std::vector<std::uint8_t> bytes = take(input, kLogStart);
    if (const auto identity = choose_identity(bytes)) {
        ZRT_FUZZ_CHECK(decode_identity(encode_identity(*identity)) == identity,
                       "a decoded identity re-encodes to the same");
    }
    const auto header = choose_header(bytes);
    const std::uint32_t capacity = header ? header->header.capacity_units : 0xFFFFFF;
    for (std::uint32_t version = kFirstFormatVersion; version <= kImageFormatVersion; ++version) {
        const SlotChoice choice = choose_slot(bytes, capacity, version);
        if (!choice.current) continue;
        // A slot accepted encodes back to one that decodes the same.
        const auto again = decode_slot(encode_slot(*choice.current, version), capacity, version);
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
    EntryHeader decoded;
    if (decode_entry(bytes, offset, decoded)) {
        ZRT_FUZZ_CHECK(valid_length(decoded.kind, decoded.length), "a decoded length is valid");
        std::array<std::uint8_t, kEntryHeaderSize> again{};
        encode_entry(again, decoded, {}, offset);
        // Only the payload's checksum may differ: the payload is not known here.
        ZRT_FUZZ_CHECK(std::equal(again.begin(), again.begin() + 32, bytes.begin()),
                       "a decoded entry re-encodes to the same fields");
    }
    EntryHeader first;
    static_cast<void>(decode_first_format_entry(bytes, first));
    const std::vector<std::uint8_t> payload = take(input, input.byte());
    const auto first_format_header = std::span(bytes).first(kFirstFormatEntryHeaderSize);
    static_cast<void>(entry_holds(kFirstFormatVersion, first.epoch, first_format_header, payload,
                                  offset, ObjectKind::Data, first.partition, first.position));
    static_cast<void>(entry_holds(kImageFormatVersion, decoded.epoch, bytes, payload, offset,
                                  ObjectKind::Data, decoded.partition, decoded.position));
}

void encoded_entry(FuzzInput& input) {
    const std::uint64_t offset = u64(input);
    EntryHeader written;
    written.kind = static_cast<EntryKind>(1 + input.pick(7));
    written.partition = input.byte();
    written.epoch = input.u32();
    written.position = u64(input);
    written.number = u64(input);
    const std::vector<std::uint8_t> payload = take(input, input.u16());
    written.length = static_cast<std::uint32_t>(payload.size());
    std::array<std::uint8_t, kEntryHeaderSize> bytes{};
    encode_entry(bytes, written, payload, offset);
    EntryHeader read;
    const bool decoded = decode_entry(bytes, offset, read);
    ZRT_FUZZ_CHECK(decoded == valid_length(written.kind, written.length),
                   "an entry of a valid length decodes, and only such an entry");
    if (!decoded) return;
    ZRT_FUZZ_CHECK(read.kind == written.kind && read.partition == written.partition &&
                       read.epoch == written.epoch && read.length == written.length &&
                       read.position == written.position && read.number == written.number &&
                       read.payload_checksum == checksum(payload),
                   "an encoded entry decodes to what was written");
    EntryHeader elsewhere;
    ZRT_FUZZ_CHECK(!decode_entry(bytes, offset + 1 + input.byte(), elsewhere),
                   "an entry does not verify at another offset");
    if (holds_object(written.kind)) {
        ZRT_FUZZ_CHECK(entry_holds(kImageFormatVersion, written.epoch, bytes, payload, offset,
                                   static_cast<ObjectKind>(written.kind), written.partition,
                                   written.position),
                       "an encoded object's entry holds it");
    }
}

void chunk(FuzzInput& input) {
    const std::uint64_t entry_offset = u64(input);
    const std::vector<std::uint8_t> payload = take(input, kIndexRecordSize * input.u16());
    std::vector<IndexRecord> records;
    ChunkTotals totals;
    if (!decode_chunk_records(payload, entry_offset, records, totals)) return;
    ZRT_FUZZ_CHECK(encode_chunk_records(records) == payload,
                   "decoded chunk records re-encode to the same bytes");
    for (const IndexRecord& record : records) {
        ZRT_FUZZ_CHECK(record.image_offset >= kLogStart &&
                           record.image_offset + kEntryHeaderSize + record.length <= entry_offset,
                       "a record accepted lies before its chunk");
    }
}

void directory(FuzzInput& input) {
    const std::uint8_t partitions = input.byte();
    const std::uint64_t offset = u64(input);
    // The current format's directory, with its table, or one of the format before it.
    const std::uint32_t version =
        input.pick(2) == 0 ? kUngroupedDirectoryVersion : kImageFormatVersion;
    const std::vector<std::uint8_t> bytes = take(input, input.u16());
    const auto decoded = decode_directory(bytes, partitions, offset, version);
    if (!decoded) return;
    for (std::size_t p = 0; p < kMaximumPartitions; ++p) {
        ZRT_FUZZ_CHECK(decoded->counts[p] == (decoded->ends[p] + kChunkObjects - 1) / kChunkObjects,
                       "a directory accepted lists the chunks its ends of data need");
    }
}

// Partitions of any objects, laid out in a log as a drive writes them, encoded as index entries:
// the directory and every chunk decode back to the same records.
void index(FuzzInput& input) {
    const std::uint8_t partitions = static_cast<std::uint8_t>(1 + input.pick(kMaximumPartitions));
    std::array<PartitionIndex, kMaximumPartitions> indexes;
    std::uint64_t log_end = kLogStart;
    const std::size_t objects = input.rarely(8) ? input.u16() : input.byte();
    for (std::size_t i = 0; i < objects; ++i) {
        const auto kind = static_cast<ObjectKind>(1 + input.pick(3));
        const std::uint32_t length = kind == ObjectKind::Data ? input.u16() : 0;
        indexes[input.pick(partitions)].append(kind, log_end, length);
        log_end += kEntryHeaderSize + length;
    }
    const auto entries =
        encode_index(std::span(indexes).first(partitions), input.u32(), log_end, objects);
    ZRT_FUZZ_CHECK(entries.has_value(), "a small index is encoded");
    const auto& listed = entries->bodies.back();
    const auto head = decode_directory(listed, partitions, entries->directory_offset);
    ZRT_FUZZ_CHECK(head.has_value(), "an encoded directory decodes");
    for (std::size_t i = 0; i < entries->fresh.size(); ++i) {
        const IndexEntries::NewChunk& fresh = entries->fresh[i];
        std::vector<IndexRecord> records;
        ChunkTotals totals;
        ZRT_FUZZ_CHECK(
            decode_chunk_records(entries->bodies[i], fresh.where.entry_offset, records, totals),
            "an encoded chunk decodes");
        const auto expected = indexes[fresh.partition].chunk_records(fresh.chunk);
        ZRT_FUZZ_CHECK(std::equal(records.begin(), records.end(), expected.begin(), expected.end(),
                                  [](const IndexRecord& a, const IndexRecord& b) {
                                      return a.image_offset == b.image_offset &&
                                             a.length == b.length && a.kind == b.kind;
                                  }),
                       "an encoded chunk decodes to its records");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(std::span(data, size));
    switch (input.pick(7)) {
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
    default: {
        std::array<std::uint8_t, kCheckpointLength> bytes{};
        input.fill(bytes);
        ZRT_FUZZ_CHECK(encode_checkpoint(decode_checkpoint(bytes)) == bytes,
                       "a checkpoint re-encodes to the same bytes");
        break;
    }
    }
    return 0;
}
