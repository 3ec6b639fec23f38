// Host overhead of whole requests over a transport that answers at once. The transport-only
// benchmark sends the same four commands without the host, so that the host's own cost per step
// is the difference of the two, measured side by side in one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

#include "scsi/cdb.h"
#include "classhost/tape_device.h"
#include "scsi/codes.h"

namespace {

// Replaces the global allocation functions with counting ones, then times tape-device requests
// whose commands are answered from constant arrays in memory. The device benchmarks go through a
// TapeDevice that owns an InstantTransport, while the transport-only one calls execute itself.
// Each benchmark finishes its setup, takes a snapshot of the shared counter, runs its loop and
// passes the snapshot to report_allocations. The snapshot has to come after the setup, or the cost
// of attaching would be spread over the iterations.
std::atomic<std::size_t> heap_allocations{0};

}  // namespace

// Counting allocator: every heap allocation of the process passes here.
void* operator new(std::size_t size) {
    // Relaxed order is enough because only the total is read; no other data is published through
    // this counter.
    heap_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhausted memory here, so a request for
    // zero bytes asks for one.
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
// Forwards to the single-object form, so an array allocation is counted once.
void* operator new[](std::size_t size) { return operator new(size); }
// Memory from the operators above comes from malloc, so each delete form must hand it to free; the
// sized forms ignore the size.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using Bytes = std::span<const std::uint8_t>;

// Standard INQUIRY data of a KAVRO ZRT-2400: vendor at byte 8, product at 16, revision at 32.
constexpr std::array<std::uint8_t, 36> make_inquiry() {
    std::array<std::uint8_t, 36> data{};
    data[0] = 0x01;  // sequential-access device
    // Additional length: the bytes after this one, 36 - 5 = 31.
    data[4] = 31;
    constexpr char kIdentification[] = "KAVRO   ZRT-2400        0100";
    // Stops before the terminating null: the text has 8 + 16 + 4 = 28 characters, so the last
    // lands at byte 35, the end of the array.
    for (std::size_t i = 0; i + 1 < sizeof(kIdentification); ++i) {
        data[8 + i] = static_cast<std::uint8_t>(kIdentification[i]);
    }
    return data;
}
constexpr std::array<std::uint8_t, 36> kInquiry = make_inquiry();
// In the three mode replies the first byte counts the bytes after it (0x13 = 19 of 20). Byte 3 is
// zero, meaning no block descriptor, so the page starts at byte 4.
constexpr std::uint8_t kDeviceConfiguration[20] = {0x13, 0, 0x10, 0, 0x10, 0x0E, 0, 0, 0, 0,
                                                   0,    0, 0x20, 0, 0,    0,    0, 0, 0, 0};
constexpr std::uint8_t kMediumPartition[16] = {0x0F, 0, 0x10, 0, 0x11, 0x0A, 0x03, 0,
                                               0,    0, 0,    0, 0,    0,    0,    0};
constexpr std::uint8_t kDataCompression[20] = {0x13, 0, 0x10, 0, 0x0F, 0x0E, 0xC0, 0, 0, 0,
                                               0,    0, 0,    0, 0,    0,    0,    0, 0, 0};
constexpr std::uint8_t kBlockLimits[6] = {0x00, 0x04, 0x00, 0x00, 0x00, 0x01};

// Answers every command at once from canned data.
class InstantTransport : public zrt::Transport {
public:
    zrt::ScsiOutcome execute(const zrt::ScsiCommand& command, std::span<std::uint8_t>) override {
        const Bytes answer = answer_for(command.cdb);
        // The shorter of the two sizes bounds the copy, so neither the canned answer nor the
        // caller's buffer is overrun.
        const std::size_t length = std::min(answer.size(), command.data.size());
        if (command.direction == zrt::DataDirection::In) {
            std::memcpy(command.data.data(), answer.data(), length);
        }
        zrt::ScsiOutcome outcome;
        // The part of the buffer left unfilled: a 255-byte INQUIRY would receive 36 bytes and
        // report 219. Other directions report 0.
        outcome.residual =
            command.direction == zrt::DataDirection::In ? command.data.size() - length : 0;
        return outcome;
    }

private:
    // Returns views, not copies; they stay valid because the arrays behind them have static
    // storage.
    static Bytes answer_for(std::span<const std::uint8_t> cdb) {
        switch (cdb[0]) {
        case zrt::scsi::kInquiry:
            return kInquiry;
        case zrt::scsi::kModeSense6:
            switch (cdb[2]) {
            case 0x10:
                return kDeviceConfiguration;
            case 0x11:
                return kMediumPartition;
            // Takes page 0x0F and any other value; the whole byte is compared, so page-control
            // bits would lead here too.
            default:
                return kDataCompression;
            }
        case zrt::scsi::kReadBlockLimits:
            return kBlockLimits;
        case zrt::scsi::kRead6:
            return block_;
        // Commands without canned data get an empty answer, and still a default outcome.
        default:
            return {};
        }
    }
    static inline std::array<std::uint8_t, 512> block_{};
};

std::unique_ptr<zrt::TapeDevice> attach_instant() {
    auto device = zrt::TapeDevice::attach(std::make_unique<InstantTransport>());
    if (!device) {
        std::fprintf(stderr, "attach failed: %s\n", device.error().message.c_str());
        std::abort();
    }
    return std::move(*device);
}

// Divides the growth since `before` by the iterations: 3000 allocations over 1000 iterations show
// as 3. The counter is process-wide, so allocations on other threads count as well.
void report_allocations(benchmark::State& state, std::size_t before) {
    state.counters["allocs_per_request"] = benchmark::Counter(
        static_cast<double>(heap_allocations.load() - before), benchmark::Counter::kAvgIterations);
}

// Scales time_per_step: 1,000,000 iterations in one second make 5,000,000 steps, shown as 200n.
constexpr int kGetDriveParametersSteps = 5;  // five calls, four of them send a command

void BM_GetDriveParameters(benchmark::State& state) {
    const auto device = attach_instant();
    TAPE_GET_DRIVE_PARAMETERS parameters{};
    // One untimed call proves that the request succeeds, so the loop does not measure an error
    // path.
    if (device->get_drive_parameters(parameters) != TAPE_STATUS_SUCCESS) {
        state.SkipWithError("GetDriveParameters did not succeed");
        return;
    }
    const std::size_t before = heap_allocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(device->get_drive_parameters(parameters));
        benchmark::ClobberMemory();
    }
    report_allocations(state, before);
    // Seconds per step, shown with an SI prefix (133n: 133 ns).
    state.counters["time_per_step"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kGetDriveParametersSteps,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GetDriveParameters);

// The same four commands straight to the transport: what the host adds is the difference.
void BM_GetDriveParametersTransportOnly(benchmark::State& state) {
    InstantTransport transport;
    constexpr std::array<zrt::cdb::Cdb6, 4> cdbs = {
        zrt::cdb::mode_sense6(true, 0x10, 20), zrt::cdb::mode_sense6(true, 0x11, 16),
        zrt::cdb::mode_sense6(true, 0x0F, 20), zrt::cdb::read_block_limits()};
    // Each entry equals the allocation length in the CDB at the same index and the size of its
    // canned answer; `data` holds the largest, 20.
    constexpr std::size_t lengths[4] = {20, 16, 20, 6};
    std::array<std::uint8_t, 20> data{};
    std::array<std::uint8_t, zrt::kSenseBufferLength> sense{};
    const std::size_t before = heap_allocations.load();
    for (auto _ : state) {
        for (int i = 0; i < 4; ++i) {
            const zrt::ScsiCommand command{cdbs[i], zrt::DataDirection::In,
                                           std::span(data).first(lengths[i]), 360};
            benchmark::DoNotOptimize(transport.execute(command, sense));
        }
        benchmark::ClobberMemory();
    }
    report_allocations(state, before);
}
BENCHMARK(BM_GetDriveParametersTransportOnly);

void BM_GetStatus(benchmark::State& state) {
    const auto device = attach_instant();
    const std::size_t before = heap_allocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(device->get_status());
    }
    report_allocations(state, before);
}
BENCHMARK(BM_GetStatus);

void BM_ReadFixedBlock(benchmark::State& state) {
    const auto device = attach_instant();
    // Same size as the transport's block_, so one read is answered in full.
    std::array<std::uint8_t, 512> buffer{};
    const std::size_t before = heap_allocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(device->read(buffer, 512));
        benchmark::ClobberMemory();
    }
    report_allocations(state, before);
}
BENCHMARK(BM_ReadFixedBlock);

}  // namespace

BENCHMARK_MAIN();
