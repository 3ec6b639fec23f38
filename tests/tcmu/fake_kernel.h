// The kernel's side of a TCMU command ring, in memory: lays out the mailbox, queues entries at
// cmd_head (with a padding entry where one would not fit before the end of the ring) and
// places their data in the data area, as target_core_user does. Tests also write entries the
// kernel never would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "tcmu/tcmu_layout.h"

namespace zrt::tcmu::test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kRingOffset = 128;

// An iovec as the kernel writes it: the base is an offset into the region.
struct Iovec {
    std::uint64_t base = 0;
    std::uint64_t length = 0;
};
static_assert(sizeof(Iovec) == ZRT_TCMU_IOVEC_LENGTH);

// Where a queued entry's buffers are, and its answer once the ring has served it.
struct Queued {
    std::uint32_t entry = 0;     // offset of the entry in the ring
    std::vector<Iovec> buffers;  // offsets into the region
};

struct Answered {
    std::uint8_t status = 0;
    std::uint32_t read_length = 0;
    std::uint8_t uflags = 0;
    Bytes sense;  // all of the response's sense buffer
    std::uint8_t key() const { return sense[2] & 0x0F; }
    std::uint8_t asc() const { return sense[12]; }
};

class FakeKernel {
public:
    explicit FakeKernel(std::uint32_t ring_size = 4096, std::size_t data_size = 256 * 1024,
                        std::uint16_t flags = ZRT_TCMU_MAILBOX_FLAG_CAP_READ_LEN)
        : words_((kRingOffset + ring_size + data_size + 7) / 8),
          ring_size_(ring_size),
          data_size_(data_size) {
        put<std::uint16_t>(ZRT_TCMU_MAILBOX_VERSION_OFFSET, ZRT_TCMU_MAILBOX_VERSION);
        put<std::uint16_t>(ZRT_TCMU_MAILBOX_FLAGS_OFFSET, flags);
        put<std::uint32_t>(ZRT_TCMU_MAILBOX_CMDR_OFF_OFFSET, kRingOffset);
        put<std::uint32_t>(ZRT_TCMU_MAILBOX_CMDR_SIZE_OFFSET, ring_size);
    }

    std::span<std::uint8_t> region() {
        return {reinterpret_cast<std::uint8_t*>(words_.data()),
                kRingOffset + ring_size_ + data_size_};
    }
    std::size_t data_offset() const { return kRingOffset + ring_size_; }

    std::uint32_t head() { return get<std::uint32_t>(ZRT_TCMU_MAILBOX_CMD_HEAD_OFFSET); }
    std::uint32_t tail() { return get<std::uint32_t>(ZRT_TCMU_MAILBOX_CMD_TAIL_OFFSET); }
    void set_head(std::uint32_t head) { put(ZRT_TCMU_MAILBOX_CMD_HEAD_OFFSET, head); }
    void set_tail(std::uint32_t tail) { put(ZRT_TCMU_MAILBOX_CMD_TAIL_OFFSET, tail); }

    // Queues a command whose data buffers have the given lengths; Data-Out bytes fill them in
    // order.
    Queued command(const Bytes& cdb, const std::vector<std::size_t>& buffer_lengths = {},
                   const Bytes& out = {}, std::uint16_t id = 1) {
        std::vector<Iovec> iovs;
        std::size_t from = 0;
        for (const std::size_t length : buffer_lengths) {
            if (data_next_ + length > data_size_) data_next_ = 0;
            const std::size_t base = data_offset() + data_next_;
            data_next_ += (length + 4095) / 4096 * 4096;
            const std::size_t part = std::min(length, out.size() > from ? out.size() - from : 0);
            if (part > 0) std::memcpy(region().data() + base, out.data() + from, part);
            from += part;
            iovs.push_back({base, length});
        }
        const std::size_t request = ZRT_TCMU_REQ_IOV_OFFSET + iovs.size() * sizeof(Iovec);
        const std::uint32_t length =
            align(std::max(request + cdb.size(), std::size_t{ZRT_TCMU_CMD_ENTRY_LENGTH}));
        const std::uint32_t entry = reserve(length);
        header(entry, ZRT_TCMU_OP_CMD, length, id);
        put_ring<std::uint32_t>(entry + ZRT_TCMU_REQ_IOV_CNT_OFFSET,
                                static_cast<std::uint32_t>(iovs.size()));
        for (std::size_t i = 0; i < iovs.size(); ++i) {
            std::memcpy(ring() + entry + ZRT_TCMU_REQ_IOV_OFFSET + i * sizeof(Iovec), &iovs[i],
                        sizeof(Iovec));
        }
        const std::size_t cdb_at = entry + request;
        std::memcpy(ring() + cdb_at, cdb.data(), cdb.size());
        put_ring<std::uint64_t>(entry + ZRT_TCMU_REQ_CDB_OFF_OFFSET, kRingOffset + cdb_at);
        publish(entry + length);
        return {entry, iovs};
    }

    // Queues an entry of another kind (padding, task management, an unknown one).
    std::uint32_t other(std::uint8_t op, std::uint32_t length = 64) {
        const std::uint32_t entry = reserve(length);
        header(entry, op, length, 0);
        publish(entry + length);
        return entry;
    }

    // Rewrites one iovec or the CDB offset of a queued command, as a faulty peer would.
    void set_iovec(const Queued& queued, std::size_t index, std::uint64_t base,
                   std::uint64_t length) {
        const std::size_t at = queued.entry + ZRT_TCMU_REQ_IOV_OFFSET + index * sizeof(Iovec);
        put_ring<std::uint64_t>(at, base);
        put_ring<std::uint64_t>(at + 8, length);
    }
    void set_iov_count(const Queued& queued, std::uint32_t count) {
        put_ring<std::uint32_t>(queued.entry + ZRT_TCMU_REQ_IOV_CNT_OFFSET, count);
    }
    void set_cdb_offset(const Queued& queued, std::uint64_t offset) {
        put_ring<std::uint64_t>(queued.entry + ZRT_TCMU_REQ_CDB_OFF_OFFSET, offset);
    }
    void set_entry_length(std::uint32_t entry, std::uint32_t length) {
        const auto len_op = get_ring<std::uint32_t>(entry);
        put_ring<std::uint32_t>(entry, (len_op & ZRT_TCMU_OP_MASK) | length);
    }

    Answered answer(const Queued& queued) {
        const std::uint32_t entry = queued.entry;
        Answered answered;
        answered.status = ring()[entry + ZRT_TCMU_RSP_SCSI_STATUS_OFFSET];
        answered.read_length = get_ring<std::uint32_t>(entry + ZRT_TCMU_RSP_READ_LEN_OFFSET);
        answered.uflags = ring()[entry + ZRT_TCMU_HDR_UFLAGS_OFFSET];
        const std::uint8_t* sense = ring() + entry + ZRT_TCMU_RSP_SENSE_OFFSET;
        answered.sense.assign(sense, sense + ZRT_TCMU_SENSE_BUFFERSIZE);
        return answered;
    }
    std::uint8_t uflags(std::uint32_t entry) { return ring()[entry + ZRT_TCMU_HDR_UFLAGS_OFFSET]; }

    // The bytes of a queued command's buffers, in order.
    Bytes data(const Queued& queued) {
        Bytes bytes;
        for (const auto& iov : queued.buffers) {
            const auto* at = region().data() + iov.base;
            bytes.insert(bytes.end(), at, at + iov.length);
        }
        return bytes;
    }

private:
    static std::uint32_t align(std::size_t length) {
        return static_cast<std::uint32_t>((length + ZRT_TCMU_OP_ALIGN_SIZE - 1) /
                                          ZRT_TCMU_OP_ALIGN_SIZE * ZRT_TCMU_OP_ALIGN_SIZE);
    }
    std::uint8_t* ring() { return region().data() + kRingOffset; }

    // An entry never wraps: the rest of the ring becomes a padding entry first.
    std::uint32_t reserve(std::uint32_t length) {
        std::uint32_t at = head();
        if (at + length > ring_size_) {
            header(at, ZRT_TCMU_OP_PAD, ring_size_ - at, 0);
            at = 0;
        }
        return at;
    }
    void header(std::uint32_t entry, std::uint8_t op, std::uint32_t length, std::uint16_t id) {
        std::memset(ring() + entry, 0, ZRT_TCMU_HDR_LENGTH);
        put_ring<std::uint32_t>(entry, length | op);
        put_ring<std::uint16_t>(entry + ZRT_TCMU_HDR_CMD_ID_OFFSET, id);
    }
    void publish(std::uint32_t end) { set_head(end % ring_size_); }

    template <class T>
    void put(std::size_t offset, T value) {
        std::memcpy(region().data() + offset, &value, sizeof value);
    }
    template <class T>
    T get(std::size_t offset) {
        T value;
        std::memcpy(&value, region().data() + offset, sizeof value);
        return value;
    }
    template <class T>
    void put_ring(std::size_t offset, T value) {
        put(kRingOffset + offset, value);
    }
    template <class T>
    T get_ring(std::size_t offset) {
        return get<T>(kRingOffset + offset);
    }

    std::vector<std::uint64_t> words_;
    std::uint32_t ring_size_;
    std::size_t data_size_;
    std::size_t data_next_ = 0;
};

}  // namespace zrt::tcmu::test
