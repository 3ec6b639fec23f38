// The tape stack over iSCSI against bare libiscsi, both on the same private tgtd in one run:
// per-command latency of a status request (TEST UNIT READY) and streaming throughput of
// 256 KiB variable blocks, in separate runs and in paired chunks. bench/iscsi/run prints the
// medians side by side with their ratios.
extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "scsi/cdb.h"
#include "devices/open_device.h"
#include "classhost/tape_device.h"
#include "iscsi/iscsi_transport.h"
#include "tests/iscsi/peer.h"
#include "scsi/codes.h"
#include "bench/iscsi/bare_session.h"

namespace {

using zrt::bench::BareSession;
using zrt::iscsi::testing::kTapeLun;
using zrt::iscsi::testing::Peer;

constexpr std::size_t kBlockBytes = 256 * 1024;
// Blocks per timed run (32 MiB): short runs, many of them interleaved at random, so that the
// load of a shared machine falls on both sides alike.
constexpr std::int64_t kBlocksPerRun = 128;
constexpr std::int64_t kStatusRequestsPerRun = 2000;
// The paired cases: chunks of commands per side, and chunks per run.
constexpr std::int64_t kStatusPerChunk = 50;
constexpr std::int64_t kStatusChunks = 40;
constexpr std::int64_t kBlocksPerChunk = 8;
constexpr std::int64_t kBlockChunks = 16;

struct Bench {
    std::unique_ptr<Peer> peer;
    std::unique_ptr<zrt::TapeDevice> tape;
    BareSession bare;
    std::vector<std::uint8_t> block = std::vector<std::uint8_t>(kBlockBytes);
};

Bench* bench = nullptr;

// One command each; true when it succeeded.
using Operation = bool (*)();

bool bare_rewind() {
    return bench->bare.run(zrt::cdb::rewind(false), SCSI_XFER_NONE, nullptr, 0) == 0;
}

bool device_rewind() {
    TAPE_SET_POSITION rewind{};
    rewind.Method = TAPE_REWIND;
    return bench->tape->set_position(rewind) == TAPE_STATUS_SUCCESS;
}

bool bare_status() {
    return bench->bare.run(zrt::cdb::test_unit_ready(), SCSI_XFER_NONE, nullptr, 0) == 0;
}

bool device_status() { return bench->tape->get_status() == TAPE_STATUS_SUCCESS; }

bool bare_write() {
    return bench->bare.run(zrt::cdb::write6(false, static_cast<std::uint32_t>(kBlockBytes)),
                           SCSI_XFER_WRITE, bench->block.data(), kBlockBytes) == 0;
}

bool device_write() { return bench->tape->write(bench->block, 0).status == TAPE_STATUS_SUCCESS; }

bool bare_read() {
    return bench->bare.run(zrt::cdb::read6(false, static_cast<std::uint32_t>(kBlockBytes)),
                           SCSI_XFER_READ, bench->block.data(), kBlockBytes) == 0;
}

bool device_read() {
    const zrt::IoResult read = bench->tape->read(bench->block, 0);
    return read.status == TAPE_STATUS_SUCCESS && read.bytes == kBlockBytes;
}

// One operation per iteration, from the beginning of the tape when `rewind` is given.
void run_each(benchmark::State& state, Operation rewind, Operation operation, bool moves_blocks) {
    if (rewind != nullptr && !rewind()) state.SkipWithError("rewind failed");
    for (auto _ : state) {
        if (!operation()) {
            state.SkipWithError("command failed");
            break;
        }
    }
    if (moves_blocks) {
        state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBlockBytes));
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Side by side at a fine grain: each iteration times a chunk of `per_side` bare commands and
// a chunk of as many through the device, right after each other and in alternating order, so
// that the load of a shared machine weighs on both alike. Reports the median of the chunks'
// device/bare time ratios, and each side's median time per command.
void run_paired(benchmark::State& state, Operation bare, Operation device, std::int64_t per_side,
                bool from_start) {
    using Clock = std::chrono::steady_clock;
    const auto timed = [per_side](Operation operation) -> std::optional<double> {
        const Clock::time_point begin = Clock::now();
        for (std::int64_t i = 0; i < per_side; ++i) {
            if (!operation()) return std::nullopt;
        }
        return std::chrono::duration<double>(Clock::now() - begin).count();
    };
    std::vector<double> ratios, bare_seconds, device_seconds;
    bool device_first = false;
    for (auto _ : state) {
        if (from_start && !device_rewind()) {
            state.SkipWithError("rewind failed");
            break;
        }
        std::optional<double> device_time = device_first ? timed(device) : std::nullopt;
        const std::optional<double> bare_time = timed(bare);
        if (!device_first) device_time = timed(device);
        if (!bare_time || !device_time) {
            state.SkipWithError("command failed");
            break;
        }
        ratios.push_back(*device_time / *bare_time);
        bare_seconds.push_back(*bare_time / static_cast<double>(per_side));
        device_seconds.push_back(*device_time / static_cast<double>(per_side));
        device_first = !device_first;
    }
    if (ratios.empty()) return;
    state.counters["device_over_bare_time"] = median(ratios);
    state.counters["bare_us"] = median(bare_seconds) * 1e6;
    state.counters["device_us"] = median(device_seconds) * 1e6;
}

// The blocks the read benchmarks read back.
bool record_blocks() {
    TAPE_SET_POSITION rewind{};
    rewind.Method = TAPE_REWIND;
    if (bench->tape->set_position(rewind) != TAPE_STATUS_SUCCESS) return false;
    for (std::int64_t i = 0; i < kBlocksPerRun; ++i) {
        bench->block[0] = static_cast<std::uint8_t>(i);
        if (bench->tape->write(bench->block, 0).status != TAPE_STATUS_SUCCESS) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (const auto why = zrt::iscsi::testing::why_peer_unavailable()) {
        std::fprintf(stderr, "%s\n", why->c_str());
        return 0;
    }
    Bench setup;
    bench = &setup;
    zrt::Result<std::unique_ptr<Peer>> peer =
        Peer::start({.size_mb = 1024, .chap_username = {}, .chap_password = {}});
    if (!peer) {
        std::fprintf(stderr, "tgtd did not start: %s\n", peer.error().message.c_str());
        return 1;
    }
    setup.peer = std::move(peer.value());
    const std::string address = setup.peer->address(kTapeLun);

    zrt::devices::OpenResult transport = zrt::devices::open_transport(address);
    if (!transport) {
        std::fprintf(stderr, "%s\n", transport.error().message.c_str());
        return 1;
    }
    zrt::Result<std::unique_ptr<zrt::TapeDevice>> tape =
        zrt::TapeDevice::attach(std::move(transport.value()));
    if (!tape) {
        std::fprintf(stderr, "%s\n", tape.error().message.c_str());
        return 1;
    }
    setup.tape = std::move(tape.value());
    setup.tape->get_status();  // the new session's unit attention
    if (!setup.bare.open(zrt::iscsi::parse_address(address).value()) || !record_blocks()) {
        std::fprintf(stderr, "cannot set up the sessions on %s\n", address.c_str());
        return 1;
    }

    const auto each = [](const char* name, Operation rewind, Operation operation,
                         std::int64_t iterations, bool moves_blocks) {
        benchmark::RegisterBenchmark(
            name,
            [=](benchmark::State& state) { run_each(state, rewind, operation, moves_blocks); })
            ->Iterations(iterations)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    };
    each("Status/bare_libiscsi", nullptr, bare_status, kStatusRequestsPerRun, false);
    each("Status/tape_device", nullptr, device_status, kStatusRequestsPerRun, false);
    each("Write256K/bare_libiscsi", bare_rewind, bare_write, kBlocksPerRun, true);
    each("Write256K/tape_device", device_rewind, device_write, kBlocksPerRun, true);
    each("Read256K/bare_libiscsi", bare_rewind, bare_read, kBlocksPerRun, true);
    each("Read256K/tape_device", device_rewind, device_read, kBlocksPerRun, true);

    benchmark::RegisterBenchmark("Status/paired",
                                 [](benchmark::State& state) {
                                     run_paired(state, bare_status, device_status, kStatusPerChunk,
                                                false);
                                 })
        ->Iterations(kStatusChunks)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("Write256K/paired",
                                 [](benchmark::State& state) {
                                     run_paired(state, bare_write, device_write, kBlocksPerChunk,
                                                true);
                                     // The read cases need all their blocks again.
                                     if (!record_blocks())
                                         state.SkipWithError("cannot record the blocks again");
                                 })
        ->Iterations(kBlockChunks)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("Read256K/paired",
                                 [](benchmark::State& state) {
                                     run_paired(state, bare_read, device_read, kBlocksPerChunk,
                                                true);
                                 })
        ->Iterations(kBlockChunks)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    setup.tape.reset();  // logs out before the peer is stopped
    return 0;
}
