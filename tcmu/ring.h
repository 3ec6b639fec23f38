// The command ring of a TCMU backstore: the memory the kernel's target core shares with the
// process that serves the backstore (linux/target_core_user.h).
//
// The shared region begins with the mailbox, which gives the offset and size of the command
// ring; everything after the ring is the data area. The kernel queues an entry at cmd_head and
// advances it; the server answers each entry in place (status, sense, read length) and advances
// cmd_tail past it. An entry never wraps: where one would not fit before the end of the ring,
// the kernel queues a padding entry up to the end and starts again at offset 0.
//
// The region is another party's memory, written while we read it. Every field is read once into
// a local value and checked before use: the entry's length against the ring and cmd_head, the
// CDB against the region, each iovec against the data area. An entry that is framed soundly but
// points outside its bounds is answered with HARDWARE ERROR, INTERNAL TARGET FAILURE; a ring
// whose framing itself is broken (cmd_head outside the ring, an entry longer than what was
// queued) cannot be followed further, and serving it stops with an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "transport/result.h"

namespace zrt::tcmu {

// The longest CDB a ring entry can carry: a variable-length CDB (operation code 7Fh) of 8 bytes
// plus its additional length, at most 255.
inline constexpr std::size_t kMaximumCdbLength = 8 + 255;
// The kernel's sense buffer in a response.
inline constexpr std::size_t kRingSenseLength = 96;

// The length of the CDB that begins with `operation`, by its group code; 0 for the group of
// variable-length CDBs, whose length is in byte 7.
std::size_t cdb_length_of_group(std::uint8_t operation);

// One command as the kernel queued it, checked against the region.
struct RingCommand {
    std::uint16_t id = 0;
    std::span<const std::uint8_t> cdb;  // a copy, not the shared memory
    // The data buffers in the data area: the data sent (Data-Out) or the space for the data
    // returned (Data-In). The ring does not say which: the CDB does.
    std::span<const std::span<std::uint8_t>> buffers;
    std::size_t data_length = 0;  // the sum of the buffers' lengths
};

struct RingResponse {
    std::uint8_t scsi_status = 0;
    std::span<const std::uint8_t> sense;  // at most kRingSenseLength bytes are passed on
    // Data-In: the bytes returned, from the start of the buffers. The kernel passes back only
    // these, even with CHECK CONDITION (a short block read with ILI).
    std::size_t read_length = 0;
};

// What serves the commands: called once for each command entry, in ring order.
class CommandHandler {
public:
    virtual ~CommandHandler() = default;
    virtual RingResponse handle(const RingCommand& command) = 0;
};

// What one pass over the ring did.
struct ServeCount {
    std::size_t commands = 0;  // command entries answered, the refused ones included
    std::size_t refused = 0;   // command entries answered with INTERNAL TARGET FAILURE
    std::size_t other = 0;     // padding, task management and unknown entries passed over
};

class CommandRing {
public:
    // Checks the mailbox of a mapped region: version, and a command ring that lies within the
    // region after the mailbox, with room for a data area after it.
    static Result<CommandRing> attach(std::span<std::uint8_t> region);

    // True when the kernel has queued entries that are not yet answered.
    bool pending() const;

    // Answers every entry queued between cmd_tail and cmd_head, advancing cmd_tail past each
    // one as soon as it is answered. An error means the ring cannot be followed any further.
    Result<ServeCount> serve(CommandHandler& handler);

    std::uint32_t ring_size() const { return ring_size_; }
    std::size_t data_area_size() const { return region_.size() - data_offset_; }
    // The kernel passes back Data-In bytes with a CHECK CONDITION only when it reads the
    // response's read length (TCMU_MAILBOX_FLAG_CAP_READ_LEN).
    bool reports_read_length() const { return read_length_; }

private:
    CommandRing(std::span<std::uint8_t> region, std::uint32_t ring_offset, std::uint32_t ring_size,
                bool read_length);

    std::uint32_t head() const;
    void set_tail(std::uint32_t tail);
    // Answers the command entry at `offset`, `length` bytes long; false when it was refused.
    bool answer(std::uint32_t offset, std::uint32_t length, CommandHandler& handler);
    void respond(std::uint32_t offset, const RingResponse& response, std::uint8_t uflags);
    void refuse(std::uint32_t offset);

    std::span<std::uint8_t> region_;
    std::uint32_t ring_offset_;
    std::uint32_t ring_size_;
    std::size_t data_offset_;
    bool read_length_;
    std::uint32_t tail_ = 0;
    std::vector<std::span<std::uint8_t>> buffers_;
    std::vector<std::uint8_t> cdb_;
};

}  // namespace zrt::tcmu
