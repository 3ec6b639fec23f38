#include "sim/cartridge_image.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <xxhash.h>
#if defined(__x86_64__)
#include <xxh_x86dispatch.h>
#endif

#include <algorithm>
#include <bit>
#include <cerrno>
#include <optional>
#include <cstring>
#include <string>
#include <string_view>

#include "hostlock/host_lock.h"

namespace zrt::sim {
namespace {

constexpr std::array<std::uint8_t, 8> kImageMagic = {'Z', 'R', 'T', 'C', 'A', 'R', 'T', '\n'};
constexpr std::uint32_t kEntryMagic = 0x45545A52;  // "RZTE" read little-endian
constexpr std::uint64_t kHeaderSize = 32;
constexpr std::uint64_t kSlotOffset = 512;
constexpr std::uint64_t kSlotSpacing = 512;
constexpr std::uint64_t kSlotSize = 64;
constexpr std::uint64_t kLogStart = 4096;
constexpr std::uint64_t kEntryHeaderSize = 32;
constexpr std::size_t kScanWindowBytes = 4u << 20;
constexpr std::size_t kMaximumIovecs = 1024;

enum class EntryKind : std::uint8_t { Data = 1, Filemark = 2, Setmark = 3, Erase = 4 };

std::string describe_errno(std::string_view what, const std::filesystem::path& path) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

template <class T>
void put(std::span<std::uint8_t> bytes, std::size_t at, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes[at + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
    }
}

template <class T>
T get(std::span<const std::uint8_t> bytes, std::size_t at) {
    const auto field = bytes.subspan(at, sizeof(T));
    if constexpr (std::endian::native == std::endian::little) {
        T value;  // one load: the index of a large image is rebuilt from millions of these
        std::memcpy(&value, field.data(), sizeof(T));
        return value;
    } else {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            value |= static_cast<std::uint64_t>(field[i]) << (8 * i);
        }
        return static_cast<T>(value);
    }
}

// XXH3 with the widest vector unit the processor has: the same values, a few times faster
// than the library's default build.
std::uint64_t xxh3(std::span<const std::uint8_t> bytes, std::uint64_t seed) {
#if defined(__x86_64__)
    return XXH3_64bits_withSeed_dispatch(bytes.data(), bytes.size(), seed);
#else
    return XXH3_64bits_withSeed(bytes.data(), bytes.size(), seed);
#endif
}

std::uint64_t checksum(std::span<const std::uint8_t> bytes) { return xxh3(bytes, 0); }

// Header of a log entry; its checksum covers the first 24 bytes and the payload.
struct EntryHeader {
    EntryKind kind = EntryKind::Data;
    std::uint8_t partition = 0;
    std::uint32_t epoch = 0;
    std::uint32_t length = 0;
    std::uint64_t position = 0;
    std::uint64_t checksum = 0;
};

constexpr std::size_t kEntryChecksumAt = 24;

std::uint64_t entry_checksum(std::span<const std::uint8_t> header,
                             std::span<const std::uint8_t> payload) {
    return xxh3(payload, checksum(header.first(kEntryChecksumAt)));
}

void encode_entry(std::span<std::uint8_t> out, const EntryHeader& entry,
                  std::span<const std::uint8_t> payload) {
    put<std::uint32_t>(out, 0, kEntryMagic);
    put<std::uint8_t>(out, 4, static_cast<std::uint8_t>(entry.kind));
    put<std::uint8_t>(out, 5, entry.partition);
    put<std::uint16_t>(out, 6, 0);
    put<std::uint32_t>(out, 8, entry.epoch);
    put<std::uint32_t>(out, 12, entry.length);
    put<std::uint64_t>(out, 16, entry.position);
    put<std::uint64_t>(out, kEntryChecksumAt, entry_checksum(out, payload));
}

// The header's fields, or nothing when it is not a well-formed entry header.
std::optional<EntryHeader> decode_entry(std::span<const std::uint8_t> in) {
    if (get<std::uint32_t>(in, 0) != kEntryMagic || get<std::uint16_t>(in, 6) != 0) {
        return std::nullopt;
    }
    EntryHeader entry;
    const auto kind = get<std::uint8_t>(in, 4);
    if (kind < static_cast<std::uint8_t>(EntryKind::Data) ||
        kind > static_cast<std::uint8_t>(EntryKind::Erase)) {
        return std::nullopt;
    }
    entry.kind = static_cast<EntryKind>(kind);
    entry.partition = get<std::uint8_t>(in, 5);
    entry.epoch = get<std::uint32_t>(in, 8);
    entry.length = get<std::uint32_t>(in, 12);
    entry.position = get<std::uint64_t>(in, 16);
    entry.checksum = get<std::uint64_t>(in, kEntryChecksumAt);
    if (entry.length > kMaximumBlockLength) return std::nullopt;
    if (entry.kind != EntryKind::Data && entry.length != 0) return std::nullopt;
    return entry;
}

struct Slot {
    std::uint64_t sequence = 0;
    std::uint32_t epoch = 1;
    bool in_use = false;
    bool write_protected = false;
    PartitionLayout layout;
    std::uint64_t synced_log_end = kLogStart;
    StoredDriveState drive;
};

constexpr std::size_t kSlotChecksumAt = 56;

std::array<std::uint8_t, kSlotSize> encode_slot(const Slot& slot) {
    std::array<std::uint8_t, kSlotSize> out{};
    put<std::uint64_t>(out, 0, slot.sequence);
    put<std::uint32_t>(out, 8, slot.epoch);
    put<std::uint8_t>(out, 12, slot.in_use);
    put<std::uint8_t>(out, 13, slot.write_protected);
    put<std::uint8_t>(out, 14, slot.layout.count);
    put<std::uint8_t>(out, 15, slot.drive.present);
    put<std::uint32_t>(out, 16, slot.layout.units[0]);
    put<std::uint32_t>(out, 20, slot.layout.units[1]);
    put<std::uint64_t>(out, 24, slot.synced_log_end);
    put<std::uint8_t>(out, 32, slot.drive.loaded);
    put<std::uint8_t>(out, 33, slot.drive.partition);
    put<std::uint8_t>(out, 34, slot.drive.compression);
    put<std::uint8_t>(out, 35, slot.drive.report_setmarks);
    put<std::uint8_t>(out, 36, slot.drive.removal_prevented);
    put<std::uint8_t>(out, 37, static_cast<std::uint8_t>(slot.drive.attention));
    put<std::uint64_t>(out, 40, slot.drive.position);
    put<std::uint32_t>(out, 48, slot.drive.block_length);
    put<std::uint64_t>(out, kSlotChecksumAt, checksum(std::span(out).first(kSlotChecksumAt)));
    return out;
}

std::optional<Slot> decode_slot(std::span<const std::uint8_t> in, std::uint32_t capacity_units) {
    if (get<std::uint64_t>(in, kSlotChecksumAt) != checksum(in.first(kSlotChecksumAt))) {
        return std::nullopt;
    }
    Slot slot;
    slot.sequence = get<std::uint64_t>(in, 0);
    slot.epoch = get<std::uint32_t>(in, 8);
    slot.in_use = get<std::uint8_t>(in, 12) != 0;
    slot.write_protected = get<std::uint8_t>(in, 13) != 0;
    slot.layout.count = get<std::uint8_t>(in, 14);
    slot.drive.present = get<std::uint8_t>(in, 15) != 0;
    slot.layout.units[0] = get<std::uint32_t>(in, 16);
    slot.layout.units[1] = get<std::uint32_t>(in, 20);
    slot.synced_log_end = get<std::uint64_t>(in, 24);
    slot.drive.loaded = get<std::uint8_t>(in, 32) != 0;
    slot.drive.partition = get<std::uint8_t>(in, 33);
    slot.drive.compression = get<std::uint8_t>(in, 34) != 0;
    slot.drive.report_setmarks = get<std::uint8_t>(in, 35) != 0;
    slot.drive.removal_prevented = get<std::uint8_t>(in, 36) != 0;
    const auto attention = get<std::uint8_t>(in, 37);
    slot.drive.position = get<std::uint64_t>(in, 40);
    slot.drive.block_length = get<std::uint32_t>(in, 48);

    // A checksum only proves the slot was written whole; the values must still make sense.
    std::uint64_t units = 0;
    for (std::uint8_t p = 0; p < slot.layout.count && p < kMaximumPartitions; ++p) {
        units += slot.layout.units[p];
    }
    if (slot.layout.count < 1 || slot.layout.count > kMaximumPartitions ||
        units > capacity_units || slot.drive.partition >= slot.layout.count ||
        attention > static_cast<std::uint8_t>(PendingAttention::PowerOn) ||
        slot.drive.block_length > kMaximumBlockLength || slot.synced_log_end < kLogStart) {
        return std::nullopt;
    }
    slot.drive.attention = static_cast<PendingAttention>(attention);
    return slot;
}

constexpr std::size_t kHeaderChecksumAt = 24;

std::array<std::uint8_t, kHeaderSize> encode_header(std::uint32_t capacity_units,
                                                    std::uint8_t medium_type) {
    std::array<std::uint8_t, kHeaderSize> out{};
    std::copy(kImageMagic.begin(), kImageMagic.end(), out.begin());
    put<std::uint32_t>(out, 8, kImageFormatVersion);
    put<std::uint32_t>(out, 12, static_cast<std::uint32_t>(kLogStart));
    put<std::uint32_t>(out, 16, capacity_units);
    put<std::uint8_t>(out, 20, medium_type);
    put<std::uint64_t>(out, kHeaderChecksumAt,
                       checksum(std::span(out).first(kHeaderChecksumAt)));
    return out;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Reads up to bytes.size() bytes; the count read, or -1.
ssize_t read_some(int fd, std::span<std::uint8_t> bytes, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result<PartitionLayout> make_layout(std::uint32_t capacity_units,
                                    std::span<const std::uint32_t> extra_partition_units) {
    if (extra_partition_units.size() + 1 > kMaximumPartitions) {
        return Error{"the drive makes at most " + std::to_string(kMaximumPartitions) +
                     " partitions"};
    }
    PartitionLayout layout;
    layout.count = static_cast<std::uint8_t>(extra_partition_units.size() + 1);
    std::uint64_t extra_units = 0;
    for (std::size_t i = 0; i < extra_partition_units.size(); ++i) {
        if (extra_partition_units[i] == 0) return Error{"a partition cannot be empty"};
        // Rounded up, so that the size reads back in megabytes as it was given.
        const std::uint64_t units =
            (extra_partition_units[i] * kPartitionSizeUnitBytes + kCapacityUnitBytes - 1) /
            kCapacityUnitBytes;
        extra_units += units;
        if (extra_units >= capacity_units) {
            return Error{"the partitions do not fit on a cartridge of " +
                         std::to_string(capacity_units * kCapacityUnitBytes) + " bytes"};
        }
        layout.units[i + 1] = static_cast<std::uint32_t>(units);
    }
    layout.units[0] = static_cast<std::uint32_t>(capacity_units - extra_units);
    return layout;
}

Status CartridgeImage::create(const std::filesystem::path& path,
                              const CartridgeOptions& options) {
    const std::uint64_t units = options.capacity_bytes / kCapacityUnitBytes;
    if (units == 0 || units > kMaximumCapacityUnits) {
        return Error{"a cartridge holds from " + std::to_string(kCapacityUnitBytes) + " to " +
                     std::to_string(kMaximumCapacityUnits * kCapacityUnitBytes) + " bytes"};
    }
    auto layout = make_layout(static_cast<std::uint32_t>(units), options.extra_partition_units);
    if (!layout) return layout.error();
    std::error_code ignored;
    if (std::filesystem::exists(path, ignored)) {
        return Error{"cannot create " + path.string() + ": the file exists"};
    }

    // Written whole under a temporary name, then linked into place: a crash leaves no
    // half-made image, and link() refuses to replace a file that appeared meanwhile.
    const std::filesystem::path directory =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // Appended piece by piece: GCC 12 at -O3 takes "." + name for overlapping copies.
    std::string hidden_name = ".";
    hidden_name += path.filename().string();
    hidden_name += ".XXXXXX";
    std::string temporary = (directory / hidden_name).string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return Error{describe_errno("cannot create a file beside", path)};
    FileCloser closer{fd};

    Slot slot;
    slot.sequence = 1;
    slot.write_protected = options.write_protected;
    slot.layout = *layout;
    slot.drive.attention = PendingAttention::PowerOn;
    const auto header = encode_header(static_cast<std::uint32_t>(units), options.medium_type);
    const auto slot_bytes = encode_slot(slot);
    const bool written = ::ftruncate(fd, static_cast<off_t>(kLogStart)) == 0 &&
                         write_all(fd, header, 0) &&
                         write_all(fd, slot_bytes, kSlotOffset + kSlotSpacing) &&
                         ::fsync(fd) == 0;
    if (!written) {
        const Error error{describe_errno("cannot write", temporary)};
        ::unlink(temporary.c_str());
        return error;
    }
    const int linked = ::link(temporary.c_str(), path.c_str());
    const int link_errno = errno;
    ::unlink(temporary.c_str());
    if (linked != 0) {
        errno = link_errno;
        return Error{describe_errno("cannot create", path)};
    }
    const int directory_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_fd >= 0) {
        ::fsync(directory_fd);
        ::close(directory_fd);
    }
    return ok();
}

Result<std::unique_ptr<CartridgeImage>> CartridgeImage::open(const std::filesystem::path& path) {
    std::unique_ptr<CartridgeImage> image(new CartridgeImage());
    image->path_ = path;
    image->fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (image->fd_ < 0) return Error{describe_errno("cannot open cartridge image", path)};
    if (::flock(image->fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            const std::optional<std::string> holder = flock_holder(image->fd_);
            return Error{"cartridge image " + path.string() + " is busy: " +
                         (holder ? *holder : std::string("another drive")) + " has it open"};
        }
        return Error{describe_errno("cannot lock cartridge image", path)};
    }
    if (auto loaded = image->load(); !loaded) return loaded.error();
    return image;
}

CartridgeImage::~CartridgeImage() {
    if (fd_ < 0) return;
    if (loaded_) {
        if (::fdatasync(fd_) == 0) synced_log_end_ = log_end_;
        if (write_slot(false)) ::fdatasync(fd_);
    }
    ::close(fd_);
}

Status CartridgeImage::load() {
    std::array<std::uint8_t, kLogStart> head{};
    const ssize_t got = read_some(fd_, head, 0);
    if (got < 0) return Error{describe_errno("cannot read", path_)};
    const std::span<const std::uint8_t> bytes(head);
    if (static_cast<std::uint64_t>(got) < kLogStart ||
        !std::equal(kImageMagic.begin(), kImageMagic.end(), head.begin())) {
        return Error{path_.string() + " is not a ZRT cartridge image"};
    }
    const auto version = get<std::uint32_t>(bytes, 8);
    if (version > kImageFormatVersion) {
        return Error{path_.string() + " is a cartridge image of format version " +
                     std::to_string(version) + ", newer than this drive reads (" +
                     std::to_string(kImageFormatVersion) + ")"};
    }
    if (version == 0 ||
        get<std::uint64_t>(bytes, kHeaderChecksumAt) != checksum(bytes.first(kHeaderChecksumAt)) ||
        get<std::uint32_t>(bytes, 12) != kLogStart) {
        return Error{"the header of cartridge image " + path_.string() + " is damaged"};
    }
    capacity_units_ = get<std::uint32_t>(bytes, 16);
    medium_type_ = get<std::uint8_t>(bytes, 20);
    if (capacity_units_ == 0 || capacity_units_ > kMaximumCapacityUnits) {
        return Error{"the header of cartridge image " + path_.string() + " is damaged"};
    }

    std::optional<Slot> current;
    for (std::uint64_t i = 0; i < 2; ++i) {
        const auto slot =
            decode_slot(bytes.subspan(kSlotOffset + i * kSlotSpacing, kSlotSize), capacity_units_);
        if (slot && (!current || slot->sequence > current->sequence)) current = slot;
    }
    if (!current) {
        return Error{"the state of cartridge image " + path_.string() + " is damaged"};
    }
    sequence_ = current->sequence;
    epoch_ = current->epoch;
    write_protected_ = current->write_protected;
    layout_ = current->layout;
    synced_log_end_ = current->synced_log_end;
    drive_ = current->drive;
    left_open_ = current->in_use;

    if (auto rebuilt = rebuild_index(); !rebuilt) return rebuilt.error();
    // Marked in use at once, so that a crash from here on is seen by the next opener.
    if (auto marked = write_slot(true); !marked) return marked.error();
    if (::fdatasync(fd_) != 0) return Error{describe_errno("cannot sync", path_)};
    loaded_ = true;
    return ok();
}

Status CartridgeImage::rebuild_index() {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return Error{describe_errno("cannot stat", path_)};
    const auto file_size = static_cast<std::uint64_t>(info.st_size);
    synced_log_end_ = std::min(synced_log_end_, file_size);

    // No larger than the log: most images are small, and a buffer is zero-filled when made.
    const std::uint64_t log_bytes = file_size > kLogStart ? file_size - kLogStart : 0;
    std::vector<std::uint8_t> window(std::min<std::uint64_t>(kScanWindowBytes, log_bytes));
    std::uint64_t window_start = 0;
    std::uint64_t window_length = 0;
    std::vector<std::uint8_t> payload;
    std::uint64_t offset = kLogStart;
    while (offset + kEntryHeaderSize <= file_size) {
        if (offset < window_start || offset + kEntryHeaderSize > window_start + window_length) {
            const ssize_t got = read_some(fd_, window, offset);
            if (got < 0) return Error{describe_errno("cannot read", path_)};
            window_start = offset;
            window_length = static_cast<std::uint64_t>(got);
            if (window_length < kEntryHeaderSize) break;
        }
        const std::span<const std::uint8_t> header(window.data() + (offset - window_start),
                                                   kEntryHeaderSize);
        const auto entry = decode_entry(header);
        if (!entry || entry->epoch != epoch_ || entry->partition >= layout_.count ||
            offset + kEntryHeaderSize + entry->length > file_size ||
            entry->position > indexes_[entry->partition].end_of_data()) {
            break;
        }
        if (offset >= synced_log_end_) {
            payload.resize(entry->length);
            const ssize_t got = read_some(fd_, payload, offset + kEntryHeaderSize);
            if (got < 0) return Error{describe_errno("cannot read", path_)};
            if (static_cast<std::size_t>(got) != payload.size() ||
                entry_checksum(header, payload) != entry->checksum) {
                break;
            }
        }
        PartitionIndex& index = indexes_[entry->partition];
        index.truncate(entry->position);
        if (entry->kind != EntryKind::Erase) {
            index.append(static_cast<ObjectKind>(entry->kind), offset, entry->length);
        }
        offset += kEntryHeaderSize + entry->length;
    }
    log_end_ = offset;
    if (offset < synced_log_end_) {
        // Damage where the log was already durable: keep what follows for inspection.
        damaged_ = true;
        return ok();
    }
    if (offset < file_size) {
        // A torn tail of writes that were never synced: cut it.
        if (::ftruncate(fd_, static_cast<off_t>(offset)) != 0) {
            return Error{describe_errno("cannot cut the torn tail of", path_)};
        }
    }
    return ok();
}

Status CartridgeImage::write_slot(bool in_use) {
    Slot slot;
    slot.sequence = sequence_ + 1;
    slot.epoch = epoch_;
    slot.in_use = in_use;
    slot.write_protected = write_protected_;
    slot.layout = layout_;
    slot.synced_log_end = synced_log_end_;
    slot.drive = drive_;
    const auto bytes = encode_slot(slot);
    if (!write_all(fd_, bytes, kSlotOffset + (slot.sequence % 2) * kSlotSpacing)) {
        return Error{describe_errno("cannot write the state of", path_)};
    }
    sequence_ = slot.sequence;
    return ok();
}

Status CartridgeImage::save_state() { return write_slot(true); }

Status CartridgeImage::sync() {
    if (::fdatasync(fd_) != 0) return Error{describe_errno("cannot sync", path_)};
    synced_log_end_ = log_end_;
    if (auto saved = write_slot(true); !saved) return saved;
    if (::fdatasync(fd_) != 0) return Error{describe_errno("cannot sync", path_)};
    return ok();
}

Status CartridgeImage::reset_log() {
    // The new epoch is stored before the log is cut, so that old entries left by a crash in
    // between are recognised as dead. Neither needs forcing to disk here: until the next sync
    // makes both durable, losing them only brings back the cartridge as last synced.
    ++epoch_;
    synced_log_end_ = kLogStart;
    if (auto saved = write_slot(true); !saved) return saved;
    if (::ftruncate(fd_, static_cast<off_t>(kLogStart)) != 0) {
        return Error{describe_errno("cannot cut the log of", path_)};
    }
    log_end_ = kLogStart;
    for (auto& index : indexes_) index = PartitionIndex{};
    damaged_ = false;
    return ok();
}

Status CartridgeImage::prepare_write(std::uint8_t partition, std::uint64_t position) {
    bool others_empty = true;
    for (std::uint8_t p = 0; p < layout_.count; ++p) {
        if (p != partition && indexes_[p].end_of_data() != 0) others_empty = false;
    }
    // Rewriting the whole cartridge from its beginning: the old log is garbage.
    if (position == 0 && others_empty && log_end_ > kLogStart) return reset_log();
    return ok();
}

Status CartridgeImage::append(std::span<const std::uint8_t> headers,
                              std::span<const std::span<const std::uint8_t>> payloads) {
    std::vector<iovec> pieces;
    pieces.reserve(payloads.size() * 2);
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        pieces.push_back({const_cast<std::uint8_t*>(headers.data() + i * kEntryHeaderSize),
                          kEntryHeaderSize});
        if (!payloads[i].empty()) {
            pieces.push_back({const_cast<std::uint8_t*>(payloads[i].data()), payloads[i].size()});
        }
    }
    std::uint64_t offset = log_end_;
    std::size_t first = 0;
    while (first < pieces.size()) {
        const int count = static_cast<int>(std::min(pieces.size() - first, kMaximumIovecs));
        const ssize_t n =
            ::pwritev(fd_, pieces.data() + first, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const Error error{describe_errno("cannot write to", path_)};
            // Nothing of a failed write may stay behind to be mistaken for data.
            if (::ftruncate(fd_, static_cast<off_t>(log_end_)) != 0) damaged_ = true;
            return error;
        }
        offset += static_cast<std::uint64_t>(n);
        auto left = static_cast<std::size_t>(n);
        while (first < pieces.size() && left >= pieces[first].iov_len) {
            left -= pieces[first].iov_len;
            ++first;
        }
        if (left > 0) {
            pieces[first].iov_base = static_cast<std::uint8_t*>(pieces[first].iov_base) + left;
            pieces[first].iov_len -= left;
        }
    }
    log_end_ = offset;
    return ok();
}

Status CartridgeImage::write(std::uint8_t partition, std::uint64_t position, ObjectKind kind,
                             std::span<const std::uint8_t> data, std::uint32_t block_length,
                             std::uint64_t count) {
    if (auto prepared = prepare_write(partition, position); !prepared) return prepared;
    const std::uint32_t length = kind == ObjectKind::Data ? block_length : 0;
    std::vector<std::uint8_t> headers(count * kEntryHeaderSize);
    std::vector<std::span<const std::uint8_t>> payloads(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        payloads[i] = kind == ObjectKind::Data ? data.subspan(i * length, length)
                                               : std::span<const std::uint8_t>{};
        EntryHeader entry{static_cast<EntryKind>(kind), partition, epoch_, length, position + i,
                          0};
        encode_entry(std::span(headers).subspan(i * kEntryHeaderSize, kEntryHeaderSize), entry,
                     payloads[i]);
    }
    const std::uint64_t first_offset = log_end_;
    if (auto appended = append(headers, payloads); !appended) return appended;
    // Only now that the entries are written do they supersede what followed the position.
    PartitionIndex& index = indexes_[partition];
    index.truncate(position);
    for (std::uint64_t i = 0; i < count; ++i) {
        index.append(kind, first_offset + i * (kEntryHeaderSize + length), length);
    }
    return ok();
}

Status CartridgeImage::erase(std::uint8_t partition, std::uint64_t position) {
    if (position >= indexes_[partition].end_of_data()) return ok();
    if (auto prepared = prepare_write(partition, position); !prepared) return prepared;
    if (log_end_ == kLogStart) return ok();  // the log was reset: nothing is left to erase
    std::array<std::uint8_t, kEntryHeaderSize> header{};
    encode_entry(header, {EntryKind::Erase, partition, epoch_, 0, position, 0}, {});
    const std::array<std::span<const std::uint8_t>, 1> payloads{};
    if (auto appended = append(header, payloads); !appended) return appended;
    indexes_[partition].truncate(position);
    return ok();
}

Result<ReadBlock> CartridgeImage::read(std::uint8_t partition, std::uint64_t position,
                                       std::span<std::uint8_t> destination,
                                       std::vector<std::uint8_t>& overflow) const {
    const PartitionIndex& index = indexes_[partition];
    const std::uint32_t length = index.length(position);
    std::span<std::uint8_t> payload = destination.first(std::min<std::size_t>(length, destination.size()));
    if (payload.size() < length) {
        overflow.resize(length);
        payload = overflow;
    }
    std::array<std::uint8_t, kEntryHeaderSize> header{};
    iovec pieces[2] = {{header.data(), header.size()}, {payload.data(), payload.size()}};
    const auto offset = static_cast<off_t>(index.image_offset(position));
    ssize_t got = 0;
    do {
        got = ::preadv(fd_, pieces, 2, offset);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return Error{describe_errno("cannot read", path_)};
    const ReadBlock damaged{ReadStatus::Damaged, length};
    if (static_cast<std::uint64_t>(got) != kEntryHeaderSize + length) return damaged;
    const auto entry = decode_entry(header);
    if (!entry || entry->kind != EntryKind::Data || entry->partition != partition ||
        entry->epoch != epoch_ || entry->position != position || entry->length != length ||
        entry_checksum(header, payload) != entry->checksum) {
        return damaged;
    }
    if (payload.data() == overflow.data()) {
        std::copy_n(overflow.begin(), destination.size(), destination.begin());
    }
    return ReadBlock{ReadStatus::Ok, length};
}

Status CartridgeImage::reformat(const PartitionLayout& layout) {
    layout_ = layout;
    return reset_log();
}

Status CartridgeImage::set_write_protected(bool write_protected) {
    write_protected_ = write_protected;
    if (auto saved = write_slot(true); !saved) return saved;
    if (::fdatasync(fd_) != 0) return Error{describe_errno("cannot sync", path_)};
    return ok();
}

}  // namespace zrt::sim
