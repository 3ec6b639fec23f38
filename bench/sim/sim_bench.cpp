// Costs of the emulated drive: locate and space on cartridges of 10^3, 10^5 and 10^7 records
// (the index makes them independent of the number of records), the time to open a small and a
// large image, streaming (variable blocks of 256 and 64 KiB, fixed 512-byte blocks) and
// rewrites from the middle of a partition beside plain writes and reads of the same bytes at
// the same offsets, the two in alternating rounds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "scsi/cdb.h"
#include "sim/drive.h"
#include "scsi/codes.h"

namespace {

using namespace zrt;
using namespace zrt::sim;
using namespace zrt::scsi;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kTinyRecord = 16;
constexpr std::uint32_t kRecordsPerFile = 1000;
constexpr std::uint32_t kRecordsPerWrite = 50'000;
constexpr std::size_t kStreamBytes = 64u << 20;  // per side and round
constexpr std::size_t kStreamCommandBytes = 256 * 1024;
// Where an image's log begins. The plain file is written from there too: on this kernel
// writing from 4096 ran 15-18% slower than from 0.
constexpr off_t kImageLogStart = 4096;
// The image starts the writeback of its log every this many bytes written.
constexpr std::size_t kImageWritebackWindow = 8u << 20;
constexpr std::size_t kRandomTargets = 4096;
constexpr std::uint32_t kOneBackwards = 0xFFFFFF;  // -1 as a 24-bit count
constexpr std::uint64_t kLargestCartridge = kMaximumCapacityUnits * kCapacityUnitBytes;
constexpr std::uint8_t kFixedBlocks = 1;       // READ/WRITE(6) byte 1: FIXED
constexpr std::uint8_t kImmediate = 1;         // WRITE FILEMARKS(6) byte 1: IMMED
constexpr std::uint8_t kSpaceToEndOfData = 3;  // SPACE(6) byte 1: the code
constexpr std::uint8_t kSenseLength = 26;

ScsiOutcome run(Transport& drive, Bytes cdb, DataDirection direction = DataDirection::None,
                std::span<std::uint8_t> data = {}) {
    std::array<std::uint8_t, kMinimumSenseLength> sense{};
    return drive.execute({cdb, direction, data, 0}, sense);
}

// A streaming command that does not move all its bytes would make the figures meaningless.
void succeed(const ScsiOutcome& outcome) {
    if (outcome.transport != TransportResult::Delivered || outcome.scsi_status != kScsiStatusGood ||
        outcome.residual != 0) {
        std::abort();
    }
}

Bytes length24(std::uint8_t operation, std::uint8_t byte1, std::uint32_t length) {
    const zrt::cdb::Cdb6 cdb = zrt::cdb::length24(operation, byte1, length);
    return {cdb.begin(), cdb.end()};
}

Bytes locate(std::uint32_t block) {
    const zrt::cdb::Cdb10 cdb = zrt::cdb::locate10(block);
    return {cdb.begin(), cdb.end()};
}

// The directory of the benchmark's images and files, removed however the run ends. A normal
// end removes it at once; for any other (a signal, a crash, an abort) a child process made as
// the run starts waits for the run's end, the closing of a pipe only the run holds, and
// removes it then. The child ignores the signals a terminal sends its whole process group.
class ScratchDirectory {
public:
    ScratchDirectory() {
        std::string name =
            (std::filesystem::temp_directory_path() / "zrt-sim-bench-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) std::abort();
        path_ = name;
        int run_ended[2];
        if (::pipe(run_ended) != 0) std::abort();
        const pid_t child = ::fork();
        if (child < 0) std::abort();
        if (child == 0) {
            for (const int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTSTP})
                std::signal(signal, SIG_IGN);
            ::close(run_ended[1]);
            const int null = ::open("/dev/null", O_RDWR);
            for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, fd);
            char byte = 0;
            while (::read(run_ended[0], &byte, 1) != 0 && errno == EINTR) {
            }
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
            ::_exit(0);
        }
        ::close(run_ended[0]);
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

const std::filesystem::path& scratch() {
    static const ScratchDirectory directory;
    return directory.path();
}

std::unique_ptr<EmulatedDrive> open_or_die(const std::filesystem::path& image) {
    auto drive = EmulatedDrive::open(image);
    if (!drive) std::abort();
    return std::move(*drive);
}

// A blank cartridge of `capacity` bytes in the scratch directory, opened, with the power-on
// unit attention taken by a REQUEST SENSE.
std::unique_ptr<EmulatedDrive> fresh_drive(const char* name, std::uint64_t capacity) {
    const auto image = scratch() / name;
    std::filesystem::remove(image);
    if (!create_cartridge(image, {capacity, {}, false, 0x81})) std::abort();
    auto drive = open_or_die(image);
    Bytes sense(kSenseLength);
    run(*drive, length24(kRequestSense, 0, kSenseLength), DataDirection::In, sense);
    return drive;
}

// A cartridge of `records` tiny records with a filemark after every kRecordsPerFile of them,
// made once per run; the drive stays open on it.
EmulatedDrive& cartridge_of(std::uint64_t records) {
    static std::map<std::uint64_t, std::unique_ptr<EmulatedDrive>> drives;
    auto& drive = drives[records];
    if (drive) return *drive;
    const std::string name = "records-" + std::to_string(records) + ".img";
    drive = fresh_drive(name.c_str(), kLargestCartridge);
    Bytes select = {0, 0, 0x10, 8, 0x7F, 0, 0, 0, 0, 0, 0, kTinyRecord};
    run(*drive, length24(kModeSelect6, 0, static_cast<std::uint32_t>(select.size())),
        DataDirection::Out, select);
    Bytes data(std::size_t{kRecordsPerFile} * kTinyRecord, 0x5A);
    for (std::uint64_t written = 0; written < records;) {
        const auto count =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(kRecordsPerFile, records - written));
        run(*drive, length24(kWrite6, kFixedBlocks, count), DataDirection::Out, data);
        run(*drive,
            length24(kWriteFilemarks6, kImmediate, 1));  // an immediate filemark: no sync per file
        written += count;
    }
    run(*drive, length24(kWriteFilemarks6, 0, 0));  // one sync at the end
    return *drive;
}

std::uint64_t objects_of(std::uint64_t records) {
    return records + (records + kRecordsPerFile - 1) / kRecordsPerFile;
}

std::vector<std::uint32_t> random_positions(std::uint64_t limit) {
    std::mt19937_64 random(42);
    std::vector<std::uint32_t> positions(kRandomTargets);
    for (auto& p : positions) p = static_cast<std::uint32_t>(random() % limit);
    return positions;
}

void BM_Locate(benchmark::State& state) {
    const auto records = static_cast<std::uint64_t>(state.range(0));
    EmulatedDrive& drive = cartridge_of(records);
    const auto targets = random_positions(objects_of(records));
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(run(drive, locate(targets[i++ % targets.size()])));
    }
}

// From a random position (a LOCATE, timed too: pausing the timer would cost more than the
// command) forwards over a random count of blocks, stopping at a filemark when one comes first.
void BM_LocateAndSpaceBlocks(benchmark::State& state) {
    const auto records = static_cast<std::uint64_t>(state.range(0));
    EmulatedDrive& drive = cartridge_of(records);
    const auto targets = random_positions(objects_of(records));
    std::mt19937 random(7);
    std::size_t i = 0;
    std::vector<std::uint32_t> counts(kRandomTargets);
    for (auto& count : counts) count = static_cast<std::uint32_t>(1 + random() % 900);
    for (auto _ : state) {
        run(drive, locate(targets[i % targets.size()]));
        benchmark::DoNotOptimize(run(drive, length24(kSpace6, 0, counts[i++ % counts.size()])));
    }
}

// From a random position back over one filemark.
void BM_LocateAndSpaceFilemarks(benchmark::State& state) {
    const auto records = static_cast<std::uint64_t>(state.range(0));
    EmulatedDrive& drive = cartridge_of(records);
    const auto targets = random_positions(objects_of(records));
    std::size_t i = 0;
    for (auto _ : state) {
        run(drive, locate(targets[i++ % targets.size()]));
        benchmark::DoNotOptimize(run(drive, length24(kSpace6, 1, kOneBackwards)));
    }
}

// Opening (from the index the image keeps) and closing the 10^7-record image; against
// BM_OpenSmallImage/0, an empty one. With a tail, a last run added that many records, too few
// to index again: the opening replays them onto the last chunk.
void BM_OpenLargeImage(benchmark::State& state) {
    const auto records = static_cast<std::uint64_t>(state.range(0));
    const auto tail = static_cast<std::uint32_t>(state.range(1));
    cartridge_of(records);
    const auto image = scratch() / ("records-" + std::to_string(records) + ".img");
    // The shared drive holds the lock: a copy is opened instead, once before timing, so that
    // the drive it finds left open is closed and the copy is on disk.
    const auto copy = scratch() / "open-copy.img";
    std::filesystem::remove(copy);
    std::filesystem::copy_file(image, copy);
    {
        auto drive = open_or_die(copy);
        if (tail > 0) {
            Bytes sense(kSenseLength);
            run(*drive, length24(kRequestSense, 0, kSenseLength), DataDirection::In, sense);
            run(*drive, length24(kSpace6, kSpaceToEndOfData, 0));
            Bytes record(kTinyRecord, 0x5A);
            for (std::uint32_t i = 0; i < tail; ++i) {
                succeed(run(*drive, length24(kWrite6, 0, kTinyRecord), DataDirection::Out, record));
            }
        }
    }
    if (const int fd = ::open(copy.c_str(), O_RDONLY); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    for (auto _ : state) {
        auto drive = open_or_die(copy);
        benchmark::DoNotOptimize(drive->partition_status(0).end_of_data);
    }
    state.counters["image_MB"] = static_cast<double>(std::filesystem::file_size(copy)) / 1e6;
}

// Opening and closing a small image, as the fuzz targets and the command-line tool do for
// every run: a few records on a 4 MiB cartridge.
void BM_OpenSmallImage(benchmark::State& state) {
    const auto image = scratch() / "small.img";
    {
        auto drive = fresh_drive("small.img", 4u << 20);
        Bytes record(kTinyRecord);
        for (std::uint32_t i = 0; i < state.range(0); ++i) {
            run(*drive, length24(kWrite6, 0, kTinyRecord), DataDirection::Out, record);
        }
    }
    for (auto _ : state) {
        auto drive = open_or_die(image);
        benchmark::DoNotOptimize(drive->partition_status(0).end_of_data);
    }
}

// The kernel copies between the page cache and a buffer much more slowly (6x here) when the
// buffer lies 1 to 31 bytes past the file offset within a page, as a heap buffer often does:
// both sides stream through page-aligned buffers, as dd does, so that neither meets that
// case by the chance of where malloc put its buffer.
class PageAlignedBuffer {
public:
    explicit PageAlignedBuffer(std::size_t size)
        : bytes_(static_cast<std::uint8_t*>(std::aligned_alloc(kPageBytes, size))), size_(size) {
        if (!bytes_) std::abort();
    }
    std::span<std::uint8_t> span() const { return {bytes_.get(), size_}; }

private:
    static constexpr std::size_t kPageBytes = 4096;
    struct Free {
        void operator()(std::uint8_t* bytes) const { std::free(bytes); }
    };
    std::unique_ptr<std::uint8_t[], Free> bytes_;
    std::size_t size_;
};

std::span<std::uint8_t> stream_data() {
    static const PageAlignedBuffer buffer = [] {
        PageAlignedBuffer random_bytes(kStreamCommandBytes);
        std::mt19937 random(1);
        for (auto& b : random_bytes.span()) b = static_cast<std::uint8_t>(random());
        return random_bytes;
    }();
    return buffer.span();
}

// How a stream is cut into commands: variable blocks of `block_length` bytes, one per command,
// or fixed blocks of `block_length` bytes, kStreamCommandBytes of them per command (as zrt-mt
// sends them).
struct StreamShape {
    std::uint32_t block_length = 0;
    bool fixed = false;

    StreamShape(std::uint32_t length, bool fixed_blocks)
        : block_length(length), fixed(fixed_blocks) {}
    explicit StreamShape(const benchmark::State& state)
        : StreamShape(static_cast<std::uint32_t>(state.range(0)), state.range(1) != 0) {}
    std::size_t command_bytes() const { return fixed ? kStreamCommandBytes : block_length; }
    std::size_t commands() const { return kStreamBytes / command_bytes(); }
    Bytes cdb(std::uint8_t operation) const {
        return fixed ? length24(operation, kFixedBlocks,
                                static_cast<std::uint32_t>(kStreamCommandBytes / block_length))
                     : length24(operation, 0, block_length);
    }
};

std::unique_ptr<EmulatedDrive> stream_drive(const char* name, const StreamShape& shape) {
    auto drive = fresh_drive(name, kLargestCartridge);
    if (shape.fixed) {
        Bytes select = {0,
                        0,
                        0x10,
                        8,
                        0x7F,
                        0,
                        0,
                        0,
                        0,
                        static_cast<std::uint8_t>(shape.block_length >> 16),
                        static_cast<std::uint8_t>(shape.block_length >> 8),
                        static_cast<std::uint8_t>(shape.block_length)};
        run(*drive, length24(kModeSelect6, 0, static_cast<std::uint32_t>(select.size())),
            DataDirection::Out, select);
    }
    return drive;
}

// Writes the stream from the beginning of the cartridge, cutting its log as a rewrite does;
// with `sync`, ends with the sync of a WRITE FILEMARKS without IMMED.
void write_stream(EmulatedDrive& drive, const StreamShape& shape, bool sync) {
    const Bytes cdb = shape.cdb(kWrite6);
    const std::span<std::uint8_t> data = stream_data().first(shape.command_bytes());
    run(drive, locate(0));
    for (std::size_t i = 0; i < shape.commands(); ++i) {
        succeed(run(drive, cdb, DataDirection::Out, data));
    }
    if (sync) run(drive, length24(kWriteFilemarks6, 0, 0));
}

// How the plain file's side leaves its bytes: all to the kernel, or with the writeback started
// every kImageWritebackWindow as the image starts it (though on the writing thread).
enum class PlainWriteback : std::uint8_t { Kernel, Early };

// The plain file's side: the same bytes in writes of the same size, from kImageLogStart.
class PlainFile {
public:
    explicit PlainFile(const char* name)
        : fd_(::open((scratch() / name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600)) {
        if (fd_ < 0) std::abort();
    }
    ~PlainFile() { ::close(fd_); }
    PlainFile(const PlainFile&) = delete;
    PlainFile& operator=(const PlainFile&) = delete;

    void write_stream(const StreamShape& shape, bool sync,
                      PlainWriteback writeback = PlainWriteback::Kernel) const {
        if (::ftruncate(fd_, kImageLogStart) != 0) std::abort();  // as the image's rewrite does
        const std::span<const std::uint8_t> data = stream_data().first(shape.command_bytes());
        off_t written_back = kImageLogStart;
        for (std::size_t i = 0; i < shape.commands(); ++i) {
            if (::pwrite(fd_, data.data(), data.size(), offset(shape, i)) < 0) std::abort();
            const off_t end = offset(shape, i + 1);
            if (writeback == PlainWriteback::Early &&
                static_cast<std::size_t>(end - written_back) >= kImageWritebackWindow) {
                if (::sync_file_range(fd_, written_back, end - written_back,
                                      SYNC_FILE_RANGE_WRITE) != 0) {
                    std::abort();
                }
                written_back = end;
            }
        }
        if (sync && ::fdatasync(fd_) != 0) std::abort();
    }
    void read_stream(const StreamShape& shape, std::span<std::uint8_t> buffer) const {
        for (std::size_t i = 0; i < shape.commands(); ++i) {
            if (::pread(fd_, buffer.data(), shape.command_bytes(), offset(shape, i)) < 0) {
                std::abort();
            }
        }
    }

private:
    static off_t offset(const StreamShape& shape, std::size_t command) {
        return static_cast<off_t>(kImageLogStart + command * shape.command_bytes());
    }
    int fd_;
};

double milliseconds_of(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// One round per iteration: the image's side and the plain file's (and, when given, the plain
// file's with early writeback), the order turned every round so that none always finds the
// others' caches. Reported: each side's median wall time and the image's ratio to each plain
// side (the machine is shared, so only figures taken side by side compare).
void side_by_side(benchmark::State& state, const std::function<void()>& image,
                  const std::function<void()>& plain,
                  const std::function<void()>& plain_writeback = {}) {
    std::vector<std::pair<const std::function<void()>*, std::vector<double>>> sides = {
        {&image, {}}, {&plain, {}}};
    if (plain_writeback) sides.push_back({&plain_writeback, {}});
    std::size_t round = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < sides.size(); ++i) {
            auto& [work, times] = sides[(round + i) % sides.size()];
            times.push_back(milliseconds_of(*work));
        }
        ++round;
    }
    const double image_ms = median(sides[0].second);
    state.counters["image_ms"] = image_ms;
    state.counters["plain_ms"] = median(sides[1].second);
    state.counters["ratio"] = image_ms / median(sides[1].second);
    if (plain_writeback) {
        state.counters["plain_writeback_ms"] = median(sides[2].second);
        state.counters["ratio_writeback"] = image_ms / median(sides[2].second);
    }
}

// Args: block length, fixed (0 or 1), sync (0 or 1).
void BM_StreamWrite(benchmark::State& state) {
    const StreamShape shape(state);
    const bool sync = state.range(2) != 0;
    auto drive = stream_drive("stream-write.img", shape);
    const PlainFile plain("plain-write.bin");
    // Unsynced, the plain file's data never reaches the disk in a round, while the image's
    // early writeback puts its log there: a third side pays that too.
    const PlainFile plain_writeback("plain-writeback.bin");
    side_by_side(
        state, [&] { write_stream(*drive, shape, sync); }, [&] { plain.write_stream(shape, sync); },
        sync ? std::function<void()>{}
             : [&] { plain_writeback.write_stream(shape, sync, PlainWriteback::Early); });
}

// Args: block length, fixed (0 or 1).
void BM_StreamRead(benchmark::State& state) {
    const StreamShape shape(state);
    auto drive = stream_drive("stream-read.img", shape);
    write_stream(*drive, shape, true);
    const PlainFile plain("plain-read.bin");
    plain.write_stream(shape, true);
    const PageAlignedBuffer aligned(shape.command_bytes());
    const std::span<std::uint8_t> buffer = aligned.span();
    const Bytes cdb = shape.cdb(kRead6);
    side_by_side(
        state,
        [&] {
            run(*drive, locate(0));
            for (std::size_t i = 0; i < shape.commands(); ++i) {
                succeed(run(*drive, cdb, DataDirection::In, buffer));
            }
            benchmark::DoNotOptimize(buffer.data());
        },
        [&] {
            plain.read_stream(shape, buffer);
            benchmark::DoNotOptimize(buffer.data());
        });
}

// A partition of the kStreamBytes in variable blocks, rewritten from its block 10 onwards (a
// backup rotated on one cartridge), against the plain file's side writing the same bytes; each
// round ends with a sync. With one partition the rewrite cuts the image's log back; with two,
// rewritten in turn, the other's blocks follow what each supersedes, and the image is
// compacted. Args: the partition count, the block length. Reported too: the largest the image
// grew.
void BM_Rewrite(benchmark::State& state) {
    const auto partitions = static_cast<std::uint8_t>(state.range(0));
    const auto block = static_cast<std::uint32_t>(state.range(1));
    constexpr std::uint32_t kKept = 10;
    constexpr std::uint64_t kPartitionBytes = 2 * kStreamBytes;  // far from its early warning
    const auto image = scratch() / "rewrite.img";
    std::filesystem::remove(image);
    const std::vector<std::uint32_t> second(
        partitions - 1u, static_cast<std::uint32_t>(kPartitionBytes / 1'000'000));
    if (!create_cartridge(image, {partitions * kPartitionBytes, second, false, 0x81})) std::abort();
    auto drive = open_or_die(image);
    Bytes sense(kSenseLength);
    run(*drive, length24(kRequestSense, 0, kSenseLength), DataDirection::In, sense);
    const StreamShape shape{block, false};
    const Bytes cdb = shape.cdb(kWrite6);
    const std::span<std::uint8_t> data = stream_data().first(block);
    const auto write_from = [&](std::uint8_t partition, std::uint32_t from) {
        Bytes at = locate(from);
        at[1] |= 0x02;  // CP: the partition in byte 8
        at[8] = partition;
        succeed(run(*drive, at));
        for (std::size_t i = 0; i < shape.commands(); ++i) {
            succeed(run(*drive, cdb, DataDirection::Out, data));
        }
        run(*drive, length24(kWriteFilemarks6, 0, 0));
    };
    for (std::uint8_t p = 0; p < partitions; ++p) write_from(p, 0);
    const PlainFile plain("plain-rewrite.bin");
    std::uint64_t largest = 0;
    std::uint8_t next = 0;
    side_by_side(
        state,
        [&] {
            write_from(next, kKept);
            next = static_cast<std::uint8_t>((next + 1) % partitions);
            largest = std::max(largest, std::filesystem::file_size(image));
        },
        [&] { plain.write_stream(shape, true); });
    state.counters["image_MB"] = static_cast<double>(largest) / 1e6;
}

constexpr std::int64_t kThousand = 1'000;
constexpr std::int64_t kHundredThousand = 100'000;
constexpr std::int64_t kTenMillion = 10'000'000;

BENCHMARK(BM_Locate)->Arg(kThousand)->Arg(kHundredThousand)->Arg(kTenMillion);
BENCHMARK(BM_LocateAndSpaceBlocks)->Arg(kThousand)->Arg(kHundredThousand)->Arg(kTenMillion);
BENCHMARK(BM_LocateAndSpaceFilemarks)->Arg(kThousand)->Arg(kHundredThousand)->Arg(kTenMillion);
BENCHMARK(BM_OpenSmallImage)->Arg(0)->Arg(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenLargeImage)
    ->ArgNames({"records", "tail"})
    ->Args({kHundredThousand, 0})
    ->Args({kTenMillion, 0})
    ->Args({kTenMillion, 5})
    ->Unit(benchmark::kMicrosecond);

constexpr std::int64_t k256KiB = 256 * 1024;
constexpr std::int64_t k64KiB = 64 * 1024;
constexpr std::int64_t kSmallBlock = 512;
constexpr std::int64_t kRounds = 15;

BENCHMARK(BM_StreamWrite)
    ->ArgNames({"block", "fixed", "sync"})
    ->Args({k256KiB, 0, 0})
    ->Args({k256KiB, 0, 1})
    ->Args({k64KiB, 0, 0})
    ->Args({kSmallBlock, 1, 0})
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rewrite)
    ->ArgNames({"partitions", "block"})
    ->Args({1, k256KiB})
    ->Args({2, k256KiB})
    ->Args({2, kSmallBlock})
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamRead)
    ->ArgNames({"block", "fixed"})
    ->Args({k256KiB, 0})
    ->Args({k64KiB, 0})
    ->Args({kSmallBlock, 1})
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The scratch directory is made first, while the process has one thread, so that its child
// is a copy of a single thread, and before any static that holds a drive on an image in it.
int main(int argc, char** argv) {
    scratch();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
