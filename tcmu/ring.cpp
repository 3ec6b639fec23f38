/*
 * Serves the command ring that the kernel shares with this process through one mapped region: a
 * mailbox, then the ring of entries, then the data area. attach() checks the mailbox's layout once
 * and builds the ring object; serve() then walks the entries from tail_ to cmd_head, has answer()
 * check each command and pass it to the handler, and moves the tail on. Each response is written
 * over its own request, so a request must be fully read first. Offsets and lengths found in the
 * region are checked before they are used to reach memory. tail_, cdb_ and buffers_ change during
 * serve() without a lock.
 */
#include "tcmu/ring.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

#include "scsi/sense.h"
#include "tcmu/tcmu_layout.h"

namespace zrt::tcmu {
namespace {

constexpr std::size_t kVersionOffset = ZRT_TCMU_MAILBOX_VERSION_OFFSET;
constexpr std::size_t kFlagsOffset = ZRT_TCMU_MAILBOX_FLAGS_OFFSET;
constexpr std::size_t kRingOffsetOffset = ZRT_TCMU_MAILBOX_CMDR_OFF_OFFSET;
constexpr std::size_t kRingSizeOffset = ZRT_TCMU_MAILBOX_CMDR_SIZE_OFFSET;
constexpr std::size_t kHeadOffset = ZRT_TCMU_MAILBOX_CMD_HEAD_OFFSET;
constexpr std::size_t kTailOffset = ZRT_TCMU_MAILBOX_CMD_TAIL_OFFSET;
constexpr std::size_t kMailboxLength = kTailOffset + sizeof(std::uint32_t);
constexpr std::uint16_t kMailboxVersion = ZRT_TCMU_MAILBOX_VERSION;
constexpr std::uint16_t kCapReadLength = ZRT_TCMU_MAILBOX_FLAG_CAP_READ_LEN;

constexpr std::size_t kHeaderLength = ZRT_TCMU_HDR_LENGTH;
constexpr std::size_t kCommandIdOffset = ZRT_TCMU_HDR_CMD_ID_OFFSET;
constexpr std::size_t kUflagsOffset = ZRT_TCMU_HDR_UFLAGS_OFFSET;
constexpr std::uint32_t kOperationMask = ZRT_TCMU_OP_MASK;
constexpr std::uint32_t kAlignment = ZRT_TCMU_OP_ALIGN_SIZE;
constexpr std::uint8_t kUflagUnknownOp = ZRT_TCMU_UFLAG_UNKNOWN_OP;
constexpr std::uint8_t kUflagReadLength = ZRT_TCMU_UFLAG_READ_LEN;

constexpr std::size_t kIovCountOffset = ZRT_TCMU_REQ_IOV_CNT_OFFSET;
constexpr std::size_t kIovBidiCountOffset = ZRT_TCMU_REQ_IOV_BIDI_CNT_OFFSET;
constexpr std::size_t kIovDifCountOffset = ZRT_TCMU_REQ_IOV_DIF_CNT_OFFSET;
constexpr std::size_t kCdbOffsetOffset = ZRT_TCMU_REQ_CDB_OFF_OFFSET;
constexpr std::size_t kIovOffset = ZRT_TCMU_REQ_IOV_OFFSET;
constexpr std::size_t kIovLength = ZRT_TCMU_IOVEC_LENGTH;
constexpr std::size_t kIovBaseOffset = ZRT_TCMU_IOVEC_BASE_OFFSET;
constexpr std::size_t kIovLenOffset = ZRT_TCMU_IOVEC_LEN_OFFSET;
constexpr std::size_t kStatusOffset = ZRT_TCMU_RSP_SCSI_STATUS_OFFSET;
constexpr std::size_t kReadLengthOffset = ZRT_TCMU_RSP_READ_LEN_OFFSET;
constexpr std::size_t kSenseOffset = ZRT_TCMU_RSP_SENSE_OFFSET;
// A command entry holds at least the whole response, whatever its request needs.
constexpr std::size_t kCommandEntryLength = ZRT_TCMU_CMD_ENTRY_LENGTH;
// With this, the one length check in serve() covers everything respond() writes, up to the last
// sense byte.
static_assert(kSenseOffset + kRingSenseLength <= kCommandEntryLength);
static_assert(ZRT_TCMU_SENSE_BUFFERSIZE == kRingSenseLength);

constexpr std::uint8_t kVariableLengthOperation = 0x7F;
constexpr std::size_t kVariableLengthByte = 7;

// Copies through memcpy, so the offset needs no alignment and no object of type T has to exist
// there. There is no bounds check: callers must have established that the field lies inside the
// region.
template <class T>
T load(std::span<const std::uint8_t> region, std::size_t offset) {
    T value;
    std::memcpy(&value, region.data() + offset, sizeof value);
    return value;
}

template <class T>
void store(std::span<std::uint8_t> region, std::size_t offset, T value) {
    std::memcpy(region.data() + offset, &value, sizeof value);
}

// For the words accessed atomically. std::atomic_ref needs an aligned object, which is why
// attach() refuses a misaligned mapping.
std::uint32_t* word_at(std::span<std::uint8_t> region, std::size_t offset) {
    return reinterpret_cast<std::uint32_t*>(region.data() + offset);
}

}  // namespace

// Returns 0 for the variable-length operation, whose length is in the CDB itself; answer() works
// it out. Otherwise 0x28 is in group 1 and gives 10 bytes, and 0x88 is in group 4 and gives 16.
std::size_t cdb_length_of_group(std::uint8_t operation) {
    if (operation == kVariableLengthOperation) return 0;
    // By group code (the top three bits), as the kernel sizes the CDBs it copies to the ring.
    constexpr std::size_t kGroupLengths[8] = {6, 10, 10, 12, 16, 12, 10, 10};
    return kGroupLengths[operation >> 5];
}

// Ring offset and size are read here once and kept in the object, so later changes to those
// mailbox fields have no effect on the bounds used.
Result<CommandRing> CommandRing::attach(std::span<std::uint8_t> region) {
    if (reinterpret_cast<std::uintptr_t>(region.data()) % alignof(std::uint32_t) != 0) {
        return Error{"the ring's mapping is not aligned"};
    }
    // Must come before the loads below, which read mailbox fields without a check of their own.
    if (region.size() < kMailboxLength) {
        return Error{"the shared region (" + std::to_string(region.size()) +
                     " bytes) is smaller than the mailbox"};
    }
    const auto version = load<std::uint16_t>(region, kVersionOffset);
    const auto flags = load<std::uint16_t>(region, kFlagsOffset);
    const auto ring_offset = load<std::uint32_t>(region, kRingOffsetOffset);
    const auto ring_size = load<std::uint32_t>(region, kRingSizeOffset);
    const auto tail = load<std::uint32_t>(region, kTailOffset);
    if (version != kMailboxVersion) {
        return Error{"the mailbox is of version " + std::to_string(version) + ", not " +
                     std::to_string(kMailboxVersion)};
    }
    // The sum is taken in 64 bits so that two large 32-bit values cannot wrap round to a small
    // one. Equality is refused too: a ring that ends exactly at the end of the region would leave
    // no data area.
    if (ring_offset < kMailboxLength || ring_offset % kAlignment != 0 ||
        ring_size < kCommandEntryLength || ring_size % kAlignment != 0 ||
        std::uint64_t{ring_offset} + ring_size >= region.size()) {
        return Error{"the mailbox places the command ring (offset " + std::to_string(ring_offset) +
                     ", " + std::to_string(ring_size) + " bytes) outside the region of " +
                     std::to_string(region.size()) + " bytes"};
    }
    // An entry's header is read at the tail, so it has to start inside the ring.
    if (tail >= ring_size || tail % kAlignment != 0) {
        return Error{"the mailbox's cmd_tail (" + std::to_string(tail) +
                     ") is not an entry boundary of the ring"};
    }
    CommandRing ring(region, ring_offset, ring_size, (flags & kCapReadLength) != 0);
    // Starts where the mailbox says answering stopped, so entries already queued at attach time
    // are served and not skipped.
    ring.tail_ = tail;
    return ring;
}

CommandRing::CommandRing(std::span<std::uint8_t> region, std::uint32_t ring_offset,
                         std::uint32_t ring_size, bool read_length)
    : region_(region),
      ring_offset_(ring_offset),
      ring_size_(ring_size),
      data_offset_(std::size_t{ring_offset} + ring_size),
      read_length_(read_length) {
    // Sets the space aside once, so copying a CDB of up to this length does not allocate.
    cdb_.reserve(kMaximumCdbLength);
}

std::uint32_t CommandRing::head() const {
    // The kernel writes the entry before it advances cmd_head.
    return std::atomic_ref<std::uint32_t>(*word_at(region_, kHeadOffset))
        .load(std::memory_order_acquire);
}

// Publishes everything up to the new tail as answered; the kernel may reuse that space afterwards,
// so nothing in those entries may be touched after this call. tail_ is this side's own copy, and
// the mailbox's cmd_tail is not read again after attach().
void CommandRing::set_tail(std::uint32_t tail) {
    tail_ = tail;
    // The response is in place before the kernel sees the entry answered.
    std::atomic_ref<std::uint32_t>(*word_at(region_, kTailOffset))
        .store(tail, std::memory_order_release);
}

// Compares for inequality because head can be numerically below the tail once the ring has
// wrapped.
bool CommandRing::pending() const { return head() != tail_; }

// Returns once the ring is empty. On an Error the tail stays at the entry that could not be read,
// the entries before it remain answered, and their counts are not returned.
Result<ServeCount> CommandRing::serve(CommandHandler& handler) {
    ServeCount count;
    const std::span<std::uint8_t> ring = region_.subspan(ring_offset_, ring_size_);
    for (;;) {
        // Read afresh for each entry, so commands queued while earlier ones are being handled are
        // served in the same call.
        const std::uint32_t head = this->head();
        if (head >= ring_size_ || head % kAlignment != 0) {
            return Error{"cmd_head (" + std::to_string(head) +
                         ") is not an entry boundary of the ring of " + std::to_string(ring_size_) +
                         " bytes"};
        }
        // Equal positions mean an empty ring, so the formula below never has to tell empty from
        // full.
        if (head == tail_) return count;
        // With a ring of 1024 bytes, tail 960 and head 64, 1024 - 960 + 64 = 128 bytes are queued.
        // The next entry may still be at most 64 bytes long, as an entry does not run past the end
        // of the ring.
        const std::uint32_t queued = head > tail_ ? head - tail_ : ring_size_ - tail_ + head;
        const auto len_op = load<std::uint32_t>(ring, tail_);
        // One word holds both the length and the operation; the operation's bits are masked off
        // here and picked out again by the switch.
        const std::uint32_t length = len_op & ~kOperationMask;
        // The lower bound also guarantees progress: an entry of length 0 would leave the tail
        // where it is and the loop would never end.
        if (length < kHeaderLength || length > queued || length > ring_size_ - tail_) {
            return Error{"the entry at " + std::to_string(tail_) + " is " + std::to_string(length) +
                         " bytes long, with " +
                         std::to_string(std::min(queued, ring_size_ - tail_)) +
                         " bytes queued before cmd_head or the end of the ring"};
        }
        switch (len_op & kOperationMask) {
        case ZRT_TCMU_OP_PAD:
        case ZRT_TCMU_OP_TMR:
            // Task management is reported for information only: nothing to answer.
            ++count.other;
            break;
        case ZRT_TCMU_OP_CMD:
            // The response is larger than the header checked above, and writing it into a shorter
            // entry would overwrite whatever follows.
            if (length < kCommandEntryLength) {
                return Error{"the command entry at " + std::to_string(tail_) + " is " +
                             std::to_string(length) + " bytes long, too short for its response"};
            }
            ++count.commands;
            // A refused command has been answered with an error status, so it counts under
            // commands as well as refused, and the tail moves past it as usual.
            if (!answer(ring_offset_ + tail_, length, handler)) ++count.refused;
            break;
        default:
            // Tells the kernel through the entry's own flags that the operation was not
            // understood. Or-ing keeps the flags already set, and the loop goes on with the next
            // entry.
            store<std::uint8_t>(ring, tail_ + kUflagsOffset,
                                load<std::uint8_t>(ring, tail_ + kUflagsOffset) | kUflagUnknownOp);
            ++count.other;
            break;
        }
        // The modulo brings an entry that ends exactly at the end of the ring back to the start:
        // 960 + 64 in a ring of 1024 gives 0.
        set_tail((tail_ + length) % ring_size_);
    }
}

// Expects an offset from the start of the region, not of the ring, and a length already checked by
// serve(). Whichever way it returns, a response has been written; false means the handler was not
// called.
bool CommandRing::answer(std::uint32_t offset, std::uint32_t length, CommandHandler& handler) {
    const std::span<const std::uint8_t> region = region_;
    // The counts are 32-bit fields widened to 64 bits, so their sum cannot overflow.
    const std::uint64_t iov_count = load<std::uint32_t>(region, offset + kIovCountOffset);
    const std::uint64_t bidi_count = load<std::uint32_t>(region, offset + kIovBidiCountOffset);
    const std::uint64_t dif_count = load<std::uint32_t>(region, offset + kIovDifCountOffset);
    const auto cdb_offset = load<std::uint64_t>(region, offset + kCdbOffsetOffset);

    // Every iovec the entry lists lies within the entry.
    const std::uint64_t all_iovs = iov_count + bidi_count + dif_count;
    // Dividing the space that is left, instead of multiplying the count, gives the number of whole
    // iovecs that fit.
    if (all_iovs > (length - kIovOffset) / kIovLength) {
        refuse(offset);
        return false;
    }

    // The CDB's offset counts from the start of the region, and at least its first byte must exist
    // before the operation is read.
    if (cdb_offset >= region.size()) {
        refuse(offset);
        return false;
    }
    const std::uint8_t operation = region[cdb_offset];
    std::size_t cdb_length = cdb_length_of_group(operation);
    if (cdb_length == 0) {
        // Byte 7 holds the additional length, so at least 8 bytes must remain before it can be
        // read.
        if (region.size() - cdb_offset <= kVariableLengthByte) {
            refuse(offset);
            return false;
        }
        // The additional length does not include the first 8 bytes: a value of 24 means a CDB of
        // 32 bytes.
        cdb_length = 8 + std::size_t{region[cdb_offset + kVariableLengthByte]};
    }
    // Written as a subtraction, which cannot go below zero after the check of cdb_offset, where
    // adding could overflow.
    if (cdb_length > region.size() - cdb_offset) {
        refuse(offset);
        return false;
    }
    // The CDB is copied out of the shared region, while the data buffers below remain views into
    // it, so their data is not copied here. Both members are refilled for each command.
    cdb_.assign(region.begin() + static_cast<std::ptrdiff_t>(cdb_offset),
                region.begin() + static_cast<std::ptrdiff_t>(cdb_offset + cdb_length));

    // The data buffers (the first iov_count iovecs) lie within the data area; the others (the
    // bidirectional and protection buffers) are not this device's.
    buffers_.clear();
    const std::uint64_t data_area = region.size() - data_offset_;
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < iov_count; ++i) {
        const std::size_t at = offset + kIovOffset + i * kIovLength;
        const auto base = load<std::uint64_t>(region, at + kIovBaseOffset);
        const auto size = load<std::uint64_t>(region, at + kIovLenOffset);
        // base is compared with the region's size first, so the subtraction after it cannot wrap.
        // total never exceeds data_area, which keeps the last one valid: with an area of 4096 and
        // 4000 bytes listed so far, a further buffer of 200 is refused, as only 96 remain.
        if (base < data_offset_ || base > region.size() || size > region.size() - base ||
            size > data_area - total) {
            refuse(offset);
            return false;
        }
        total += size;
        // Empty buffers are left out of the list, though their base must still pass the check
        // above.
        if (size > 0) buffers_.push_back(region_.subspan(base, size));
    }

    const RingCommand command{load<std::uint16_t>(region, offset + kCommandIdOffset), cdb_,
                              buffers_, static_cast<std::size_t>(total)};
    RingResponse response = handler.handle(command);
    // Keeps a handler from reporting more bytes than the command's buffers hold, which also bounds
    // the value that respond() narrows to 32 bits.
    response.read_length = std::min<std::size_t>(response.read_length, command.data_length);
    std::uint8_t uflags = 0;
    // The read length is stored either way, but flagged as valid only if the mailbox announced
    // support for it.
    if (read_length_) uflags |= kUflagReadLength;
    respond(offset, response, uflags);
    return true;
}

// Writes into the entry only; the kernel learns of the response when serve() moves the tail.
void CommandRing::respond(std::uint32_t offset, const RingResponse& response, std::uint8_t uflags) {
    // The response takes the place of the request: everything of the request has been read.
    store<std::uint8_t>(region_, offset + kStatusOffset, response.scsi_status);
    store<std::uint32_t>(region_, offset + kReadLengthOffset,
                         static_cast<std::uint32_t>(response.read_length));
    // Longer sense data is cut to the field. The whole field is cleared first, so that bytes of
    // the request do not show up behind shorter sense data.
    const std::size_t sense = std::min(response.sense.size(), kRingSenseLength);
    std::memset(region_.data() + offset + kSenseOffset, 0, kRingSenseLength);
    if (sense > 0)
        std::memcpy(region_.data() + offset + kSenseOffset, response.sense.data(), sense);
    // Adds to the flags already in the header instead of replacing them.
    store<std::uint8_t>(region_, offset + kUflagsOffset,
                        load<std::uint8_t>(region_, offset + kUflagsOffset) | uflags);
}

// Answers a command whose entry does not hold together with CHECK CONDITION, sense data for an
// internal target failure and a read length of 0, so the initiator gets an error and the ring
// keeps moving.
void CommandRing::refuse(std::uint32_t offset) {
    std::array<std::uint8_t, kFixedSenseLength> sense{};
    render_fixed_sense(kInternalTargetFailure, sense);
    respond(offset, RingResponse{kScsiStatusCheckCondition, sense, 0},
            read_length_ ? kUflagReadLength : 0);
}

}  // namespace zrt::tcmu
