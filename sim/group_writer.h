// The open group of a log of format 5 (sim/FORMAT.md): each payload written at its place as it
// arrives, then the records of the same write added to their page, so that what a write
// acknowledges is all in the file when it returns (a full filesystem then refuses the next
// write, never the records of one that succeeded). A group closes when its records are full,
// its payloads reach kGroupPayloadBound, or the store syncs. A crash between a write's payloads
// and its records leaves payloads with no record: a torn tail past the durable end.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sim/image_format.h"

namespace zrt::sim {

class GroupWriter {
public:
    // Where an entry went: its record and its payload.
    struct Placed {
        std::uint64_t record = 0;
        std::uint64_t payload = 0;
        std::uint64_t checksum = 0;  // of the payload
    };

    // No group open; the log's bytes end at `end`, a page boundary, and so does the file.
    void restart(std::uint64_t end);
    bool group_open() const { return open_; }
    // Where the log's bytes end: past the open group's last payload, or at the last group's end.
    std::uint64_t end() const { return open_ ? cursor_ : end_; }
    // How far the file reaches.
    std::uint64_t file_end() const { return file_end_; }

    // Adds the entries, each of entry.length bytes of payload (payload_checksum is computed
    // here), writing their payloads; `placed` receives where each went. On a failed write the
    // writer and the file are as before the call, and errno tells why.
    bool add(int fd, std::span<const format::EntryHeader> entries,
             std::span<const std::span<const std::uint8_t>> payloads, std::uint32_t generation,
             std::vector<Placed>& placed);
    // Ends the open group: the next starts at its end. False (errno set) when the file cannot
    // be made to reach it, the group then still open.
    bool close(int fd);

private:
    // Whether the open group has no room for an entry of `length` bytes.
    bool full_for(std::uint64_t length) const;
    void open_at(std::uint64_t start, std::uint32_t first_length);
    // Writes the records added since the last such write.
    bool write_records(int fd);

    bool open_ = false;
    std::uint64_t end_ = format::kLogStart;
    std::uint64_t file_end_ = format::kLogStart;
    std::uint64_t start_ = 0;
    std::uint64_t record_pages_ = 0;
    std::uint64_t payload_start_ = 0;
    std::uint64_t cursor_ = 0;
    std::vector<format::GroupRecord> records_;
    std::size_t records_written_ = 0;
    std::vector<std::uint8_t> pages_;  // the open group's record pages
};

}  // namespace zrt::sim
