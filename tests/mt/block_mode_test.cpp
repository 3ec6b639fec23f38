// The block mode of a write or read and the room the progress line shows, in-process: the
// words that choose them and what each drive answer leaves them.
#include <cstdint>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mt/block_mode.h"
#include "mt/transfer.h"

namespace zrt::mt {
namespace {

struct ModeCase {
    const char* name;
    std::optional<std::uint32_t> reported;  // the drive's mode; none: it does not report one
    std::optional<std::uint32_t> kept;      // what setblk chose for such a drive
    std::optional<std::uint32_t> block_size;
    std::optional<BlockModeWord> mode;
    std::optional<std::uint32_t> fixed;  // the fixed block size chosen; none: refused
    const char* said = "";               // part of the refusal
};

void PrintTo(const ModeCase& tested, std::ostream* out) { *out << tested.name; }

class BlockModeChoice : public ::testing::TestWithParam<ModeCase> {};

TEST_P(BlockModeChoice, FollowsTheDriveThenTheWordsThenSetblk) {
    const ModeCase& c = GetParam();
    Command command;
    command.kind = CommandKind::Write;
    command.block_size = c.block_size;
    command.mode = c.mode;
    const Result<std::uint32_t> chosen = choose_block_mode(c.reported, c.kept, command);
    if (c.fixed) {
        ASSERT_TRUE(chosen) << chosen.error().message;
        EXPECT_EQ(*chosen, *c.fixed);
    } else {
        ASSERT_FALSE(chosen) << "chose " << *chosen;
        EXPECT_THAT(chosen.error().message, ::testing::HasSubstr(c.said));
    }
}

constexpr auto kVariable = BlockModeWord::Variable;
constexpr auto kFixed = BlockModeWord::Fixed;

INSTANTIATE_TEST_SUITE_P(
    Words, BlockModeChoice,
    ::testing::Values(
        ModeCase{"VariableDriveTakesAnySize", 0, {}, 10240, {}, 0},
        ModeCase{"FixedDriveTakesItsSize", 512, {}, 512, {}, 512},
        ModeCase{"FixedDriveRefusesAnother",
                 512,
                 {},
                 1024,
                 {},
                 {},
                 "give --block-size 512 or leave it out"},
        ModeCase{"FixedDriveRefusesVariable", 512, {}, {}, kVariable, {}, "write setblk 0 first"},
        ModeCase{"VariableDriveRefusesFixed", 0, {}, 512, kFixed, {}, "write setblk N first"},
        ModeCase{"DriveOverrulesWhatSetblkKept", 0, 512, {}, {}, 0},
        // A drive that does not report its mode (tgt): --block-size once chose fixed blocks
        // there, so that 'write --block-size 10k' sent fixed-block WRITEs to a drive in
        // variable mode. It is the size only: the mode comes from other words.
        ModeCase{"UnreportedSizeAloneIsRefused",
                 {},
                 {},
                 10240,
                 {},
                 {},
                 "gives the size of the blocks, not their mode: add --variable"},
        ModeCase{"UnreportedNothingGivenIsRefused", {}, {}, {}, {}, {}, "give --variable"},
        ModeCase{"UnreportedVariableWithASize", {}, {}, 10240, kVariable, 0},
        ModeCase{"UnreportedFixed", {}, {}, 10240, kFixed, 10240},
        ModeCase{"UnreportedKeptVariable", {}, 0, 10240, {}, 0},
        ModeCase{"UnreportedKeptFixed", {}, 512, {}, {}, 512},
        ModeCase{"UnreportedKeptFixedRefusesAnotherSize",
                 {},
                 512,
                 1024,
                 {},
                 {},
                 "does not match the mode setblk chose for this drive"},
        ModeCase{"UnreportedWordsOverruleWhatWasKept", {}, 512, 4096, kVariable, 0}),
    [](const auto& tested) { return std::string(tested.param.name); });

struct RoomCase {
    const char* name;
    bool at_end_of_data;
    bool at_beginning;
    std::uint32_t partitions;
    std::optional<std::uint64_t> room;
};

void PrintTo(const RoomCase& tested, std::ostream* out) { *out << tested.name; }

class WriteRoom : public ::testing::TestWithParam<RoomCase> {};

// The drive reports what remains after the recorded data: after a rewind on a written tape
// the progress line showed that, not the room the write had.
TEST_P(WriteRoom, IsShownOnlyWhereItIsKnown) {
    const RoomCase& c = GetParam();
    const MediumRoom medium{2000, 1440, c.partitions};
    EXPECT_EQ(write_room(medium, c.at_end_of_data, c.at_beginning), c.room);
}

INSTANTIATE_TEST_SUITE_P(
    Places, WriteRoom,
    ::testing::Values(RoomCase{"AtTheEndOfTheData", true, false, 1, 1440},
                      RoomCase{"RewoundOnOnePartition", false, true, 1, 2000},
                      RoomCase{"RewoundOnTwoPartitions", false, true, 2, std::nullopt},
                      RoomCase{"WithinTheData", false, false, 1, std::nullopt}),
    [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace zrt::mt
