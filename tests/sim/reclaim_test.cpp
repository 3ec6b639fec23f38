// What overwrites leave on disk: whatever the history of rewrites (from the middle of a
// partition, from its beginning, of one partition or of two in turn, in one run or in many),
// the image stays within the cartridge's capacity plus a small fixed overhead, and holds
// exactly what was last written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sim/cartridge_image.h"
#include "tests/sim/sim_fixture.h"

namespace zrt::sim::test {
namespace {

constexpr std::uint32_t kBlock = 65'536;
// Blocks per write command: a drive writes a command at a time.
constexpr std::uint64_t kBlocksPerCommand = 16;
// What the image may take beyond the cartridge's capacity: its head, entry headers, the index
// and the superseded records not yet reclaimed.
constexpr std::uint64_t kOverhead = 16ull << 20;

// One write: `blocks` blocks of `length` bytes at `position` of `partition`; none: an erase
// there.
struct Rewrite {
    std::uint8_t partition;
    std::uint64_t position;
    std::uint64_t blocks;
    std::uint32_t length = kBlock;
};

// The blocks each partition holds, as the writes left them: each one's tag and length.
struct Written {
    std::uint32_t tag;
    std::uint32_t length;
};
using Model = std::array<std::vector<Written>, kMaximumPartitions>;

void write_blocks(CartridgeImage& image, Model& model, const Rewrite& rewrite,
                  std::uint32_t& next_tag) {
    auto& blocks = model[rewrite.partition];
    ASSERT_LE(rewrite.position, blocks.size());
    blocks.resize(rewrite.position);
    if (rewrite.blocks == 0) {
        const Status erased = image.erase(rewrite.partition, rewrite.position);
        ASSERT_TRUE(erased) << erased.error().message;
        return;
    }
    for (std::uint64_t done = 0; done < rewrite.blocks; done += kBlocksPerCommand) {
        const std::uint64_t count = std::min(kBlocksPerCommand, rewrite.blocks - done);
        Bytes data;
        for (std::uint64_t i = 0; i < count; ++i) {
            const Bytes block = pattern(rewrite.length, next_tag);
            data.insert(data.end(), block.begin(), block.end());
            blocks.push_back({next_tag++, rewrite.length});
        }
        const Status written = image.write(rewrite.partition, rewrite.position + done,
                                           ObjectKind::Data, data, rewrite.length, count);
        ASSERT_TRUE(written) << written.error().message;
    }
}

void expect_holds(const CartridgeImage& image, const Model& model, const std::string& what) {
    Bytes block(kBlock);
    std::vector<std::uint8_t> overflow;
    for (std::uint8_t p = 0; p < image.layout().count; ++p) {
        ASSERT_EQ(image.partition(p).end_of_data(), model[p].size()) << what << " partition " << +p;
        for (std::uint64_t position = 0; position < model[p].size(); ++position) {
            const Written& written = model[p][position];
            const auto got = image.read(p, position, block, overflow);
            ASSERT_TRUE(got && got->status == ReadStatus::Ok) << what << " at " << position;
            ASSERT_EQ(got->length, written.length) << what << " at " << position;
            ASSERT_EQ(Bytes(block.begin(), block.begin() + written.length),
                      pattern(written.length, written.tag))
                << what << " at " << position;
        }
    }
}

struct HistoryCase {
    const char* name;
    std::vector<std::uint32_t> extra_partition_units;  // the second partition's size, if any
    // Runs of the drive (each opens the image, writes, closes): `first`, then `then` over and
    // over, `times` times.
    std::vector<Rewrite> first;
    std::vector<std::vector<Rewrite>> then;
    int times;
};

void PrintTo(const HistoryCase& c, std::ostream* out) { *out << c.name; }

class ReclaimTest : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(ReclaimTest, TheImageStaysWithinTheCapacityAndHoldsWhatWasLastWritten) {
    const HistoryCase& c = GetParam();
    ScratchDirectory directory;
    const auto path = directory.path() / "rotated.img";
    ASSERT_TRUE(
        CartridgeImage::create(path, {kTestCapacity, c.extra_partition_units, false, 0x81}));
    Model model;
    std::uint32_t next_tag = 1;
    std::uint64_t largest = 0;
    std::vector<std::vector<Rewrite>> runs{c.first};
    for (int round = 0; round < c.times; ++round)
        runs.insert(runs.end(), c.then.begin(), c.then.end());
    for (std::size_t r = 0; r < runs.size(); ++r) {
        {
            const std::string what = "run " + std::to_string(r);
            {
                auto opened = CartridgeImage::open(path);
                ASSERT_TRUE(opened) << what << ": " << opened.error().message;
                for (const Rewrite& rewrite : runs[r]) {
                    write_blocks(**opened, model, rewrite, next_tag);
                    largest = std::max(largest, std::filesystem::file_size(path));
                }
                expect_holds(**opened, model, what + ", as written");
            }
            largest = std::max(largest, std::filesystem::file_size(path));
            ASSERT_LE(largest, kTestCapacity + kOverhead) << what;
            auto reopened = CartridgeImage::open(path);
            ASSERT_TRUE(reopened) << what << ": " << reopened.error().message;
            EXPECT_FALSE((*reopened)->health().any()) << what;
            // What a cut or a compaction left of the index still serves (an image of a few
            // dozen objects is read whole instead).
            if (model[0].size() + model[1].size() >= 100) {
                EXPECT_TRUE((*reopened)->opened_from_index()) << what;
            }
            expect_holds(**reopened, model, what + ", reopened");
        }
    }
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_LE(static_cast<std::uint64_t>(info.st_blocks) * 512, kTestCapacity + kOverhead)
        << "the disk space it takes";
}

// 40 MB, as a backup rotated on one cartridge is, and 20 MB in a partition of 32 MB.
constexpr std::uint64_t kFull = 610;
constexpr std::uint64_t kHalf = 305;

INSTANTIATE_TEST_SUITE_P(
    Histories, ReclaimTest,
    ::testing::Values(
        // The 40 MB written again and again after its first ten blocks.
        HistoryCase{"FromTheMiddle", {}, {{0, 0, kFull}}, {{{0, 10, kFull - 10}}}, 8},
        HistoryCase{"FromTheBeginning", {}, {{0, 0, kFull}}, {{{0, 0, kFull}}}, 8},
        // Overwrites in one run, each from further back, then forwards again.
        HistoryCase{"ManyInOneRun",
                    {},
                    {{0, 0, kFull}},
                    {{{0, 300, 200}, {0, 100, 400}, {0, 5, 500}, {0, 400, 200}}},
                    3},
        // Erased from the middle, then written again there; rewritten, then erased.
        HistoryCase{"Erased",
                    {},
                    {{0, 0, kFull}},
                    {{{0, 10, 0}, {0, 10, kFull - 10}}, {{0, 10, kFull - 10}, {0, 20, 0}}},
                    4},
        // Blocks too short to cut the log before: the image is compacted instead.
        HistoryCase{"SmallBlocksFromTheMiddle",
                    {},
                    {{0, 0, 40'000, 512}},
                    {{{0, 10, 40'000, 512}}},
                    6},
        // Appended to, then what was appended rewritten in the same run: the index the image
        // kept before the append stays.
        HistoryCase{"AppendedThenRewritten",
                    {},
                    {{0, 0, 100}},
                    {{{0, 100, 100}, {0, 120, 80}}, {{0, 20, 80}}},
                    4},
        // The first partition rewritten from its middle while the second holds data.
        HistoryCase{"FirstOfTwoFromTheMiddle",
                    {32},
                    {{1, 0, 100}, {0, 0, kHalf}},
                    {{{0, 20, kHalf - 20}}},
                    6},
        // Both partitions rewritten in turn: each rewrite supersedes records that others follow.
        HistoryCase{"TwoInTurn",
                    {32},
                    {{0, 0, kHalf}, {1, 0, kHalf}},
                    {{{0, 30, kHalf - 30}}, {{1, 30, kHalf - 30}}},
                    5},
        HistoryCase{"TwoInTurnFromTheirBeginnings",
                    {32},
                    {{0, 0, kHalf}, {1, 0, kHalf}},
                    {{{0, 0, kHalf}}, {{1, 0, kHalf}}},
                    5},
        // Both in one run, turn by turn.
        HistoryCase{"TwoInTurnInOneRun",
                    {32},
                    {{0, 0, kHalf}, {1, 0, kHalf}},
                    {{{0, 10, kHalf - 10},
                      {1, 50, kHalf - 50},
                      {0, 100, 100},
                      {1, 0, kHalf},
                      {0, 0, kHalf}}},
                    3}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A compaction puts a new file under the image's name (where a symbolic link leads): it keeps
// the file's owner and mode, lies where an image opened by its descriptor lies, and leaves alone
// a file of several names (which then grows as before, and holds what was written).
enum class Name : std::uint8_t { OwnedByAnother, SymbolicLink, HardLink, Descriptor };

struct NameCase {
    const char* name;
    Name kind;
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

class ReclaimNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ReclaimNameTest, TheNameLeadsToTheSameCartridgeAsBefore) {
    const NameCase& c = GetParam();
    ScratchDirectory directory;
    const auto file = directory.path() / "cartridge.img";
    const auto other = directory.path() / "other-name.img";
    ASSERT_TRUE(CartridgeImage::create(file, {kTestCapacity, {32}, false, 0x81}));
    std::filesystem::path opened_as = file;
    if (c.kind == Name::OwnedByAnother) {
        // Another owner where this test may give one (as root), a mode of its own in any case.
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(file.c_str(), 1234, 4321), 0);
        }
        ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    } else if (c.kind == Name::SymbolicLink) {
        std::filesystem::create_symlink(file.filename(), other);
        opened_as = other;
    } else if (c.kind == Name::HardLink) {
        std::filesystem::create_hard_link(file, other);
    }
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    Model model;
    std::uint32_t next_tag = 1;
    for (const Rewrite& rewrite :
         {Rewrite{0, 0, kHalf}, Rewrite{1, 0, kHalf}, Rewrite{0, 30, kHalf - 30},
          Rewrite{1, 30, kHalf - 30}, Rewrite{0, 30, kHalf - 30}, Rewrite{1, 30, kHalf - 30}}) {
        // As zrt-rmt hands over the image it checked: by its descriptor's name.
        const int fd = c.kind == Name::Descriptor ? ::open(file.c_str(), O_RDWR | O_CLOEXEC) : -1;
        if (fd >= 0) opened_as = "/proc/self/fd/" + std::to_string(fd);
        {
            auto opened = CartridgeImage::open(opened_as);
            ASSERT_TRUE(opened) << opened.error().message;
            write_blocks(**opened, model, rewrite, next_tag);
        }
        if (fd >= 0) ::close(fd);
    }
    opened_as = c.kind == Name::SymbolicLink ? other : file;
    auto reopened = CartridgeImage::open(opened_as);
    ASSERT_TRUE(reopened) << reopened.error().message;
    expect_holds(**reopened, model, c.name);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (c.kind == Name::HardLink) {
        EXPECT_EQ(after.st_nlink, 2u) << "the same file under both names";
    } else {
        EXPECT_LE(static_cast<std::uint64_t>(after.st_size), kTestCapacity + kOverhead)
            << "compacted";
    }
    if (c.kind == Name::SymbolicLink || c.kind == Name::HardLink) {
        EXPECT_EQ(std::filesystem::is_symlink(other), c.kind == Name::SymbolicLink);
        EXPECT_TRUE(std::filesystem::equivalent(file, other));
    }
}

INSTANTIATE_TEST_SUITE_P(Names, ReclaimNameTest,
                         ::testing::Values(NameCase{"OwnedByAnother", Name::OwnedByAnother},
                                           NameCase{"SymbolicLink", Name::SymbolicLink},
                                           NameCase{"HardLink", Name::HardLink},
                                           NameCase{"Descriptor", Name::Descriptor}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace zrt::sim::test
