// Spacing over blocks and filemarks, with and without reported setmarks, in both directions,
// on one partition laid out as a string: D data block, F filemark, S setmark.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "sim/partition_index.h"

namespace zrt::sim {
namespace {

// The length given to each D of a layout, so byte totals can be read off it: three blocks make
// 300.
constexpr std::uint32_t kBlockLength = 100;

// Turns a layout string into an index by appending one object per character, so a character's
// place in the string is its object number. Offsets step by 1000 only to differ from one another;
// the tests using this index do not look at them.
PartitionIndex make_index(const std::string& layout) {
    PartitionIndex index;
    std::uint64_t offset = 0;
    for (const char object : layout) {
        // Any character other than F or S becomes a data block, so a mistyped layout yields blocks
        // and not an error.
        const ObjectKind kind = object == 'F'   ? ObjectKind::Filemark
                                : object == 'S' ? ObjectKind::Setmark
                                                : ObjectKind::Data;
        // Marks go in with length 0 and so add nothing to the index's data bytes.
        index.append(kind, offset, kind == ObjectKind::Data ? kBlockLength : 0);
        offset += 1000;
    }
    return index;
}

enum class Over { Blocks, Filemarks };

// One spacing command and its expected outcome. Positions lie between objects: position p is just
// before object p, so 0 is the beginning and 11, the length of kLayout, is end of data.
struct SpaceCase {
    const char* name;
    Over over;
    std::uint64_t from;
    std::int64_t count;
    bool report_setmarks;
    std::uint64_t position;
    SpaceStop stop;
    // What is left of `count` when spacing stops early, with the sign of `count`. Three blocks
    // from 0 cross two and meet the filemark, leaving 1; three back from 8 with setmarks reported
    // cross one, leaving -2.
    std::int64_t residue;
};

//                                  0123456789A
constexpr const char* kLayout = "DDFDDDSDDFD";

class SpaceTest : public ::testing::TestWithParam<SpaceCase> {};

TEST_P(SpaceTest, EndsWhereTheStandardSays) {
    const SpaceCase& c = GetParam();
    const PartitionIndex index = make_index(kLayout);
    const SpaceOutcome outcome = c.over == Over::Blocks
                                     ? index.space_blocks(c.from, c.count, c.report_setmarks)
                                     : index.space_filemarks(c.from, c.count, c.report_setmarks);
    EXPECT_EQ(outcome.position, c.position);
    EXPECT_EQ(outcome.stop, c.stop);
    EXPECT_EQ(outcome.residue, c.residue);
}

// The cases come in pairs that differ in one input. Four blocks from 3 cross objects 3, 4, 5 and 7
// and end at 8 when the setmark at 6 is unreported; when it is reported, they end just past it at
// 7 with one block left. Three blocks from 3 end at 6: an unreported setmark is crossed only on
// the way to a further block.
INSTANTIATE_TEST_SUITE_P(
    Layout, SpaceTest,
    ::testing::Values(
        SpaceCase{"BlocksForward", Over::Blocks, 0, 2, false, 2, SpaceStop::None, 0},
        SpaceCase{"BlocksForwardIntoFilemarkPassesIt", Over::Blocks, 0, 3, false, 3,
                  SpaceStop::Filemark, 1},
        SpaceCase{"BlocksForwardOverUnreportedSetmark", Over::Blocks, 3, 4, false, 8,
                  SpaceStop::None, 0},
        SpaceCase{"BlocksForwardEndBeforeUnreportedSetmark", Over::Blocks, 3, 3, false, 6,
                  SpaceStop::None, 0},
        SpaceCase{"BlocksForwardStoppedByReportedSetmark", Over::Blocks, 3, 4, true, 7,
                  SpaceStop::Setmark, 1},
        SpaceCase{"BlocksForwardToEndOfData", Over::Blocks, 10, 2, false, 11, SpaceStop::EndOfData,
                  1},
        SpaceCase{"BlocksForwardAtEndOfData", Over::Blocks, 11, 1, false, 11, SpaceStop::EndOfData,
                  1},
        SpaceCase{"BlocksBackward", Over::Blocks, 5, -2, false, 3, SpaceStop::None, 0},
        SpaceCase{"BlocksBackwardStopBeforeFilemark", Over::Blocks, 5, -3, false, 2,
                  SpaceStop::Filemark, -1},
        SpaceCase{"BlocksBackwardToFirstBlock", Over::Blocks, 2, -2, false, 0, SpaceStop::None, 0},
        SpaceCase{"BlocksBackwardToBeginning", Over::Blocks, 2, -3, false, 0,
                  SpaceStop::BeginningOfPartition, -1},
        SpaceCase{"BlocksBackwardOverUnreportedSetmark", Over::Blocks, 8, -3, false, 4,
                  SpaceStop::None, 0},
        SpaceCase{"BlocksBackwardStoppedByReportedSetmark", Over::Blocks, 8, -3, true, 6,
                  SpaceStop::Setmark, -2},
        SpaceCase{"ZeroCountStays", Over::Blocks, 4, 0, false, 4, SpaceStop::None, 0},
        SpaceCase{"FilemarksForwardOne", Over::Filemarks, 0, 1, false, 3, SpaceStop::None, 0},
        SpaceCase{"FilemarksForwardTwo", Over::Filemarks, 0, 2, false, 10, SpaceStop::None, 0},
        SpaceCase{"FilemarksForwardStoppedBySetmark", Over::Filemarks, 0, 2, true, 7,
                  SpaceStop::Setmark, 1},
        SpaceCase{"FilemarksForwardToEndOfData", Over::Filemarks, 0, 3, false, 11,
                  SpaceStop::EndOfData, 1},
        SpaceCase{"FilemarksBackwardOne", Over::Filemarks, 11, -1, false, 9, SpaceStop::None, 0},
        SpaceCase{"FilemarksBackwardTwo", Over::Filemarks, 11, -2, false, 2, SpaceStop::None, 0},
        SpaceCase{"FilemarksBackwardFromJustAfterMark", Over::Filemarks, 3, -1, false, 2,
                  SpaceStop::None, 0},
        SpaceCase{"FilemarksBackwardToBeginning", Over::Filemarks, 11, -3, false, 0,
                  SpaceStop::BeginningOfPartition, -1},
        SpaceCase{"FilemarksBackwardStoppedBySetmark", Over::Filemarks, 11, -2, true, 6,
                  SpaceStop::Setmark, -1}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Cutting at 4 leaves DDFD, three data blocks and one filemark. The two appends then make DDFDFD,
// so a mark remembered from the old layout would show up as a wrong position or stop below.
TEST(PartitionIndexTest, TruncateForgetsLaterObjectsAndTheirMarks) {
    PartitionIndex index = make_index(kLayout);
    index.truncate(4);
    EXPECT_EQ(index.end_of_data(), 4u);
    EXPECT_EQ(index.data_bytes(), 3 * kBlockLength);
    // This filemark takes number 4 and the block after it number 5, with a length of 7 that sets
    // it apart from the older blocks in the byte totals.
    index.append(ObjectKind::Filemark, 0, 0);
    index.append(ObjectKind::Data, 0, 7);
    // The filemark at 9 and the setmark at 6 of the old layout are gone.
    EXPECT_EQ(index.space_filemarks(0, 2, true).position, 5u);
    // Only the filemarks at 2 and 4 exist, so the third is not found and spacing runs to the new
    // end, 6.
    const SpaceOutcome past_end = index.space_filemarks(0, 3, true);
    EXPECT_EQ(past_end.stop, SpaceStop::EndOfData);
    EXPECT_EQ(past_end.position, 6u);
    EXPECT_EQ(index.space_blocks(5, 2, true).stop, SpaceStop::EndOfData);
    EXPECT_EQ(index.space_blocks(6, -1, true).position, 5u);
    // Three blocks of 100 from before the cut and the new one of 7: 307.
    EXPECT_EQ(index.data_bytes_before(6), 3 * kBlockLength + 7);
    EXPECT_EQ(index.length(5), 7u);
}

// The index against a model that walks object by object, on layouts of several chunks: what a
// chunk boundary, a chunk read back from the image or one that fails to read would change.
struct ModelObject {
    ObjectKind kind;
    std::uint32_t length;
    std::uint64_t offset;
};

// The reference for PartitionIndex: a plain vector in which an object's number is its subscript,
// with no chunks or running totals. `objects` is public so that a test can cut and extend it in
// step with the index it checks.
class Model {
public:
    std::vector<ModelObject> objects;

    SpaceOutcome space_blocks(std::uint64_t from, std::int64_t count, bool report) const {
        return walk(from, count, report, ObjectKind::Data);
    }
    SpaceOutcome space_filemarks(std::uint64_t from, std::int64_t count, bool report) const {
        return walk(from, count, report, ObjectKind::Filemark);
    }

private:
    // Walks over `count` objects of the kind counted (negative: towards the beginning); any
    // other object that stops spacing ends the walk, passed over forwards, not backwards.
    SpaceOutcome walk(std::uint64_t from, std::int64_t count, bool report,
                      ObjectKind counted) const {
        // The size of `count`, negated in unsigned arithmetic, where wrapping is well defined: -3
        // converts to 2^64 - 3, and 0 minus that is 3. A count of 0 skips the loop and returns
        // `from` with nothing left over.
        const std::uint64_t wanted = count < 0 ? 0 - static_cast<std::uint64_t>(count) : count;
        std::uint64_t position = from;
        for (std::uint64_t spaced = 0; spaced < wanted;) {
            // Taken before the step, so an object that ends the walk is not deducted from what is
            // left.
            const auto left = static_cast<std::int64_t>(wanted - spaced);
            if (count > 0) {
                // Must come before objects[position] is read, as position may equal the size here.
                // The check against 0 in the other branch guards position - 1 in the same way.
                if (position == objects.size()) return {position, SpaceStop::EndOfData, left};
                const ObjectKind kind = objects[position].kind;
                // The counted kind is excluded first, otherwise a filemark would end the spacing
                // over filemarks. What is neither counted nor a stop, such as a block while
                // filemarks are counted, is crossed without adding to `spaced`.
                if (kind != counted && stops(kind, report)) {
                    return {position + 1, stop_of(kind), left};
                }
                if (kind == counted) ++spaced;
                ++position;
            } else {
                if (position == 0) return {0, SpaceStop::BeginningOfPartition, -left};
                const ObjectKind kind = objects[position - 1].kind;
                if (kind != counted && stops(kind, report)) {
                    // The walk ends on the beginning side of the object that stopped it. In DDFDD,
                    // three blocks back from 5 cross objects 4 and 3, meet the filemark at 2 and
                    // return position 2 with -1 left.
                    return {position - 1, stop_of(kind), -left};
                }
                if (kind == counted) ++spaced;
                --position;
            }
        }
        return {position, SpaceStop::None, 0};
    }

    // Filemarks and damaged objects stop spacing whatever `report` says; a setmark does so only
    // when reported, and a data block never does.
    static bool stops(ObjectKind kind, bool report) {
        return kind == ObjectKind::Filemark || kind == ObjectKind::Damaged ||
               (kind == ObjectKind::Setmark && report);
    }
    // Called only for a kind that stops() has accepted, which is why the last branch can stand for
    // Damaged alone; a data block passed here would come out as Damaged too.
    static SpaceStop stop_of(ObjectKind kind) {
        return kind == ObjectKind::Filemark  ? SpaceStop::Filemark
               : kind == ObjectKind::Setmark ? SpaceStop::Setmark
                                             : SpaceStop::Damaged;
    }
};

// Layout sizes and cuts below are written in terms of this, so they keep their place relative to
// the chunk boundaries if the chunk size changes.
constexpr std::uint64_t kChunk = PartitionIndex::kChunkObjects;

// Filemarks, setmarks and (with `damage`) a few damaged objects among blocks of many lengths.
// An image keeps no index of a damaged partition, so chunks read back hold none.
Model random_model(std::uint64_t objects, std::uint32_t seed, bool damage) {
    // The seed fixes the whole layout, so a failing position is the same on the next run.
    std::mt19937 random(seed);
    Model model;
    std::uint64_t offset = 4096;
    for (std::uint64_t i = 0; i < objects; ++i) {
        const auto roll = static_cast<std::uint32_t>(random() % 1000);
        // Of 1000 rolls, 0 to 19 give a filemark, 20 to 23 a setmark and 24 a damaged object.
        // Without `damage` a roll of 24 falls through to a data block.
        const ObjectKind kind = roll < 20             ? ObjectKind::Filemark
                                : roll < 24           ? ObjectKind::Setmark
                                : roll < 25 && damage ? ObjectKind::Damaged
                                                      : ObjectKind::Data;
        const auto length =
            static_cast<std::uint32_t>(kind == ObjectKind::Data ? 1 + random() % 70000 : 0);
        // A damaged object has neither length nor offset to compare, and expect_same skips both
        // for it. The running offset still moves on, so the offsets of the other objects rise
        // strictly.
        model.objects.push_back({kind, length, kind == ObjectKind::Damaged ? 0 : offset});
        offset += 48 + length;
    }
    return model;
}

PartitionIndex index_of(const Model& model) {
    PartitionIndex index;
    for (const ModelObject& object : model.objects)
        index.append(object.kind, object.offset, object.length);
    return index;
}

// Checks the index in two passes: totals and records at each position in order, then random
// spacings against the model's walk. The ASSERTs return from this function only, so the calling
// test goes on after a failure; `what` tells which stage it came from.
void expect_same(const PartitionIndex& index, const Model& model, const std::string& what) {
    ASSERT_EQ(index.end_of_data(), model.objects.size()) << what;
    std::uint64_t bytes = 0;
    std::uint64_t marks = 0;
    std::uint64_t damaged = 0;
    // Runs one past the last object because the totals are also defined at end of data. The sums
    // grow after the comparison, since the totals at p cover the objects before p and not p
    // itself.
    for (std::uint64_t p = 0; p <= model.objects.size(); ++p) {
        ASSERT_EQ(index.data_bytes_before(p), bytes) << what << " at " << p;
        ASSERT_EQ(index.marks_before(p), marks) << what << " at " << p;
        ASSERT_EQ(index.damaged_before(p), damaged) << what << " at " << p;
        if (p == model.objects.size()) break;
        const ModelObject& object = model.objects[p];
        ASSERT_EQ(index.kind(p), object.kind) << what << " at " << p;
        if (object.kind != ObjectKind::Damaged) {
            ASSERT_EQ(index.length(p), object.length) << what << " at " << p;
            ASSERT_EQ(index.image_offset(p), object.offset) << what << " at " << p;
        }
        if (object.kind == ObjectKind::Data) bytes += object.length;
        // Setmarks and filemarks share one total; damaged objects have their own.
        if (object.kind == ObjectKind::Filemark || object.kind == ObjectKind::Setmark) ++marks;
        if (object.kind == ObjectKind::Damaged) ++damaged;
    }
    std::mt19937 random(99);
    for (int i = 0; i < 3000; ++i) {
        const std::uint64_t from = random() % (model.objects.size() + 1);
        // From -10000 to 9999, converted to signed before the subtraction so that it cannot wrap.
        // Divided below, this gives -250 to 249 blocks and -10 to 9 filemarks; both round towards
        // zero, so counts of 0 are tried as well.
        const auto count = static_cast<std::int64_t>(random() % 20000) - 10000;
        const bool report = random() % 2 == 0;
        const auto blocks = index.space_blocks(from, count / 40, report);
        const auto expected_blocks = model.space_blocks(from, count / 40, report);
        ASSERT_EQ(blocks.position, expected_blocks.position)
            << what << " blocks from " << from << " by " << count / 40;
        ASSERT_EQ(blocks.stop, expected_blocks.stop)
            << what << " blocks from " << from << " by " << count / 40;
        ASSERT_EQ(blocks.residue, expected_blocks.residue) << what << " blocks from " << from;
        const auto marks_spaced = index.space_filemarks(from, count / 1000, report);
        const auto expected_marks = model.space_filemarks(from, count / 1000, report);
        ASSERT_EQ(marks_spaced.position, expected_marks.position)
            << what << " filemarks from " << from << " by " << count / 1000;
        ASSERT_EQ(marks_spaced.stop, expected_marks.stop) << what << " filemarks from " << from;
        ASSERT_EQ(marks_spaced.residue, expected_marks.residue)
            << what << " filemarks from " << from;
    }
}

// Serves the chunks of an index as an image would, except those listed as failing.
class ChunksOf : public ChunkSource {
public:
    // Copies the records of each chunk and encodes a directory entry for it: where the chunk lies,
    // its checksum and the totals through its end. Those totals let a stored index answer for
    // whole chunks it has not read.
    explicit ChunksOf(const PartitionIndex& index) {
        const std::uint64_t count = index.chunk_count();
        auto directory = std::make_shared<std::uint8_t[]>(count * ChunkDirectory::kRecordSize);
        for (std::uint64_t c = 0; c < count; ++c) {
            const auto records = index.chunk_records(c);
            chunks_.emplace_back(records.begin(), records.end());
            // The checksum field is given the chunk's own number, not a real checksum, so that
            // load_chunk can tell whether it was handed the entry belonging to the chunk asked
            // for.
            ChunkDirectory::encode(std::span(directory.get() + c * ChunkDirectory::kRecordSize,
                                             ChunkDirectory::kRecordSize)
                                       .first<ChunkDirectory::kRecordSize>(),
                                   {4096 + c * 1000, c}, index.totals_through(c));
        }
        directory_ = ChunkDirectory(directory, 0, count);
    }
    // The index comes back to this object for chunks later on, so the source has to outlive each
    // index made from it.
    PartitionIndex stored(std::uint64_t end_of_data) const {
        return PartitionIndex::stored(0, end_of_data, directory_, *this);
    }
    bool load_chunk(std::uint8_t, std::uint64_t chunk, const StoredChunk& stored,
                    std::uint64_t objects, std::vector<IndexRecord>& records) const override {
        // Counted before the failure check, so attempts that fail are counted too.
        ++loads[chunk];
        EXPECT_EQ(stored.checksum, chunk) << "the chunk is read from where the directory says";
        // The number of objects the index expects must match the records kept, which matters for
        // the last chunk, as it may be partly filled.
        EXPECT_EQ(objects, chunks_[chunk].size());
        if (failing.count(chunk) > 0) return false;
        records = chunks_[chunk];
        return true;
    }
    // Its directory is held whole from the start: no group is ever read.
    bool load_group(const ListedGroup&, std::shared_ptr<const std::uint8_t[]>&) const override {
        ADD_FAILURE() << "a group of a directory held whole is read";
        return false;
    }
    std::uint64_t rebuilds() const override { return 0; }

    // Only the keys matter: a chunk listed here fails to load whatever its value.
    std::map<std::uint64_t, int> failing;
    // Loads per chunk number, mutable because load_chunk is const. A chunk never asked for has no
    // entry.
    mutable std::map<std::uint64_t, int> loads;

private:
    std::vector<std::vector<IndexRecord>> chunks_;
    ChunkDirectory directory_;
};

TEST(ChunkedIndexTest, CountsAndSpacesAsAWalkOverTheObjectsDoes) {
    Model model = random_model(3 * kChunk + 1234, 1, true);
    PartitionIndex index = index_of(model);
    expect_same(index, model, "built");
    // Cut inside a chunk, at a chunk boundary and back to nothing, then grown again.
    for (const std::uint64_t cut : {2 * kChunk + 77, kChunk, std::uint64_t{0}}) {
        // Each cut lies below the size reached so far, so the resize only removes objects and the
        // model stays equal to the index.
        index.truncate(cut);
        model.objects.resize(cut);
        // The new objects' offsets start from 4096 again, so offsets drop where old and new
        // objects meet; the index has to keep them as given.
        const Model more = random_model(kChunk / 2 + 11, static_cast<std::uint32_t>(cut + 5), true);
        for (const ModelObject& object : more.objects) {
            index.append(object.kind, object.offset, object.length);
            model.objects.push_back(object);
        }
        expect_same(index, model, "cut at " + std::to_string(cut));
    }
}

TEST(ChunkedIndexTest, ChunksKeptInTheImageAreReadOnceWhenNeededAndWrittenOverWhenChanged) {
    Model model = random_model(3 * kChunk + 500, 2, false);
    const PartitionIndex built = index_of(model);
    const ChunksOf source(built);
    PartitionIndex index = source.stored(built.end_of_data());
    EXPECT_EQ(index.data_bytes(), built.data_bytes()) << "totals come from the directory";
    EXPECT_TRUE(source.loads.empty()) << "nothing is read before an object is asked for";
    expect_same(index, model, "stored");
    // expect_same has visited each object and spaced thousands of times by now, so a count of 1
    // shows that a chunk once read is kept.
    for (const auto& [chunk, loads] : source.loads) EXPECT_EQ(loads, 1) << "chunk " << chunk;

    // A second index on the same source, with chunks of its own to read. `loads` is shared by
    // both, so the check for single loads has to come before this.
    PartitionIndex changed = source.stored(built.end_of_data());
    // Leaves chunk 0 whole and ten objects of chunk 1; the filemark appended next becomes the
    // eleventh, and chunks 2 and 3 are gone.
    changed.truncate(kChunk + 10);
    model.objects.resize(kChunk + 10);
    changed.append(ObjectKind::Filemark, 1, 0);
    // The fields are kind, length, offset, while append takes kind, offset, length: this is the
    // same filemark at offset 1 with length 0.
    model.objects.push_back({ObjectKind::Filemark, 0, 1});
    EXPECT_TRUE(changed.chunk_stored(0));
    EXPECT_FALSE(changed.chunk_stored(1)) << "a chunk written into is no longer the one kept";
    EXPECT_EQ(changed.chunk_count(), 2u);
    expect_same(changed, model, "changed");
}

TEST(ChunkedIndexTest, AChunkThatDoesNotReadBackHoldsDamagedObjectsAndNothingElseChanges) {
    // Made without damage, so each damaged object counted below comes from the chunk that fails to
    // load.
    const Model model = random_model(3 * kChunk, 3, false);
    const PartitionIndex built = index_of(model);
    ChunksOf source(built);
    source.failing[1] = 1;
    const PartitionIndex index = source.stored(built.end_of_data());
    // Asking for an object inside chunk 1 makes the index try to load it; the failure turns all
    // kChunk of its objects into damaged ones, the first being object kChunk.
    EXPECT_EQ(index.kind(kChunk + 5), ObjectKind::Damaged);
    EXPECT_EQ(index.damaged_count(), kChunk);
    EXPECT_EQ(index.next_damaged(0), kChunk);
    // Totals through the failed chunk stay those of the directory; only what lies inside it
    // is unknown, and spacing stops there.
    EXPECT_EQ(index.data_bytes_before(2 * kChunk), built.data_bytes_before(2 * kChunk));
    const SpaceOutcome into = index.space_blocks(kChunk, 1, false);
    EXPECT_EQ(into.stop, SpaceStop::Damaged);
    // The damaged object is passed but not counted as a block, so the position moves on by one
    // while the spacing still stops.
    EXPECT_EQ(into.position, kChunk + 1);
    // The objects on either side of the failed chunk and the outermost ones of the layout, where a
    // failure that spread past its chunk would show.
    for (std::uint64_t p : {std::uint64_t{0}, kChunk - 1, 2 * kChunk, 3 * kChunk - 1}) {
        EXPECT_EQ(index.kind(p), model.objects[p].kind) << p;
        EXPECT_EQ(index.image_offset(p), model.objects[p].offset) << p;
    }
}

}  // namespace
}  // namespace zrt::sim
