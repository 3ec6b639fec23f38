// A cartridge image on disk, the store the emulated drive keeps its cartridge in. sim/FORMAT.md
// gives the layout byte by byte and which file of sim/ holds what: a header and its copy, two
// state slots (the cartridge's mutable facts, the drive's state and the durable end: what the
// last sync made durable), then the log. In format 5, which every write makes, the log is a
// sequence of groups, a page of records and then the payloads, each of a page or more on a
// page boundary, so that a block is read with one read straight into the caller's buffer (its
// offset and checksum are in the index) and a run of small blocks with one. An entry at a
// position before a partition's end of data supersedes that partition's later objects. Entries
// of an older epoch are dead: re-formatting (or rewriting the whole cartridge from the
// beginning) bumps the epoch and cuts the log.
//
// Index entries keep the partitions' indexes in the log itself, so that opening a large image
// does not read it: a chunk entry holds the records of up to 8192 objects (24 bytes each:
// payload or record offset, length, kind, payload checksum), a directory entry lists every partition's chunks with their
// checksums and running totals, and the state slot names the directory current at the durable
// end together with the log's end and entry count after it. Index entries hold no object and
// use up no entry number: one lost to damage is a damaged stretch, never a lost object. An
// opening then reads the directory's head and the table of its chunks in groups, replays the
// entries written after it (a bounded tail), and reads a group of the directory, or a chunk,
// when an object in it is first needed, each checked against its checksum in the table or the
// directory. A chunk's entry is written as soon as the chunk fills, and the partitions
// hold in memory only the chunks not yet kept and the few last read back. The directory (with
// the last, partial chunks) is written when a run that wrote closes and at least
// kIndexTailEntries entries would otherwise be replayed, or at a sync once kIndexEveryEntries
// have passed since the last ones; no index entry is written for an image with damage, which
// is always opened by the scan below. A
// directory or chunk that does not verify, or a tail that shows anything amiss, sends the
// opening back to the scan: the index only ever saves reading the log, and never decides what
// a damaged image holds.
//
// Without an index (or falling back from one) the index of every partition is rebuilt from
// the log by the scan (sim/image_scan.h), every entry header verified; a torn tail past the
// durable end is cut only when the drive next writes: a run that does not write leaves the
// log's bytes and the file's size as they were.
//
// What a rewrite or an erase supersedes is given back (sim/image_reclaim.cpp): the log is cut
// back where all that follows is superseded, or else the live objects are copied to a new image
// once the superseded records outgrow a slack (an eighth of the live objects, at least 16 MiB,
// at most the capacity left unused), so that the image stays within the cartridge's capacity
// plus 16 MiB and the entries' headers whatever the history of rewrites; a damaged image is
// left as it is.
//
// An image whose header and its copy, or both state slots, are damaged still opens when its log
// holds entries: what the lost parts held is taken from the entries (the format and epoch of the
// first one, the partitions they name), the image is read whole and is read-only, so that
// `repair` copies what reads. A file in which nothing verifies is not a cartridge image. A file
// that cannot be opened for writing (its mode, a read-only mount, an immutable file) opens
// read-only too; a read-only image is write-protected to the drive and is never written.
//
// Images of older formats still open as they are: format 1 (32-byte entries with one checksum
// over header and payload, no entry numbers), whose entries are verified in full; format 2
// (48-byte entries each followed by its payload) by the scan; format 3 (the same, with index
// entries) from its directory read whole; format 4 (the same, the directory ending with the
// table of its groups) from its directory's head and table. The first write to any of them
// converts the image whole to format 5 (sim/image_migration.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sim/background_writeback.h"
#include "sim/drive.h"
#include "sim/group_writer.h"
#include "sim/image_format.h"
#include "sim/image_scan.h"
#include "sim/partition_index.h"
#include "transport/result.h"

namespace zrt::sim {

enum class ReadStatus : std::uint8_t { Ok, Damaged };

struct ReadBlock {
    ReadStatus status = ReadStatus::Ok;
    std::uint32_t length = 0;  // of the block on the medium
};

// Why an image is opened read-only.
enum class ReadOnly : std::uint8_t {
    No,
    File,       // the file cannot be opened for writing
    Recovered,  // its header or state is lost: it is only read, and copied by repair
};

class NewImage;
class ReplacementPlace;

class CartridgeImage : private ChunkSource {
public:
    static Status create(const std::filesystem::path& path, const CartridgeOptions& options);
    // Opens for writing when the file can be written and `access` allows it, else read-only.
    enum class Access : std::uint8_t { ReadWrite, ReadOnly };
    static Result<std::unique_ptr<CartridgeImage>> open(const std::filesystem::path& path,
                                                        Access access = Access::ReadWrite);
    // Saves the drive's state, syncs and releases the lock.
    ~CartridgeImage() override;
    CartridgeImage(const CartridgeImage&) = delete;
    CartridgeImage& operator=(const CartridgeImage&) = delete;

    std::uint32_t capacity_units() const { return capacity_units_; }
    std::uint8_t medium_type() const { return medium_type_; }
    const CartridgeIdentity& identity() const { return identity_; }
    // Write-protected by its owner, or opened read-only.
    bool write_protected() const { return write_protected_ || read_only_ != ReadOnly::No; }
    ReadOnly read_only() const { return read_only_; }
    // Why a write to a read-only image is refused (errno EROFS, for the drive's report).
    Error read_only_refusal() const;
    const PartitionLayout& layout() const { return layout_; }
    const PartitionIndex& partition(std::uint8_t number) const { return indexes_[number]; }
    // The previous owner did not close the image: it was killed or crashed.
    bool left_open() const { return left_open_; }
    // Some object of the partition is damaged, or its end of data is not known.
    bool partition_damaged(std::uint8_t number) const {
        return indexes_[number].damaged_count() > 0 || end_unknown_[number] ||
               !read_damage_[number].empty();
    }
    // Objects may have followed the partition's last known one: its end of data is damaged.
    bool end_unknown(std::uint8_t number) const { return end_unknown_[number]; }
    // Any partition is damaged.
    bool damaged() const;
    // The partitions' indexes came from the index entries kept in the image, not a scan.
    bool opened_from_index() const { return index_.opened_from; }
    // What opening found damaged, and what is damaged now.
    ImageHealth health() const;
    std::uint32_t format_version() const { return format_version_; }

    StoredDriveState& drive_state() { return drive_; }
    const StoredDriveState& drive_state() const { return drive_; }

    // Records `count` objects at `position` of `partition`, which becomes its end of data
    // first: data blocks of `block_length` bytes each, taken from `data`, or marks.
    Status write(std::uint8_t partition, std::uint64_t position, ObjectKind kind,
                 std::span<const std::uint8_t> data, std::uint32_t block_length,
                 std::uint64_t count);
    // Makes `position` the end of data of `partition`.
    Status erase(std::uint8_t partition, std::uint64_t position);
    // Reads the data block at `position` and checks it against its checksum (a block that
    // fails it is remembered by the image until it is written over). Its first
    // min(length, destination.size()) bytes land in `destination`; a block longer than that
    // passes through `overflow` to be checked whole.
    Result<ReadBlock> read(std::uint8_t partition, std::uint64_t position,
                           std::span<std::uint8_t> destination,
                           std::vector<std::uint8_t>& overflow) const;
    // Reads up to `count` consecutive data blocks of `block_length` bytes from `position` into
    // `destination` with as few reads of the image as their entries allow, each checked against
    // its checksum. Returns how many leading blocks read back whole; a block that does not (or
    // that is not a data block of that length) is left for read() to report.
    std::uint64_t read_run(std::uint8_t partition, std::uint64_t position, std::uint64_t count,
                           std::uint32_t block_length, std::span<std::uint8_t> destination) const;
    // Whether the entry of the mark at `position` reads back as that mark. Marks of an image
    // opened from its index are checked here, when the drive reaches them (a scan has checked
    // the others); one that does not read back sends the image to read its log, which then
    // tells what lies there.
    bool mark_reads_back(std::uint8_t partition, std::uint64_t position) const;
    Status reformat(const PartitionLayout& layout);
    Status set_write_protected(bool write_protected);

    // Makes every entry written so far durable, and the drive's state with it.
    Status sync();
    // Makes the damage reads have found durable in the state slot, without touching the log, so
    // that later openings know of it; nothing for a read-only image.
    Status keep_read_damage();
    // Writes a new image at `destination` (which must not exist) holding every object of
    // this one that reads back whole, in order, with the drive's settings; damaged objects
    // are left out and listed.
    Result<CopyReport> copy_readable(const std::filesystem::path& destination) const;
    // Stores the drive's state (not forced to disk).
    Status save_state();

private:
    // Nothing was written and nothing but where the tape is has changed since the last save.
    bool only_moved() const;
    CartridgeImage() = default;
    Status load();
    // Takes what the header and the state slots of the image's first page say, or, where they
    // are lost, what the log's entries say of them; an error when nothing there verifies.
    Status load_head(std::span<const std::uint8_t> head);
    // Takes the partitioning, epoch and drive state from the log when both slots are lost.
    void assume_state(std::uint32_t epoch);
    // After a scan of an image whose slots were lost: the partitions no entry names are none.
    void settle_assumed_layout();
    // Takes the read damage the state slot remembers, for objects the index still has.
    void recall_read_damage(const std::array<std::uint64_t, kMaximumPartitions>& remembered);
    void note_read_damage(std::uint8_t partition, std::uint64_t position) const;
    // Reads found damage that the current slot does not hold.
    bool read_damage_unsaved() const;
    // A write at `position` of `partition` supersedes the damage reads found from there on.
    void forget_read_damage(std::uint8_t partition, std::uint64_t position);
    // Scans the log from `from_offset`, whose entry numbers start at `from_entry`, onto the
    // indexes as they are.
    Status rebuild_index(std::uint64_t from_offset, std::uint64_t from_entry);
    // Reads the directory the state slot names into the indexes; false when it does not verify.
    bool load_index_directory();
    // The same for a directory of a format without a table of its groups, read whole.
    bool load_whole_directory(std::uint64_t length);
    bool load_group(const ListedGroup& group,
                    std::shared_ptr<const std::uint8_t[]>& records) const override;
    // After an index entry failed to read back: notes it, and scans the log unless the opening
    // is replaying it anyway. False, for the source's answer.
    bool index_failed() const;
    // Forgets the indexes and whatever a scan found, and scans the whole log.
    Status scan_whole_log();
    bool load_chunk(std::uint8_t partition, std::uint64_t chunk, const StoredChunk& stored,
                    std::uint64_t objects, std::vector<IndexRecord>& records) const override;
    std::uint64_t rebuilds() const override;
    // Whether this run may write index entries: it has marked the image in use, which is of a
    // format that keeps them and holds no damage.
    bool indexable() const;
    // Whether this run's close (or sync) writes index entries.
    bool index_due(bool closing) const;
    Status append_index();
    // Appends the entries of these chunks, after which the image keeps them.
    Status append_chunks(std::span<const format::ChunkBody> chunks);
    // Keeps in the image the full chunks of `partition` that it does not keep yet.
    Status keep_full_chunks(std::uint8_t partition);
    Status sync_image(bool closing);
    // The slot that follows the current one, holding the image and the drive as they are now.
    format::Slot next_slot(bool in_use) const;
    Status write_slot(bool in_use);
    Status reset_log();
    Status prepare_write(std::uint8_t partition, std::uint64_t position);
    Status migrate();
    // What a copy takes: the first ends[p] objects of each partition, partition after partition
    // in `order`.
    struct CopySelection {
        std::array<std::uint8_t, kMaximumPartitions> order{0, 1};
        std::array<std::uint64_t, kMaximumPartitions> ends{};
    };
    CopySelection whole_cartridge() const;
    // Appends the objects `selection` takes to `fresh` in `epoch`, in order, and returns how
    // many of each partition; one that does not read back whole (a damaged object, a block that
    // fails its check) is given to `unreadable`, whose error ends the copy.
    Result<std::array<std::uint64_t, kMaximumPartitions>> copy_objects(
        NewImage& fresh, std::uint32_t epoch, const CopySelection& selection,
        const std::function<Status(const DamagedObject&)>& unreadable) const;
    // A new image to take this one's place: made under the name of the file open (where a
    // symbolic link leads, or where an image opened by its descriptor lies: `place`, which must
    // outlive it), given the file's owner and mode. `strict`: refused where the name leads to
    // more than the file alone or the owner cannot be kept; else the new image is this user's
    // alone where the owner cannot be given.
    Result<NewImage> start_replacement(const ReplacementPlace& place, bool strict) const;
    // Ends `fresh` (which holds objects copied from this image) with its index, puts it in the
    // image's place and goes on with it as the image.
    Status replace_with(NewImage& fresh);
    // Before a write or an erase at `position` of `partition`, which supersedes that partition's
    // objects from there on: the log is cut back where all that follows is superseded, or the
    // image compacted when what is superseded outgrows the slack it may keep.
    Status reclaim(std::uint8_t partition, std::uint64_t position);
    // Where the log may be cut for such a write: the page boundary after the payloads kept in
    // the group of the object at `position`, when every record from that object's on is
    // superseded by the write (or an index entry), the entry count there, and the record slots
    // of its group that the cut clears; nothing otherwise, or when what it would reclaim is not
    // worth a cut.
    struct Cut {
        std::uint64_t offset = 0;
        std::uint64_t entries = 0;
        std::uint64_t cleared_from = 0;
        std::uint64_t cleared_to = 0;
    };
    std::optional<Cut> cut_point(std::uint8_t partition, std::uint64_t position) const;
    Status cut_log(std::uint8_t partition, std::uint64_t position, const Cut& cut);
    // The log's length once the objects of `partition` from `position` on are gone and the rest
    // copied whole: the entries of every object, and the index of them.
    std::uint64_t live_bytes(std::uint8_t partition, std::uint64_t position) const;
    // Copies the objects to a new image that takes the image's place, `partition` last (and its
    // objects from `position` on left out), so that its next rewrites can be cut.
    Status compact(std::uint8_t partition, std::uint64_t position);
    // Adds the entries to the log's groups; `placed` receives where each went.
    Status append_grouped(std::span<const format::EntryHeader> entries,
                          std::span<const std::span<const std::uint8_t>> payloads,
                          std::vector<GroupWriter::Placed>& placed);
    // Ends the open group, before a sync makes its entries durable or an index is written.
    Status close_group();
    bool grouped() const { return format_version_ >= format::kGroupedFormatVersion; }
    // Format 5 reads of the same: one read per block or run, the payload's checksum from the
    // index.
    Result<ReadBlock> read_grouped(std::uint8_t partition, std::uint64_t position,
                                   std::span<std::uint8_t> destination,
                                   std::vector<std::uint8_t>& overflow) const;
    std::uint64_t read_grouped_run(std::uint8_t partition, std::uint64_t position,
                                   std::uint64_t count, std::uint32_t block_length,
                                   std::span<std::uint8_t> destination) const;
    // Format 5: the record at `offset` when it verifies there.
    std::optional<format::GroupRecord> read_record(std::uint64_t offset) const;
    Status append_checkpoint();
    // Only once its entries are written does a write or an erase at `position` supersede
    // what followed it: the partition's index, ready for what the write recorded.
    PartitionIndex& supersede(std::uint8_t partition, std::uint64_t position);
    // Starts the writeback of the log up to `end` a window at a time, on the writeback's own
    // thread, so that the disk works while the drive does and a sync waits for the last window
    // rather than for all a run wrote. What the writeback meets is the next sync's to report.
    void start_writeback(std::uint64_t end);
    std::uint64_t entry_header_size() const;

    int fd_ = -1;
    std::filesystem::path path_;
    ReadOnly read_only_ = ReadOnly::No;
    std::uint32_t capacity_units_ = 0;
    std::uint8_t medium_type_ = 0;
    CartridgeIdentity identity_{};
    bool identity_stored_ = false;  // the image holds identity_ (else it is the file's own)
    bool write_protected_ = false;
    PartitionLayout layout_;
    std::uint32_t epoch_ = 1;
    std::uint64_t sequence_ = 0;
    std::uint32_t format_version_ = kImageFormatVersion;
    std::uint32_t generation_ = 0;  // format 5: what every record written carries
    GroupWriter groups_;
    std::uint64_t log_end_ = 0;  // where the next entry goes
    // The log from here to its end has been written but its writeback not started.
    std::uint64_t writeback_from_ = 0;
    // Made when the first window is due; gone before the descriptor is closed.
    std::unique_ptr<BackgroundWriteback> writeback_;
    std::uint64_t file_size_ = 0;
    // Format 5: the record slots of a torn tail the next write clears (ScanEnd).
    std::uint64_t stale_from_ = 0;
    std::uint64_t stale_to_ = 0;
    std::uint64_t next_entry_ = 0;  // the number of the next entry
    DurableEnd durable_;
    // The index directory the current slot names (offset 0: none), the log's end and its
    // entry count after it.
    struct IndexPlace {
        std::uint64_t directory = 0;
        std::uint64_t log_end = 0;
        std::uint64_t entries = 0;
    };
    // What the index entries are to this run.
    struct IndexState {
        IndexPlace current;
        IndexPlace pending;  // written since, named once a sync makes it durable
        bool opened_from = false;
        mutable bool damaged = false;  // a directory or chunk did not verify
        // Chunks that fail while the open replays the log's tail are noted, not rescanned at
        // once.
        bool replaying = false;
        mutable bool chunk_failed = false;
        std::uint64_t rebuilds = 0;  // scans of the whole log this run
    };
    IndexState index_;
    // What this run has done to the image.
    struct RunState {
        bool loaded = false;  // only an image that opened is written back at close
        bool in_use_marked = false;
        bool written = false;            // entries were appended since the last sync
        bool checkpointed = false;       // this run wrote where the damage was resolved
        bool compaction_failed = false;  // not tried again in this run (a full disk, a bad block)
    };
    RunState run_;
    bool left_open_ = false;
    std::array<bool, kMaximumPartitions> end_unknown_{};
    // Per partition, ascending: the data blocks reads found failing their checks; the first is
    // kept in the state slot, so that later runs know of it without reading it again.
    mutable std::array<std::vector<std::uint64_t>, kMaximumPartitions> read_damage_;
    // The first of each as the current slot holds it.
    std::array<std::uint64_t, kMaximumPartitions> saved_read_damage_{};
    // What opening found damaged (the objects lost to it are in the indexes).
    ImageHealth damage_;
    StoredDriveState drive_;
    StoredDriveState saved_drive_;  // as last stored
    std::array<PartitionIndex, kMaximumPartitions> indexes_;
    // The entries of a run of small blocks, read or written in one piece.
    mutable std::vector<std::uint8_t> staging_;
    mutable std::vector<std::uint8_t> chunk_bytes_;     // an index chunk's entry as read
    mutable std::vector<std::uint64_t> run_checksums_;  // of a run of blocks read
};

// The layout of a cartridge of `capacity_units` whose partitions after the first have the
// given sizes in partition size units; an error when they do not fit.
Result<PartitionLayout> make_layout(std::uint32_t capacity_units,
                                    std::span<const std::uint32_t> extra_partition_units);

}  // namespace zrt::sim
