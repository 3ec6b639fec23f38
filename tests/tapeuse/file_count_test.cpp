// The file and block numbers as the tools count them: each move, and what an opening takes
// over from the record of where the last run left the drive.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tapeuse/file_count.h"
#include "tapeuse/position_record.h"

namespace zrt::tapeuse {
namespace {

// Each row makes one move from a known start and checks both numbers. A number the move cannot
// vouch for becomes empty, which is not the same as 0: back over one filemark from {2, 0} gives
// file 1 with no block, as the length of file 1 was never counted.
TEST(FileCount, FollowsEachMoveAndForgetsWhatItCannotKnow) {
    struct Case {
        const char* what;
        FileCount from;
        std::function<void(FileCount&)> move;
        FileCount to;
    };
    // Passing filemarks sets the block to 0 even when the file is unknown, because the tape then
    // stands at the start of some file; passing none is no move and keeps block 5. Going back
    // further than was counted (2 filemarks from file 1, 4 blocks from block 3) empties the number
    // instead of letting it go below 0.
    const std::vector<Case> cases = {
        {"past two filemarks", {1, 5}, [](FileCount& c) { c.past_filemarks(2); }, {3, 0}},
        {"past filemarks, the file unknown",
         {std::nullopt, 5},
         [](FileCount& c) { c.past_filemarks(1); },
         {std::nullopt, 0}},
        {"past no filemark", {1, 5}, [](FileCount& c) { c.past_filemarks(0); }, {1, 5}},
        {"back over a filemark: the end of the file before",
         {2, 0},
         [](FileCount& c) { c.back_over_filemarks(1); },
         {1, std::nullopt}},
        {"back over more filemarks than counted",
         {1, 3},
         [](FileCount& c) { c.back_over_filemarks(2); },
         {}},
        {"past blocks", {1, 3}, [](FileCount& c) { c.past_blocks(4); }, {1, 7}},
        {"back over blocks", {1, 3}, [](FileCount& c) { c.back_over_blocks(3); }, {1, 0}},
        {"back over more blocks than counted",
         {1, 3},
         [](FileCount& c) { c.back_over_blocks(4); },
         {1, std::nullopt}},
        {"lost", {1, 3}, [](FileCount& c) { c.lose(); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FileCount count = c.from;
        c.move(count);
        EXPECT_EQ(count.file, c.to.file);
        EXPECT_EQ(count.block, c.to.block);
    }
}

// The count is taken over only if the last run ended, the cartridge is the same and the position
// equals the recorded one.
TEST(FileCount, IsCarriedOverWhileTheDriveStandsWhereTheLastRunLeftIt) {
    const TapePosition left_at{0, 12};
    const LeftAt ended{false, true, left_at, {}, FileCount{2, 3}};
    // A record still marked in use belongs to a run that never ended, so its count is dropped even
    // though the position matches.
    LeftAt killed = ended;
    killed.in_use = true;
    // With no position on either side the two compare equal and the count stands; a position
    // missing on one side only does not match.
    LeftAt blind = ended;
    blind.position.reset();
    struct Case {
        const char* what;
        Result<std::optional<LeftAt>> record;
        OpeningReport report;
        std::optional<TapePosition> now;
        FileCount counted;
    };
    // The beginning of a partition needs no record: at block 0 the count is {0, 0} whatever was
    // left. A reset alone does not drop the count while the position still matches, but a changed
    // cartridge does.
    const std::vector<Case> cases = {
        {"where it was left",
         std::optional<LeftAt>(ended),
         OpeningReport::PowerOnOrReset,
         left_at,
         {2, 3}},
        {"moved since",
         std::optional<LeftAt>(ended),
         OpeningReport::Ready,
         TapePosition{0, 13},
         {}},
        {"moved to the beginning",
         std::optional<LeftAt>(ended),
         OpeningReport::Ready,
         TapePosition{1, 0},
         {0, 0}},
        {"another cartridge",
         std::optional<LeftAt>(ended),
         OpeningReport::CartridgeChanged,
         left_at,
         {}},
        {"the last run did not end",
         std::optional<LeftAt>(killed),
         OpeningReport::Ready,
         left_at,
         {}},
        {"no record", std::optional<LeftAt>(), OpeningReport::Ready, left_at, {}},
        {"an unreadable record", Error{"damaged"}, OpeningReport::Ready, left_at, {}},
        {"a drive that gives no position, as before",
         std::optional<LeftAt>(blind),
         OpeningReport::Ready,
         std::nullopt,
         {2, 3}},
        {"a drive that gives no position now",
         std::optional<LeftAt>(ended),
         OpeningReport::Ready,
         std::nullopt,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FileCount counted = carried_count(c.record, c.report, c.now);
        EXPECT_EQ(counted.file, c.counted.file);
        EXPECT_EQ(counted.block, c.counted.block);
    }
}

}  // namespace
}  // namespace zrt::tapeuse
