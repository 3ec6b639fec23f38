// A new image written whole beside its destination and then put in place: the copy of repair,
// the migration of an image of the first format, and every new cartridge. Where the filesystem
// cannot make a file without a name, the image is made under a partial image's name, which the
// next image made there clears when the run that made it was killed.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sim/image_format.h"
#include "sim/partition_index.h"
#include "transport/result.h"

namespace zrt::sim {

// The tail of the log a clean close leaves to be replayed at the next opening, at most: an image
// of fewer entries is opened by reading its log, and gets no index entries.
inline constexpr std::uint64_t kIndexTailEntries = 32;

// The identity of a cartridge made now: random bytes.
CartridgeIdentity new_identity();

// Where a new image that replaces the open image `fd` is made, and the name it takes. An image
// opened by its descriptor's name (/proc/self/fd/N: zrt-rmt hands over the image it checked, so
// that no path is looked up again) is replaced where it lies now, by the name its own
// descriptor shows: in that directory, held open and reached through /proc, once the name is
// seen to lead to the image, so that a name on the way changed meanwhile cannot send the new
// image elsewhere.
class ReplacementPlace {
public:
    static Result<ReplacementPlace> of(const std::filesystem::path& path, int fd);
    ReplacementPlace(ReplacementPlace&& other) noexcept;
    ReplacementPlace& operator=(ReplacementPlace&&) = delete;
    ~ReplacementPlace();

    const std::filesystem::path& destination() const { return destination_; }

private:
    ReplacementPlace(int directory, std::filesystem::path destination)
        : directory_(directory), destination_(std::move(destination)) {}

    int directory_;
    std::filesystem::path destination_;
};

class NewImage {
public:
    // Clears the partial images killed runs left beside `destination`, makes the file and
    // writes its header and identity.
    static Result<NewImage> start(const std::filesystem::path& destination,
                                  std::uint32_t capacity_units, std::uint8_t medium_type,
                                  const CartridgeIdentity& identity);
    NewImage(NewImage&& other) noexcept;
    NewImage& operator=(NewImage&&) = delete;
    // An image not put in place is given up: its file closed (one without a name is gone with
    // it), a partial image's name removed.
    ~NewImage();
    // Gives the new image the owner, group and mode of `old` (the file it is to replace).
    Status take_owner_and_mode(const struct stat& old);
    // Appends an entry of `kind` at the end of data of `partition`.
    Status add(format::EntryKind kind, std::uint8_t partition, std::uint32_t epoch,
               std::span<const std::uint8_t> payload);
    // Ends the log with the index of what it holds, named by `slot`, when it holds enough
    // for an opening to be worth sparing the reading of it.
    Status add_index(format::Slot& slot);
    // Stores the slot, syncs, and puts the image in place: beside nothing (link refuses to
    // replace a file that appeared meanwhile) or over the destination. The descriptor is then
    // the caller's.
    Result<int> finish(format::Slot slot, bool replace);

    std::uint64_t log_end() const { return log_end_; }
    std::uint64_t entries() const { return entries_; }
    const std::array<std::uint64_t, kMaximumPartitions>& end_of_data() const {
        return end_of_data_;
    }
    // Where each object lies in the new image (and each index chunk add_index() wrote).
    std::array<PartitionIndex, kMaximumPartitions> take_indexes() { return std::move(indexes_); }

private:
    NewImage(int fd, std::string temporary, std::filesystem::path destination)
        : fd_(fd), temporary_(std::move(temporary)), destination_(std::move(destination)) {}

    // The file as messages name it.
    std::string shown() const;
    // Gives the file the name `path`, which must not exist.
    bool link_to(const std::filesystem::path& path) const;
    // Gives an unnamed file a partial image's name, for rename() to move over the destination.
    bool name_partial();
    // Writes the entries added since the last write of them.
    Status write_pending();

    // Entries are added a call per object: small blocks are written this much at a time.
    static constexpr std::size_t kPendingBytes = 1u << 20;

    int fd_;
    // The partial image's name; empty for a file without one.
    std::string temporary_;
    std::filesystem::path destination_;
    std::uint64_t log_end_ = format::kLogStart;
    std::uint64_t entries_ = 0;
    std::array<std::uint64_t, kMaximumPartitions> end_of_data_{};
    std::array<PartitionIndex, kMaximumPartitions> indexes_;
    std::vector<std::uint8_t> pending_;  // entries added, ending at log_end_, not yet written
};

}  // namespace zrt::sim
