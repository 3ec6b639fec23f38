// The cartridge image on disk: creation, refusal of files that are not ours, the file lock,
// the drive's state kept between openings, and damage found by the checksums.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include <xxhash.h>

#include "sim/cartridge_image.h"
#include "tests/sim/sim_fixture.h"

namespace zrt::sim::test {
namespace {

constexpr std::uint64_t kLogStart = 4096;
// Distance from the first header copy to the second. Byte 16 and byte 256 + 16 = 272 are therefore
// the same field, and both must be damaged before no header verifies.
constexpr std::size_t kHeaderCopy = 256;

struct BadOptionsCase {
    const char* name;
    CartridgeOptions options;
};

class CreateRefusesTest : public ::testing::TestWithParam<BadOptionsCase> {};

TEST_P(CreateRefusesTest, LeavesNoFile) {
    ScratchDirectory directory;
    const auto path = directory.path() / "c.img";
    const Status created = create_cartridge(path, GetParam().options);
    EXPECT_FALSE(created);
    EXPECT_FALSE(std::filesystem::exists(path));
    // The empty directory is the stronger check: it also catches a file left under another name,
    // which a look at the path alone would miss.
    EXPECT_TRUE(std::filesystem::is_empty(directory.path())) << "a temporary file was left";
}

// The first two cases sit just outside the limits, one byte below a unit and one unit above the
// maximum. The function at the end names the tests, and GoogleTest accepts only letters, digits
// and underscores there, so a case name with a space would fail.
INSTANTIATE_TEST_SUITE_P(
    Options, CreateRefusesTest,
    ::testing::Values(
        BadOptionsCase{"SmallerThanOneUnit", {kCapacityUnitBytes - 1, {}, false, 0x81}},
        BadOptionsCase{"LargerThanTheBlockDescriptorHolds",
                       {(kMaximumCapacityUnits + 1) * kCapacityUnitBytes, {}, false, 0x81}},
        BadOptionsCase{"SecondPartitionTakesEverything", {100'000'000, {100}, false, 0x81}},
        BadOptionsCase{"EmptySecondPartition", {100'000'000, {0}, false, 0x81}},
        BadOptionsCase{"ThreePartitions", {100'000'000, {10, 10}, false, 0x81}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(CartridgeImageTest, CreateNeverOverwrites) {
    ScratchDirectory directory;
    const auto path = directory.path() / "c.img";
    write_file(path, {1, 2, 3});
    EXPECT_FALSE(create_cartridge(path, {kTestCapacity, {}, false, 0x81}));
    EXPECT_EQ(read_file(path), (Bytes{1, 2, 3}));
}

struct ForeignFileCase {
    const char* name;
    Bytes contents;
    const char* message;
};

class ForeignFileTest : public ::testing::TestWithParam<ForeignFileCase> {};

TEST_P(ForeignFileTest, IsAClearError) {
    ScratchDirectory directory;
    const auto path = directory.path() / "c.img";
    write_file(path, GetParam().contents);
    const auto opened = EmulatedDrive::open(path);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().message.find(GetParam().message), std::string::npos)
        << opened.error().message;
    EXPECT_EQ(read_file(path), GetParam().contents) << "a foreign file must not be changed";
}

// Makes a valid image and changes single bytes in memory only. Checksums are not updated, so a
// change in a covered area reads as damage. at() throws for an offset outside the image rather
// than growing it.
Bytes image_with(std::initializer_list<std::pair<std::size_t, std::uint8_t>> changes) {
    ScratchDirectory directory;
    const auto path = directory.path() / "c.img";
    EXPECT_TRUE(create_cartridge(path, {kTestCapacity, {}, false, 0x81}));
    Bytes bytes = read_file(path);
    for (const auto& [at, value] : changes) bytes.at(at) = value;
    return bytes;
}

// A header that verifies, of a format newer than this drive's.
Bytes newer_image() {
    Bytes bytes = image_with({{8, static_cast<std::uint8_t>(kImageFormatVersion + 1)}});
    // The checksum covers the first 24 bytes and is stored right after them, lowest byte first:
    // byte 24 takes bits 0 to 7, byte 31 bits 56 to 63. Without a new sum the changed version at
    // byte 8 would look like damage and not be judged as a version.
    const std::uint64_t sum = XXH3_64bits(bytes.data(), 24);
    for (std::size_t i = 0; i < 8; ++i)
        bytes.at(24 + i) = static_cast<std::uint8_t>(sum >> (8 * i));
    return bytes;
}

// The two state slots begin at 512 and 1024, and byte 3 of both is damaged so that neither can
// stand in for the other. With a good header the file is still known as an image and the message
// says damaged; with no good header either, it is refused as not being one.
INSTANTIATE_TEST_SUITE_P(
    Files, ForeignFileTest,
    ::testing::Values(ForeignFileCase{"Empty", {}, "not a ZRT cartridge image"},
                      ForeignFileCase{"Text", Bytes(5000, 'a'), "not a ZRT cartridge image"},
                      ForeignFileCase{"NewerVersion", newer_image(), "newer"},
                      // Both headers damaged, the slots intact, opens read-only (see the
                      // damage table); with the slots damaged too, nothing verifies.
                      ForeignFileCase{"DamagedHeadersAndStates",
                                      image_with({{16, 0x55},
                                                  {kHeaderCopy + 16, 0x55},
                                                  {512 + 3, 0x55},
                                                  {512 + 512 + 3, 0x55}}),
                                      "not a ZRT cartridge image"},
                      ForeignFileCase{"DamagedStates",
                                      image_with({{512 + 3, 0x55}, {512 + 512 + 3, 0x55}}),
                                      "damaged"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// What a run killed while making an image beside NEW may have left, where the filesystem could
// not make a file without a name: the next image made there removes exactly those, and never a
// file another run holds, another user owns, or that holds anything but the start of an image.
TEST(CartridgeImageTest, MakingAnImageClearsOnlyPartialImagesKilledRunsLeft) {
    ScratchDirectory directory;
    const auto source = directory.path() / "source.img";
    ASSERT_TRUE(create_cartridge(source, {kTestCapacity, {}, false, 0x81}));
    const Bytes made = read_file(source);
    const Bytes image_start(made.begin(), made.begin() + 4096);
    const Bytes zeros(4096, 0);
    // Null contents mean the short text, which is no image. The also step runs after the file is
    // written, since it needs an existing file to work on. removed is what is expected once the
    // next image has been made.
    struct Planted {
        const char* name;
        const Bytes* contents;
        bool removed;
        std::function<void(const std::filesystem::path&)> also = nullptr;
    };
    int held = -1;
    // The names decide as much as the contents. A last part of six characters marks a leftover,
    // with or without zrt-new; toolong has seven and is kept. A name for another target, or one
    // without the leading dot, is kept even though its bytes are the start of an image.
    const std::vector<Planted> planted = {
        {".NEW.zrt-new-a1B2c3", &image_start, true},
        {".NEW.Xy12ab", &image_start, true},    // an earlier drive's name
        {".NEW.zrt-new-zeros0", &zeros, true},  // killed before it wrote the header
        {".NEW.zrt-new-held00", &image_start, false,
         [&held](const std::filesystem::path& path) {
             // flock belongs to the open file, not to the process, so this lock conflicts with one
             // taken through another open in the same process. The descriptor has to stay open
             // until the checks are done, as closing it drops the lock.
             held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
             ::flock(held, LOCK_EX);
         }},
        {".NEW.zrt-new-nobody", &image_start, false,
         [](const std::filesystem::path& path) { ::chown(path.c_str(), 65534, 65534); }},
        {".NEW.zrt-new-linked", &image_start, false,
         [](const std::filesystem::path& path) {
             std::filesystem::create_hard_link(path, path.parent_path() / "kept-link");
         }},
        {".NEW.zrt-new-text00", nullptr, false},
        {".NEW.zrt-new-toolong", &image_start, false},
        {".OTHER.zrt-new-a1B2c3", &image_start, false},
        {"NEW.zrt-new-a1B2c3", &image_start, false},
    };
    const Bytes text = {'n', 'o', 't', 'e', 's'};
    for (const Planted& file : planted) {
        const auto path = directory.path() / file.name;
        write_file(path, file.contents ? *file.contents : text);
        if (file.also) file.also(path);
    }
    ASSERT_TRUE(copy_readable_cartridge(source, directory.path() / "NEW"));
    for (const Planted& file : planted) {
        EXPECT_NE(std::filesystem::exists(directory.path() / file.name), file.removed) << file.name;
    }
    ::close(held);
}

class ImageTest : public DriveFixture {};

TEST_F(ImageTest, SecondOpenerIsBusyUntilTheFirstCloses) {
    // The fixture's drive still holds the image. Both openers are in this process, which is why
    // the message is expected to carry this process's own id.
    const auto second = EmulatedDrive::open(image);
    ASSERT_FALSE(second);
    // The holder is named, so that the user knows which program to wait for.
    EXPECT_NE(second.error().message.find("busy: process " + std::to_string(::getpid()) + " ("),
              std::string::npos)
        << second.error().message;
    drive.reset();
    EXPECT_TRUE(EmulatedDrive::open(image));
}

TEST_F(ImageTest, DriveStateAndDataSurviveReopening) {
    write_block(1000, 1);
    write_marks(1);
    write_block(2000, 2);
    // Fixed 512-byte blocks, compression on, setmarks reported, removal prevented.
    Bytes select = {0, 0, 0x10, 8, 0x7F, 0, 0, 0, 0, 0, 0x02, 0x00};
    // With the 4-byte header, the 8-byte block descriptor and two 16-byte pages the list is 44
    // bytes, the length the command carries. The descriptor ends in 00 02 00, which is 512.
    const Bytes compression = {0x0F, 0x0E, 0xC0, 0x80, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0};
    const Bytes configuration = {0x10, 0x0E, 0, 0, 0, 0, 0, 0, 0x60, 0, 0x18, 0, 0, 0, 0, 0};
    select.insert(select.end(), compression.begin(), compression.end());
    select.insert(select.end(), configuration.begin(), configuration.end());
    ASSERT_TRUE(command_out({0x15, 0x10, 0, 0, static_cast<std::uint8_t>(select.size()), 0}, select)
                    .good());
    ASSERT_TRUE(command({0x1E, 0, 0, 0, 1, 0}).good());
    // Two blocks and a mark put the drive at 3; one block back is 2, so a position lost on
    // closing, which would read 0, cannot pass.
    ASSERT_TRUE(command(space6(0, -1)).good());
    const DriveStatus before = drive->status();

    reopen();
    const DriveStatus after = drive->status();
    EXPECT_EQ(after.position, before.position);
    EXPECT_EQ(after.position, 2u);
    EXPECT_EQ(after.block_length, 512u);
    EXPECT_TRUE(after.compression);
    EXPECT_TRUE(after.report_setmarks);
    EXPECT_TRUE(after.removal_prevented);
    EXPECT_TRUE(command(test_unit_ready_cdb()).good()) << "no unit attention after a clean close";
    ASSERT_TRUE(command(locate10(0)).good());
    const Answer first = command_in(read6(1000), 1000);
    EXPECT_TRUE(first.good());
    EXPECT_EQ(first.data, pattern(1000, 1));
}

TEST_F(ImageTest, ImageLeftOpenComesBackAsAfterPowerOn) {
    write_block(100, 1);
    ASSERT_TRUE(command({0x1E, 0, 0, 0, 1, 0}).good());
    // A copy taken while the drive has the image open is what a killed process leaves.
    const auto copy = directory.path() / "left-open.img";
    // Copied before the drive closes, so the copy lacks whatever a clean close records. The drive
    // is then closed and the fixture pointed at the copy, so that reopening takes the copy and not
    // the original.
    std::filesystem::copy_file(image, copy);
    drive.reset();
    image = copy;
    reopen();
    EXPECT_TRUE(command(test_unit_ready_cdb()).is({0x06, 0x29, 0x00}));
    const DriveStatus status = drive->status();
    EXPECT_EQ(status.position, 0u);
    EXPECT_FALSE(status.removal_prevented);
    EXPECT_EQ(drive->partition_status(0).end_of_data, 1u);
}

TEST_F(ImageTest, GarbageAfterTheLogIsCutOnlyByAWrite) {
    write_block(300, 1);
    drive.reset();
    const auto size = std::filesystem::file_size(image);
    Bytes bytes = read_file(image);
    bytes.insert(bytes.end(), {0x52, 0x45, 0x5A, 0x32, 1, 0, 0, 0, 9, 9});
    write_file(image, bytes);
    reopen();
    drive.reset();
    EXPECT_EQ(read_file(image), bytes) << "a run that does not write cuts nothing";
    reopen();
    write_block(300, 2);
    drive.reset();
    // The garbage is gone: the new block's group starts where the log ended, and ends the file.
    const std::vector<LaidOutEntry> entries = laid_out_entries(read_file(image));
    ASSERT_EQ(entries.size(), 2u);
    // size was taken before the garbage was added, so a group starting there shows that the
    // garbage was replaced and not skipped.
    EXPECT_EQ(entries.back().group, size);
    EXPECT_EQ(std::filesystem::file_size(image), entries.back().group_end);
    reopen();
    ASSERT_TRUE(command(locate10(0)).good());
    EXPECT_EQ(command_in(read6(300), 300).data, pattern(300, 1));
    EXPECT_EQ(command_in(read6(300), 300).data, pattern(300, 2));
}

TEST_F(ImageTest, DamagedRecordReadsAsMediumErrorAndTheNextOneStillReads) {
    write_block(500, 1);
    write_block(500, 2);
    drive.reset();
    Bytes bytes = read_file(image);
    // One payload bit is flipped and the record's header left as it was, so only a check of the
    // data can notice. The drive therefore opens and is ready, and the error comes with the read.
    bytes.at(laid_out_entries(bytes).at(0).payload + 100) ^= 0x01;
    write_file(image, bytes);
    reopen();
    ASSERT_TRUE(command(test_unit_ready_cdb()).good());
    ASSERT_TRUE(command(locate10(0)).good());
    const Answer damaged = command_in(read6(500), 500);
    EXPECT_TRUE(damaged.is({0x03, 0x11, 0x00}));
    // The failed read still moves past the damaged block; otherwise this one would meet it again.
    const Answer next = command_in(read6(500), 500);
    EXPECT_TRUE(next.good());
    EXPECT_EQ(next.data, pattern(500, 2));
}

TEST_F(ImageTest, DamagedHeaderCostsOnlyItsRecordAndRefusesWritingAfterIt) {
    write_block(500, 1);
    write_block(500, 2);
    write_block(500, 3);
    drive.reset();
    Bytes bytes = read_file(image);
    bytes.at(laid_out_entries(bytes).at(1).record + 1) ^= 0xFF;  // the second record's magic
    write_file(image, bytes);
    reopen();
    ASSERT_TRUE(command(locate10(0)).good());
    EXPECT_EQ(command_in(read6(500), 500).data, pattern(500, 1));
    EXPECT_TRUE(command_in(read6(500), 500).is({0x03, 0x11, 0x00}));
    EXPECT_EQ(command_in(read6(500), 500).data, pattern(500, 3));
    // After three reads the drive is at position 3, behind the damaged record. Writing there is
    // refused with a medium error, and the unchanged file size shows that the third block was not
    // cut away.
    EXPECT_TRUE(command_out(write6(500), pattern(500, 9)).is({0x03, 0x31, 0x00}));
    drive.reset();
    EXPECT_EQ(read_file(image).size(), bytes.size()) << "nothing after the damage is cut";
}

TEST_F(ImageTest, RewritesAndErasesSupersedeOnlyTheirOwnPartitionAfterReopening) {
    open({kTestCapacity, {10}, false, 0x81});
    // Locate takes the position first and the partition second. The partitions get different
    // pattern numbers, 0 to 3 and 10 to 13, so a block from the wrong one cannot be mistaken.
    for (std::uint32_t i = 0; i < 4; ++i) write_block(100, i);
    ASSERT_TRUE(command(locate10(0, 1)).good());
    for (std::uint32_t i = 0; i < 4; ++i) write_block(200, 10 + i);
    ASSERT_TRUE(command(locate10(2, 0)).good());
    write_block(300, 20);  // partition 0: 0 1 20
    ASSERT_TRUE(command(locate10(3, 1)).good());
    ASSERT_TRUE(command({0x19, 0, 0, 0, 0, 0}).good());  // partition 1: 10 11 12
    ASSERT_TRUE(command(locate10(1, 0)).good());
    write_marks(1);  // partition 0: 0 F
    reopen();
    EXPECT_EQ(drive->partition_status(0).end_of_data, 2u);
    // Only the first block counts, as the mark that replaced the rest holds no data: 100 bytes.
    // The other partition keeps three blocks of 200, which is 600.
    EXPECT_EQ(drive->partition_status(0).data_bytes, 100u);
    EXPECT_EQ(drive->partition_status(1).end_of_data, 3u);
    EXPECT_EQ(drive->partition_status(1).data_bytes, 600u);
    ASSERT_TRUE(command(locate10(2, 1)).good());
    EXPECT_EQ(command_in(read6(200), 200).data, pattern(200, 12));
}

TEST_F(ImageTest, RewritingFromTheBeginningReusesTheImage) {
    for (std::uint32_t i = 0; i < 20; ++i) write_block(10'000, i);
    ASSERT_TRUE(command({0x01, 0, 0, 0, 0, 0}).good());
    // Writing at the beginning makes all 20 blocks obsolete, so the log can start over. A file
    // that merely gained a record would show more than one entry below.
    write_block(10'000, 99);
    drive.reset();
    const std::vector<LaidOutEntry> entries = laid_out_entries(read_file(image));
    ASSERT_EQ(entries.size(), 1u) << "the old log is gone";
    EXPECT_EQ(std::filesystem::file_size(image), entries[0].group_end);
    reopen();
    EXPECT_EQ(drive->partition_status(0).end_of_data, 1u);
    ASSERT_TRUE(command(locate10(0)).good());
    EXPECT_EQ(command_in(read6(10'000), 10'000).data, pattern(10'000, 99));
}

// A run of fixed 512-byte blocks lies in one stretch of the image, payload after payload,
// and is read in one read straight into the caller's buffer, each block checked: a damaged
// block ends the run there, reads as damaged alone, and the run goes on after it.
TEST(FixedRunTest, ARunReadsUpToADamagedBlockAndOnAfterIt) {
    ScratchDirectory directory;
    const auto path = directory.path() / "fixed.img";
    ASSERT_TRUE(CartridgeImage::create(path, {1ull << 30, {}, false, 0x81}));
    constexpr std::uint32_t kLength = 512;
    constexpr std::uint64_t kBlocks = 200;
    constexpr std::uint64_t kDamaged = 77;
    const Bytes data = pattern(kLength * kBlocks, 3);
    {
        auto image = CartridgeImage::open(path);
        ASSERT_TRUE(image);
        ASSERT_TRUE((*image)->write(0, 0, ObjectKind::Data, data, kLength, kBlocks));
    }
    Bytes bytes = read_file(path);
    std::vector<LaidOutEntry> entries = laid_out_entries(bytes);
    // The blocks, and not the index entries that follow them.
    std::erase_if(entries, [](const LaidOutEntry& e) { return e.kind != 1; });
    ASSERT_EQ(entries.size(), kBlocks);
    // Payloads touch only inside one group; where the next group begins there may be other bytes
    // between, so that pair is skipped.
    for (std::uint64_t i = 1; i < kBlocks; ++i) {
        if (entries[i].group != entries[i - 1].group) continue;
        EXPECT_EQ(entries[i].payload, entries[i - 1].payload + kLength) << "block " << i;
    }
    // The last byte of block 77 is changed, so a check that covered less than the full 512 bytes
    // would miss it.
    bytes.at(entries[kDamaged].payload + kLength - 1) ^= 0x04;
    write_file(path, bytes);

    auto image = CartridgeImage::open(path);
    ASSERT_TRUE(image);
    Bytes got(kLength * kBlocks);
    std::uint64_t position = 0;
    std::vector<std::uint8_t> overflow;
    // Runs can reach block 77 at most; the single read then reports the damage and steps to 78,
    // leaving 122 blocks. A run may also stop early at a good block, which the single read must
    // then deliver. Since that read moves on by one, a run of zero blocks cannot loop for ever.
    while (position < kBlocks) {
        const std::span<std::uint8_t> into = std::span(got).subspan(position * kLength);
        const std::uint64_t run =
            (*image)->read_run(0, position, kBlocks - position, kLength, into);
        position += run;
        if (position == kBlocks) break;
        // What the run left: one block, read alone.
        const auto one = (*image)->read(
            0, position, std::span(got).subspan(position * kLength, kLength), overflow);
        ASSERT_TRUE(one);
        EXPECT_EQ(one->status == ReadStatus::Damaged, position == kDamaged) << "block " << position;
        ++position;
    }
    for (std::uint64_t i = 0; i < kBlocks; ++i) {
        if (i == kDamaged) continue;
        EXPECT_TRUE(std::equal(got.begin() + static_cast<std::ptrdiff_t>(i * kLength),
                               got.begin() + static_cast<std::ptrdiff_t>((i + 1) * kLength),
                               data.begin() + static_cast<std::ptrdiff_t>(i * kLength)))
            << "block " << i;
    }
    // The run stopped at the damaged block and the single read met it again, yet it counts once.
    EXPECT_EQ((*image)->health().damaged_objects.at(0), 1u);
}

// A block of zeros is left as a hole in the image: the image of a cartridge of zeros takes next
// to no room, every block reads back whole, and a hole never shows what was in its place.
Bytes read_back(const CartridgeImage& image, std::uint64_t position) {
    Bytes block(image.partition(0).length(position));
    std::vector<std::uint8_t> overflow;
    const auto got = image.read(0, position, block, overflow);
    EXPECT_TRUE(got && got->status == ReadStatus::Ok) << "block " << position;
    return block;
}

TEST(SparseImageTest, BlocksOfZerosAreHolesThatReadBackAsZeros) {
    ScratchDirectory directory;
    const auto path = directory.path() / "zeros.img";
    ASSERT_TRUE(CartridgeImage::create(path, {1ull << 30, {}, false, 0x81}));
    constexpr std::uint32_t kLength = 1u << 20;
    const Bytes zeros(kLength, 0);
    const Bytes data = pattern(kLength, 7);
    // The data block sits in the middle so that holes are tested before and after it. With a hole
    // as the last block, the file must be long enough to hold it although no data is stored there.
    const std::vector<const Bytes*> blocks = {&zeros, &zeros, &data, &zeros, &zeros};
    {
        auto image = CartridgeImage::open(path);
        ASSERT_TRUE(image);
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            ASSERT_TRUE((*image)->write(0, i, ObjectKind::Data, *blocks[i], kLength, 1));
        }
    }
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // st_size is the apparent length, at least 5 MiB here. st_blocks counts allocated units of 512
    // bytes whatever the filesystem's own block size, so one block of data plus the bookkeeping
    // has to stay below 2 MiB.
    EXPECT_GE(static_cast<std::uint64_t>(info.st_size), blocks.size() * kLength);
    EXPECT_LT(static_cast<std::uint64_t>(info.st_blocks) * 512, 2 * kLength)
        << "only the block of data takes room";
    auto image = CartridgeImage::open(path);
    ASSERT_TRUE(image);
    for (std::size_t i = 0; i < blocks.size(); ++i)
        EXPECT_EQ(read_back(**image, i), *blocks[i]) << i;
}

TEST(SparseImageTest, AHoleNeverShowsWhatATornTailLeftInItsPlace) {
    ScratchDirectory directory;
    const auto path = directory.path() / "torn.img";
    ASSERT_TRUE(CartridgeImage::create(path, {1ull << 30, {}, false, 0x81}));
    constexpr std::uint32_t kLength = 64 * 1024;
    {
        auto image = CartridgeImage::open(path);
        ASSERT_TRUE(image);
        ASSERT_TRUE((*image)->write(0, 0, ObjectKind::Data, pattern(kLength, 1), kLength, 1));
    }
    // What a writer killed in the middle of its next block leaves past the durable end.
    const Bytes torn = pattern(2 * kLength, 2);
    {
        // Appended at the end of the closed file, where the next block goes. Two block lengths
        // leave room for that block's payload and for headers before it, so its place is full of
        // the pattern.
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(torn.data()),
                  static_cast<std::streamsize>(torn.size()));
    }
    {
        auto image = CartridgeImage::open(path);
        ASSERT_TRUE(image);
        // The block is all zeros and is to become a hole, so the old bytes must be gone from its
        // place: merely skipping over them would make it read back as the torn pattern.
        ASSERT_TRUE((*image)->write(0, 1, ObjectKind::Data, Bytes(kLength, 0), kLength, 1));
    }
    auto image = CartridgeImage::open(path);
    ASSERT_TRUE(image);
    EXPECT_EQ(read_back(**image, 0), pattern(kLength, 1));
    EXPECT_EQ(read_back(**image, 1), Bytes(kLength, 0));
}

}  // namespace
}  // namespace zrt::sim::test
