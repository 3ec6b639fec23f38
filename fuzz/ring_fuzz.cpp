// The TCMU command ring on any memory a faulty or hostile kernel could present: a mailbox,
// entries laid out almost as the kernel lays them (lengths, operations, iovecs and CDB offsets
// taken from the input), bytes of the ring spoiled at random, and any cmd_head. The region is
// allocated to its exact size, so that the sanitizers see any access past it; every buffer the
// handler is given must lie in the data area, and a pass that succeeds catches cmd_tail up with
// cmd_head.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "tcmu/ring.h"
#include "tcmu/tcmu_layout.h"

namespace {

using zrt::fuzz::FuzzInput;
using zrt::tcmu::CommandHandler;
using zrt::tcmu::CommandRing;
using zrt::tcmu::RingCommand;
using zrt::tcmu::RingResponse;

constexpr std::uint32_t kRingOffset = 128;
constexpr std::size_t kPage = 4096;

template <class T>
void put(std::uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

class TouchingHandler final : public CommandHandler {
public:
    TouchingHandler(FuzzInput& input, const std::uint8_t* data_begin, const std::uint8_t* end)
        : input_(input), data_begin_(data_begin), end_(end) {}

    RingResponse handle(const RingCommand& command) override {
        ZRT_FUZZ_CHECK(command.cdb.size() >= 6 &&
                           command.cdb.size() <= zrt::tcmu::kMaximumCdbLength,
                       "a CDB of a length the ring never carries");
        std::size_t total = 0;
        for (const auto buffer : command.buffers) {
            ZRT_FUZZ_CHECK(buffer.data() >= data_begin_ && buffer.data() + buffer.size() <= end_,
                           "a buffer outside the data area");
            // Read and write every byte, as a drive would.
            for (auto& byte : buffer) byte = static_cast<std::uint8_t>(byte + 1);
            total += buffer.size();
        }
        ZRT_FUZZ_CHECK(total == command.data_length, "the data length is the buffers' sum");
        static const std::uint8_t sense[128] = {0x70, 0, 0x05};
        return RingResponse{input_.byte(),
                            std::span<const std::uint8_t>(sense, input_.pick(sizeof sense)),
                            input_.u32()};
    }

private:
    FuzzInput& input_;
    const std::uint8_t* data_begin_;
    const std::uint8_t* end_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzInput input({bytes, size});
    const std::uint32_t ring_size = static_cast<std::uint32_t>(8 * (14 + input.pick(250)));
    const std::size_t data_size = kPage * (1 + input.pick(4));
    const std::size_t region_size = kRingOffset + ring_size + data_size;
    // Words, for the alignment of cmd_head and cmd_tail; exactly the region's size.
    std::unique_ptr<std::uint32_t[]> words(new std::uint32_t[region_size / 4]());
    std::uint8_t* region = reinterpret_cast<std::uint8_t*>(words.get());
    std::uint8_t* ring = region + kRingOffset;
    const std::size_t data_offset = kRingOffset + ring_size;

    put<std::uint16_t>(region + ZRT_TCMU_MAILBOX_VERSION_OFFSET,
                       input.rarely(32) ? input.u16() : std::uint16_t{ZRT_TCMU_MAILBOX_VERSION});
    put<std::uint16_t>(region + ZRT_TCMU_MAILBOX_FLAGS_OFFSET, input.u16());
    put<std::uint32_t>(region + ZRT_TCMU_MAILBOX_CMDR_OFF_OFFSET,
                       input.rarely(32) ? input.u32() : kRingOffset);
    put<std::uint32_t>(region + ZRT_TCMU_MAILBOX_CMDR_SIZE_OFFSET,
                       input.rarely(32) ? input.u32() : ring_size);
    const std::uint32_t tail =
        input.rarely(16) ? input.u32() : 8 * static_cast<std::uint32_t>(input.pick(ring_size / 8));
    put<std::uint32_t>(region + ZRT_TCMU_MAILBOX_CMD_TAIL_OFFSET, tail);

    // Entries from cmd_tail on, each of a length, operation and contents from the input.
    std::uint32_t at = tail < ring_size ? tail - tail % 8 : 0;
    const std::size_t entries = input.pick(8);
    for (std::size_t e = 0; e < entries; ++e) {
        const std::uint32_t length = static_cast<std::uint32_t>(8 * (1 + input.pick(40)));
        if (at + length > ring_size) {
            put<std::uint32_t>(ring + at, (ring_size - at) | ZRT_TCMU_OP_PAD);
            at = 0;
            if (length > ring_size) break;
        }
        const std::uint32_t op =
            input.rarely(8) ? input.byte() & ZRT_TCMU_OP_MASK : ZRT_TCMU_OP_CMD;
        put<std::uint32_t>(ring + at, length | op);
        if (length >= ZRT_TCMU_CMD_ENTRY_LENGTH) {
            const std::uint32_t iovs = static_cast<std::uint32_t>(input.pick(5));
            put<std::uint32_t>(ring + at + ZRT_TCMU_REQ_IOV_CNT_OFFSET,
                               input.rarely(16) ? input.u32() : iovs);
            for (std::uint32_t i = 0; i < iovs; ++i) {
                const std::size_t iov = at + ZRT_TCMU_REQ_IOV_OFFSET + i * ZRT_TCMU_IOVEC_LENGTH;
                if (iov + ZRT_TCMU_IOVEC_LENGTH > at + length) break;
                const std::uint64_t base =
                    input.rarely(8) ? input.u32() : data_offset + input.pick(data_size);
                put<std::uint64_t>(ring + iov + ZRT_TCMU_IOVEC_BASE_OFFSET, base);
                put<std::uint64_t>(ring + iov + ZRT_TCMU_IOVEC_LEN_OFFSET,
                                   input.rarely(8) ? input.u32() : input.u16());
            }
            const std::uint64_t cdb =
                input.rarely(8) ? input.u32() : kRingOffset + at + length - 16 + input.pick(16);
            put<std::uint64_t>(ring + at + ZRT_TCMU_REQ_CDB_OFF_OFFSET, cdb);
        }
        at = (at + length) % ring_size;
    }
    // Stray bytes anywhere in the ring or the data area, CDBs among them.
    while (input.rarely(2)) {
        const std::size_t where = kRingOffset + input.u16() % (ring_size + data_size);
        region[where] = input.byte();
    }
    const std::uint32_t head = input.rarely(16) ? input.u32() : at;
    put<std::uint32_t>(region + ZRT_TCMU_MAILBOX_CMD_HEAD_OFFSET, head);

    auto attached = CommandRing::attach({region, region_size});
    if (!attached) return 0;
    // The data area as the mailbox places it, which attach() checked lies within the region.
    std::uint32_t mailbox_offset = 0;
    std::uint32_t mailbox_size = 0;
    std::memcpy(&mailbox_offset, region + ZRT_TCMU_MAILBOX_CMDR_OFF_OFFSET, sizeof mailbox_offset);
    std::memcpy(&mailbox_size, region + ZRT_TCMU_MAILBOX_CMDR_SIZE_OFFSET, sizeof mailbox_size);
    TouchingHandler handler(input, region + mailbox_offset + mailbox_size, region + region_size);
    const auto served = attached->serve(handler);
    if (served) {
        std::uint32_t new_tail = 0;
        std::memcpy(&new_tail, region + ZRT_TCMU_MAILBOX_CMD_TAIL_OFFSET, sizeof new_tail);
        ZRT_FUZZ_CHECK(new_tail == head, "a pass that succeeds answers up to cmd_head");
        ZRT_FUZZ_CHECK(served->refused <= served->commands, "refusals are commands");
    }
    return 0;
}
