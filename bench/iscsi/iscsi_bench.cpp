// The tape stack over iSCSI against bare libiscsi, both on the same private tgtd in one run:
// per-command latency of a status request (TEST UNIT READY) and streaming throughput of
// 256 KiB variable blocks. bench/iscsi/run prints the medians side by side with their ratios.
extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "classhost/open_device.h"
#include "classhost/tape_device.h"
#include "iscsi/iscsi_transport.h"
#include "tests/iscsi/peer.h"

namespace {

using zrt::iscsi::testing::kTapeLun;
using zrt::iscsi::testing::Peer;

constexpr std::size_t kBlockBytes = 256 * 1024;
// Blocks per timed run (32 MiB): short runs, many of them interleaved at random, so that the
// load of a shared machine falls on both sides alike.
constexpr std::int64_t kBlocksPerRun = 128;
constexpr std::int64_t kStatusRequestsPerRun = 2000;
constexpr int kTimeoutSeconds = 60;
constexpr std::uint8_t kRewind = 0x01;
constexpr std::uint8_t kRead6 = 0x08;
constexpr std::uint8_t kWrite6 = 0x0a;

struct ContextDeleter {
    void operator()(iscsi_context* context) const {
        iscsi_logout_sync(context);
        iscsi_destroy_context(context);
    }
};

// The baseline: libiscsi's own synchronous calls, nothing of ours in between.
class BareSession {
public:
    bool open(const zrt::iscsi::Address& address) {
        context_.reset(iscsi_create_context("iqn.2026-12.zrt:bench"));
        iscsi_context* const c = context_.get();
        if (c == nullptr || iscsi_set_targetname(c, address.target.c_str()) != 0 ||
            iscsi_set_session_type(c, ISCSI_SESSION_NORMAL) != 0 ||
            iscsi_set_header_digest(c, ISCSI_HEADER_DIGEST_NONE) != 0 ||
            iscsi_connect_sync(c, address.portal().c_str()) != 0 || iscsi_login_sync(c) != 0) {
            return false;
        }
        lun_ = static_cast<int>(address.lun);
        iscsi_set_timeout(c, kTimeoutSeconds);
        run({0x00, 0, 0, 0, 0, 0}, SCSI_XFER_NONE, nullptr, 0);  // the new session's unit attention
        return true;
    }

    // The SCSI status, or -1 when libiscsi could not deliver the command.
    int run(std::vector<std::uint8_t> cdb, int direction, std::uint8_t* data, std::size_t size) {
        scsi_task* task = scsi_create_task(static_cast<int>(cdb.size()), cdb.data(), direction,
                                           static_cast<int>(size));
        iscsi_data out{size, data};
        if (direction == SCSI_XFER_READ) {
            scsi_task_add_data_in_buffer(task, static_cast<int>(size), data);
        }
        scsi_task* done = iscsi_scsi_command_sync(context_.get(), lun_, task,
                                                  direction == SCSI_XFER_WRITE ? &out : nullptr);
        const int status = done != nullptr ? done->status : -1;
        scsi_free_scsi_task(task);
        return status;
    }

private:
    std::unique_ptr<iscsi_context, ContextDeleter> context_;
    int lun_ = 0;
};

std::vector<std::uint8_t> six_byte(std::uint8_t opcode, std::size_t length) {
    return {opcode, 0, static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0};
}

struct Bench {
    std::unique_ptr<Peer> peer;
    std::unique_ptr<zrt::TapeDevice> tape;
    BareSession bare;
    std::vector<std::uint8_t> block = std::vector<std::uint8_t>(kBlockBytes);
};

Bench* bench = nullptr;

void rewind_device(benchmark::State& state) {
    TAPE_SET_POSITION rewind{};
    rewind.Method = TAPE_REWIND;
    if (bench->tape->set_position(rewind) != TAPE_STATUS_SUCCESS) state.SkipWithError("rewind");
}

void status_bare(benchmark::State& state) {
    for (auto _ : state) {
        if (bench->bare.run({0x00, 0, 0, 0, 0, 0}, SCSI_XFER_NONE, nullptr, 0) != 0) {
            state.SkipWithError("TEST UNIT READY failed");
            break;
        }
    }
}

void status_device(benchmark::State& state) {
    for (auto _ : state) {
        if (bench->tape->get_status() != TAPE_STATUS_SUCCESS) {
            state.SkipWithError("status request failed");
            break;
        }
    }
}

void write_bare(benchmark::State& state) {
    bench->bare.run({kRewind, 0, 0, 0, 0, 0}, SCSI_XFER_NONE, nullptr, 0);
    for (auto _ : state) {
        if (bench->bare.run(six_byte(kWrite6, kBlockBytes), SCSI_XFER_WRITE, bench->block.data(),
                            kBlockBytes) != 0) {
            state.SkipWithError("WRITE(6) failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBlockBytes));
}

void write_device(benchmark::State& state) {
    rewind_device(state);
    for (auto _ : state) {
        if (bench->tape->write(bench->block, 0).status != TAPE_STATUS_SUCCESS) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBlockBytes));
}

void read_bare(benchmark::State& state) {
    bench->bare.run({kRewind, 0, 0, 0, 0, 0}, SCSI_XFER_NONE, nullptr, 0);
    for (auto _ : state) {
        if (bench->bare.run(six_byte(kRead6, kBlockBytes), SCSI_XFER_READ, bench->block.data(),
                            kBlockBytes) != 0) {
            state.SkipWithError("READ(6) failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBlockBytes));
}

void read_device(benchmark::State& state) {
    rewind_device(state);
    for (auto _ : state) {
        const zrt::IoResult read = bench->tape->read(bench->block, 0);
        if (read.status != TAPE_STATUS_SUCCESS || read.bytes != kBlockBytes) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBlockBytes));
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
    Bench state;
    bench = &state;
    zrt::Result<std::unique_ptr<Peer>> peer = Peer::start({.size_mb = 1024, .chap_username = {}, .chap_password = {}});
    if (!peer) {
        std::fprintf(stderr, "tgtd did not start: %s\n", peer.error().message.c_str());
        return 1;
    }
    state.peer = std::move(peer.value());
    const std::string address = state.peer->address(kTapeLun);

    zrt::Result<std::unique_ptr<zrt::Transport>> transport = zrt::open_transport(address);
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
    state.tape = std::move(tape.value());
    state.tape->get_status();  // the new session's unit attention
    if (!state.bare.open(zrt::iscsi::parse_address(address).value()) || !record_blocks()) {
        std::fprintf(stderr, "cannot set up the sessions on %s\n", address.c_str());
        return 1;
    }

    benchmark::RegisterBenchmark("Status/bare_libiscsi", status_bare)
        ->Iterations(kStatusRequestsPerRun)->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark("Status/tape_device", status_device)
        ->Iterations(kStatusRequestsPerRun)->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark("Write256K/bare_libiscsi", write_bare)
        ->Iterations(kBlocksPerRun)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("Write256K/tape_device", write_device)
        ->Iterations(kBlocksPerRun)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("Read256K/bare_libiscsi", read_bare)
        ->Iterations(kBlocksPerRun)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("Read256K/tape_device", read_device)
        ->Iterations(kBlocksPerRun)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    state.tape.reset();  // logs out before the peer is stopped
    return 0;
}
