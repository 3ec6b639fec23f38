// The index an image keeps of itself: an image opened from it holds exactly what a scan of its
// log finds; damage to the index, or a crash while it is written, costs only the time of a
// scan; images of the format before it open and get one at their first write.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <xxhash.h>

#include <fstream>
#include <string>
#include <tuple>

#include "sim/cartridge_image.h"
#include "tests/sim/sim_fixture.h"

namespace zrt::sim::test {
namespace {

constexpr std::uint64_t kChunk = PartitionIndex::kChunkObjects;
constexpr std::uint64_t kRecordSize = 64;
constexpr std::uint64_t kIndexRecordSize = 24;
constexpr std::uint64_t kDirectoryHeadSize = 40;
constexpr std::uint64_t kDirectoryChunkSize = 40;
constexpr std::uint64_t kHeaderCopy = 256;
// An entry of formats 2 to 4: its header.
constexpr std::uint64_t kEntryHeaderSize = 48;

std::uint64_t get64(const Bytes& bytes, std::uint64_t at) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{bytes.at(at + i)} << (8 * i);
    return value;
}

// The record of the index directory the current state slot names (0: none).
std::uint64_t named_directory(const Bytes& image) {
    const std::uint64_t slot = get64(image, 512) > get64(image, 1024) ? 512 : 1024;
    return get64(image, slot + 80);
}

// Where the payload of the entry whose record lies at `record` is.
std::uint64_t payload_of(const Bytes& image, std::uint64_t record) {
    return get64(image, record + record_field::kPayloadOffset);
}

std::uint64_t directory_payload(const Bytes& image) {
    return payload_of(image, named_directory(image));
}

// The record of chunk `chunk` (counted over all partitions) in the named directory.
std::uint64_t chunk_entry(const Bytes& image, std::uint64_t chunk) {
    return get64(image,
                 directory_payload(image) + kDirectoryHeadSize + chunk * kDirectoryChunkSize);
}

std::uint64_t chunk_payload(const Bytes& image, std::uint64_t chunk) {
    return payload_of(image, chunk_entry(image, chunk));
}

// Seals the record at `record` again after an edit: its checksum, seeded with its offset.
void seal_record(Bytes& image, std::uint64_t record) {
    const std::uint64_t sealed =
        XXH3_64bits_withSeed(image.data() + record, record_field::kChecksum, record);
    for (std::size_t i = 0; i < 8; ++i) {
        image.at(record + record_field::kChecksum + i) =
            static_cast<std::uint8_t>(sealed >> (8 * i));
    }
}

Result<std::unique_ptr<CartridgeImage>> open_image(const std::filesystem::path& path) {
    return CartridgeImage::open(path);
}

// What each partition is expected to hold: the kind of each object and, for blocks, the tag
// of their pattern.
struct Expected {
    struct Object {
        ObjectKind kind;
        std::uint32_t length;
        std::uint32_t tag;
    };
    std::array<std::vector<Object>, kMaximumPartitions> partitions;
};

std::uint32_t length_of(std::uint32_t tag) { return 1 + (tag * 7919u) % 300; }

// Writes `count` objects at `from` of `partition`, one entry each: a filemark every 50th, a
// setmark every 777th, blocks otherwise.
void write_objects(CartridgeImage& image, Expected& expected, std::uint8_t partition,
                   std::uint64_t from, std::uint64_t count, std::uint32_t first_tag) {
    auto& objects = expected.partitions[partition];
    objects.resize(from);
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto tag = static_cast<std::uint32_t>(first_tag + i);
        const ObjectKind kind = tag % 50 == 49   ? ObjectKind::Filemark
                                : tag % 777 == 0 ? ObjectKind::Setmark
                                                 : ObjectKind::Data;
        const std::uint32_t length = kind == ObjectKind::Data ? length_of(tag) : 0;
        const Bytes data = kind == ObjectKind::Data ? pattern(length, tag) : Bytes{};
        ASSERT_TRUE(image.write(partition, from + i, kind, data, length, 1));
        objects.push_back({kind, length, tag});
    }
}

// Every object is where and what it was written as, and every block reads back whole.
void expect_holds(const CartridgeImage& image, const Expected& expected, const std::string& what) {
    std::vector<std::uint8_t> block(4096);  // longer than any block written here
    std::vector<std::uint8_t> overflow;
    for (std::uint8_t p = 0; p < image.layout().count; ++p) {
        const PartitionIndex& index = image.partition(p);
        const auto& objects = expected.partitions[p];
        ASSERT_EQ(index.end_of_data(), objects.size()) << what << ", partition " << int(p);
        std::uint64_t bytes = 0;
        for (std::uint64_t position = 0; position < objects.size(); ++position) {
            const auto& object = objects[position];
            ASSERT_EQ(index.kind(position), object.kind) << what << " at " << position;
            ASSERT_EQ(index.data_bytes_before(position), bytes) << what << " at " << position;
            if (object.kind != ObjectKind::Data) continue;
            bytes += object.length;
            const auto got = image.read(p, position, block, overflow);
            ASSERT_TRUE(got) << got.error().message;
            ASSERT_EQ(got->status, ReadStatus::Ok) << what << " at " << position;
            ASSERT_EQ(Bytes(block.begin(), block.begin() + object.length),
                      pattern(object.length, object.tag))
                << what << " at " << position;
        }
        EXPECT_EQ(index.data_bytes(), bytes) << what;
    }
}

// Two partitions; in the first three chunks' worth of objects, rewritten from inside the
// second chunk on, as a run that wrote them and closed leaves them.
struct IndexedImage {
    ScratchDirectory directory;
    std::filesystem::path path = directory.path() / "indexed.img";
    Expected expected;

    IndexedImage() {
        EXPECT_TRUE(CartridgeImage::create(path, {1ull << 30, {16}, false, 0x81}));
        auto opened = open_image(path);
        EXPECT_TRUE(opened);
        CartridgeImage& image = **opened;
        write_objects(image, expected, 0, 0, 2 * kChunk + 500, 0);
        write_objects(image, expected, 1, 0, 300, 100'000);
        write_objects(image, expected, 0, kChunk + 1000, 2 * kChunk, 200'000);
    }
};

TEST(ImageIndexTest, AnOpeningFromTheIndexHoldsWhatTheScanOfTheLogFinds) {
    IndexedImage made;
    const Bytes closed = read_file(made.path);
    ASSERT_NE(named_directory(closed), 0u) << "a run that wrote this much leaves an index";
    {
        auto opened = open_image(made.path);
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_TRUE((*opened)->opened_from_index());
        EXPECT_FALSE((*opened)->health().any());
        expect_holds(**opened, made.expected, "from the index");
    }
    EXPECT_EQ(read_file(made.path), closed) << "a run that only read changes nothing";

    // The same image with its directory damaged is scanned, and holds the same.
    Bytes damaged = closed;
    damaged.at(directory_payload(closed) + 100) ^= 0x10;
    const auto copy = made.directory.path() / "scanned.img";
    write_file(copy, damaged);
    {
        // The damaged group of chunks is found when first read, before any of it is used.
        auto opened = open_image(copy);
        ASSERT_TRUE(opened) << opened.error().message;
        expect_holds(**opened, made.expected, "scanned");
        EXPECT_FALSE((*opened)->opened_from_index());
        EXPECT_TRUE((*opened)->health().index_damaged);
        EXPECT_FALSE((*opened)->health().data_damaged());
    }
    EXPECT_EQ(read_file(copy), damaged);

    // A few entries more are replayed after the index rather than indexed again.
    {
        auto opened = open_image(made.path);
        ASSERT_TRUE(opened);
        const std::uint64_t end = made.expected.partitions[0].size();
        write_objects(**opened, made.expected, 0, end, 5, 300'000);
        write_objects(**opened, made.expected, 1, 120, 3, 400'000);
    }
    const Bytes grown = read_file(made.path);
    EXPECT_EQ(named_directory(grown), named_directory(closed));
    auto opened = open_image(made.path);
    ASSERT_TRUE(opened);
    EXPECT_TRUE((*opened)->opened_from_index());
    expect_holds(**opened, made.expected, "index and tail");
}

// What `repair` copies to a new image is indexed there from the first: the copy opens from
// its index and holds what the original held.
TEST(ImageIndexTest, ACopyOfWhatReadsIsIndexedFromTheFirst) {
    IndexedImage made;
    const auto copy = made.directory.path() / "copy.img";
    {
        auto original = open_image(made.path);
        ASSERT_TRUE(original);
        const auto copied = (*original)->copy_readable(copy);
        ASSERT_TRUE(copied) << copied.error().message;
        EXPECT_TRUE(copied->left_out.empty());
    }
    ASSERT_NE(named_directory(read_file(copy)), 0u);
    auto opened = open_image(copy);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE((*opened)->opened_from_index());
    EXPECT_FALSE((*opened)->health().any());
    expect_holds(**opened, made.expected, "the copy");
}

// A mark kept in the index is checked in the image when a read reaches it: one whose entry is
// damaged answers as a damaged spot does on an image read whole, and the next read goes on
// past it.
TEST(ImageIndexTest, AMarkWhoseEntryIsDamagedReadsAsADamagedSpot) {
    IndexedImage made;
    std::uint64_t mark_entry = 0;
    {
        auto opened = open_image(made.path);
        ASSERT_TRUE(opened);
        ASSERT_EQ((*opened)->partition(0).kind(49), ObjectKind::Filemark);
        mark_entry = (*opened)->partition(0).image_offset(49);
    }
    Bytes bytes = read_file(made.path);
    bytes.at(mark_entry + 16) ^= 0x02;  // its position
    write_file(made.path, bytes);
    auto drive = EmulatedDrive::open(made.path);
    ASSERT_TRUE(drive) << drive.error().message;
    send_in(**drive, {0x03, 0, 0, 0, 26, 0}, 26);  // takes the power-on attention
    ASSERT_TRUE(send(**drive, locate10(48)).good());
    const auto read = [&] { return send_in(**drive, read6(4096, false, true), 4096); };
    EXPECT_EQ(read().data, pattern(length_of(48), 48));
    EXPECT_TRUE(read().is({kSenseKeyMediumError, 0x11, 0x00})) << "the damaged filemark";
    EXPECT_EQ(read().data, pattern(length_of(50), 50));
    EXPECT_TRUE((*drive)->health().any());
}

// Where the index sends a read, the bytes must be that very block: the index keeps its payload's
// checksum, so that other bytes there (damaged, or another block's) are a damaged block, never
// this one's data; its record is not read at all.
TEST(ImageIndexTest, APayloadThatIsNotTheBlockTheIndexNamesReadsAsDamaged) {
    IndexedImage made;
    constexpr std::uint64_t kPosition = 48;
    std::uint64_t at = 0;
    {
        auto opened = open_image(made.path);
        ASSERT_TRUE(opened);
        ASSERT_EQ((*opened)->partition(0).kind(kPosition), ObjectKind::Data);
        at = (*opened)->partition(0).image_offset(kPosition);
    }
    const Bytes clean = read_file(made.path);
    const std::uint32_t length = length_of(kPosition);
    const struct {
        const char* field;
        void (*edit)(Bytes& bytes, std::uint64_t at, std::uint32_t length);
    } fields[] = {
        {"first byte", [](Bytes& b, std::uint64_t from, std::uint32_t) { b.at(from) ^= 0x01; }},
        {"last byte",
         [](Bytes& b, std::uint64_t from, std::uint32_t n) { b.at(from + n - 1) ^= 0x80; }},
        // The block before it, as long as it, in its place.
        {"another block",
         [](Bytes& b, std::uint64_t from, std::uint32_t n) {
             const Bytes other = pattern(n, kPosition - 1);
             std::copy(other.begin(), other.end(), b.begin() + static_cast<std::ptrdiff_t>(from));
         }},
    };
    for (const auto& field : fields) {
        Bytes bytes = clean;
        field.edit(bytes, at, length);
        write_file(made.path, bytes);
        auto opened = open_image(made.path);
        ASSERT_TRUE(opened) << field.field;
        ASSERT_TRUE((*opened)->opened_from_index()) << field.field;
        std::vector<std::uint8_t> block(4096);
        std::vector<std::uint8_t> overflow;
        const auto got = (*opened)->read(0, kPosition, block, overflow);
        ASSERT_TRUE(got) << field.field;
        EXPECT_EQ(got->status, ReadStatus::Damaged) << field.field;
        const auto next = (*opened)->read(0, kPosition + 2, block, overflow);
        ASSERT_TRUE(next) << field.field;
        EXPECT_EQ(next->status, ReadStatus::Ok)
            << field.field << ": the next block (past a filemark)";
    }
}

struct IndexDamageCase {
    const char* name;
    // Where the damage goes, from the image's bytes.
    std::uint64_t (*at)(const Bytes&);
    // The directory's head and table still verify: a chunk, or a group of the chunks the
    // directory lists, is found damaged when read.
    bool opens_from_index;
};

class IndexDamageTest : public ::testing::TestWithParam<IndexDamageCase> {};

TEST_P(IndexDamageTest, CostsOnlyAScanAndTheImageStaysAsItWas) {
    static const IndexedImage made;
    const Bytes clean = read_file(made.path);
    Bytes damaged = clean;
    damaged.at(GetParam().at(clean)) ^= 0x04;
    ScratchDirectory directory;
    const auto path = directory.path() / "damaged.img";
    write_file(path, damaged);
    // Spacing across every chunk is the first thing asked: a chunk found damaged on the way
    // costs a scan in the middle of it, and the answer is still the clean image's.
    const auto spacing = [](const CartridgeImage& image) {
        const PartitionIndex& index = image.partition(0);
        return std::vector<SpaceOutcome>{index.space_filemarks(0, 400, false),
                                         index.space_blocks(kChunk - 5, 20000, true),
                                         index.space_filemarks(index.end_of_data(), -300, true)};
    };
    std::vector<SpaceOutcome> clean_spacing;
    {
        auto opened = open_image(made.path);
        ASSERT_TRUE(opened);
        clean_spacing = spacing(**opened);
    }
    {
        auto opened = open_image(path);
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_EQ((*opened)->opened_from_index(), GetParam().opens_from_index);
        const auto spaced = spacing(**opened);
        for (std::size_t i = 0; i < spaced.size(); ++i) {
            EXPECT_EQ(spaced[i].position, clean_spacing[i].position) << "spacing " << i;
            EXPECT_EQ(spaced[i].stop, clean_spacing[i].stop) << "spacing " << i;
            EXPECT_EQ(spaced[i].residue, clean_spacing[i].residue) << "spacing " << i;
        }
        expect_holds(**opened, made.expected, GetParam().name);
        EXPECT_TRUE((*opened)->health().index_damaged);
        EXPECT_FALSE((*opened)->health().data_damaged());
    }
    EXPECT_EQ(read_file(path), damaged) << "reading changes nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Entries, IndexDamageTest,
    ::testing::Values(
        IndexDamageCase{"DirectoryRecord",
                        [](const Bytes& b) { return named_directory(b) + record_field::kLength; },
                        false},
        IndexDamageCase{"DirectoryEndOfData",
                        [](const Bytes& b) { return directory_payload(b) + 9; }, false},
        IndexDamageCase{
            "DirectoryChunkTotals",
            [](const Bytes& b) { return directory_payload(b) + kDirectoryHeadSize + 60; }, true},
        IndexDamageCase{"DirectoryTable",
                        [](const Bytes& b) {
                            const std::uint64_t length =
                                get64(b, named_directory(b) + record_field::kLength) & 0xFFFFFFFF;
                            return directory_payload(b) + length - 20;
                        },
                        false},
        IndexDamageCase{"FirstChunkRecord",
                        [](const Bytes& b) { return chunk_entry(b, 0) + record_field::kPosition; },
                        true},
        IndexDamageCase{"ChunkRecordOffset",
                        [](const Bytes& b) { return chunk_payload(b, 1) + kIndexRecordSize * 77; },
                        true},
        IndexDamageCase{
            "ChunkRecordKind",
            [](const Bytes& b) { return chunk_payload(b, 2) + kIndexRecordSize * 49 + 12; }, true},
        IndexDamageCase{
            "ChunkRecordChecksum",
            [](const Bytes& b) { return chunk_payload(b, 3) + kIndexRecordSize * 5 + 16; }, true},
        IndexDamageCase{"SecondPartitionChunk",
                        [](const Bytes& b) { return chunk_payload(b, 4) + 8; }, true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

void put64(Bytes& bytes, std::uint64_t at, std::uint64_t value) {
    for (std::size_t i = 0; i < 8; ++i) {
        bytes.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// A directory whose checksums agree with it but which does not agree with itself, as a writer
// at fault would leave it, is not believed either: each chunk it lists is checked when its
// group is first read, before any is used, and the image is scanned.
TEST(ImageIndexTest, ADirectoryThatVerifiesButListsImpossibleChunksCostsAScan) {
    const IndexedImage made;
    const Bytes clean = read_file(made.path);
    const std::uint64_t directory = named_directory(clean);
    const std::uint64_t payload = directory_payload(clean);
    const std::uint64_t length = get64(clean, directory + record_field::kLength) & 0xFFFFFFFF;
    // Each edit is given the image, the directory's offset and that of its first record: four
    // chunks of partition 0, chunk 1 a full one, then the one chunk of partition 1.
    using Edit = void (*)(Bytes & image, std::uint64_t directory, std::uint64_t chunks);
    static constexpr std::uint64_t kOffset = 0, kDataBytes = 16, kFilemarks = 24, kSetmarks = 32;
    static constexpr std::uint64_t kNext = kDirectoryChunkSize;  // from chunk 0 to chunk 1
    const struct {
        const char* name;
        Edit edit;
    } cases[] = {
        // No edit: the sealing alone leaves a directory that is believed.
        {"Nothing", [](Bytes&, std::uint64_t, std::uint64_t) {}},
        {"EntryBeforeTheLog",
         [](Bytes& b, std::uint64_t, std::uint64_t c) { put64(b, c + kNext + kOffset, 100); }},
        {"EntryIntoTheDirectory",
         [](Bytes& b, std::uint64_t d, std::uint64_t c) {
             put64(b, c + kNext + kOffset, d - kRecordSize + 1);
         }},
        {"EntryPastTheLastOffset",
         [](Bytes& b, std::uint64_t, std::uint64_t c) {
             put64(b, c + kNext + kOffset, std::uint64_t{0} - 16);
         }},
        {"DataBytesShrink",
         [](Bytes& b, std::uint64_t, std::uint64_t c) {
             put64(b, c + kNext + kDataBytes, get64(b, c + kDataBytes) - 1);
         }},
        {"FilemarksShrink",
         [](Bytes& b, std::uint64_t, std::uint64_t c) {
             put64(b, c + kNext + kFilemarks, get64(b, c + kFilemarks) - 1);
         }},
        {"MoreMarksThanObjects",
         [](Bytes& b, std::uint64_t, std::uint64_t c) {
             const std::uint64_t filemarks =
                 get64(b, c + kNext + kFilemarks) - get64(b, c + kFilemarks);
             put64(b, c + kNext + kSetmarks, get64(b, c + kSetmarks) + kChunk + 1 - filemarks);
         }},
        // Partition 1's chunk, whose filemarks and setmarks each grow by 2^63 more than it
        // holds: their sum wraps to what it was.
        {"MarksThatWrap",
         [](Bytes& b, std::uint64_t, std::uint64_t c) {
             const std::uint64_t chunk = c + 4 * kDirectoryChunkSize;
             put64(b, chunk + kFilemarks, get64(b, chunk + kFilemarks) + (std::uint64_t{1} << 63));
             put64(b, chunk + kSetmarks, get64(b, chunk + kSetmarks) + (std::uint64_t{1} << 63));
         }},
    };
    for (const auto& edit : cases) {
        Bytes bytes = clean;
        edit.edit(bytes, directory, payload + kDirectoryHeadSize);
        // Sealed again: each group's checksum and totals in the table (a group per partition),
        // the table's checksum, the payload checksum, then the record's, seeded with its offset.
        const std::uint64_t records = payload + kDirectoryHeadSize;
        const std::uint64_t table = payload + length - 2 * 32 - 8;
        for (const auto& [group, first, chunks] : {std::tuple{0, 0, 4}, std::tuple{1, 4, 1}}) {
            const std::uint64_t at = records + first * kDirectoryChunkSize;
            put64(bytes, table + group * 32,
                  XXH3_64bits(bytes.data() + at, chunks * kDirectoryChunkSize));
            const std::uint64_t last = at + (chunks - 1) * kDirectoryChunkSize;
            for (std::uint64_t field = 0; field < 3; ++field)
                put64(bytes, table + group * 32 + 8 + 8 * field,
                      get64(bytes, last + 16 + 8 * field));
        }
        put64(bytes, table + 2 * 32,
              XXH3_64bits_withSeed(bytes.data() + table, 2 * 32,
                                   XXH3_64bits(bytes.data() + payload, kDirectoryHeadSize)));
        put64(bytes, directory + record_field::kPayloadChecksum,
              XXH3_64bits(bytes.data() + payload, length));
        seal_record(bytes, directory);
        ScratchDirectory scratch;
        const auto path = scratch.path() / "listed.img";
        write_file(path, bytes);
        auto opened = open_image(path);
        ASSERT_TRUE(opened) << edit.name << ": " << opened.error().message;
        // Where the first chunks are kept: their groups are read, none of their records.
        static_cast<void>((*opened)->partition(0).stored_chunk(0));
        static_cast<void>((*opened)->partition(1).stored_chunk(0));
        const bool believed = std::string(edit.name) == "Nothing";
        EXPECT_EQ((*opened)->opened_from_index(), believed) << edit.name;
        EXPECT_EQ((*opened)->health().index_damaged, !believed) << edit.name;
        expect_holds(**opened, made.expected, edit.name);
    }
}

// A crash while a closing run writes the index: the new index entries lie past the durable
// end, cut anywhere, and the state slot still names the index before them.
TEST(ImageIndexTest, ACrashWhileTheIndexIsWrittenLeavesTheIndexBeforeItAndLosesNothing) {
    IndexedImage made;
    Bytes synced;
    {
        auto opened = open_image(made.path);
        ASSERT_TRUE(opened);
        const std::uint64_t end = made.expected.partitions[0].size();
        write_objects(**opened, made.expected, 0, end, 100, 500'000);
        ASSERT_TRUE((*opened)->sync());
        synced = read_file(made.path);
    }
    const Bytes closed = read_file(made.path);
    ASSERT_NE(named_directory(closed), named_directory(synced)) << "the close wrote an index";
    ASSERT_GT(closed.size(), synced.size());
    ScratchDirectory directory;
    const auto path = directory.path() / "crashed.img";
    const std::uint64_t step = std::max<std::uint64_t>(1, (closed.size() - synced.size()) / 40);
    for (std::uint64_t cut = synced.size(); cut <= closed.size(); cut += step) {
        Bytes crashed(closed.begin(), closed.begin() + static_cast<std::ptrdiff_t>(cut));
        std::copy(synced.begin(), synced.begin() + 4096, crashed.begin());
        write_file(path, crashed);
        auto opened = open_image(path);
        ASSERT_TRUE(opened) << "cut at " << cut << ": " << opened.error().message;
        EXPECT_TRUE((*opened)->opened_from_index()) << "cut at " << cut;
        EXPECT_TRUE((*opened)->left_open());
        EXPECT_FALSE((*opened)->health().any()) << "cut at " << cut;
        expect_holds(**opened, made.expected, "cut at " + std::to_string(cut));
    }
}

// A long run writes the index at a sync too, once enough entries have passed since the last
// one: a crash after that sync replays only what followed it.
TEST(ImageIndexTest, ALongRunIndexesAtASyncSoThatACrashReplaysOnlyWhatFollowed) {
    ScratchDirectory directory;
    const auto path = directory.path() / "long.img";
    const auto crashed = directory.path() / "crashed.img";
    ASSERT_TRUE(CartridgeImage::create(path, {1ull << 30, {}, false, 0x81}));
    constexpr std::uint64_t kBlocks = 70'000;  // past the entries after which a sync indexes
    constexpr std::uint32_t kLength = 8;
    Bytes data(kBlocks * kLength);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    {
        auto opened = open_image(path);
        ASSERT_TRUE(opened);
        ASSERT_TRUE((*opened)->write(0, 0, ObjectKind::Data, data, kLength, kBlocks));
        ASSERT_TRUE((*opened)->sync());
        ASSERT_TRUE((*opened)->write(0, kBlocks, ObjectKind::Filemark, {}, 0, 1));
        // What a crash leaves: the image as it is now, the filemark not yet synced.
        write_file(crashed, read_file(path));
    }
    const Bytes image = read_file(crashed);
    ASSERT_NE(named_directory(image), 0u) << "the sync wrote the index";
    auto opened = open_image(crashed);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE((*opened)->opened_from_index());
    EXPECT_TRUE((*opened)->left_open());
    const PartitionIndex& index = (*opened)->partition(0);
    ASSERT_EQ(index.end_of_data(), kBlocks + 1) << "the unsynced filemark is a whole entry";
    EXPECT_EQ(index.kind(kBlocks), ObjectKind::Filemark);
    EXPECT_EQ(index.data_bytes(), data.size());
    std::vector<std::uint8_t> overflow;
    for (const std::uint64_t position : {std::uint64_t{0}, kChunk, kBlocks - 1}) {
        Bytes block(kLength);
        const auto got = (*opened)->read(0, position, block, overflow);
        ASSERT_TRUE(got && got->status == ReadStatus::Ok) << position;
        EXPECT_EQ(block,
                  Bytes(data.begin() + static_cast<std::ptrdiff_t>(position * kLength),
                        data.begin() + static_cast<std::ptrdiff_t>((position + 1) * kLength)))
            << position;
    }
}

// An image of the format before the index, as the drive then made it: a new image's header
// with version 2.
void make_unindexed(const std::filesystem::path& path) {
    Bytes bytes = read_file(path);
    ASSERT_EQ(named_directory(bytes), 0u);
    for (const std::uint64_t at : {std::uint64_t{0}, kHeaderCopy}) {
        bytes.at(at + 8) = 2;
        const std::uint64_t sum = XXH3_64bits(bytes.data() + at, 24);
        for (std::size_t i = 0; i < 8; ++i)
            bytes.at(at + 24 + i) = static_cast<std::uint8_t>(sum >> (8 * i));
    }
    write_file(path, bytes);
}

// What the fixtures of formats 3 and 4 hold, as their drives wrote them: partition 0 `blocks` blocks of
// length_of(i) bytes, a filemark after every tenth; partition 1 three blocks of 1000 bytes.
Expected old_fixture(std::uint32_t blocks) {
    Expected expected;
    for (std::uint32_t i = 0; i < blocks; ++i) {
        expected.partitions[0].push_back({ObjectKind::Data, length_of(i), i});
        if (i % 10 == 9) expected.partitions[0].push_back({ObjectKind::Filemark, 0, 0});
    }
    for (std::uint32_t i = 0; i < 3; ++i) {
        expected.partitions[1].push_back({ObjectKind::Data, 1000, 100 + i});
    }
    return expected;
}

struct OldImageCase {
    const char* name;
    const char* fixture;
    std::uint32_t blocks;
    std::uint32_t version;  // that it opens as
    bool indexed;           // opens from the index it keeps
};

class OldImageTest : public ::testing::TestWithParam<OldImageCase> {};

// An image of an older format opens as it is and reading it changes nothing; its first write
// converts it whole to format 5, which then holds what it held and what was written, and
// opens from an index of its own.
TEST_P(OldImageTest, OpensAsItIsAndItsFirstWriteConvertsItWhole) {
    const OldImageCase& c = GetParam();
    ScratchDirectory directory;
    const auto path = directory.path() / "old.img";
    std::filesystem::copy_file(c.fixture, path);
    if (c.version == 2) make_unindexed(path);
    Expected expected = old_fixture(c.blocks);
    const Bytes old = read_file(path);
    {
        auto opened = open_image(path);
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_EQ((*opened)->format_version(), c.version);
        EXPECT_EQ((*opened)->opened_from_index(), c.indexed);
        EXPECT_FALSE((*opened)->health().any());
        expect_holds(**opened, expected, "old");
    }
    EXPECT_EQ(read_file(path), old) << "reading an old image leaves it as it was";
    {
        auto opened = open_image(path);
        ASSERT_TRUE(opened);
        const auto end = static_cast<std::uint32_t>(expected.partitions[0].size());
        write_objects(**opened, expected, 0, end, 40, 1000);
        EXPECT_EQ((*opened)->format_version(), kImageFormatVersion);
        expect_holds(**opened, expected, "converted, same run");
    }
    auto opened = open_image(path);
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)->format_version(), kImageFormatVersion);
    EXPECT_TRUE((*opened)->opened_from_index());
    EXPECT_FALSE((*opened)->health().any());
    expect_holds(**opened, expected, "converted");
    EXPECT_EQ(read_file(path).at(8), kImageFormatVersion) << "the header names format 5";
}

INSTANTIATE_TEST_SUITE_P(Formats, OldImageTest,
                         ::testing::Values(OldImageCase{"Format2", ZRT_FORMAT3_IMAGE, 20, 2, false},
                                           OldImageCase{"Format3", ZRT_FORMAT3_IMAGE, 20, 3, false},
                                           OldImageCase{"Format3Indexed", ZRT_FORMAT3_INDEXED_IMAGE,
                                                        40, 3, true},
                                           OldImageCase{"Format4", ZRT_FORMAT4_IMAGE, 40,
                                                        format::kTabledDirectoryVersion, true}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// The conversion puts the new image where the name it was opened by leads, with the file's
// owner and mode: a symbolic link to an image stays a link, a shared image stays shared.
TEST(ImageIndexTest, AConvertedImageKeepsItsNameOwnerAndMode) {
    ScratchDirectory directory;
    const auto file = directory.path() / "old.img";
    const auto link = directory.path() / "link.img";
    std::filesystem::copy_file(ZRT_FORMAT3_IMAGE, file);
    // Another owner where this test may give one (as root), a mode of its own in any case.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(file.c_str(), 1234, 4321), 0);
    }
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    std::filesystem::create_symlink(file.filename(), link);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    Expected expected = old_fixture(20);
    {
        auto opened = open_image(link);
        ASSERT_TRUE(opened) << opened.error().message;
        const auto end = static_cast<std::uint32_t>(expected.partitions[0].size());
        write_objects(**opened, expected, 0, end, 5, 1000);
        EXPECT_EQ((*opened)->format_version(), kImageFormatVersion);
    }
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "not converted";
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    auto reopened = open_image(link);
    ASSERT_TRUE(reopened) << reopened.error().message;
    expect_holds(**reopened, expected, "converted through the link");
}

// The index never speaks for a damaged image: one with a damaged block is written (in its
// undamaged partition) and still opens by the scan, which finds the damage where it was.
TEST(ImageIndexTest, AnImageWithDamageIsNotIndexed) {
    ScratchDirectory directory;
    const auto path = directory.path() / "damaged.img";
    Expected expected;
    ASSERT_TRUE(CartridgeImage::create(path, {1ull << 30, {16}, false, 0x81}));
    {
        auto opened = open_image(path);
        ASSERT_TRUE(opened);
        write_objects(**opened, expected, 0, 0, 10, 0);
    }
    Bytes bytes = read_file(path);
    bytes.at(laid_out_entries(bytes).at(2).record + record_field::kPosition) ^= 0x01;
    write_file(path, bytes);
    {
        auto opened = open_image(path);
        ASSERT_TRUE(opened);
        ASSERT_EQ((*opened)->health().damaged_objects[0], 1u);
        write_objects(**opened, expected, 1, 0, 100, 1000);
    }
    EXPECT_EQ(named_directory(read_file(path)), 0u);
    auto opened = open_image(path);
    ASSERT_TRUE(opened);
    EXPECT_FALSE((*opened)->opened_from_index());
    EXPECT_EQ((*opened)->partition(0).kind(2), ObjectKind::Damaged);
    EXPECT_EQ((*opened)->partition(1).end_of_data(), 100u);
}

// The filesystem has no room for the index when the run closes: the close still makes what
// was written durable and leaves nothing of the index behind; the next opening reads the log,
// and the next run that writes and has room writes the index.
TEST(ImageIndexTest, AnIndexWithoutRoomCostsTheNextOpeningAScanAndNothingElse) {
    ScratchDirectory directory;
    const auto path = directory.path() / "full.img";
    Expected expected;
    ASSERT_TRUE(CartridgeImage::create(path, {kTestCapacity, {}, false, 0x81}));
    rlimit unlimited{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    std::uint64_t size_when_full = 0;
    {
        auto opened = open_image(path);
        ASSERT_TRUE(opened);
        write_objects(**opened, expected, 0, 0, 100, 0);
        ASSERT_TRUE((*opened)->sync());
        size_when_full = std::filesystem::file_size(path);
        const rlimit full{static_cast<rlim_t>(size_when_full), unlimited.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    }
    ::setrlimit(RLIMIT_FSIZE, &unlimited);
    std::signal(SIGXFSZ, previous_handler);
    EXPECT_EQ(std::filesystem::file_size(path), size_when_full);
    EXPECT_EQ(named_directory(read_file(path)), 0u);
    {
        auto opened = open_image(path);
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_FALSE((*opened)->opened_from_index());
        EXPECT_FALSE((*opened)->left_open()) << "the close still ended the run";
        EXPECT_FALSE((*opened)->health().any());
        expect_holds(**opened, expected, "without an index");
        write_objects(**opened, expected, 0, 100, 1, 1000);
    }
    auto opened = open_image(path);
    ASSERT_TRUE(opened);
    EXPECT_TRUE((*opened)->opened_from_index());
    expect_holds(**opened, expected, "indexed when there was room");
}

// Sets the version in the header and its copy, each sealed again.
void set_version(Bytes& bytes, std::uint8_t version) {
    for (const std::uint64_t at : {std::uint64_t{0}, kHeaderCopy}) {
        bytes.at(at + 8) = version;
        put64(bytes, at + 24, XXH3_64bits(bytes.data() + at, 24));
    }
}

// A format-4 image as the format before the directory's table would have left it: its named
// directory, the last entry of the log, without the table, and the current slot and the
// header saying so.
Bytes without_directory_table(Bytes bytes) {
    const std::uint64_t directory = named_directory(bytes);
    const std::uint64_t length = get64(bytes, directory + 12) & 0xFFFFFFFF;
    constexpr std::uint64_t kTable = 2 * 32 + 8;  // a group in each partition
    EXPECT_EQ(directory + kEntryHeaderSize + length, bytes.size()) << "the log ends with it";
    bytes.resize(bytes.size() - kTable);
    const std::uint64_t shorter = length - kTable;
    for (std::size_t i = 0; i < 4; ++i)
        bytes.at(directory + 12 + i) = static_cast<std::uint8_t>(shorter >> (8 * i));
    put64(bytes, directory + 32, XXH3_64bits(bytes.data() + directory + kEntryHeaderSize, shorter));
    put64(bytes, directory + 40, XXH3_64bits_withSeed(bytes.data() + directory, 40, directory));
    const std::uint64_t slot = get64(bytes, 512) > get64(bytes, 1024) ? 512 : 1024;
    for (const std::uint64_t field : {24, 88}) {
        put64(bytes, slot + field, get64(bytes, slot + field) - kTable);
    }
    put64(bytes, slot + 120, XXH3_64bits(bytes.data() + slot, 120));
    set_version(bytes, 3);
    return bytes;
}

// An image whose directory has no table (format 3) opens from it, read whole; one whose header
// says 4 while its slot names such a directory is read by the scan, the directory not
// believed. The first write converts either to the current format.
TEST(ImageIndexTest, ADirectoryWithoutItsTableIsBelievedInFormat3Alone) {
    ScratchDirectory directory;
    const auto path = directory.path() / "old.img";
    Expected expected = old_fixture(40);
    const Bytes old = without_directory_table(read_file(ZRT_FORMAT4_IMAGE));
    write_file(path, old);
    {
        auto opened = open_image(path);
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_EQ((*opened)->format_version(), 3u);
        EXPECT_TRUE((*opened)->opened_from_index());
        EXPECT_FALSE((*opened)->health().any());
        expect_holds(**opened, expected, "format 3");
    }
    EXPECT_EQ(read_file(path), old) << "reading it leaves it as it was";

    Bytes mislabelled = old;
    set_version(mislabelled, 4);
    const auto mislabelled_path = directory.path() / "mislabelled.img";
    write_file(mislabelled_path, mislabelled);
    for (const auto& [image, name] :
         {std::pair{path, "format 3"}, std::pair{mislabelled_path, "header of format 4"}}) {
        {
            auto opened = open_image(image);
            ASSERT_TRUE(opened) << name << ": " << opened.error().message;
            EXPECT_EQ((*opened)->opened_from_index(), image == path) << name;
            EXPECT_FALSE((*opened)->health().data_damaged()) << name;
            expect_holds(**opened, expected, name);
        }
        Expected written = expected;
        {
            auto opened = open_image(image);
            ASSERT_TRUE(opened);
            const std::uint64_t end = written.partitions[0].size();
            write_objects(**opened, written, 0, end, 40, 600'000);
        }
        auto opened = open_image(image);
        ASSERT_TRUE(opened);
        EXPECT_EQ((*opened)->format_version(), kImageFormatVersion) << name;
        EXPECT_TRUE((*opened)->opened_from_index()) << name;
        expect_holds(**opened, written, std::string(name) + ", converted");
    }
}

// A run over many chunks' worth of small blocks, writing and reading: each chunk that fills
// is kept in the image at once and read back, checked, when needed again, so that only a few
// are ever in memory; a crash anywhere loses nothing whole before it, and a kept chunk that
// no longer reads back costs a scan, never a wrong answer.
class LongRunTest : public ::testing::Test {
protected:
    static constexpr std::uint64_t kChunks = 40;
    static constexpr std::uint64_t kBatch = kChunk / 2;  // one-byte blocks, then a filemark
    // The cached chunks, the one written into and the one a batch fills.
    static constexpr std::uint64_t kMostInMemory = PartitionIndex::kCachedChunks + 2;

    ScratchDirectory directory;
    std::filesystem::path path = directory.path() / "long.img";
    std::uint64_t objects = 0;
    std::vector<std::uint64_t> filemarks;  // their positions
    std::vector<std::uint64_t> offsets;    // each object's place in the image, in order

    static std::uint8_t byte_at(std::uint64_t position) {
        return static_cast<std::uint8_t>(position * 31 + 7);
    }

    // A tape file of `blocks` one-byte blocks and its filemark, written at `position`.
    void write_tape_file(CartridgeImage& image, std::uint64_t position, std::uint64_t blocks) {
        const PartitionIndex& index = image.partition(0);
        Bytes data(blocks);
        for (std::uint64_t i = 0; i < blocks; ++i) data[i] = byte_at(position + i);
        ASSERT_TRUE(image.write(0, position, ObjectKind::Data, data, 1, blocks));
        ASSERT_TRUE(image.write(0, position + blocks, ObjectKind::Filemark, {}, 0, 1));
        std::erase_if(filemarks, [position](std::uint64_t mark) { return mark >= position; });
        filemarks.push_back(position + blocks);
        offsets.resize(position);
        for (objects = position; objects <= position + blocks; ++objects) {
            offsets.push_back(index.image_offset(objects));
        }
        ASSERT_LE(index.chunks_in_memory(), kMostInMemory) << objects;
    }

    void write_all(CartridgeImage& image) {
        while (objects + kBatch + 1 <= kChunks * kChunk) write_tape_file(image, objects, kBatch);
    }

    // Every object is what was written, read forwards as the drive reads, then spaced over a
    // file at a time backwards, which takes the chunks' marks, and forwards again, which
    // finds them kept; with `bounded`, with a few chunks in memory throughout.
    void expect_every_object(const CartridgeImage& image, std::uint64_t count,
                             const std::string& what, bool bounded = true) {
        const PartitionIndex& index = image.partition(0);
        ASSERT_EQ(index.end_of_data(), count) << what;
        const auto marks_end = std::lower_bound(filemarks.begin(), filemarks.end(), count);
        const std::vector<std::uint64_t> marks(filemarks.begin(), marks_end);
        const auto check_bound = [&](std::uint64_t at) {
            if (bounded) {
                ASSERT_LE(index.chunks_in_memory(), kMostInMemory) << what << " at " << at;
            }
        };
        Bytes block(1);
        std::vector<std::uint8_t> overflow;
        for (std::uint64_t p = 0; p < count; ++p) {
            const bool mark = std::binary_search(marks.begin(), marks.end(), p);
            ASSERT_EQ(index.kind(p), mark ? ObjectKind::Filemark : ObjectKind::Data)
                << what << " at " << p;
            if (mark) continue;
            const auto got = image.read(0, p, block, overflow);
            ASSERT_TRUE(got && got->status == ReadStatus::Ok) << what << " at " << p;
            ASSERT_EQ(block[0], byte_at(p)) << what << " at " << p;
            check_bound(p);
        }
        std::uint64_t at = count;
        for (std::size_t file = marks.size(); file > 0; --file) {
            const SpaceOutcome back = index.space_filemarks(at, -1, false);
            ASSERT_EQ(back.position, marks[file - 1]) << what << " back to file " << file;
            ASSERT_EQ(back.stop, SpaceStop::None) << what << " back to file " << file;
            at = back.position;
            check_bound(at);
        }
        for (std::size_t file = 0; file < marks.size(); ++file) {
            const SpaceOutcome blocks = index.space_blocks(at, 2 * kBatch, false);
            ASSERT_EQ(blocks.position, marks[file] + 1) << what << " over file " << file;
            ASSERT_EQ(blocks.stop, SpaceStop::Filemark) << what << " over file " << file;
            ASSERT_EQ(blocks.residue, static_cast<std::int64_t>(2 * kBatch - (marks[file] - at)))
                << what << " over file " << file;
            at = blocks.position;
            check_bound(at);
        }
        EXPECT_EQ(index.data_bytes(), count - marks.size()) << what;
        check_bound(count);
    }
};

TEST_F(LongRunTest, HoldsAFewChunksWritingAndReading) {
    ASSERT_TRUE(CartridgeImage::create(path, {1ull << 30, {}, false, 0x81}));
    {
        auto opened = open_image(path);
        ASSERT_TRUE(opened);
        write_all(**opened);
        expect_every_object(**opened, objects, "as written");
    }
    auto opened = open_image(path);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE((*opened)->opened_from_index());
    EXPECT_EQ((*opened)->partition(0).chunks_in_memory(), 0u) << "nothing is read at opening";
    expect_every_object(**opened, objects, "opened again");
    // Written over from inside a chunk whose marks were kept, to the end again: the new files
    // count, not what was kept of the old.
    write_tape_file(**opened, 30 * kChunk + 100, 300);
    write_all(**opened);
    expect_every_object(**opened, objects, "written over");
}

TEST_F(LongRunTest, ACrashAnywhereKeepsEveryObjectWholeBeforeIt) {
    ASSERT_TRUE(CartridgeImage::create(path, {1ull << 30, {}, false, 0x81}));
    const auto crashed = directory.path() / "crashed.img";
    Bytes log;
    {
        auto opened = open_image(path);
        ASSERT_TRUE(opened);
        write_all(**opened);
        log = read_file(path);  // never synced: all of it lies past the durable end
    }
    // The least length of the log that holds each object whole and every entry before it (a
    // chunk's too): its record, and its payload after the group's records.
    std::vector<std::uint64_t> entry_ends;
    std::uint64_t end = 0;
    for (const LaidOutEntry& entry : laid_out_entries(log)) {
        end = std::max({end, entry.record + kRecordSize, entry.payload + entry.length});
        if (entry.kind >= 1 && entry.kind <= 3) entry_ends.push_back(end);
    }
    const std::uint64_t step = (log.size() - 4096) / 12;
    for (std::uint64_t cut = 4096 + step / 2; cut <= log.size(); cut += step) {
        write_file(crashed, Bytes(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(cut)));
        const std::uint64_t whole = static_cast<std::uint64_t>(
            std::upper_bound(entry_ends.begin(), entry_ends.end(), cut) - entry_ends.begin());
        auto opened = open_image(crashed);
        ASSERT_TRUE(opened) << "cut at " << cut << ": " << opened.error().message;
        EXPECT_FALSE((*opened)->health().any()) << "cut at " << cut;
        expect_every_object(**opened, whole, "cut at " + std::to_string(cut));
    }
}

TEST_F(LongRunTest, AKeptChunkThatNoLongerReadsBackCostsAScan) {
    ASSERT_TRUE(CartridgeImage::create(path, {1ull << 30, {}, false, 0x81}));
    auto opened = open_image(path);
    ASSERT_TRUE(opened);
    write_all(**opened);
    const PartitionIndex& index = (*opened)->partition(0);
    ASSERT_LT(index.chunks_in_memory(), kChunks) << "the first chunks have left";
    // A byte of the first chunk's records (24 bytes each), changed under the drive.
    const StoredChunk first = index.stored_chunk(0);
    const std::uint64_t records =
        get64(read_file(path), first.entry_offset + record_field::kPayloadOffset);
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::uint8_t changed = 0xEE;
    ASSERT_EQ(::pwrite(fd, &changed, 1, static_cast<off_t>(records + 100 * 24 + 2)), 1);
    ::close(fd);
    EXPECT_EQ(index.image_offset(100), offsets[100]) << "the record from the log";
    EXPECT_TRUE((*opened)->health().index_damaged);
    // The scan that found it keeps every chunk in memory: none is read back again.
    expect_every_object(**opened, objects, "after the scan", false);
}

// A write that cuts the log back over chunk entries that lie past the cut (a run that wrote the
// whole cartridge in one write keeps its chunks after all its blocks) takes those chunks into
// memory to be kept again; none of them is let go before it is.
TEST_F(LongRunTest, ACutOverManyKeptChunksKeepsThemUntilTheyAreWrittenAgain) {
    ASSERT_TRUE(CartridgeImage::create(path, {1ull << 30, {}, false, 0x81}));
    const std::uint64_t blocks = kChunks * kChunk;
    {
        auto opened = open_image(path);
        ASSERT_TRUE(opened);
        Bytes data(blocks);
        for (std::uint64_t i = 0; i < blocks; ++i) data[i] = byte_at(i);
        ASSERT_TRUE((*opened)->write(0, 0, ObjectKind::Data, data, 1, blocks));
    }
    const auto size_before = std::filesystem::file_size(path);
    auto opened = open_image(path);
    ASSERT_TRUE(opened);
    // Written over from the middle, at a block that starts its group (where the log can be
    // cut): everything after it is superseded, and the log is cut.
    const PartitionIndex& index = (*opened)->partition(0);
    std::uint64_t middle = (kChunks - 10) * kChunk;
    while (index.image_offset(middle) % 4096 != 0) ++middle;
    const Bytes one(1, byte_at(middle));
    ASSERT_TRUE((*opened)->write(0, middle, ObjectKind::Data, one, 1, 1));
    ASSERT_LT(std::filesystem::file_size(path), size_before) << "the log was cut";
    objects = middle + 1;
    expect_every_object(**opened, objects, "after the cut", false);
    EXPECT_FALSE((*opened)->health().index_damaged) << "no chunk failed to read back";
}

// Rewrites of one partition that outgrow the slack, with blocks of the other after them (so
// that the log is not cut), compact the image into a new one, whose index the image takes: the
// other partition's chunks, all copied and kept in the new image, leave memory as any kept
// chunk.
TEST_F(LongRunTest, ACompactedImageHoldsAFewChunks) {
    ASSERT_TRUE(CartridgeImage::create(path, {1ull << 30, {256}, false, 0x81}));
    auto opened = open_image(path);
    ASSERT_TRUE(opened);
    const std::uint64_t blocks = kChunks * kChunk;
    Bytes data(blocks);
    for (std::uint64_t i = 0; i < blocks; ++i) data[i] = byte_at(i);
    ASSERT_TRUE((*opened)->write(1, 0, ObjectKind::Data, data, 1, blocks));
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    struct stat now = before;
    for (std::uint64_t round = 0; round < 8 && now.st_ino == before.st_ino; ++round) {
        ASSERT_TRUE((*opened)->write(0, 0, ObjectKind::Data, data, 1, blocks));
        ASSERT_TRUE((*opened)->write(1, blocks + round, ObjectKind::Data, data, 1, 1));
        ASSERT_EQ(::stat(path.c_str(), &now), 0);
    }
    ASSERT_NE(now.st_ino, before.st_ino) << "the image was compacted into a new file";
    const PartitionIndex& other = (*opened)->partition(1);
    EXPECT_LE(other.chunks_in_memory(), kMostInMemory);
    Bytes block(1);
    std::vector<std::uint8_t> overflow;
    for (std::uint64_t p = 0; p < blocks; p += 97) {
        const auto got = (*opened)->read(1, p, block, overflow);
        ASSERT_TRUE(got && got->status == ReadStatus::Ok) << p;
        ASSERT_EQ(block[0], byte_at(p)) << p;
        ASSERT_LE(other.chunks_in_memory(), kMostInMemory) << p;
    }
    EXPECT_FALSE((*opened)->health().index_damaged);
}

}  // namespace
}  // namespace zrt::sim::test
