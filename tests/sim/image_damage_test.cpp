// Damage to a cartridge image: each damaged object answers as a bad spot on tape does (MEDIUM
// ERROR, the next command past it working), what follows it reads back byte for byte, nothing
// is returned wrong as good, and commands that do not write never change the log or the size.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "sim/cartridge_image.h"
#include "sim/image_format.h"
#include "tests/sim/sim_fixture.h"

namespace zrt::sim::test {
namespace {

constexpr std::uint64_t kLogStart = 4096;
constexpr std::uint64_t kRecordSize = 64;
constexpr std::uint64_t kSlotA = 512;
constexpr std::uint64_t kSlotB = 1024;
constexpr std::uint64_t kHeaderCopy = 256;
constexpr std::uint32_t kReadLength = 1u << 17;
constexpr SenseCode kUnrecoveredReadError{kSenseKeyMediumError, 0x11, 0x00};
constexpr SenseCode kMediumFormatCorrupted{kSenseKeyMediumError, 0x31, 0x00};
constexpr SenseCode kEndOfData{kSenseKeyBlankCheck, 0x00, 0x05};
constexpr SenseCode kWriteProtected{kSenseKeyDataProtect, 0x27, 0x00};
constexpr std::uint64_t kToTheEnd = ~std::uint64_t{0};

// Reports setmarks, so that a read-through shows them; variable blocks.
void report_setmarks(Transport& drive) {
    Bytes select = {0, 0, 0x10, 8, 0x7F, 0, 0, 0, 0, 0, 0, 0};
    const Bytes configuration = {0x10, 0x0E, 0, 0, 0, 0, 0, 0, 0x60, 0, 0x18, 0, 0, 0, 0, 0};
    select.insert(select.end(), configuration.begin(), configuration.end());
    ASSERT_TRUE(
        send_out(drive, {0x15, 0x10, 0, 0, static_cast<std::uint8_t>(select.size()), 0}, select)
            .good());
}

// Reads a partition from its beginning to its end of data, one token per READ: the tag of
// the expected block it returned ("W" for bytes that are no expected block), F filemark,
// S setmark, X medium error, E end of data.
std::string read_through(Transport& drive, const std::vector<Bytes>& blocks,
                         std::uint8_t partition = 0) {
    EXPECT_TRUE(send(drive, locate10(0, partition)).good());
    std::string tokens;
    for (int reads = 0; reads < 64; ++reads) {
        const Answer answer = send_in(drive, read6(kReadLength, false, true), kReadLength);
        std::string token;
        if (answer.good()) {
            token = "W";
            for (std::size_t tag = 0; tag < blocks.size(); ++tag) {
                if (answer.data == blocks[tag]) token = std::to_string(tag);
            }
        } else if (answer.key() == kSenseKeyNoSense && answer.filemark()) {
            token = answer.ascq() == 0x01 ? "F" : "S";
        } else if (answer.is(kUnrecoveredReadError)) {
            token = "X";
        } else if (answer.is(kEndOfData)) {
            token = "E";
        } else {
            token = "?" + std::to_string(answer.key());
        }
        tokens += tokens.empty() ? token : " " + token;
        if (token == "E" || token[0] == '?') break;
    }
    return tokens;
}

Result<std::unique_ptr<EmulatedDrive>> open_taking_attention(const std::filesystem::path& image) {
    auto opened = EmulatedDrive::open(image);
    if (opened) send_in(**opened, {0x03, 0, 0, 0, 26, 0}, 26);
    return opened;
}

// The image every damage case starts from: 0 1 F 2 S 3 F, synced by each filemark, the drive
// rewound and reporting setmarks. With a tail, block 4 follows unsynced: the image is as a
// drive killed after writing it leaves it.
struct Fixture {
    std::vector<Bytes> blocks;
    std::vector<LaidOutEntry> entries;  // each entry, then the tail's block
    Bytes clean;
    Bytes with_tail;
};

Fixture make_fixture(const std::filesystem::path& directory) {
    Fixture fixture;
    const std::array<std::size_t, 5> lengths = {300, 500, 700, 400, 600};
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        fixture.blocks.push_back(pattern(lengths[i], static_cast<std::uint32_t>(100 + i)));
    }
    const auto path = directory / "fixture.img";
    EXPECT_TRUE(create_cartridge(path, {kTestCapacity, {}, false, 0x81}));
    {
        auto opened = open_taking_attention(path);
        EmulatedDrive& drive = **opened;
        report_setmarks(drive);
        const auto block = [&](std::size_t tag) {
            EXPECT_TRUE(send_out(drive, write6(static_cast<std::uint32_t>(lengths[tag])),
                                 fixture.blocks[tag])
                            .good());
        };
        block(0);
        block(1);
        EXPECT_TRUE(send(drive, write_filemarks6(1)).good());
        block(2);
        EXPECT_TRUE(send(drive, write_filemarks6(1, true)).good());
        block(3);
        EXPECT_TRUE(send(drive, write_filemarks6(1)).good());
        EXPECT_TRUE(send(drive, locate10(0)).good());
    }
    fixture.clean = read_file(path);
    {
        auto opened = EmulatedDrive::open(path);
        EmulatedDrive& drive = **opened;
        EXPECT_TRUE(send(drive, space6(3, 0)).good());
        EXPECT_TRUE(
            send_out(drive, write6(static_cast<std::uint32_t>(lengths[4])), fixture.blocks[4])
                .good());
        fixture.with_tail = read_file(path);
        EXPECT_TRUE(send(drive, locate10(0)).good());
    }
    fixture.entries = laid_out_entries(fixture.with_tail);
    EXPECT_EQ(fixture.entries.size(), 8u);
    EXPECT_EQ(fixture.clean.size(), fixture.entries.back().group);
    std::filesystem::remove(path);
    return fixture;
}

const Fixture& fixture() {
    static const ScratchDirectory directory;
    static const Fixture made = make_fixture(directory.path());
    return made;
}

// The entry indexes of the fixture's objects.
enum Entry : std::size_t { Block0, Block1, Filemark1, Block2, Setmark, Block3, Filemark2, End };

struct Damage {
    enum Kind { Flip, Zero, Cut } kind = Flip;
    std::function<std::uint64_t(const Fixture&)> at;
    std::uint64_t length = 1;  // bytes zeroed; the bit flipped for Flip
    bool tail = false;         // applied to the image with its unsynced tail
    // A second byte whose same bit (bit 0 after zeroing) is flipped too.
    std::function<std::uint64_t(const Fixture&)> also = nullptr;
    // Zero: where the bytes zeroed end, in place of `length`.
    std::function<std::uint64_t(const Fixture&)> through = nullptr;
};

Bytes damaged_bytes(const Fixture& f, const Damage& damage) {
    Bytes bytes = damage.tail ? f.with_tail : f.clean;
    const std::uint64_t at = damage.at(f);
    switch (damage.kind) {
    case Damage::Flip:
        bytes.at(at) ^= static_cast<std::uint8_t>(1u << damage.length);
        break;
    case Damage::Zero:
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    std::min<std::uint64_t>(damage.through ? damage.through(f) - at : damage.length,
                                            bytes.size() - at),
                    0);
        break;
    case Damage::Cut:
        bytes.resize(at);
        break;
    }
    if (damage.also) {
        const std::uint64_t bit = damage.kind == Damage::Flip ? damage.length : 0;
        bytes.at(damage.also(f)) ^= static_cast<std::uint8_t>(1u << bit);
    }
    return bytes;
}

// A field of an entry's record (record_field::), a byte of its payload, its group's start.
std::function<std::uint64_t(const Fixture&)> record(Entry e, std::uint64_t field = 0) {
    return [e, field](const Fixture& f) { return f.entries[e].record + field; };
}
std::function<std::uint64_t(const Fixture&)> payload(Entry e, std::uint64_t byte = 0) {
    return [e, byte](const Fixture& f) { return f.entries[e].payload + byte; };
}
std::function<std::uint64_t(const Fixture&)> group(Entry e) {
    return [e](const Fixture& f) { return f.entries[e].group; };
}
std::function<std::uint64_t(const Fixture&)> fixed(std::uint64_t at) {
    return [at](const Fixture&) { return at; };
}

using namespace record_field;
struct DamageCase {
    const char* name;
    Damage damage;
    const char* reads;  // what a read-through then finds
    bool opens = true;
    bool appending_refused = false;  // a write at the end of data
    // Its header or state is lost: it opens read-only, writes refused as write-protected.
    bool read_only = false;
};

const char* const kClean = "0 1 F 2 S 3 F E";
// What follows the last valid entry is not known: every read there is a medium error, to the
// read-through's bound.
const std::string kTailKeptAsDamageReads = [] {
    std::string reads = "0 1 F 2 S 3 F";
    for (int i = 7; i < 64; ++i) reads += " X";
    return reads;
}();
const char* const kTailKeptAsDamage = kTailKeptAsDamageReads.c_str();

class DamageTableTest : public ::testing::TestWithParam<DamageCase> {
protected:
    ScratchDirectory directory;
};

TEST_P(DamageTableTest, CostsOnlyTheDamagedObjectAndReadsChangeNothing) {
    const DamageCase& c = GetParam();
    const Fixture& f = fixture();
    const auto path = directory.path() / "damaged.img";
    const Bytes damaged = damaged_bytes(f, c.damage);
    write_file(path, damaged);

    for (int opening = 0; opening < 2; ++opening) {
        auto opened = open_taking_attention(path);
        if (!c.opens) {
            ASSERT_FALSE(opened);
            EXPECT_NE(opened.error().message.find("not a ZRT cartridge image"), std::string::npos)
                << opened.error().message;
            EXPECT_EQ(read_file(path), damaged);
            return;
        }
        ASSERT_TRUE(opened) << opened.error().message;
        report_setmarks(**opened);  // a drive left open comes back as powered on
        EXPECT_EQ(read_through(**opened, f.blocks), c.reads) << "opening " << opening;
        // Positioned back where the image was left, as is its state otherwise.
        ASSERT_TRUE(send(**opened, locate10(0)).good());
        opened->reset();
        const Bytes after = read_file(path);
        ASSERT_EQ(after.size(), damaged.size()) << "opening " << opening << " changed the size";
        EXPECT_TRUE(std::equal(after.begin() + kLogStart, after.end(), damaged.begin() + kLogStart))
            << "opening " << opening << " changed the log";
    }

    auto opened = open_taking_attention(path);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(send(**opened, space6(3, 0)).good() || c.appending_refused);
    const Answer append = send_out(**opened, write6(100), pattern(100, 7));
    if (c.appending_refused) {
        EXPECT_TRUE(append.is(c.read_only ? kWriteProtected : kMediumFormatCorrupted))
            << "sense key " << int(append.key());
        opened->reset();
        EXPECT_EQ(read_file(path).size(), damaged.size()) << "a refused write changes nothing";
    } else {
        EXPECT_TRUE(append.good()) << "sense key " << int(append.key());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Structures, DamageTableTest,
    ::testing::Values(
        DamageCase{"NoDamage", {Damage::Zero, fixed(0), 0, false}, kClean},
        // The header: its copy serves; a version is believed only from a header that verifies.
        DamageCase{"HeaderCapacityFlipped", {Damage::Flip, fixed(16), 3, false}, kClean},
        DamageCase{"HeaderVersionFlipped", {Damage::Flip, fixed(11), 1, false}, kClean},
        DamageCase{"HeaderMagicFlipped", {Damage::Flip, fixed(0), 0, false}, kClean},
        // Both headers lost: the state slot tells the format and capacity; read-only.
        DamageCase{"HeaderAndItsCopyZeroed",
                   {Damage::Zero, fixed(8), kHeaderCopy + 24, false},
                   kClean,
                   true,
                   true,
                   true},
        DamageCase{"VersionDamagedInBothHeaders",
                   {Damage::Flip, fixed(11), 1, false, fixed(kHeaderCopy + 11)},
                   kClean,
                   true,
                   true,
                   true},
        DamageCase{"CapacityDamagedInBothHeaders",
                   {Damage::Flip, fixed(16), 6, false, fixed(kHeaderCopy + 16)},
                   kClean,
                   true,
                   true,
                   true},
        // Both slots, or the whole first page, lost: the entries tell the rest; read-only.
        DamageCase{"BothSlotsZeroed",
                   {Damage::Zero, fixed(kSlotA), kSlotB + 128 - kSlotA, false},
                   kClean,
                   true,
                   true,
                   true},
        DamageCase{"FirstPageZeroed",
                   {Damage::Zero, fixed(0), kLogStart, false},
                   kClean,
                   true,
                   true,
                   true},
        DamageCase{"FirstPageZeroedWithItsTail",
                   {Damage::Zero, fixed(0), kLogStart, true},
                   "0 1 F 2 S 3 F 4 E",
                   true,
                   true,
                   true},
        DamageCase{"FirstPageZeroedAndABlockMagicFlipped",
                   {Damage::Zero, fixed(0), kLogStart, false, record(Block1, kMagic)},
                   "0 X F 2 S 3 F E",
                   true,
                   true,
                   true},
        // Nothing verifies anywhere: not a cartridge image.
        DamageCase{"EverythingZeroed", {Damage::Zero, fixed(0), kToTheEnd, false}, "", false},
        // Each state slot: the other serves.
        DamageCase{"SlotAFlipped", {Damage::Flip, fixed(kSlotA + 24), 0, false}, kClean},
        DamageCase{"SlotBFlipped", {Damage::Flip, fixed(kSlotB + 24), 0, false}, kClean},
        DamageCase{"SlotAZeroed", {Damage::Zero, fixed(kSlotA), 128, false}, kClean},
        DamageCase{"SlotBZeroed", {Damage::Zero, fixed(kSlotB), 128, false}, kClean},
        // A block's record, field by field, and its data.
        DamageCase{"BlockMagicFlipped",
                   {Damage::Flip, record(Block1, kMagic), 2, false},
                   "0 X F 2 S 3 F E",
                   true,
                   true},
        DamageCase{"BlockKindFlipped",
                   {Damage::Flip, record(Block1, kKind), 1, false},
                   "0 X F 2 S 3 F E",
                   true,
                   true},
        DamageCase{"BlockLengthFlipped",
                   {Damage::Flip, record(Block1, kLength), 4, false},
                   "0 X F 2 S 3 F E",
                   true,
                   true},
        DamageCase{"BlockPositionFlipped",
                   {Damage::Flip, record(Block1, kPosition), 0, false},
                   "0 X F 2 S 3 F E",
                   true,
                   true},
        DamageCase{"BlockNumberFlipped",
                   {Damage::Flip, record(Block1, kNumber), 0, false},
                   "0 X F 2 S 3 F E",
                   true,
                   true},
        DamageCase{"BlockChecksumFlipped",
                   {Damage::Flip, record(Block1, kPayloadChecksum), 5, false},
                   "0 X F 2 S 3 F E",
                   true,
                   true},
        DamageCase{"BlockPayloadOffsetFlipped",
                   {Damage::Flip, record(Block1, kPayloadOffset + 1), 4, false},
                   "0 X F 2 S 3 F E",
                   true,
                   true},
        // A whole record page: its group's entries are lost, and the scan takes up the next
        // group on its page boundary.
        DamageCase{"RecordPageZeroed",
                   {Damage::Zero, group(Block2), 4096, false},
                   "0 1 F X X 3 F E",
                   true,
                   true},
        DamageCase{"BlockRecordZeroed",
                   {Damage::Zero, record(Block2), kRecordSize, false},
                   "0 1 F X S 3 F E",
                   true,
                   true},
        // Damaged data is found when it is read; nothing else is lost, and later runs know of
        // it: writing after it is refused as after any damage.
        DamageCase{"BlockDataFlipped",
                   {Damage::Flip, payload(Block1, 99), 6, false},
                   "0 X F 2 S 3 F E",
                   true,
                   true},
        DamageCase{"BlockDataZeroed",
                   {Damage::Zero, payload(Block3), 400, false},
                   "0 1 F 2 S X F E",
                   true,
                   true},
        // Each mark kind and field: a filemark never becomes a setmark nor moves.
        DamageCase{"FilemarkKindFlipped",
                   {Damage::Flip, record(Filemark1, kKind), 0, false},
                   "0 1 X 2 S 3 F E",
                   true,
                   true},
        DamageCase{"FilemarkPartitionFlipped",
                   {Damage::Flip, record(Filemark1, kPartition), 0, false},
                   "0 1 X 2 S 3 F E",
                   true,
                   true},
        DamageCase{"FilemarkPositionFlipped",
                   {Damage::Flip, record(Filemark1, kPosition), 1, false},
                   "0 1 X 2 S 3 F E",
                   true,
                   true},
        DamageCase{"FilemarkEpochFlipped",
                   {Damage::Flip, record(Filemark1, kEpoch), 0, false},
                   "0 1 X 2 S 3 F E",
                   true,
                   true},
        DamageCase{"SetmarkKindFlipped",
                   {Damage::Flip, record(Setmark, kKind), 1, false},
                   "0 1 F 2 X 3 F E",
                   true,
                   true},
        DamageCase{"LastFilemarkFlipped",
                   {Damage::Flip, record(Filemark2, kChecksum), 7, false},
                   "0 1 F 2 S 3 X E",
                   true,
                   true},
        // A stretch of several entries: from block 1's record through the setmark's, in the
        // next group; block 0's payload lies within it, after its group's records.
        DamageCase{"FourEntriesZeroed",
                   {Damage::Zero, record(Block1), 0, false, nullptr, record(Setmark, kRecordSize)},
                   "X X X X X 3 F E",
                   true,
                   true},
        // Cuts inside the durable part: the state slot promised what follows. A cut through a
        // group's payloads keeps the marks its records hold.
        DamageCase{"CutAtABoundaryBeforeTheDurableEnd",
                   {Damage::Cut, group(Block2), 0, false},
                   "0 1 F X X X X E",
                   true,
                   true},
        DamageCase{"CutInsideARecordPageBeforeTheDurableEnd",
                   {Damage::Cut, record(Filemark1), 0, false},
                   "X X X X X X X E",
                   true,
                   true},
        DamageCase{"CutInsideABlockBeforeTheDurableEnd",
                   {Damage::Cut, payload(Block2, 10), 0, false},
                   "0 1 F X S X X E",
                   true,
                   true},
        // Past the durable end: a torn tail (no valid entry after it) is no damage.
        DamageCase{"CutAtABoundaryAfterTheDurableEnd", {Damage::Cut, group(End), 0, true}, kClean},
        DamageCase{"TailCutShort", {Damage::Cut, payload(End, 300), 0, true}, kClean},
        DamageCase{"TailRecordFlipped", {Damage::Flip, record(End, kPosition), 0, true}, kClean},
        DamageCase{"TailRecordsNeverWritten",
                   {Damage::Zero, record(End), kRecordSize, true},
                   kClean},
        DamageCase{"TailDataFlipped", {Damage::Flip, payload(End, 5), 0, true}, kClean},
        DamageCase{"TailWhole", {Damage::Zero, fixed(0), 0, true}, "0 1 F 2 S 3 F 4 E"},
        // A damaged state slot may have promised the damaged tail: it is kept as damage, and a
        // run that only reads does not write the slot over and so forget it.
        DamageCase{"TailDataAndASlotFlipped",
                   {Damage::Flip, payload(End, 5), 0, true, fixed(kSlotA + 24)},
                   kTailKeptAsDamage,
                   true,
                   true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The generation of the image's records, as a cut of the log back leaves them: `edit` sets the
// slot's and those of some entries' records, each sealed again, in the fixture's image (with
// its tail or not).
struct GenerationCase {
    const char* name;
    bool tail;
    std::uint32_t slot;
    std::vector<std::pair<Entry, std::uint32_t>> records;
    const char* reads;
    bool appending_refused;
};

class GenerationTest : public ::testing::TestWithParam<GenerationCase> {
protected:
    ScratchDirectory directory;
};

TEST_P(GenerationTest, OnlyTheSlotsGenerationIsATailAndALowerOneEndsTheLog) {
    const GenerationCase& c = GetParam();
    const Fixture& f = fixture();
    Bytes bytes = c.tail ? f.with_tail : f.clean;
    const format::SlotChoice slots =
        format::choose_slot(bytes, kMaximumCapacityUnits, format::kGroupedFormatVersion);
    ASSERT_TRUE(slots.current);
    format::Slot slot = *slots.current;
    slot.generation = c.slot;
    const auto slot_bytes = format::encode_slot(slot, format::kGroupedFormatVersion);
    std::copy(slot_bytes.begin(), slot_bytes.end(),
              bytes.begin() + static_cast<std::ptrdiff_t>(kSlotA + (slot.sequence % 2) * 512));
    for (const auto& [e, generation] : c.records) {
        const std::uint64_t at = f.entries[e].record;
        format::GroupRecord record;
        ASSERT_TRUE(format::decode_record(std::span(bytes).subspan(at, kRecordSize), at, record));
        record.generation = generation;
        format::encode_record(std::span(bytes).subspan(at, kRecordSize), record, at);
    }
    const auto path = directory.path() / "generations.img";
    write_file(path, bytes);
    {
        auto opened = open_taking_attention(path);
        ASSERT_TRUE(opened) << opened.error().message;
        report_setmarks(**opened);
        EXPECT_EQ(read_through(**opened, f.blocks), c.reads);
        ASSERT_TRUE(send(**opened, space6(3, 0)).good() || c.appending_refused);
        const Answer append = send_out(**opened, write6(100), pattern(100, 7));
        EXPECT_EQ(append.good(), !c.appending_refused) << "sense key " << int(append.key());
    }
    if (c.appending_refused) return;
    // What was appended carries the slot's generation, after the records it follows.
    auto opened = open_taking_attention(path);
    ASSERT_TRUE(opened);
    const std::vector<LaidOutEntry> entries = laid_out_entries(read_file(path));
    const Bytes after = read_file(path);
    format::GroupRecord last;
    ASSERT_TRUE(format::decode_record(std::span(after).subspan(entries.back().record, kRecordSize),
                                      entries.back().record, last));
    EXPECT_EQ(last.generation, c.slot);
    // The objects read through, and the block appended in place of end of data.
    const auto tokens =
        static_cast<std::uint64_t>(std::count(c.reads, c.reads + std::strlen(c.reads), ' ') + 1);
    EXPECT_EQ((*opened)->partition_status(0).end_of_data, tokens);
}

INSTANTIATE_TEST_SUITE_P(
    Records, GenerationTest,
    ::testing::Values(
        GenerationCase{"AllOfTheSlots", true, 0, {}, "0 1 F 2 S 3 F 4 E", false},
        // Past the durable end, records of an older generation are what a cut left behind.
        GenerationCase{"TailOfAnOlderGeneration", true, 1, {}, kClean, false},
        GenerationCase{"TailOfTheSlotsAfterOlderOnes",
                       true,
                       1,
                       {{End, 1}},
                       "0 1 F 2 S 3 F 4 E",
                       false},
        // In the order of the file generations never decrease: a lower one ends the log, here
        // before the durable end, which then finds entries missing.
        GenerationCase{"ALowerGenerationEndsTheLog",
                       false,
                       1,
                       {{Block2, 1}, {Setmark, 1}},
                       "0 1 F 2 S X X E",
                       true},
        // A record may never carry a generation above the slot's.
        GenerationCase{"AboveTheSlots", false, 0, {{Block1, 1}}, "0 X F 2 S 3 F E", true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The sweep: every bit of every entry's record flipped in turn, the image opened twice. A flip
// may cost the object it hit, reported as a medium error at its position; no other object may
// change, none may be lost, and the image's size stays.
TEST(DamageSweepTest, NoHeaderBitFlipLosesOrChangesData) {
    const Fixture& f = fixture();
    ScratchDirectory directory;
    const auto path = directory.path() / "flipped.img";
    const std::vector<std::string> clean = [] {
        std::vector<std::string> tokens;
        std::istringstream words(kClean);
        for (std::string word; words >> word;) tokens.push_back(word);
        return tokens;
    }();
    std::map<std::string, int> outcomes;
    int flips = 0;
    int losses = 0;
    for (std::size_t e = Block0; e < End; ++e) {
        for (std::uint64_t byte = 0; byte < kRecordSize; ++byte) {
            for (std::uint64_t bit = 0; bit < 8; ++bit) {
                Bytes bytes = f.clean;
                bytes.at(f.entries[e].record + byte) ^= static_cast<std::uint8_t>(1u << bit);
                write_file(path, bytes);
                ++flips;
                std::string first;
                for (int opening = 0; opening < 2; ++opening) {
                    auto opened = open_taking_attention(path);
                    ASSERT_TRUE(opened) << opened.error().message;
                    const std::string reads = read_through(**opened, f.blocks);
                    ASSERT_TRUE(send(**opened, locate10(0)).good());
                    opened->reset();
                    ASSERT_EQ(read_file(path).size(), bytes.size())
                        << "entry " << e << " byte " << byte << " bit " << bit;
                    if (opening == 0) {
                        first = reads;
                        std::istringstream words(reads);
                        std::vector<std::string> tokens;
                        for (std::string word; words >> word;) tokens.push_back(word);
                        bool lost = tokens.size() != clean.size();
                        int damaged = 0;
                        for (std::size_t i = 0; !lost && i < tokens.size(); ++i) {
                            if (tokens[i] == "X") {
                                ++damaged;
                            } else if (tokens[i] != clean[i]) {
                                lost = true;
                            }
                        }
                        losses += lost ? 1 : 0;
                        EXPECT_FALSE(lost)
                            << "entry " << e << " byte " << byte << " bit " << bit << ": " << reads;
                        ++outcomes[lost           ? "lost or changed"
                                   : damaged == 0 ? "no object lost"
                                   : damaged == 1 ? "the object hit reads as damaged"
                                                  : "more objects read as damaged"];
                    } else {
                        EXPECT_EQ(reads, first) << "the second opening found otherwise";
                    }
                }
            }
        }
    }
    ::testing::Test::RecordProperty("flips", flips);
    ::testing::Test::RecordProperty("losses", losses);
    for (const auto& [outcome, count] : outcomes) {
        std::cout << "flips: " << count << " of " << flips << ": " << outcome << "\n";
    }
}

// The reproductions find their offsets from the image's size as it grows, whatever the size
// of an entry.
std::uint64_t size_of(const std::filesystem::path& path) {
    return std::filesystem::file_size(path);
}

// Five files of 200 KiB; the first block of the second loses a bit of its magic. Opening the
// image twice, as two runs of `status` do, changes nothing; every other block still reads.
TEST(DamageReproductionTest, ADamagedBlockCostsOnlyItselfOverRepeatedOpenings) {
    ScratchDirectory directory;
    const auto path = directory.path() / "five.img";
    ASSERT_TRUE(create_cartridge(path, {kTestCapacity, {}, false, 0x81}));
    const std::array<std::uint32_t, 4> lengths = {65536, 65536, 65536, 8192};
    std::vector<Bytes> blocks;
    std::vector<std::uint64_t> file_offsets;
    {
        auto opened = open_taking_attention(path);
        ASSERT_TRUE(opened);
        report_setmarks(**opened);
        for (std::uint32_t file = 0; file < 5; ++file) {
            file_offsets.push_back(size_of(path));
            for (const std::uint32_t length : lengths) {
                blocks.push_back(pattern(length, static_cast<std::uint32_t>(blocks.size())));
                ASSERT_TRUE(send_out(**opened, write6(length), blocks.back()).good());
            }
            ASSERT_TRUE(send(**opened, write_filemarks6(1)).good());
        }
        ASSERT_TRUE(send(**opened, locate10(0)).good());
    }
    Bytes bytes = read_file(path);
    bytes.at(file_offsets[1]) ^= 0x01;
    write_file(path, bytes);
    for (int opening = 0; opening < 2; ++opening) {
        ASSERT_TRUE(open_taking_attention(path));
        EXPECT_EQ(read_file(path), bytes) << "opening " << opening << " changed the image";
    }
    auto opened = open_taking_attention(path);
    ASSERT_TRUE(opened);
    EXPECT_EQ(read_through(**opened, blocks),
              "0 1 2 3 F X 5 6 7 F 8 9 10 11 F 12 13 14 15 F 16 17 18 19 F E");
    ASSERT_TRUE(send(**opened, space6(3, 0)).good());
    EXPECT_TRUE(send_out(**opened, write6(10), pattern(10, 1)).is(kMediumFormatCorrupted))
        << "writing after the damage is refused";
}

// "AAAA", a filemark, "BBBB", a filemark; returns the image's size after each of the four.
std::vector<std::uint64_t> two_small_files(const std::filesystem::path& path,
                                           const std::vector<Bytes>& blocks) {
    EXPECT_TRUE(create_cartridge(path, {kTestCapacity, {}, false, 0x81}));
    std::vector<std::uint64_t> sizes;
    auto opened = open_taking_attention(path);
    report_setmarks(**opened);
    for (const Bytes& block : blocks) {
        EXPECT_TRUE(send_out(**opened, write6(4), block).good());
        sizes.push_back(size_of(path));
        EXPECT_TRUE(send(**opened, write_filemarks6(1)).good());
        sizes.push_back(size_of(path));
    }
    EXPECT_TRUE(send(**opened, locate10(0)).good());
    return sizes;
}

TEST(DamageReproductionTest, AFilemarkWithAFlippedKindNeverJoinsTwoFiles) {
    ScratchDirectory directory;
    const auto path = directory.path() / "marks.img";
    const std::vector<Bytes> blocks = {Bytes(4, 'A'), Bytes(4, 'B')};
    two_small_files(path, blocks);
    Bytes bytes = read_file(path);
    bytes.at(laid_out_entries(bytes).at(1).record + kKind) ^= 0x01;  // the filemark's: a setmark's
    write_file(path, bytes);
    auto opened = open_taking_attention(path);
    ASSERT_TRUE(opened);
    EXPECT_EQ(read_through(**opened, blocks), "0 X 1 F E");
}

TEST(DamageReproductionTest, AnImageCutAtAnEntryBoundaryInsideItsDurablePartIsDamagedThere) {
    ScratchDirectory directory;
    const auto path = directory.path() / "cut.img";
    const std::vector<Bytes> blocks = {Bytes(4, 'A'), Bytes(4, 'B')};
    const auto sizes = two_small_files(path, blocks);
    std::filesystem::resize_file(path, sizes[1]);
    auto opened = open_taking_attention(path);
    ASSERT_TRUE(opened);
    EXPECT_EQ(read_through(**opened, blocks), "0 F X X E");
    ASSERT_TRUE(send(**opened, space6(3, 0)).good());
    EXPECT_TRUE(send_out(**opened, write6(4), blocks[0]).is(kMediumFormatCorrupted));
    opened->reset();
    EXPECT_EQ(size_of(path), sizes[1]);
}

// A block whose data fails its check when read stays known to every later run, without the
// log or the image's size changing, until it is written over; repair leaves it out and leaves
// the image as it was.
TEST(ReadDamageTest, IsKnownToLaterRunsUntilWrittenOver) {
    const Fixture& f = fixture();
    ScratchDirectory directory;
    const auto path = directory.path() / "read-damage.img";
    const Damage data_bit{Damage::Flip, payload(Block1, 99), 6, false};
    const Bytes damaged = damaged_bytes(f, data_bit);
    write_file(path, damaged);
    const auto log_unchanged = [&] {
        const Bytes now = read_file(path);
        return now.size() == damaged.size() &&
               std::equal(now.begin() + kLogStart, now.end(), damaged.begin() + kLogStart);
    };
    {
        auto opened = open_taking_attention(path);
        ASSERT_TRUE(opened);
        EXPECT_FALSE((*opened)->health().any()) << "not read yet: not known";
        ASSERT_TRUE(send_in(**opened, read6(kReadLength, false, true), kReadLength).good());
        EXPECT_TRUE(send_in(**opened, read6(kReadLength, false, true), kReadLength)
                        .is(kUnrecoveredReadError));
        EXPECT_EQ((*opened)->health().damaged_objects[0], 1u) << "known in the run that read it";
    }
    EXPECT_TRUE(log_unchanged());
    for (int run = 0; run < 2; ++run) {
        auto opened = open_taking_attention(path);
        ASSERT_TRUE(opened);
        const ImageHealth health = (*opened)->health();
        EXPECT_TRUE(health.data_damaged()) << "run " << run;
        ASSERT_EQ(health.listed.size(), 1u) << "run " << run;
        EXPECT_EQ(health.listed[0].position, 1u);
        ASSERT_TRUE(send(**opened, space6(3, 0)).good());
        EXPECT_TRUE(send_out(**opened, write6(100), pattern(100, 7)).is(kMediumFormatCorrupted))
            << "run " << run << ": writing after it is refused";
    }
    EXPECT_TRUE(log_unchanged());

    const auto copy = directory.path() / "copy.img";
    const auto copied = copy_readable_cartridge(path, copy);
    ASSERT_TRUE(copied) << copied.error().message;
    ASSERT_EQ(copied->left_out.size(), 1u);
    EXPECT_EQ(copied->left_out[0].position, 1u);
    const Bytes before_rewrite = read_file(path);
    EXPECT_TRUE(log_unchanged());

    {
        auto opened = open_taking_attention(path);
        ASSERT_TRUE(opened);
        EXPECT_EQ(read_file(path), before_rewrite) << "repair changed the image";
        ASSERT_TRUE(send(**opened, locate10(0)).good());
        ASSERT_TRUE(send_out(**opened, write6(100), pattern(100, 7)).good())
            << "rewriting from the beginning of the partition is taken";
        ASSERT_TRUE(send(**opened, write_filemarks6(1)).good());
    }
    auto opened = open_taking_attention(path);
    ASSERT_TRUE(opened);
    EXPECT_FALSE((*opened)->health().any()) << "written over: nothing damaged is left";
}

class DamagedDriveTest : public DriveFixture {
protected:
    // Writes 0 F 1 F 2 F, damages the first filemark's record, and reopens.
    void damage_first_filemark() {
        for (std::uint32_t i = 0; i < 3; ++i) {
            write_block(200, i);
            write_marks(1);
        }
        drive.reset();
        Bytes bytes = read_file(image);
        bytes.at(laid_out_entries(bytes).at(1).record + kKind) ^= 0x01;
        write_file(image, bytes);
        reopen();
    }
};

TEST_F(DamagedDriveTest, SpacingStopsPastADamagedMarkAndGoesOnFromThere) {
    damage_first_filemark();
    ASSERT_TRUE(command(locate10(0)).good());
    const Answer over = command(space6(1, 2));
    EXPECT_TRUE(over.is(kUnrecoveredReadError));
    EXPECT_EQ(over.information(), 2) << "no filemark was spaced";
    EXPECT_EQ(position(), 2u) << "past the damaged object";
    EXPECT_TRUE(command(space6(1, 1)).good());
    EXPECT_EQ(position(), 4u);
    EXPECT_TRUE(command(space6(1, -1)).good());
    EXPECT_EQ(position(), 3u);
    const Answer back = command(space6(0, -3));
    EXPECT_TRUE(back.is(kUnrecoveredReadError));
    EXPECT_EQ(position(), 1u) << "backwards, before the damaged object";
    EXPECT_TRUE(command(space6(0, -1)).good());
    EXPECT_EQ(position(), 0u);
    ASSERT_TRUE(command(space6(3, 0)).good());
    EXPECT_EQ(position(), 6u);
    ASSERT_TRUE(command(locate10(4)).good());
    EXPECT_EQ(command_in(read6(200), 200).data, pattern(200, 2));
}

// Fixed blocks of one command are read from the image together (small ones in one piece with
// their headers, larger ones scattered straight into the host's buffer): a damaged one among
// them still ends the command with the blocks before it, and the next command goes on past it.
class DamagedFixedReadTest : public DamagedDriveTest,
                             public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(DamagedFixedReadTest, StopsAtADamagedBlockWithTheBlocksBeforeIt) {
    const std::uint32_t length = GetParam();
    const Bytes fixed = {0,
                         0,
                         0x10,
                         8,
                         0x7F,
                         0,
                         0,
                         0,
                         0,
                         static_cast<std::uint8_t>(length >> 16),
                         static_cast<std::uint8_t>(length >> 8),
                         static_cast<std::uint8_t>(length)};
    ASSERT_TRUE(command_out({0x15, 0x10, 0, 0, 12, 0}, fixed).good());
    Bytes data;
    for (std::uint32_t i = 0; i < 8; ++i) {
        const Bytes block = pattern(length, 20 + i);
        data.insert(data.end(), block.begin(), block.end());
    }
    ASSERT_TRUE(command_out(write6(8, true), data).good());
    ASSERT_TRUE(command(write_filemarks6(1)).good());
    drive.reset();
    Bytes bytes = read_file(image);
    const Bytes sixth = pattern(length, 25);
    const auto at = std::search(bytes.begin(), bytes.end(), sixth.begin(), sixth.end());
    ASSERT_NE(at, bytes.end());
    at[100] ^= 0x01;
    write_file(image, bytes);
    reopen();

    ASSERT_TRUE(command(locate10(0)).good());
    const Answer first = command_in(read6(8, true), 8 * length);
    EXPECT_TRUE(first.is(kUnrecoveredReadError));
    EXPECT_EQ(first.information(), 3);
    EXPECT_TRUE(first.data == Bytes(data.begin(), data.begin() + 5 * length));
    const Answer rest = command_in(read6(2, true), 2 * length);
    EXPECT_TRUE(rest.good());
    EXPECT_TRUE(rest.data == Bytes(data.begin() + 6 * length, data.end()));
}

INSTANTIATE_TEST_SUITE_P(BlockLengths, DamagedFixedReadTest, ::testing::Values(512u, 4096u));

TEST_F(DamagedDriveTest, RewritingThePartitionFromItsBeginningIsTheWayToWriteAgain) {
    damage_first_filemark();
    ASSERT_TRUE(command(locate10(2)).good());
    EXPECT_TRUE(command_out(write6(10), pattern(10, 9)).is(kMediumFormatCorrupted));
    EXPECT_TRUE(command(write_filemarks6(1)).is(kMediumFormatCorrupted));
    EXPECT_TRUE(command({0x19, 0, 0, 0, 0, 0}).is(kMediumFormatCorrupted)) << "erase";
    ASSERT_TRUE(command(locate10(0)).good());
    write_block(50, 9);
    write_marks(1);
    reopen();
    ASSERT_TRUE(command(locate10(0)).good());
    EXPECT_EQ(command_in(read6(50), 50).data, pattern(50, 9));
    EXPECT_TRUE(command_in(read6(50), 50).is({kSenseKeyNoSense, 0x00, 0x01}));
    EXPECT_TRUE(command_in(read6(50), 50).is(kEndOfData));
    write_block(60, 10);
    EXPECT_EQ(drive->partition_status(0).end_of_data, 3u);
}

TEST_F(DamagedDriveTest, AnUndamagedPartitionIsStillWrittenAndTheDamageStaysWhereItWas) {
    open({kTestCapacity, {10}, false, 0x81});
    for (std::uint32_t i = 0; i < 3; ++i) write_block(200, i);
    write_marks(1);
    ASSERT_TRUE(command(locate10(0, 1)).good());
    write_block(300, 10);
    write_marks(1);
    drive.reset();
    Bytes bytes = read_file(image);
    bytes.at(laid_out_entries(bytes).at(1).record + kPosition + 4) ^= 0x10;  // block 1's
    write_file(image, bytes);
    reopen();
    ASSERT_TRUE(command(locate10(2, 1)).good());
    write_block(400, 11);
    write_marks(1);
    for (int opening = 0; opening < 2; ++opening) {
        reopen();
        const std::vector<Bytes> blocks = {pattern(200, 0), pattern(200, 1), pattern(200, 2),
                                           pattern(300, 10), pattern(400, 11)};
        EXPECT_EQ(read_through(*drive, blocks, 0), "0 X 2 F E");
        EXPECT_EQ(read_through(*drive, blocks, 1), "3 F 4 F E");
    }
}

// With both state slots lost the partitions are those the records name: a second partition
// survives whole, and a cartridge of one partition does not gain one.
TEST_F(DamagedDriveTest, WithItsStateLostTheRecordsTellThePartitions) {
    open({kTestCapacity, {10}, false, 0x81});
    write_block(200, 0);
    write_marks(1);
    ASSERT_TRUE(command(locate10(0, 1)).good());
    write_block(300, 1);
    write_marks(1);
    drive.reset();
    Bytes bytes = read_file(image);
    std::fill(bytes.begin() + kSlotA, bytes.begin() + kSlotB + 128, 0);
    write_file(image, bytes);
    reopen();
    command_in({0x03, 0, 0, 0, 26, 0}, 26);  // comes back as after power-on
    EXPECT_EQ(drive->status().partition_count, 2);
    EXPECT_TRUE(drive->health().state_lost);
    const std::vector<Bytes> blocks = {pattern(200, 0), pattern(300, 1)};
    EXPECT_EQ(read_through(*drive, blocks, 0), "0 F E");
    EXPECT_EQ(read_through(*drive, blocks, 1), "1 F E");
    drive.reset();
    EXPECT_EQ(read_file(image), bytes) << "a read-only image is not written";

    open({kTestCapacity, {}, false, 0x81});
    write_block(200, 0);
    drive.reset();
    bytes = read_file(image);
    std::fill(bytes.begin() + kSlotA, bytes.begin() + kSlotB + 128, 0);
    write_file(image, bytes);
    reopen();
    EXPECT_EQ(drive->status().partition_count, 1);
}

// An image of the first format, made by the drive as it was (tests/sim/fixtures/format1.zrt):
// partition 0 holds 1300 bytes in blocks of 512, 512 and 276, a filemark, 700 bytes in blocks
// of 512 and 188, a setmark and a filemark; partition 1 a block of 400 bytes and a filemark.
// Byte i of the three files is (7i + 1), (13i + 5) and (3i + 11) modulo 251.
Bytes first_format_file(std::size_t length, std::size_t factor, std::size_t offset) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * factor + offset) % 251);
    }
    return bytes;
}

std::vector<Bytes> first_format_blocks() {
    const Bytes a = first_format_file(1300, 7, 1);
    const Bytes b = first_format_file(700, 13, 5);
    const Bytes c = first_format_file(400, 3, 11);
    return {Bytes(a.begin(), a.begin() + 512), Bytes(a.begin() + 512, a.begin() + 1024),
            Bytes(a.begin() + 1024, a.end()),  Bytes(b.begin(), b.begin() + 512),
            Bytes(b.begin() + 512, b.end()),   c};
}

class FirstFormatTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::copy_file(ZRT_FIRST_FORMAT_IMAGE, image);
        original = read_file(image);
    }
    ScratchDirectory directory;
    std::filesystem::path image = directory.path() / "old.zrt";
    Bytes original;
};

TEST_F(FirstFormatTest, OpensReadsAndIsLeftAsItWas) {
    for (int opening = 0; opening < 2; ++opening) {
        auto opened = open_taking_attention(image);
        ASSERT_TRUE(opened) << opened.error().message;
        report_setmarks(**opened);
        EXPECT_EQ(read_through(**opened, first_format_blocks(), 0), "0 1 2 F 3 4 S F E");
        EXPECT_EQ(read_through(**opened, first_format_blocks(), 1), "5 F E");
    }
    const Bytes after = read_file(image);
    ASSERT_EQ(after.size(), original.size());
    EXPECT_TRUE(std::equal(after.begin() + kLogStart, after.end(), original.begin() + kLogStart));
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 512, original.begin()));
}

TEST_F(FirstFormatTest, TheFirstWriteMigratesItToTheCurrentFormat) {
    {
        auto opened = open_taking_attention(image);
        ASSERT_TRUE(opened);
        report_setmarks(**opened);
        ASSERT_TRUE(send(**opened, space6(3, 0)).good());
        ASSERT_TRUE(send_out(**opened, write6(99), pattern(99, 5)).good());
        ASSERT_TRUE(send(**opened, write_filemarks6(1)).good());
    }
    EXPECT_EQ(read_file(image).at(8), kImageFormatVersion) << "the header names the current format";
    std::vector<Bytes> blocks = first_format_blocks();
    blocks.push_back(pattern(99, 5));
    auto opened = open_taking_attention(image);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(read_through(**opened, blocks, 0), "0 1 2 F 3 4 S F 6 F E");
    EXPECT_EQ(read_through(**opened, blocks, 1), "5 F E");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.path()),
                            std::filesystem::directory_iterator{}),
              1)
        << "the migration leaves no file behind";
}

TEST_F(FirstFormatTest, DamageToItIsFoundAndPlaced) {
    Bytes bytes = original;
    // The filemark after the first file: entries of 32 bytes after 4096.
    bytes.at(4096 + 3 * 32 + 1300 + 4) ^= 0x01;
    bytes.at(4096 + 32 + 100) ^= 0x40;  // data of the first block
    write_file(image, bytes);
    auto opened = open_taking_attention(image);
    ASSERT_TRUE(opened) << opened.error().message;
    report_setmarks(**opened);
    EXPECT_EQ(read_through(**opened, first_format_blocks(), 0), "X 1 2 X 3 4 S F E");
    EXPECT_EQ(read_through(**opened, first_format_blocks(), 1), "5 F E");
    ASSERT_TRUE(send(**opened, locate10(0, 0)).good());
    ASSERT_TRUE(send(**opened, space6(3, 0)).good());
    EXPECT_TRUE(send_out(**opened, write6(10), pattern(10, 1)).is(kMediumFormatCorrupted));
    opened->reset();
    EXPECT_EQ(read_file(image).size(), original.size());
}

}  // namespace
}  // namespace zrt::sim::test
