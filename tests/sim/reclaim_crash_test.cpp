// A kill or a power cut while a rewrite gives back what it supersedes (the log cut back, or the
// image compacted into a new one put in its place) loses nothing acknowledged and reports no
// damage. This program puts its own pwrite, pwritev, ftruncate, fsync, fdatasync and rename in
// place of the C library's, which note every change made to the image file (a truncation inside
// a page as the zeroing of the rest of that page, then the new length), so it is a program of
// its own. Each change of the run is then taken as the moment of a crash in turn: the image
// as a killed writer leaves it (every change before it made), and as a power cut may leave it
// (what the last sync made durable, and any of the changes made since, whole or the first half
// of a long write, as below).
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/cartridge_image.h"
#include "tests/sim/sim_fixture.h"

namespace zrt::sim::test {
namespace {

// A change made to the image file, or a point of the run the test notes.
struct Change {
    enum class Kind : std::uint8_t { Write, Truncate, Sync, Replace, Acknowledged } kind;
    std::uint64_t offset = 0;   // a write's; a truncation's length
    Bytes bytes;                // a write's, or the whole file that takes the image's name
    std::uint64_t durable = 0;  // Acknowledged: blocks of the run the image promised to keep
    bool with_next = false;     // made by the same call as the next change
};

// What is noted: the changes to the file that has the image's name.
struct Journal {
    std::mutex guard;
    std::string path;  // empty: nothing is noted
    std::vector<Change> changes;

    bool names(int fd) {
        struct stat opened {};
        struct stat named {};
        return !path.empty() && ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
               opened.st_ino == named.st_ino && opened.st_dev == named.st_dev;
    }
    void note(int fd, Change change) {
        const std::lock_guard lock(guard);
        if (names(fd)) changes.push_back(std::move(change));
    }
};

Journal journal;

template <typename Function>
Function* next_definition(const char* name) {
    return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

void note_written(int fd, const iovec* pieces, int count, off_t offset, ssize_t written) {
    if (written <= 0) return;
    Bytes bytes;
    for (int i = 0; i < count && bytes.size() < static_cast<std::size_t>(written); ++i) {
        const auto* base = static_cast<const std::uint8_t*>(pieces[i].iov_base);
        const std::size_t take =
            std::min(pieces[i].iov_len, static_cast<std::size_t>(written) - bytes.size());
        bytes.insert(bytes.end(), base, base + take);
    }
    journal.note(fd,
                 {Change::Kind::Write, static_cast<std::uint64_t>(offset), std::move(bytes), 0});
}

}  // namespace
}  // namespace zrt::sim::test

using zrt::sim::test::Change;
using zrt::sim::test::journal;
using zrt::sim::test::next_definition;

extern "C" {

ssize_t pwrite(int fd, const void* bytes, size_t count, off_t offset) {
    static auto* const next = next_definition<ssize_t(int, const void*, size_t, off_t)>("pwrite");
    const ssize_t written = next(fd, bytes, count, offset);
    const iovec piece{const_cast<void*>(bytes), count};
    zrt::sim::test::note_written(fd, &piece, 1, offset, written);
    return written;
}

ssize_t pwrite64(int fd, const void* bytes, size_t count, off64_t offset) {
    return pwrite(fd, bytes, count, offset);
}

ssize_t pwritev(int fd, const struct iovec* pieces, int count, off_t offset) {
    static auto* const next = next_definition<ssize_t(int, const iovec*, int, off_t)>("pwritev");
    const ssize_t written = next(fd, pieces, count, offset);
    zrt::sim::test::note_written(fd, pieces, count, offset, written);
    return written;
}

ssize_t pwritev64(int fd, const struct iovec* pieces, int count, off64_t offset) {
    return pwritev(fd, pieces, count, offset);
}

int ftruncate(int fd, off_t length) {
    static auto* const next = next_definition<int(int, off_t)>("ftruncate");
    struct stat before {};
    const bool sized = ::fstat(fd, &before) == 0;
    const int result = next(fd, length);
    if (result != 0) return result;
    // A file cut inside a page has the rest of that page zeroed where it lies: a change in
    // place, which may reach the disk before the new length does.
    const auto cut = static_cast<std::uint64_t>(length);
    const auto old_size = sized ? static_cast<std::uint64_t>(before.st_size) : cut;
    const std::uint64_t page_end = std::min((cut + 4095) / 4096 * 4096, old_size);
    if (page_end > cut) {
        journal.note(fd,
                     {Change::Kind::Write, cut, zrt::sim::test::Bytes(page_end - cut), 0, true});
    }
    journal.note(fd, {Change::Kind::Truncate, cut, {}, 0});
    return result;
}

int ftruncate64(int fd, off64_t length) { return ftruncate(fd, length); }

int fsync(int fd) {
    static auto* const next = next_definition<int(int)>("fsync");
    const int result = next(fd);
    if (result == 0) journal.note(fd, {Change::Kind::Sync, 0, {}, 0});
    return result;
}

int fdatasync(int fd) {
    static auto* const next = next_definition<int(int)>("fdatasync");
    const int result = next(fd);
    if (result == 0) journal.note(fd, {Change::Kind::Sync, 0, {}, 0});
    return result;
}

int rename(const char* from, const char* to) {
    static auto* const next = next_definition<int(const char*, const char*)>("rename");
    // The new image was synced whole before it takes the name.
    const bool replaces = !journal.path.empty() && journal.path == to;
    const zrt::sim::test::Bytes bytes =
        replaces ? zrt::sim::test::read_file(from) : zrt::sim::test::Bytes{};
    const int result = next(from, to);
    if (result == 0 && replaces) {
        const std::lock_guard lock(journal.guard);
        journal.changes.push_back({Change::Kind::Replace, 0, bytes, 0});
    }
    return result;
}

}  // extern "C"

namespace zrt::sim::test {
namespace {

constexpr std::uint32_t kBlock = 65'536;
constexpr std::uint32_t kNewTags = 1'000'000;
constexpr std::uint64_t kLogStart = 4096;
constexpr std::uint64_t kEntryHeaderSize = 48;
// Room enough for the index of a few hundred objects.
constexpr std::uint64_t kIndexRoom = 64u << 10;

Bytes block_of(std::uint32_t tag, std::uint32_t length) {
    static std::map<std::pair<std::uint32_t, std::uint32_t>, Bytes> made;
    auto [at, fresh] = made.try_emplace({tag, length});
    if (fresh) at->second = pattern(length, tag);
    return at->second;
}

void apply(Bytes& file, const Change& change, std::size_t write_length) {
    switch (change.kind) {
    case Change::Kind::Write:
        if (file.size() < change.offset + write_length) file.resize(change.offset + write_length);
        std::copy_n(change.bytes.begin(), write_length,
                    file.begin() + static_cast<std::ptrdiff_t>(change.offset));
        break;
    case Change::Kind::Truncate:
        file.resize(change.offset);
        break;
    case Change::Kind::Replace:
        file = change.bytes;
        break;
    default:
        break;
    }
}

// The files a crash before change `at` may leave: first the killed writer's, every change
// before it made; then what a power cut may leave. What the last sync of the file made durable
// stays; of the changes since, a write within the file as it then was (a change in place) may
// have reached the disk or not, each on its own, while the file's growth and its truncations
// reach it in the order they were made, up to some point (the last write then possibly torn at
// a page in its middle), as a journaling filesystem orders the allocation of new blocks.
std::vector<std::pair<std::string, Bytes>> crashed_files(const Bytes& before,
                                                         const std::vector<Change>& changes,
                                                         std::size_t at) {
    std::vector<std::pair<std::string, Bytes>> files;
    // A writer is killed between calls, not inside one.
    if (at == 0 || !changes[at - 1].with_next) {
        Bytes killed = before;
        for (std::size_t i = 0; i < at; ++i) apply(killed, changes[i], changes[i].bytes.size());
        files.emplace_back("killed", killed);
    }
    Bytes durable = before;
    std::size_t synced = 0;  // the changes from here on were not made durable
    for (std::size_t i = 0; i < at; ++i) {
        const Change& change = changes[i];
        if (change.kind != Change::Kind::Sync && change.kind != Change::Kind::Replace) continue;
        for (std::size_t j = synced; j <= i; ++j) {
            apply(durable, changes[j], changes[j].bytes.size());
        }
        synced = i + 1;
    }
    std::vector<std::size_t> in_place;
    std::vector<std::size_t> growth;
    for (std::size_t i = synced; i < at; ++i) {
        const Change& change = changes[i];
        if (change.kind == Change::Kind::Write &&
            change.offset + change.bytes.size() <= durable.size()) {
            in_place.push_back(i);
        } else if (change.kind == Change::Kind::Write || change.kind == Change::Kind::Truncate) {
            growth.push_back(i);
        }
    }
    // Every set of the changes in place, or when they are many, none, all, and each alone.
    std::vector<std::vector<std::size_t>> sets;
    if (in_place.size() <= 8) {
        for (std::size_t set = 0; set < (std::size_t{1} << in_place.size()); ++set) {
            std::vector<std::size_t> members;
            for (std::size_t i = 0; i < in_place.size(); ++i) {
                if ((set >> i) & 1) members.push_back(in_place[i]);
            }
            sets.push_back(members);
        }
    } else {
        sets = {{}, in_place};
        for (const std::size_t i : in_place) sets.push_back({i});
    }
    for (const auto& members : sets) {
        for (std::size_t grown = 0; grown <= growth.size(); ++grown) {
            for (const bool torn : {false, true}) {
                const Change* last = grown > 0 ? &changes[growth[grown - 1]] : nullptr;
                if (torn && (last == nullptr || last->kind != Change::Kind::Write ||
                             last->bytes.size() < 2 * 4096)) {
                    continue;
                }
                Bytes file = durable;
                std::string name = "after the sync";
                for (std::size_t i = synced; i < at; ++i) {
                    const bool chosen =
                        std::find(members.begin(), members.end(), i) != members.end() ||
                        std::find(growth.begin(),
                                  growth.begin() + static_cast<std::ptrdiff_t>(grown),
                                  i) != growth.begin() + static_cast<std::ptrdiff_t>(grown);
                    if (!chosen) continue;
                    const bool tearing = torn && &changes[i] == last;
                    apply(file, changes[i],
                          tearing ? changes[i].bytes.size() / 2 / 4096 * 4096
                                  : changes[i].bytes.size());
                    name += " +" + std::to_string(i) + (tearing ? " torn" : "");
                }
                files.emplace_back(name, file);
            }
        }
    }
    return files;
}

// One run that rewrites partition 0 from `position` with `blocks` blocks, a command of
// `per_command` at a time, syncing after each `sync_every` commands.
struct RewriteCase {
    const char* name;
    std::vector<std::uint32_t> extra_partition_units;
    std::array<std::uint64_t, kMaximumPartitions> before;  // blocks each partition holds first
    std::uint64_t position;
    std::uint64_t blocks;
    std::uint64_t per_command;
    std::uint64_t sync_every;
    // Of the first partition's blocks, those a run wrote and closed with (which leaves the
    // index); the rest a later run wrote and synced, and was killed.
    std::uint64_t closed_with = ~std::uint64_t{0};
    std::uint32_t length = kBlock;  // of every block
    // The run gives back what it supersedes (else the image keeps it, and grows).
    bool reclaims = true;
};

void PrintTo(const RewriteCase& c, std::ostream* out) { *out << c.name; }

class ReclaimCrashTest : public ::testing::TestWithParam<RewriteCase> {};

// What the image holds after a crash: every partition but the first as it was, the first as
// it was or as rewritten up to a point no earlier than the last block the run made durable.
void expect_survives(const RewriteCase& c, const std::filesystem::path& path, std::uint64_t durable,
                     const std::string& what) {
    auto opened = CartridgeImage::open(path);
    ASSERT_TRUE(opened) << what << ": " << opened.error().message;
    const CartridgeImage& image = **opened;
    const ImageHealth health = image.health();
    EXPECT_FALSE(health.any()) << what << ": slots damaged " << health.slot_damaged[0]
                               << health.slot_damaged[1] << ", cut short " << health.cut_short
                               << ", state disagrees " << health.state_disagrees << ", index "
                               << health.index_damaged << ", stretches " << health.damaged_stretches
                               << ", objects " << health.data_damaged();
    Bytes block(c.length);
    std::vector<std::uint8_t> overflow;
    const auto tag_at = [&](std::uint8_t partition, std::uint64_t position) {
        const auto got = image.read(partition, position, block, overflow);
        EXPECT_TRUE(got && got->status == ReadStatus::Ok) << what << " at " << position;
        for (const std::uint32_t tag :
             {static_cast<std::uint32_t>(partition * 100'000 + position),
              static_cast<std::uint32_t>(kNewTags + position - c.position)}) {
            if (block == block_of(tag, c.length)) return static_cast<std::int64_t>(tag);
        }
        return std::int64_t{-1};
    };
    for (std::uint8_t p = 1; p < image.layout().count; ++p) {
        ASSERT_EQ(image.partition(p).end_of_data(), c.before[p]) << what;
        for (std::uint64_t position = 0; position < c.before[p]; ++position) {
            ASSERT_EQ(tag_at(p, position), p * 100'000 + position) << what << " at " << position;
        }
    }
    const std::uint64_t end = image.partition(0).end_of_data();
    ASSERT_GE(end, c.position) << what;
    for (std::uint64_t position = 0; position < c.position; ++position) {
        ASSERT_EQ(tag_at(0, position), position) << what << " at " << position;
    }
    const bool as_before = end == c.before[0] &&
                           (end == c.position || tag_at(0, c.position) == std::int64_t(c.position));
    if (as_before && durable == 0) {
        for (std::uint64_t position = c.position; position < end; ++position) {
            ASSERT_EQ(tag_at(0, position), position) << what << " at " << position;
        }
        return;
    }
    ASSERT_GE(end, c.position + durable) << what << ": blocks made durable are lost";
    ASSERT_LE(end, c.position + c.blocks) << what;
    for (std::uint64_t position = c.position; position < end; ++position) {
        ASSERT_EQ(tag_at(0, position), kNewTags + position - c.position)
            << what << " at " << position;
    }
}

TEST_P(ReclaimCrashTest, LosesNothingAcknowledgedAndReportsNoDamage) {
    const RewriteCase& c = GetParam();
    ScratchDirectory directory;
    const auto path = directory.path() / "rewritten.img";
    const auto crashed = directory.path() / "crashed.img";
    ASSERT_TRUE(
        CartridgeImage::create(path, {kTestCapacity, c.extra_partition_units, false, 0x81}));
    const auto write_old = [&c](CartridgeImage& image, std::uint8_t partition, std::uint64_t from,
                                std::uint64_t to) {
        for (std::uint64_t i = from; i < to; ++i) {
            ASSERT_TRUE(
                image.write(partition, i, ObjectKind::Data,
                            block_of(static_cast<std::uint32_t>(partition * 100'000 + i), c.length),
                            c.length, 1));
        }
    };
    {
        auto opened = CartridgeImage::open(path);
        ASSERT_TRUE(opened);
        // The second partition written first, so that the first one's blocks lie last.
        write_old(**opened, 1, 0, c.before[1]);
        write_old(**opened, 0, 0, std::min(c.before[0], c.closed_with));
        // Then the second partition again: the first one's blocks are followed by others.
        if (c.before[1] > 0) write_old(**opened, 1, c.before[1] - 1, c.before[1]);
    }
    Bytes before = read_file(path);
    if (c.closed_with < c.before[0]) {
        auto opened = CartridgeImage::open(path);
        ASSERT_TRUE(opened);
        write_old(**opened, 0, c.closed_with, c.before[0]);
        ASSERT_TRUE((*opened)->sync());
        before = read_file(path);
    }
    write_file(path, before);
    {
        const std::lock_guard lock(journal.guard);
        journal.path = path.string();
        journal.changes.clear();
    }
    {
        auto opened = CartridgeImage::open(path);
        ASSERT_TRUE(opened);
        std::uint64_t commands = 0;
        for (std::uint64_t done = 0; done < c.blocks; done += c.per_command) {
            const std::uint64_t count = std::min(c.per_command, c.blocks - done);
            Bytes data;
            for (std::uint64_t i = 0; i < count; ++i) {
                const Bytes block =
                    block_of(static_cast<std::uint32_t>(kNewTags + done + i), c.length);
                data.insert(data.end(), block.begin(), block.end());
            }
            ASSERT_TRUE(
                (*opened)->write(0, c.position + done, ObjectKind::Data, data, c.length, count));
            if (++commands % c.sync_every == 0) {
                ASSERT_TRUE((*opened)->sync());
                const std::lock_guard lock(journal.guard);
                journal.changes.push_back({Change::Kind::Acknowledged, 0, {}, done + count});
            }
        }
    }
    std::vector<Change> changes;
    {
        const std::lock_guard lock(journal.guard);
        journal.path.clear();
        changes = std::move(journal.changes);
    }
    ASSERT_EQ(read_file(path), crashed_files(before, changes, changes.size()).front().second)
        << "the changes noted make the image as the run left it";
    // What was superseded was given back, and the image holds little more than its blocks; or
    // it was kept.
    const std::uint64_t size = std::filesystem::file_size(path);
    if (c.reclaims) {
        EXPECT_LE(size, kLogStart +
                            (c.before[1] + c.position + c.blocks) * (kEntryHeaderSize + c.length) +
                            kIndexRoom);
    } else {
        EXPECT_GE(size, before.size() + c.blocks * (kEntryHeaderSize + c.length));
    }
    std::uint64_t durable = 0;
    std::size_t files = 0;
    for (std::size_t at = 0; at <= changes.size(); ++at) {
        if (at > 0 && changes[at - 1].kind == Change::Kind::Acknowledged) {
            durable = changes[at - 1].durable;
        }
        for (const auto& [name, file] : crashed_files(before, changes, at)) {
            write_file(crashed, file);
            expect_survives(c, crashed, durable,
                            "a crash before change " + std::to_string(at) + ", " + name);
            if (HasFatalFailure()) return;
            ++files;
        }
    }
    EXPECT_GT(files, changes.size()) << "every crash was tried";
}

INSTANTIATE_TEST_SUITE_P(
    Rewrites, ReclaimCrashTest,
    ::testing::Values(
        // The log cut back past block 9, then the rewrite, synced after every other command.
        RewriteCase{"Cut", {}, {40, 0}, 10, 24, 4, 2},
        // The same past the index the image keeps, which the cut keeps.
        RewriteCase{"CutAfterTheIndex", {}, {80, 0}, 60, 24, 4, 2, 40},
        // Entries too short to cut the file before the second of them without touching it:
        // the log is kept as it is (too little is superseded to compact it).
        RewriteCase{"ShortFirstEntry",
                    {},
                    {3000, 0},
                    10,
                    300,
                    50,
                    2,
                    ~std::uint64_t{0},
                    512,
                    false},
        // A second partition follows the first's blocks: they are copied to a new image, the
        // first partition last, then the rewrite follows.
        RewriteCase{"Compaction", {32}, {290, 3}, 10, 24, 4, 2}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace zrt::sim::test
