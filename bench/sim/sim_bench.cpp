// Costs of the emulated drive: locate and space on cartridges of 10^3, 10^5 and 10^7 records
// (the index makes them independent of the number of records), the time to open a small and a
// large image, and streaming with 256 KiB blocks beside plain write/read of the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "transport/cdb.h"
#include "sim/drive.h"
#include "transport/scsi_codes.h"

namespace {

using namespace zrt;
using namespace zrt::sim;
using namespace zrt::scsi;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kTinyRecord = 16;
constexpr std::uint32_t kRecordsPerFile = 1000;
constexpr std::uint32_t kRecordsPerWrite = 50'000;
constexpr std::size_t kStreamBlock = 256 * 1024;
constexpr std::size_t kStreamBlocks = 256;  // 64 MiB per iteration
constexpr std::size_t kRandomTargets = 4096;
constexpr std::uint32_t kOneBackwards = 0xFFFFFF;  // -1 as a 24-bit count
constexpr std::uint64_t kLargestCartridge = kMaximumCapacityUnits * kCapacityUnitBytes;
constexpr std::uint8_t kFixedBlocks = 1;   // READ/WRITE(6) byte 1: FIXED
constexpr std::uint8_t kImmediate = 1;     // WRITE FILEMARKS(6) byte 1: IMMED
constexpr std::uint8_t kSenseLength = 26;

ScsiOutcome run(Transport& drive, Bytes cdb, DataDirection direction = DataDirection::None,
                std::span<std::uint8_t> data = {}) {
    std::array<std::uint8_t, kMinimumSenseLength> sense{};
    return drive.execute({cdb, direction, data, 0}, sense);
}

Bytes length24(std::uint8_t operation, std::uint8_t byte1, std::uint32_t length) {
    const zrt::cdb::Cdb6 cdb = zrt::cdb::length24(operation, byte1, length);
    return {cdb.begin(), cdb.end()};
}

Bytes locate(std::uint32_t block) {
    const zrt::cdb::Cdb10 cdb = zrt::cdb::locate10(block);
    return {cdb.begin(), cdb.end()};
}

const std::filesystem::path& scratch() {
    static const std::filesystem::path path = [] {
        std::string name = (std::filesystem::temp_directory_path() / "zrt-sim-bench-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) std::abort();
        std::atexit([] { std::filesystem::remove_all(scratch()); });
        return std::filesystem::path(name);
    }();
    return path;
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
    run(*drive, length24(kModeSelect6, 0, static_cast<std::uint32_t>(select.size())), DataDirection::Out, select);
    Bytes data(std::size_t{kRecordsPerFile} * kTinyRecord, 0x5A);
    for (std::uint64_t written = 0; written < records;) {
        const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(kRecordsPerFile, records - written));
        run(*drive, length24(kWrite6, kFixedBlocks, count), DataDirection::Out, data);
        run(*drive, length24(kWriteFilemarks6, kImmediate, 1));  // an immediate filemark: no sync per file
        written += count;
    }
    run(*drive, length24(kWriteFilemarks6, 0, 0));  // one sync at the end
    return *drive;
}

std::uint64_t objects_of(std::uint64_t records) { return records + (records + kRecordsPerFile - 1) / kRecordsPerFile; }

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
// BM_OpenSmallImage/0, an empty one.
void BM_OpenLargeImage(benchmark::State& state) {
    const auto records = static_cast<std::uint64_t>(state.range(0));
    cartridge_of(records);
    const auto image = scratch() / ("records-" + std::to_string(records) + ".img");
    // The shared drive holds the lock: a copy is opened instead, once before timing, so that
    // the drive it finds left open is closed and the copy is on disk.
    const auto copy = scratch() / "open-copy.img";
    std::filesystem::remove(copy);
    std::filesystem::copy_file(image, copy);
    open_or_die(copy).reset();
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

const Bytes& stream_block() {
    static const Bytes block = [] {
        Bytes bytes(kStreamBlock);
        std::mt19937 random(1);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        return bytes;
    }();
    return block;
}

// Writes 64 MiB in 256 KiB blocks to an image from its beginning; with state.range(0) set,
// each iteration also ends with the sync of a WRITE FILEMARKS without IMMED.
void BM_StreamWriteToImage(benchmark::State& state) {
    const bool sync = state.range(0) != 0;
    auto drive = fresh_drive("stream-write.img", kLargestCartridge);
    Bytes block = stream_block();
    for (auto _ : state) {
        state.PauseTiming();
        run(*drive, locate(0));
        state.ResumeTiming();
        for (std::size_t i = 0; i < kStreamBlocks; ++i) {
            run(*drive, length24(kWrite6, 0, kStreamBlock), DataDirection::Out, block);
        }
        if (sync) run(*drive, length24(kWriteFilemarks6, 0, 0));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBlock * kStreamBlocks));
}

void BM_StreamWritePlainFile(benchmark::State& state) {
    const bool sync = state.range(0) != 0;
    const auto path = scratch() / "plain-write.bin";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    const Bytes& block = stream_block();
    for (auto _ : state) {
        // Timed, as the drive's rewriting from the beginning cuts its log.
        if (::ftruncate(fd, 0) != 0) std::abort();
        for (std::size_t i = 0; i < kStreamBlocks; ++i) {
            if (::pwrite(fd, block.data(), block.size(), static_cast<off_t>(i * kStreamBlock)) < 0) std::abort();
        }
        if (sync) ::fdatasync(fd);
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBlock * kStreamBlocks));
}

void BM_StreamReadFromImage(benchmark::State& state) {
    auto drive = fresh_drive("stream-read.img", kLargestCartridge);
    Bytes block = stream_block();
    for (std::size_t i = 0; i < kStreamBlocks; ++i) {
        run(*drive, length24(kWrite6, 0, kStreamBlock), DataDirection::Out, block);
    }
    Bytes buffer(kStreamBlock);
    for (auto _ : state) {
        state.PauseTiming();
        run(*drive, locate(0));
        state.ResumeTiming();
        for (std::size_t i = 0; i < kStreamBlocks; ++i) {
            run(*drive, length24(kRead6, 0, kStreamBlock), DataDirection::In, buffer);
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBlock * kStreamBlocks));
}

void BM_StreamReadPlainFile(benchmark::State& state) {
    const auto path = scratch() / "plain-read.bin";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    const Bytes& block = stream_block();
    for (std::size_t i = 0; i < kStreamBlocks; ++i) {
        if (::pwrite(fd, block.data(), block.size(), static_cast<off_t>(i * kStreamBlock)) < 0) std::abort();
    }
    Bytes buffer(kStreamBlock);
    for (auto _ : state) {
        for (std::size_t i = 0; i < kStreamBlocks; ++i) {
            if (::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(i * kStreamBlock)) < 0) std::abort();
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBlock * kStreamBlocks));
}

constexpr std::int64_t kThousand = 1'000;
constexpr std::int64_t kHundredThousand = 100'000;
constexpr std::int64_t kTenMillion = 10'000'000;

BENCHMARK(BM_Locate)->Arg(kThousand)->Arg(kHundredThousand)->Arg(kTenMillion);
BENCHMARK(BM_LocateAndSpaceBlocks)->Arg(kThousand)->Arg(kHundredThousand)->Arg(kTenMillion);
BENCHMARK(BM_LocateAndSpaceFilemarks)->Arg(kThousand)->Arg(kHundredThousand)->Arg(kTenMillion);
BENCHMARK(BM_OpenSmallImage)->Arg(0)->Arg(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenLargeImage)->Arg(kTenMillion)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamWriteToImage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamWritePlainFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamReadFromImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamReadPlainFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
