#include "sim/new_image.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>
#include <string_view>
#include <system_error>
#include <utility>

#include "sim/image_file.h"

namespace zrt::sim {

using namespace format;

namespace {

// Where a new image is made when its directory's filesystem cannot make a file without a name:
// ".NAME.zrt-new-XXXXXX" beside NAME, locked while it is made, so that the next image made
// there clears one left by a run that was killed (see clear_partial_images()).
constexpr std::string_view kPartialMark = ".zrt-new-";
constexpr std::size_t kPartialSuffixLength = 6;  // mkstemp's XXXXXX

std::string partial_prefix(const std::filesystem::path& destination) {
    // Appended piece by piece: GCC 12 at -O3 takes "." + name for overlapping copies.
    std::string prefix = ".";
    prefix += destination.filename().string();
    return prefix;
}

// Whether `name` is what a run making `destination` names its partial image: this format's
// name, or the ".NAME.XXXXXX" of earlier ones.
bool is_partial_name(std::string_view name, const std::filesystem::path& destination) {
    const std::string prefix = partial_prefix(destination);
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    if (name.starts_with(kPartialMark)) {
        name.remove_prefix(kPartialMark.size());
    } else if (name.starts_with(".")) {
        name.remove_prefix(1);
    } else {
        return false;
    }
    return name.size() == kPartialSuffixLength && std::all_of(name.begin(), name.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) != 0;
           });
}

// Whether the file open at `fd` is a partial image a killed run left: a file of this user's with
// one name, that no run holds locked (the lock is then taken), that begins with an image's
// magic or holds only zeros in its first page (a run killed before it wrote the header).
// Anything else is not this program's to remove. A run making the same image at this moment may
// have made its file and not yet locked it: it then fails to give it its name, as it would have
// failed against the other run anyway.
bool is_abandoned_partial(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        info.st_nlink != 1 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return false;
    }
    std::array<std::uint8_t, kLogStart> head{};
    const ssize_t got = read_some(fd, head, 0);
    if (got < 0) return false;
    if (static_cast<std::size_t>(got) >= kImageMagic.size() &&
        std::equal(kImageMagic.begin(), kImageMagic.end(), head.begin())) {
        return true;
    }
    return static_cast<std::uint64_t>(info.st_size) <= kLogStart &&
           std::all_of(head.begin(), head.end(), [](std::uint8_t b) { return b == 0; });
}

// Removes the partial images that killed runs making `destination` left beside it.
void clear_partial_images(const std::filesystem::path& destination) {
    const std::filesystem::path directory = directory_of(destination);
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(directory, error)) {
        const std::string name = item.path().filename().string();
        if (!is_partial_name(name, destination)) continue;
        const int fd = ::open(item.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        const FileCloser closer{fd};
        if (!is_abandoned_partial(fd)) continue;
        // Removed only while the name still leads to the file judged.
        struct stat opened {};
        struct stat named {};
        if (::fstat(fd, &opened) == 0 && ::lstat(item.path().c_str(), &named) == 0 &&
            opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
            ::unlink(item.path().c_str());
        }
    }
}

// A file for a new image in `directory`: one without a name where the filesystem makes it (a
// killed run leaves nothing), else a locked partial image; `named` is then its name.
int make_partial_image(const std::filesystem::path& destination, std::string& named) {
    const std::filesystem::path directory = directory_of(destination);
    // Given its name through /proc at the end: without /proc, it would have none to take.
    if (::access("/proc/self/fd", X_OK) == 0) {
        const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
    }
    std::string name = (directory / (partial_prefix(destination) + std::string(kPartialMark) +
                                     std::string(kPartialSuffixLength, 'X')))
                           .string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    ::flock(fd, LOCK_EX | LOCK_NB);
    named = std::move(name);
    return fd;
}

}  // namespace

Result<ReplacementPlace> ReplacementPlace::of(const std::filesystem::path& path, int fd) {
    constexpr std::string_view kDescriptors = "/proc/self/fd/";
    const std::string& name = path.native();
    if (!name.starts_with(kDescriptors) ||
        name.find_first_not_of("0123456789", kDescriptors.size()) != std::string::npos) {
        return ReplacementPlace(-1, path);
    }
    // The descriptor named may be closed by now: the image's own one tells where it lies.
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(
        std::filesystem::path(kDescriptors) / std::to_string(fd), error);
    const auto unplaced = [&] {
        return Error{"cannot replace cartridge image " + path.string() +
                     ": where it lies cannot be told (it was removed or is being moved)" +
                     (target.empty() ? std::string() : " (" + target.string() + ")")};
    };
    if (error || !target.is_absolute() || !target.has_filename()) return unplaced();
    const int directory =
        ::open(target.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (directory < 0) return unplaced();
    ReplacementPlace place(directory, std::filesystem::path(kDescriptors) /
                                          std::to_string(directory) / target.filename());
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) != 0 ||
        ::fstatat(directory, target.filename().c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
        return unplaced();
    }
    return place;
}

ReplacementPlace::ReplacementPlace(ReplacementPlace&& other) noexcept
    : directory_(std::exchange(other.directory_, -1)),
      destination_(std::move(other.destination_)) {}

ReplacementPlace::~ReplacementPlace() {
    if (directory_ >= 0) ::close(directory_);
}

CartridgeIdentity new_identity() {
    CartridgeIdentity identity{};
    std::random_device random;
    for (std::size_t i = 0; i < identity.size(); i += sizeof(unsigned int)) {
        const unsigned int value = random();
        std::memcpy(identity.data() + i, &value, std::min(sizeof value, identity.size() - i));
    }
    return identity;
}

Result<NewImage> NewImage::start(const std::filesystem::path& destination,
                                 std::uint32_t capacity_units, std::uint8_t medium_type,
                                 const CartridgeIdentity& identity) {
    clear_partial_images(destination);
    std::string named;
    const int fd = make_partial_image(destination, named);
    if (fd < 0) return Error{describe_errno("cannot create a file beside", destination)};
    NewImage image(fd, named, destination);
    const auto header = encode_header(capacity_units, medium_type, kVersion);
    if (::ftruncate(fd, static_cast<off_t>(kLogStart)) != 0 || !write_all(fd, header, 0) ||
        !write_all(fd, header, kHeaderCopyOffset) || !write_identity(fd, identity)) {
        return Error{describe_errno("cannot write", image.shown())};
    }
    return image;
}

NewImage::NewImage(NewImage&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      temporary_(std::exchange(other.temporary_, {})),
      destination_(std::move(other.destination_)),
      log_end_(other.log_end_),
      entries_(other.entries_),
      end_of_data_(other.end_of_data_),
      indexes_(std::move(other.indexes_)),
      groups_(std::move(other.groups_)),
      pending_(std::move(other.pending_)),
      pending_bytes_(std::move(other.pending_bytes_)) {}

NewImage::~NewImage() {
    if (fd_ < 0) return;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    ::close(fd_);
}

Status NewImage::take_owner_and_mode(const struct stat& old) {
    struct stat made {};
    // The owner first: a change of owner clears the set-id bits of the mode.
    if (::fstat(fd_, &made) != 0 ||
        ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
         ::fchown(fd_, old.st_uid, old.st_gid) != 0) ||
        ::fchmod(fd_, old.st_mode & 07777) != 0) {
        return Error{describe_errno("cannot give the owner and mode of the image to", shown())};
    }
    return ok();
}

Status NewImage::add(EntryKind kind, std::uint8_t partition, std::uint32_t epoch,
                     std::span<const std::uint8_t> payload) {
    // Entries are written a buffer at a time, long blocks on their own.
    if (pending_bytes_.size() + payload.size() > kPendingBytes) {
        if (auto written = write_pending(); !written) return written;
    }
    pending_.push_back({{kind, partition, epoch, static_cast<std::uint32_t>(payload.size()),
                         end_of_data_[partition], entries_, 0},
                        pending_bytes_.size()});
    pending_bytes_.insert(pending_bytes_.end(), payload.begin(), payload.end());
    ++entries_;
    ++end_of_data_[partition];
    if (payload.size() >= kPendingBytes / 2) return write_pending();
    return ok();
}

Status NewImage::write_pending() {
    if (pending_.empty()) return ok();
    std::vector<EntryHeader> entries;
    std::vector<std::span<const std::uint8_t>> payloads;
    entries.reserve(pending_.size());
    payloads.reserve(pending_.size());
    for (const Pending& entry : pending_) {
        entries.push_back(entry.entry);
        payloads.push_back(
            std::span<const std::uint8_t>(pending_bytes_).subspan(entry.at, entry.entry.length));
    }
    std::vector<GroupWriter::Placed> placed;
    if (!groups_.add(fd_, entries, payloads, 0, placed)) {
        return Error{describe_errno("cannot write", shown())};
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // A data block is found by its payload, a mark by its record.
        const bool data_block = entries[i].kind == EntryKind::Data;
        indexes_[entries[i].partition].append(static_cast<ObjectKind>(entries[i].kind),
                                              data_block ? placed[i].payload : placed[i].record,
                                              entries[i].length,
                                              data_block ? placed[i].checksum : 0);
    }
    log_end_ = groups_.end();
    pending_.clear();
    pending_bytes_.clear();
    return ok();
}

Status NewImage::add_index(Slot& slot) {
    if (auto written = write_pending(); !written) return written;
    if (entries_ < kIndexTailEntries) return ok();
    const std::span<const PartitionIndex> indexes = std::span(indexes_).first(slot.layout.count);
    const auto chunks = chunks_to_store(indexes, kVersion);
    if (!chunks) return ok();
    std::vector<EntryHeader> entries;
    std::vector<std::span<const std::uint8_t>> payloads;
    for (const ChunkBody& chunk : *chunks) {
        entries.push_back({EntryKind::IndexChunk, chunk.partition, slot.epoch,
                           static_cast<std::uint32_t>(chunk.records.size()), chunk.chunk, entries_,
                           0});
        payloads.emplace_back(chunk.records);
    }
    std::vector<GroupWriter::Placed> placed;
    if (!groups_.add(fd_, entries, payloads, 0, placed)) {
        return Error{describe_errno("cannot write", shown())};
    }
    std::vector<StoredChunk> fresh;
    for (std::size_t i = 0; i < placed.size(); ++i) {
        fresh.push_back({placed[i].record, placed[i].checksum});
        indexes_[(*chunks)[i].partition].mark_stored((*chunks)[i].chunk, fresh.back());
    }
    const std::vector<std::uint8_t> directory = encode_directory(indexes, fresh);
    const std::array<EntryHeader, 1> directory_entry{
        EntryHeader{EntryKind::IndexDirectory, 0, slot.epoch,
                    static_cast<std::uint32_t>(directory.size()), 0, entries_, 0}};
    const std::array<std::span<const std::uint8_t>, 1> directory_payload{
        std::span<const std::uint8_t>(directory)};
    if (!groups_.add(fd_, directory_entry, directory_payload, 0, placed) || !groups_.close(fd_)) {
        return Error{describe_errno("cannot write", shown())};
    }
    log_end_ = groups_.end();
    slot.index_directory = placed[0].record;
    slot.index_log_end = log_end_;
    slot.index_entries = entries_;
    return ok();
}

Result<int> NewImage::finish(Slot slot, bool replace) {
    if (auto written = write_pending(); !written) return written.error();
    if (!groups_.close(fd_)) return Error{describe_errno("cannot write", shown())};
    log_end_ = groups_.end();
    slot.synced_log_end = log_end_;
    slot.synced_entries = entries_;
    slot.synced_end_of_data = end_of_data_;
    // Both slots alike: neither reads as a damaged one.
    slot.generation = 0;
    const auto slot_bytes = encode_slot(slot, kVersion);
    if (!write_all(fd_, slot_bytes, kSlotOffset) ||
        !write_all(fd_, slot_bytes, kSlotOffset + kSlotSpacing) || ::fsync(fd_) != 0) {
        return Error{describe_errno("cannot write", shown())};
    }
    if (replace) {
        // Locked before it takes the name, so that no other drive opens it meanwhile; an
        // unnamed file first takes a partial image's name, which rename() then moves.
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0 || (temporary_.empty() && !name_partial()) ||
            ::rename(temporary_.c_str(), destination_.c_str()) != 0) {
            return Error{describe_errno("cannot replace", destination_)};
        }
        temporary_.clear();
    } else if (!link_to(destination_)) {
        return Error{describe_errno("cannot create", destination_)};
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
    sync_directory(directory_of(destination_));
    return std::exchange(fd_, -1);
}

std::string NewImage::shown() const {
    return temporary_.empty() ? "a new file beside " + destination_.string() : temporary_;
}

bool NewImage::link_to(const std::filesystem::path& path) const {
    if (!temporary_.empty()) return ::link(temporary_.c_str(), path.c_str()) == 0;
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

bool NewImage::name_partial() {
    constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string suffix;
        for (std::size_t i = 0; i < kPartialSuffixLength; ++i) {
            suffix += kLetters[random() % kLetters.size()];
        }
        const std::filesystem::path name =
            directory_of(destination_) /
            (partial_prefix(destination_) + std::string(kPartialMark) + suffix);
        if (link_to(name)) {
            temporary_ = name.string();
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

}  // namespace zrt::sim
