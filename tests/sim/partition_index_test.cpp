// Spacing over blocks and filemarks, with and without reported setmarks, in both directions,
// on one partition laid out as a string: D data block, F filemark, S setmark.
#include <gtest/gtest.h>

#include <string>

#include "sim/partition_index.h"

namespace zrt::sim {
namespace {

constexpr std::uint32_t kBlockLength = 100;

PartitionIndex make_index(const std::string& layout) {
    PartitionIndex index;
    std::uint64_t offset = 0;
    for (const char object : layout) {
        const ObjectKind kind = object == 'F'   ? ObjectKind::Filemark
                                : object == 'S' ? ObjectKind::Setmark
                                                : ObjectKind::Data;
        index.append(kind, offset, kind == ObjectKind::Data ? kBlockLength : 0);
        offset += 1000;
    }
    return index;
}

enum class Over { Blocks, Filemarks };

struct SpaceCase {
    const char* name;
    Over over;
    std::uint64_t from;
    std::int64_t count;
    bool report_setmarks;
    std::uint64_t position;
    SpaceStop stop;
    std::int64_t residue;
};

//                                  0123456789A
constexpr const char* kLayout = "DDFDDDSDDFD";

class SpaceTest : public ::testing::TestWithParam<SpaceCase> {};

TEST_P(SpaceTest, EndsWhereTheStandardSays) {
    const SpaceCase& c = GetParam();
    const PartitionIndex index = make_index(kLayout);
    const SpaceOutcome outcome =
        c.over == Over::Blocks ? index.space_blocks(c.from, c.count, c.report_setmarks)
                               : index.space_filemarks(c.from, c.count, c.report_setmarks);
    EXPECT_EQ(outcome.position, c.position);
    EXPECT_EQ(outcome.stop, c.stop);
    EXPECT_EQ(outcome.residue, c.residue);
}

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
        SpaceCase{"BlocksForwardToEndOfData", Over::Blocks, 10, 2, false, 11,
                  SpaceStop::EndOfData, 1},
        SpaceCase{"BlocksForwardAtEndOfData", Over::Blocks, 11, 1, false, 11,
                  SpaceStop::EndOfData, 1},
        SpaceCase{"BlocksBackward", Over::Blocks, 5, -2, false, 3, SpaceStop::None, 0},
        SpaceCase{"BlocksBackwardStopBeforeFilemark", Over::Blocks, 5, -3, false, 2,
                  SpaceStop::Filemark, -1},
        SpaceCase{"BlocksBackwardToFirstBlock", Over::Blocks, 2, -2, false, 0, SpaceStop::None,
                  0},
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

TEST(PartitionIndexTest, TruncateForgetsLaterObjectsAndTheirMarks) {
    PartitionIndex index = make_index(kLayout);
    index.truncate(4);
    EXPECT_EQ(index.end_of_data(), 4u);
    EXPECT_EQ(index.data_bytes(), 3 * kBlockLength);
    index.append(ObjectKind::Filemark, 0, 0);
    index.append(ObjectKind::Data, 0, 7);
    // The filemark at 9 and the setmark at 6 of the old layout are gone.
    EXPECT_EQ(index.space_filemarks(0, 2, true).position, 5u);
    const SpaceOutcome past_end = index.space_filemarks(0, 3, true);
    EXPECT_EQ(past_end.stop, SpaceStop::EndOfData);
    EXPECT_EQ(past_end.position, 6u);
    EXPECT_EQ(index.space_blocks(5, 2, true).stop, SpaceStop::EndOfData);
    EXPECT_EQ(index.space_blocks(6, -1, true).position, 5u);
    EXPECT_EQ(index.data_bytes_before(6), 3 * kBlockLength + 7);
    EXPECT_EQ(index.length(5), 7u);
}

}  // namespace
}  // namespace zrt::sim
