/*
 * Serves one client's parsed requests on one tape device at a time and keeps account of where the
 * tape stands. Opening a device settles its block size and whether its position is known; from
 * then on an observer withdraws that trust when a command's outcome casts doubt on it, and writing
 * is refused until an operation positions the tape. Reads, writes and operations share the block
 * size, the file count and the flag of a file being written, which is ended with a filemark at
 * close and before operations such as a rewind. The position is recorded at open and close, for
 * the next opening to compare.
 */
#include "rmt/session.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/mtio.h>

#include "devices/open_device.h"
#include "tapeuse/drive_state.h"
#include "tapeuse/position_record.h"
#include "rmt/errors.h"
#include "tapeuse/trace.h"

namespace zrt::rmt {
namespace {

using tapeuse::kRecordPartitionBase;
// The Medium Partition page carries a 16-bit partition size; LOCATE(10) an 8-bit partition.
constexpr std::int64_t kMaxPartitionSize = 0xFFFF;
// The largest partition number MTSETPART takes.
constexpr std::int64_t kMaxPartition = 0xFF;
// SPACE(6) and WRITE FILEMARKS(6) carry 24-bit counts.
constexpr std::int64_t kMaxSpaceCount = 0x7FFFFF;
// Marks are only written forward, so all 24 bits hold the count; the spacing limit above is that
// of a signed 24-bit number.
constexpr std::int64_t kMaxMarkCount = 0xFFFFFF;
// The largest block MTSEEK takes: what 32 bits hold.
constexpr std::int64_t kMaxBlockAddress = 0xFFFFFFFF;
// The largest size MTSETBLK takes, equal to the record limit of the parser.
constexpr std::int64_t kMaxBlockSize = 0xFFFFFF;
// The protocol version spoken: 1 has the i and s requests.
constexpr std::int64_t kProtocolVersion = 1;

// The protocol's own operation codes of `i` requests.
constexpr std::int64_t kExtendedCache = 0;
// The codes run on from 0 without a gap: extended_operation_name uses them as an index into its
// table of meanings.
constexpr std::int64_t kExtendedNoCache = 1;
constexpr std::int64_t kExtendedRetension = 2;
constexpr std::int64_t kExtendedErase = 3;
constexpr std::int64_t kExtendedEndOfMedium = 4;
constexpr std::int64_t kExtendedBackToFileStart = 5;

// MTWEOFI, newer than this machine's <sys/mtio.h>: write filemarks without waiting.
constexpr std::int64_t kWriteFilemarksImmediate = 35;

// An MTIOCTOP code by its name, as the clients' manuals name it: "MTFSR (3)".
std::string operation_name(std::int64_t code) {
    struct Named {
        std::int64_t code;
        const char* name;
    };
// The # operator takes the argument unexpanded, so the text is "MTFSR" while the first member gets
// the number behind that macro.
#define ZRT_NAMED(op) \
    Named { op, #op }
    static constexpr Named kNames[] = {
        ZRT_NAMED(MTRESET),        ZRT_NAMED(MTFSF),    ZRT_NAMED(MTBSF),
        ZRT_NAMED(MTFSR),          ZRT_NAMED(MTBSR),    ZRT_NAMED(MTWEOF),
        ZRT_NAMED(MTREW),          ZRT_NAMED(MTOFFL),   ZRT_NAMED(MTNOP),
        ZRT_NAMED(MTRETEN),        ZRT_NAMED(MTBSFM),   ZRT_NAMED(MTFSFM),
        ZRT_NAMED(MTEOM),          ZRT_NAMED(MTERASE),  ZRT_NAMED(MTRAS1),
        ZRT_NAMED(MTRAS2),         ZRT_NAMED(MTRAS3),   ZRT_NAMED(MTSETBLK),
        ZRT_NAMED(MTSETDENSITY),   ZRT_NAMED(MTSEEK),   ZRT_NAMED(MTTELL),
        ZRT_NAMED(MTSETDRVBUFFER), ZRT_NAMED(MTFSS),    ZRT_NAMED(MTBSS),
        ZRT_NAMED(MTWSM),          ZRT_NAMED(MTLOCK),   ZRT_NAMED(MTUNLOCK),
        ZRT_NAMED(MTLOAD),         ZRT_NAMED(MTUNLOAD), ZRT_NAMED(MTCOMPRESSION),
        ZRT_NAMED(MTSETPART),      ZRT_NAMED(MTMKPART), Named{kWriteFilemarksImmediate, "MTWEOFI"},
    };
#undef ZRT_NAMED
    for (const Named& named : kNames) {
        if (named.code == code) return std::string(named.name) + " (" + std::to_string(code) + ")";
    }
    // A code without an entry is still shown by its number, so the refusal tells the client what
    // it sent.
    return "operation " + std::to_string(code);
}

// A code of the protocol's own `i` request by its meaning.
std::string extended_operation_name(std::int64_t code) {
    static constexpr const char* kMeanings[] = {
        "cache", "no cache", "retension", "erase", "end of medium", "back to the file's start"};
    const std::string number = "extended operation " + std::to_string(code);
    // The code comes from the client, so it is checked against both ends of the table before it
    // serves as an index.
    if (code < 0 || code >= static_cast<std::int64_t>(std::size(kMeanings))) return number;
    return number + " (" + kMeanings[code] + ")";
}

// The whence values the parser hands on; 2, from the end, is not served by seek.
constexpr int kSeekFromStart = 0;
constexpr int kSeekFromHere = 1;

using tapeuse::fixed_chunk;

// One record to tape: one block in variable mode, whole blocks in chunks in fixed mode. The
// result is the chunks' together: the bytes of all, the last chunk's status, and the early
// warning when any chunk met it.
IoResult write_record(TapeDevice& device, std::span<const std::uint8_t> data,
                      std::uint32_t block_size) {
    // Block size 0 is variable mode: the whole record goes as one block and must not be split.
    if (block_size == 0) return device.write(data, 0);
    IoResult total;
    bool warned = false;
    while (total.bytes < data.size()) {
        // The last chunk takes what is left. Were the chunk 65536 bytes, a record of 163840 would
        // go as 65536, 65536 and 32768.
        const std::size_t length = std::min(fixed_chunk(block_size), data.size() - total.bytes);
        const IoResult io = device.write(data.subspan(total.bytes, length), block_size);
        // Added even when the chunk failed, so that the client can be told how much reached the
        // tape.
        total.bytes += io.bytes;
        total.status = io.status;
        total.reason = io.reason;
        warned = warned || io.reason == StopReason::EndOfMedium;
        // The early warning comes with data that was written, so a full chunk that met it counts
        // as taken and the loop goes on.
        const bool taken = io.bytes == length && (io.status == TAPE_STATUS_SUCCESS ||
                                                  io.reason == StopReason::EndOfMedium);
        if (!taken) break;
    }
    // A later chunk may finish without a warning; the one seen earlier has to survive, since write
    // turns it into the refusal of the next record.
    if (warned && total.reason == StopReason::None) total.reason = StopReason::EndOfMedium;
    return total;
}

// One read: one block in variable mode, whole blocks in chunks in fixed mode, up to the first
// chunk that stops short.
IoResult read_record(TapeDevice& device, std::span<std::uint8_t> buffer, std::uint32_t block_size) {
    if (block_size == 0) return device.read(buffer, 0);
    IoResult total;
    while (total.bytes < buffer.size()) {
        const std::size_t length = std::min(fixed_chunk(block_size), buffer.size() - total.bytes);
        const IoResult io = device.read(buffer.subspan(total.bytes, length), block_size);
        total.bytes += io.bytes;
        total.status = io.status;
        total.reason = io.reason;
        // A mark, the end of data or a short chunk ends the read: reading on would join data from
        // beyond that point to this record.
        if (io.reason != StopReason::None || io.bytes != length) break;
    }
    return total;
}

bool count_in(std::int64_t count, std::int64_t minimum, std::int64_t maximum) {
    return count >= minimum && count <= maximum;
}

Reply success(std::int64_t value = 0) { return Reply{true, value, 0, {}, {}}; }

// A message of the device layer about the device it opened as `opened` (an image by its
// /proc/self/fd name), with the device's own name in its place.
std::string named_as(std::string message, std::string_view opened, std::string_view name) {
    // The message is changed only when both names are images with different paths; otherwise it is
    // returned as it came.
    const std::optional<std::filesystem::path> file = devices::emulated_image(opened);
    const std::optional<std::filesystem::path> image = devices::emulated_image(name);
    if (!file || !image || *file == *image) return message;
    const std::string from = file->string();
    // The search goes on after the text just put in, so a new name that contains the old one is
    // not replaced again without end.
    for (std::size_t at = message.find(from); at != std::string::npos;
         at = message.find(from, at + image->string().size())) {
        message.replace(at, from.size(), image->string());
    }
    return message;
}

}  // namespace

// Only the text lines: the bytes in reply.data are not part of it and have to be sent after it.
std::string reply_header(const Reply& reply) {
    return reply.ok ? success_reply(reply.value) : error_reply(reply.error, reply.message);
}

// Without a positions directory nothing is recorded, and an opening is judged as one whose record
// could not be looked up.
Session::Session(ServerConfig config, DeviceOpener opener,
                 std::optional<std::filesystem::path> positions)
    : config_(std::move(config)), opener_(std::move(opener)), positions_(std::move(positions)) {}

// A session dropped with a device open still ends the file written, rewinds if the name asks for
// it and records the position; the outcome goes unreported.
Session::~Session() { end(); }

Reply Session::refused(int error, std::string message) const {
    return Reply{false, 0, error, std::move(message), {}};
}

// Builds the message from the status and from what the device tells of its last failure, so it has
// to run while device_ is still held.
Reply Session::failed(TAPE_STATUS status, std::string_view doing) {
    std::string message = std::string(doing) + ": " + std::string(status_message(status));
    // A fault on the host's side is named in place of the failed command and its sense data; only
    // one of the two is added.
    const HostFault fault = device_ ? device_->last_host_fault() : HostFault::None;
    if (fault != HostFault::None) {
        message += " (" + std::string(host_fault_message(fault)) + ")";
    } else if (device_ && device_->last_failure() != nullptr) {
        const FailedCommand& command = *device_->last_failure();
        message += " (" + tapeuse::operation_name(command.cdb) + ": " +
                   tapeuse::describe_outcome(command.outcome, command.sense) + ")";
    }
    return refused(errno_for(status), std::move(message));
}

// The first check of each request that uses the device. The error is that of a file descriptor
// that is not open.
Session::Check Session::need_device() const {
    if (device_) return Done{};
    return refused(EBADF, "no device is open: send O first");
}

// Asked before data, marks, an erase or partitioning. The device must be there already: call
// need_device first.
Session::Check Session::need_writable(std::string_view doing) const {
    if (!writable_) {
        return refused(EBADF, std::string(doing) + ": the device was opened for reading only");
    }
    // The doubt was set at open or by note_attention. An operation that positions the tape lifts
    // it, as the message advises.
    if (!position_trusted_) {
        return refused(EIO, std::string(doing) + ": " + position_doubt_ +
                                "; position it first (mt rewind, mt fsf N or mt eom) so that "
                                "nothing is overwritten by accident");
    }
    return Done{};
}

// There is no default case, so a compiler that warns about switches points out a new kind without
// one.
Reply Session::handle(const Request& request) {
    switch (request.kind) {
    case RequestKind::Open:
        return open(request);
    case RequestKind::Close:
        return close();
    case RequestKind::Seek:
        return seek(request.operation, request.count);
    case RequestKind::Write:
        return write(request.data);
    case RequestKind::Read:
        return read(request.count);
    case RequestKind::Ioctl:
        return operation(request.operation, request.count);
    case RequestKind::ExtendedIoctl:
        return extended_operation(request.operation, request.count);
    case RequestKind::Status:
        return status();
    case RequestKind::StatusField:
        return status_field(request.field);
    case RequestKind::Version:
        // Answers with the version spoken here whatever the client sent, and needs no device.
        return success(kProtocolVersion);
    }
    return refused(EINVAL, "unknown request");
}

// Asks three sources in turn: the media parameters, the media types, then the configuration.
// Without a size from any of them block_size_ stays empty, and reads and writes are refused until
// MTSETBLK succeeds.
void Session::learn_block_mode() {
    TAPE_GET_MEDIA_PARAMETERS media{};
    if (device_->get_media_parameters(media) == TAPE_STATUS_SUCCESS) {
        block_size_ = media.BlockSize;
        return;
    }
    // A drive without every page the media parameters need may still report the block size.
    GET_MEDIA_TYPES types{};
    if (device_->get_media_types(types) == TAPE_STATUS_SUCCESS && types.MediaInfoCount >= 1) {
        const auto& info = types.MediaInfo[0].DeviceSpecific.TapeInfo;
        // The current block size is taken only when the entry describes a cartridge that is in the
        // drive.
        if ((info.MediaCharacteristics & MEDIA_CURRENTLY_MOUNTED) != 0) {
            block_size_ = info.CurrentBlockSize;
            return;
        }
    }
    block_size_ = config_.block_size;
}

// Weighs the drive's first answer, its position now and the record of the last session.
// first_answer has to be the status asked first after opening, since a unit attention is reported
// once.
void Session::trust_position_at_open(TAPE_STATUS first_answer) {
    const std::optional<tapeuse::TapePosition> now = tapeuse::drive_position(*device_);
    const tapeuse::OpeningReport report = tapeuse::opening_report(first_answer);
    const Result<std::optional<tapeuse::LeftAt>> record =
        positions_ ? tapeuse::PositionStore(*positions_).lookup(name_.address)
                   : Result<std::optional<tapeuse::LeftAt>>(Error{"no state directory"});
    // Must be read from the old record, before the one below replaces it.
    count_.files = tapeuse::carried_count(record, report, now);
    const tapeuse::PositionJudgement judgement = tapeuse::judge_opening(record, report, now);
    position_trusted_ = judgement.known;
    position_doubt_ = judgement.doubt;
    // Marked in use before anything moves the tape: a server that is killed leaves it so.
    if (positions_) {
        (void)tapeuse::PositionStore(*positions_)
            .record(name_.address, tapeuse::LeftAt{true, false, now, {}, {}});
    }
    // Only a writer in doubt at block 0 of partition 0 goes on to the blank check; in the other
    // cases the verdict stands and the tape is not moved.
    if (position_trusted_ || !writable_ || !now || *now != tapeuse::TapePosition{0, 0}) return;
    // At the beginning of a blank tape nothing can be overwritten.
    if (space(TAPE_SPACE_END_OF_DATA, 0) != TAPE_STATUS_SUCCESS) return;
    // Spacing to the end of data that leaves the tape at {0, 0} means there is no data. An end at
    // block 120, or one the drive cannot tell, does not count as blank.
    const std::optional<tapeuse::TapePosition> end = tapeuse::drive_position(*device_);
    const bool blank = end && *end == tapeuse::TapePosition{0, 0};
    // The check moved the tape, so it is brought back to its beginning; the doubt remains and the
    // client has to position it.
    if (!blank) set_position(TAPE_REWIND, 0);
    position_trusted_ = blank;
}

// Checks the name and whether it may be used before any device is touched, then opens it, asks its
// state and judges its position. Failures after opening release the device again.
Reply Session::open(const Request& request) {
    // A file still being written is not closed on the client's behalf: its filemark could fail,
    // and that belongs in the answer to C.
    if (device_ && file_open_) {
        return refused(EBUSY, "a tape file is being written on " +
                                  devices::shown_address(name_.address) +
                                  ": close it (C) before opening a device");
    }
    if (device_) {
        Reply closed = close();
        // The error of closing the former device answers this O, and the new one is not opened.
        // The former is released even so, and a second O can go ahead.
        if (!closed.ok) return closed;
    }
    const Result<DeviceName, BadRequest> parsed = parse_device_name(request.device);
    if (!parsed) return refused(parsed.error().error, parsed.error().message);
    const Result<AdmittedDevice, BadRequest> admitted = admit_device(*parsed, config_);
    if (!admitted) return refused(admitted.error().error, admitted.error().message);
    const DeviceName& name = admitted->name;
    // The address to open may differ from the name the client gave; messages show the client's.
    const std::string& open_address = admitted->open_address;

    Result<std::unique_ptr<TapeDevice>, OpenFailure> device = opener_(open_address);
    if (!device) {
        return refused(device.error().error,
                       "cannot open " + devices::shown_address(name.address) + ": " +
                           named_as(device.error().message, open_address, name.address));
    }
    // From here all that was known of a former device is reset; a block size or a pending mark
    // left over would be applied to the wrong tape.
    device_ = std::move(*device);
    name_ = name;
    // Only the access mode counts: O_WRONLY and O_RDWR both allow writing, and flags such as
    // O_CREAT change nothing.
    writable_ = (request.flags & O_ACCMODE) != O_RDONLY;
    file_open_ = false;
    position_trusted_ = true;
    block_size_.reset();
    mark_pending_ = false;
    end_of_data_read_ = false;
    count_ = TapeCount{};

    // The drive's first answer after power-on or a cartridge change is a unit attention: its
    // state, which the position check below weighs, not a failure.
    const TAPE_STATUS first = device_->get_status();
    // The second answer shows the state once a unit attention has been delivered; the first is
    // kept for trust_position_at_open.
    const TAPE_STATUS ready = device_->get_status();
    // An empty drive opens too. Its block size stays unset, so reads and writes are refused until
    // MTSETBLK succeeds.
    if (ready == TAPE_STATUS_NO_MEDIA) return success();
    // A further attention may still be queued, so a changed cartridge or a bus reset is let
    // through here as well.
    if (ready != TAPE_STATUS_SUCCESS && ready != TAPE_STATUS_MEDIA_CHANGED &&
        ready != TAPE_STATUS_BUS_RESET) {
        // The reply is built before the device is released, because failed asks it for the
        // details.
        Reply reply = failed(ready, "cannot use " + devices::shown_address(name_.address));
        device_.reset();
        return reply;
    }
    TAPE_GET_MEDIA_PARAMETERS media{};
    // Write protection is reported at open, not at the first record. When the parameters cannot be
    // read, the opening goes on.
    if (writable_ && device_->get_media_parameters(media) == TAPE_STATUS_SUCCESS &&
        media.WriteProtected != 0) {
        device_.reset();
        return refused(EROFS, "the cartridge in " + devices::shown_address(name_.address) +
                                  " is write-protected: open it for reading");
    }
    learn_block_mode();
    // Runs before the observer is set, so the commands of the check itself do not raise a doubt
    // through note_attention.
    trust_position_at_open(first);
    // From here on a reset, a cartridge change or a command without an answer means the tape
    // may no longer be where the client put it.
    device_->set_observer([this](const CommandRecord& record) { note_attention(record); });
    return success();
}

// Called by the device's observer for its commands, so it can take trust away in the middle of an
// operation or a write.
void Session::note_attention(const CommandRecord& record) {
    std::optional<std::string> doubt = tapeuse::attention_doubt(record, "session");
    if (!doubt) return;
    position_trusted_ = false;
    position_doubt_ = std::move(*doubt);
    // The file number was counted from a position that is no longer certain, so it goes together
    // with the trust.
    count_.files.lose();
}

// Writes the filemark that ends the file being written, and does nothing when there is none.
// Callers that go on to move the tape must stop when it fails.
Session::Check Session::end_tape_file() {
    if (!file_open_) return Done{};
    // Cleared before the mark is tried, so a failure is reported once and a later close does not
    // write a mark at an uncertain place.
    file_open_ = false;
    const TAPE_STATUS status = tapeuse::end_tape_file(*device_, count_.files);
    if (status == TAPE_STATUS_END_OF_MEDIA) count_.early_warning = true;
    // The end-of-medium status is noted as an early warning, but mark_written decides whether the
    // mark itself is on tape.
    if (!tapeuse::mark_written(status)) {
        count_.files.lose();
        return failed(status, "the filemark that ends the file written");
    }
    return Done{};
}

// The order matters: end the file, rewind, read the position, record it, and only then release the
// device that answers all of these.
Reply Session::close() {
    if (Check ready = need_device(); !ready) return ready.error();
    Check ended = end_tape_file();
    // After a failed filemark the tape is not rewound, and the failure is what the client is told.
    if (ended && name_.rewind_on_close) {
        const TAPE_STATUS status = set_position(TAPE_REWIND, 0);
        if (status == TAPE_STATUS_SUCCESS) {
            count_.files = tapeuse::FileCount::at_partition_start();
        } else {
            ended = failed(status, "rewinding at close");
        }
    }
    // Read after the rewind, so that the record holds the place where the tape is really left.
    const std::optional<tapeuse::TapePosition> now = tapeuse::drive_position(*device_);
    // The next session may rely on the record only if this one ended without failure and its
    // position was never left in doubt.
    const bool known = ended && position_trusted_;
    if (positions_) {
        // The count is kept for the next opening only when the session ended as it should.
        (void)tapeuse::PositionStore(*positions_)
            .record(name_.address,
                    tapeuse::LeftAt{false, known, now,
                                    known    ? std::string()
                                    : !ended ? "the last session on this drive ended with a failure"
                                             : position_doubt_,
                                    ended ? count_.files : tapeuse::FileCount{}});
    }
    // The device goes even when ending the file or the rewind failed; that error is still the
    // reply.
    device_.reset();
    return ended ? success() : ended.error();
}

Reply Session::end() {
    // Ending a session without a device is a success, where C would be answered with EBADF. This
    // makes it harmless to call end again from the destructor.
    if (!device_) return success();
    return close();
}

// Refuses whatever would leave a partial or misplaced record before the tape is touched, then
// writes and brings the counts in line with what the device reports.
Reply Session::write(std::span<const char> data) {
    if (Check ready = need_device(); !ready) return ready.error();
    if (Check allowed = need_writable("write"); !allowed) return allowed.error();
    // The record that met the early warning was accepted; the ones after it are refused until an
    // operation moves the tape or a device is opened.
    if (count_.early_warning) {
        return refused(ENOSPC,
                       "write: the end of the medium is near; the data written so far "
                       "is on tape and the file will be closed with a filemark");
    }
    if (!block_size_) {
        return refused(EIO,
                       "write: the drive does not report its block mode: set it first "
                       "(MTSETBLK, 0 for variable blocks), or start the server with "
                       "--block-size");
    }
    const std::uint32_t block_size = *block_size_;
    // With 512-byte blocks a record of 1024 goes as two blocks, while 1000 leaves 488 over and is
    // refused whole.
    if (block_size != 0 && data.size() % block_size != 0) {
        return refused(EINVAL, "write: a record of " + std::to_string(data.size()) +
                                   " bytes is not a whole number of the drive's " +
                                   std::to_string(block_size) + "-byte blocks; nothing written");
    }
    // An empty record leaves the tape and the counts as they are, and does not open a file that
    // close would end with a mark.
    if (data.empty()) return success();
    count_.after_filemark = count_.after_setmark = count_.at_end_of_data = false;
    // A mark held back for the next read no longer applies once data is written here.
    mark_pending_ = end_of_data_read_ = false;
    // A file's first write that fails may still have reached the tape (a command whose answer
    // was lost): close must then end the file with a filemark, or the next file written would
    // begin with that block. Where the file starts tells.
    const std::optional<tapeuse::TapePosition> file_start =
        file_open_ ? std::nullopt : tapeuse::drive_position(*device_);
    const IoResult io = write_record(
        *device_, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
        block_size);
    // Only for a file's first record that failed with no bytes reported and a known starting
    // point.
    if (io.bytes == 0 && io.status != TAPE_STATUS_SUCCESS && file_start) {
        const std::optional<tapeuse::TapePosition> now = tapeuse::drive_position(*device_);
        // With a start at block 40, a position of 41 in the same partition shows that a block was
        // recorded. An unknown position leaves the file closed.
        file_open_ =
            now && now->partition == file_start->partition && now->block > file_start->block;
    }
    if (io.bytes > 0) {
        file_open_ = true;
        // A variable record is one block whatever its length; 10240 bytes in 512-byte blocks are
        // 20.
        count_.files.past_blocks(block_size == 0 ? 1 : io.bytes / block_size);
    }
    const bool all = io.bytes == data.size();
    // A whole record that met the early warning is a success to the client; the warning takes
    // effect at the next write.
    if (all && (io.status == TAPE_STATUS_SUCCESS || io.reason == StopReason::EndOfMedium)) {
        if (io.reason == StopReason::EndOfMedium) count_.early_warning = true;
        count_.residual = 0;
        return success(static_cast<std::int64_t>(io.bytes));
    }
    // With 5120 of 10240 bytes on tape the residual is 5120, and the reply below gives the 5120
    // written.
    count_.residual = static_cast<std::int64_t>(data.size() - io.bytes);
    if (io.reason == StopReason::EndOfMedium) count_.early_warning = true;
    // Part of a fixed-block record went to tape: the client learns how much.
    if (io.bytes > 0) return success(static_cast<std::int64_t>(io.bytes));
    // A write turned away at the end of the medium leaves the position known; after other failures
    // a block may or may not be there, so the count is given up.
    if (io.status != TAPE_STATUS_EOM_OVERFLOW && io.status != TAPE_STATUS_END_OF_MEDIA) {
        count_.files.lose();
    }
    // A success status with no bytes taken must not reach the client as success, so it is reported
    // as the medium being full.
    return failed(io.status == TAPE_STATUS_SUCCESS ? TAPE_STATUS_EOM_OVERFLOW : io.status, "write");
}

Reply Session::read(std::int64_t count) {
    if (Check ready = need_device(); !ready) return ready.error();
    // Comes before the checks of size and count: the mark is already behind the tape, and this 0
    // is the end of file the client has yet to see.
    if (mark_pending_) {
        mark_pending_ = false;
        return success(0);
    }
    if (!block_size_) {
        return refused(EIO,
                       "read: the drive does not report its block mode: set it first "
                       "(MTSETBLK, 0 for variable blocks), or start the server with "
                       "--block-size");
    }
    const std::uint32_t block_size = *block_size_;
    if (block_size != 0 && count % block_size != 0) {
        return refused(EINVAL, "read: " + std::to_string(count) +
                                   " bytes is not a whole number of the drive's " +
                                   std::to_string(block_size) + "-byte blocks");
    }
    // A read of 0 bytes does not go to the drive, so it cannot pass a mark unseen.
    if (count == 0) return success(0);
    // The reply points into this member, so its data holds only until the next read resizes or
    // overwrites it.
    buffer_.resize(static_cast<std::size_t>(count));
    const IoResult io = read_record(*device_, buffer_, block_size);
    count_.after_filemark = count_.after_setmark = false;
    // A 4096-byte block read with a count of 10240 leaves a residual of 6144.
    count_.residual = count - static_cast<std::int64_t>(io.bytes);
    if (io.bytes > 0) count_.files.past_blocks(block_size == 0 ? 1 : io.bytes / block_size);
    Reply data = success(static_cast<std::int64_t>(io.bytes));
    data.data = std::span(buffer_).first(io.bytes);
    switch (io.reason) {
    case StopReason::None:
    // A block shorter than asked is ordinary: the client learns its length from the value.
    case StopReason::ShortBlock:
        return data;
    case StopReason::Filemark:
    case StopReason::Setmark:
        (io.reason == StopReason::Filemark ? count_.after_filemark : count_.after_setmark) = true;
        count_.files.past_filemarks(1);
        // The data before the mark goes now; the mark, already passed, reads as 0 next.
        if (io.bytes > 0) mark_pending_ = true;
        return data;
    case StopReason::EndOfData:
        count_.at_end_of_data = true;
        if (io.bytes > 0) return data;
        // The end of the data reads as the end of a file once, then as the error it is.
        if (!end_of_data_read_) {
            // Data before the end does not use up this one 0: the read that meets the end with no
            // bytes gives 0, and the one after it the error.
            end_of_data_read_ = true;
            return data;
        }
        return failed(io.status, "read");
    case StopReason::EndOfMedium:
    case StopReason::Error:
        break;
    }
    // The count of files is kept here, since the failure is known to be about the length asked for
    // and not about the place of the tape.
    if (io.status == TAPE_STATUS_INVALID_BLOCK_LENGTH) {
        Reply reply = failed(io.status, "read");
        reply.message += "; the block is longer than the " + std::to_string(count) +
                         " bytes asked for: read with a larger block size";
        return reply;
    }
    count_.files.lose();
    // A read that stopped for an error while its status says success is still answered as an I/O
    // error.
    return failed(io.status == TAPE_STATUS_SUCCESS ? TAPE_STATUS_IO_DEVICE_ERROR : io.status,
                  "read");
}

// The partition is passed on as given; whoever counts partitions from 0 adds kRecordPartitionBase
// first.
TAPE_STATUS Session::set_position(ULONG method, std::int64_t offset, std::uint32_t partition) {
    TAPE_SET_POSITION request{};
    request.Method = method;
    request.Partition = partition;
    request.Offset.QuadPart = offset;
    return device_->set_position(request);
}

// Spacing is a positioning method whose offset is the count: negative goes toward the beginning of
// the tape.
TAPE_STATUS Session::space(ULONG method, std::int64_t count) { return set_position(method, count); }

// The count is narrowed to ULONG, so it must have been checked against kMaxMarkCount.
TAPE_STATUS Session::write_marks(ULONG type, std::int64_t count, bool immediate) {
    TAPE_WRITE_MARKS request{};
    request.Type = type;
    request.Count = static_cast<ULONG>(count);
    request.Immediate = immediate ? TRUE : FALSE;
    return device_->write_marks(request);
}

// Serves an MTIOCTOP code in two passes: the first switch ends a file being written where the code
// requires it, the second does the work. Where the file count can be followed it is adjusted, and
// otherwise given up, so that status does not show a wrong number.
Reply Session::operation(std::int64_t code, std::int64_t count) {
    if (Check ready = need_device(); !ready) return ready.error();
    const auto name = [code] { return operation_name(code); };
    const auto bad_count = [&](std::int64_t maximum) {
        return refused(EINVAL, name() + ": the count " + std::to_string(count) +
                                   " is out of range (0 to " + std::to_string(maximum) + ")");
    };
    // Operations that take the tape away from data just written end its file first, as a tape
    // device does; spacing forward or back over blocks does not (blocks are written again so).
    switch (code) {
    case MTREW:
    case MTOFFL:
    case MTUNLOAD:
    case MTLOAD:
    case MTBSF:
    case MTBSFM:
    case MTSEEK:
    case MTSETPART:
        // If the filemark fails the operation is not begun, so the tape is not taken away from the
        // unfinished file.
        if (Check ended = end_tape_file(); !ended) return ended.error();
        break;
    default:
        break;
    }
    // Forgets what held only at the old place: the doubt, a mark or end of data still to be
    // reported, the early warning and the residual.
    const auto moved = [this] {
        position_trusted_ = true;
        mark_pending_ = end_of_data_read_ = false;
        count_.after_filemark = count_.after_setmark = count_.at_end_of_data = false;
        count_.early_warning = false;
        count_.residual = 0;
    };
    // The range check is on the client's count, which is not negative; the direction is applied
    // only when the command is sent.
    const auto space_files = [&](std::int64_t files, bool backward) -> Reply {
        if (!count_in(count, 0, kMaxSpaceCount)) return bad_count(kMaxSpaceCount);
        // Done before the command: note_attention may raise a new doubt while it runs, and a reset
        // afterwards would wipe that out.
        moved();
        const TAPE_STATUS status = space(TAPE_SPACE_FILEMARKS, backward ? -files : files);
        if (status == TAPE_STATUS_SUCCESS) return success();
        // Running into the beginning is a failure to the client, but it leaves the tape at a known
        // place, so the count starts anew.
        if (status == TAPE_STATUS_BEGINNING_OF_MEDIA) {
            count_.files = tapeuse::FileCount::at_partition_start();
        } else {
            count_.files.lose();
            if (status == TAPE_STATUS_NO_DATA_DETECTED) count_.at_end_of_data = true;
        }
        return failed(status, name());
    };

    switch (code) {
    case MTNOP:
        return success();
    case MTREW:
    case MTLOAD: {
        moved();
        // Both bring the tape to its beginning: a rewind by positioning, a load by preparing the
        // drive.
        const TAPE_STATUS status = code == MTREW ? set_position(TAPE_REWIND, 0) : [&] {
            TAPE_PREPARE request{};
            request.Operation = TAPE_LOAD;
            return device_->prepare(request);
        }();
        if (status != TAPE_STATUS_SUCCESS) {
            count_.files.lose();
            return failed(status, code == MTREW ? "rewind" : "load");
        }
        count_.files = tapeuse::FileCount::at_partition_start();
        return success();
    }
    case MTOFFL:
    case MTUNLOAD:
    case MTLOCK:
    case MTUNLOCK: {
        TAPE_PREPARE request{};
        request.Operation = code == MTLOCK     ? TAPE_LOCK
                            : code == MTUNLOCK ? TAPE_UNLOCK
                                               : TAPE_UNLOAD;
        const TAPE_STATUS status = device_->prepare(request);
        // Locking and unlocking leave the position alone; after an unload attempt the file count
        // no longer holds, whether it succeeded or not.
        if (request.Operation == TAPE_UNLOAD) {
            moved();
            count_.files.lose();
        }
        if (status != TAPE_STATUS_SUCCESS) return failed(status, name());
        return success();
    }
    case MTFSF: {
        Reply reply = space_files(count, false);
        if (reply.ok) count_.files.past_filemarks(static_cast<std::uint64_t>(count));
        // MTFSF 0 passes no mark, so it must not report that the tape stands right after one.
        if (reply.ok && count > 0) count_.after_filemark = true;
        return reply;
    }
    case MTBSF: {
        Reply reply = space_files(count, true);
        // The tape now stands before the last mark crossed, at the end of the earlier file, so
        // after_filemark stays off.
        if (reply.ok) count_.files.back_over_filemarks(static_cast<std::uint64_t>(count));
        return reply;
    }
    case MTBSFM:
    case MTFSFM: {
        // Over `count` marks, then back over one: the other side of the last mark passed.
        const bool backward = code == MTBSFM;
        // Without this return a count of 0 would still make the second spacing and move the tape
        // over a mark.
        if (count == 0) return success();
        Reply reply = space_files(count, backward);
        if (!reply.ok) return reply;
        // From inside file 5, MTBSFM 1 goes back over the mark to the end of file 4, then forward
        // over it to the start of file 5. MTFSFM 1 goes on to file 6 and back to the end of file
        // 5.
        const TAPE_STATUS status = space(TAPE_SPACE_FILEMARKS, backward ? 1 : -1);
        if (status != TAPE_STATUS_SUCCESS) {
            // The first spacing has moved the tape and the second failed partway, so neither count
            // would be right.
            count_.files.lose();
            return failed(status, name());
        }
        const auto files = static_cast<std::uint64_t>(count);
        // The counts follow only after both spacings succeeded, and in the order the tape moved.
        if (backward) {
            count_.files.back_over_filemarks(files);
            count_.files.past_filemarks(1);
        } else {
            count_.files.past_filemarks(files);
            count_.files.back_over_filemarks(1);
        }
        return success();
    }
    case MTFSR:
    case MTBSR: {
        if (!count_in(count, 0, kMaxSpaceCount)) return bad_count(kMaxSpaceCount);
        moved();
        const bool backward = code == MTBSR;
        const TAPE_STATUS status = space(TAPE_SPACE_RELATIVE_BLOCKS, backward ? -count : count);
        if (status == TAPE_STATUS_SUCCESS) {
            const auto blocks = static_cast<std::uint64_t>(count);
            if (backward) {
                count_.files.back_over_blocks(blocks);
            } else {
                count_.files.past_blocks(blocks);
            }
            return success();
        }
        // Spacing over blocks stops at a filemark after crossing it: forward the tape is then in
        // the next file, backward in the one before. The count follows, but the client still gets
        // the failure.
        if (status == TAPE_STATUS_FILEMARK_DETECTED && !backward) {
            count_.files.past_filemarks(1);
            count_.after_filemark = true;
        } else if (status == TAPE_STATUS_FILEMARK_DETECTED) {
            count_.files.back_over_filemarks(1);
        } else if (status == TAPE_STATUS_BEGINNING_OF_MEDIA) {
            count_.files = tapeuse::FileCount::at_partition_start();
        } else {
            count_.files.lose();
        }
        return failed(status, name());
    }
    case MTEOM: {
        moved();
        const TAPE_STATUS status = space(TAPE_SPACE_END_OF_DATA, 0);
        // The marks passed on the way are not counted, so the file number is unknown even after a
        // success. The client's count is not used.
        count_.files.lose();
        if (status != TAPE_STATUS_SUCCESS) return failed(status, "space to the end of data");
        count_.at_end_of_data = true;
        return success();
    }
    case MTSEEK: {
        if (!count_in(count, 0, kMaxBlockAddress)) return bad_count(kMaxBlockAddress);
        moved();
        const TAPE_STATUS status = set_position(TAPE_LOGICAL_BLOCK, count);
        // A block address does not tell how many filemarks lie before it, so the count is given up
        // either way.
        count_.files.lose();
        if (status != TAPE_STATUS_SUCCESS) return failed(status, "seek");
        return success();
    }
    case MTSETPART: {
        if (!count_in(count, 0, kMaxPartition)) return bad_count(kMaxPartition);
        moved();
        // Clients number partitions from 0; the base turns that into the device layer's number.
        // The tape is placed at block 0 of the partition.
        const TAPE_STATUS status = set_position(
            TAPE_LOGICAL_BLOCK, 0, static_cast<std::uint32_t>(count) + kRecordPartitionBase);
        if (status != TAPE_STATUS_SUCCESS) {
            count_.files.lose();
            return failed(status, "change of partition");
        }
        count_.files = tapeuse::FileCount::at_partition_start();
        return success();
    }
    case MTTELL: {
        // Only asks: the tape stays, a file being written stays open, and the number returned is
        // one MTSEEK takes.
        TAPE_GET_POSITION request{};
        request.Type = TAPE_LOGICAL_POSITION;
        const TAPE_STATUS status = device_->get_position(request);
        if (status != TAPE_STATUS_SUCCESS) return failed(status, "tell");
        return success(request.Offset.QuadPart);
    }
    case MTWEOF:
    case kWriteFilemarksImmediate:
    case MTWSM: {
        if (Check allowed = need_writable("writing marks"); !allowed) return allowed.error();
        if (!count_in(count, 0, kMaxMarkCount)) return bad_count(kMaxMarkCount);
        const bool setmarks = code == MTWSM;
        const TAPE_STATUS status = write_marks(setmarks ? TAPE_SETMARKS : TAPE_FILEMARKS, count,
                                               code == kWriteFilemarksImmediate);
        // An end-of-medium status here still means that the marks are on tape; it is kept as the
        // early warning.
        const bool written = status == TAPE_STATUS_SUCCESS || status == TAPE_STATUS_END_OF_MEDIA;
        if (!written) {
            count_.files.lose();
            return failed(status, setmarks ? "writing setmarks" : "writing filemarks");
        }
        if (status == TAPE_STATUS_END_OF_MEDIA) count_.early_warning = true;
        // WRITE FILEMARKS of 0 only flushes: the file written is still open. Setmarks
        // count blocks from themselves but start no file.
        if (count > 0) {
            // The client has ended its file itself, so close must not add a second mark.
            file_open_ = false;
            if (setmarks) {
                count_.files.block = 0;
            } else {
                count_.files.past_filemarks(static_cast<std::uint64_t>(count));
            }
        }
        return success();
    }
    case MTERASE: {
        if (Check allowed = need_writable("erase"); !allowed) return allowed.error();
        TAPE_ERASE request{};
        // As Linux tape devices take it: a nonzero count erases to the end of the tape.
        request.Type = count != 0 ? TAPE_ERASE_LONG : TAPE_ERASE_SHORT;
        // Cleared before the erase is tried, so close writes no filemark afterwards, whatever the
        // outcome.
        file_open_ = false;
        const TAPE_STATUS status = device_->erase(request);
        if (status != TAPE_STATUS_SUCCESS) {
            count_.files.lose();
            return failed(status, "erase");
        }
        count_.at_end_of_data = true;
        return success();
    }
    case MTSETBLK: {
        if (!count_in(count, 0, kMaxBlockSize)) return bad_count(kMaxBlockSize);
        TAPE_SET_MEDIA_PARAMETERS request{};
        request.BlockSize = static_cast<ULONG>(count);
        const TAPE_STATUS status = device_->set_media_parameters(request);
        if (status != TAPE_STATUS_SUCCESS) return failed(status, "setting the block size");
        // Changed only once the drive has accepted the size, so the checks in read and write go by
        // what the drive uses; 0 selects variable blocks.
        block_size_ = static_cast<std::uint32_t>(count);
        return success();
    }
    case MTCOMPRESSION: {
        if (!count_in(count, 0, 1)) return bad_count(1);
        TAPE_GET_DRIVE_PARAMETERS current{};
        TAPE_STATUS status = device_->get_drive_parameters(current);
        if (status != TAPE_STATUS_SUCCESS) return failed(status, "compression");
        TAPE_SET_DRIVE_PARAMETERS request{};
        request.Compression = count != 0 ? TRUE : FALSE;
        // The request sets both values at once, so the current setmark reporting is copied; left
        // at zero it would be switched off.
        request.ReportSetmarks = current.ReportSetmarks;
        status = device_->set_drive_parameters(request);
        if (status != TAPE_STATUS_SUCCESS) return failed(status, "compression");
        // A drive that cannot compress takes the request and stays as it was.
        TAPE_GET_DRIVE_PARAMETERS after{};
        status = device_->get_drive_parameters(after);
        if (status != TAPE_STATUS_SUCCESS) return failed(status, "compression");
        // Both sides are reduced to on or off before they are compared.
        if ((after.Compression != 0) != (count != 0)) {
            return refused(EIO, std::string("compression: the drive kept compression ") +
                                    (after.Compression != 0 ? "on" : "off"));
        }
        return success();
    }
    case MTMKPART: {
        if (Check allowed = need_writable("partitioning"); !allowed) return allowed.error();
        if (!count_in(count, 0, kMaxPartitionSize)) return bad_count(kMaxPartitionSize);
        // Partitioning erases the tape: the file written goes with it, without a mark.
        file_open_ = false;
        moved();
        TAPE_CREATE_PARTITION request{};
        request.Method = TAPE_INITIATOR_PARTITIONS;
        // A count of 0 makes a single partition; a count of 500 makes two and is passed on as the
        // size.
        request.Count = count > 0 ? 2 : 1;
        request.Size = static_cast<ULONG>(count);
        const TAPE_STATUS status = device_->create_partition(request);
        if (status != TAPE_STATUS_SUCCESS) {
            count_.files.lose();
            return failed(status, "partitioning");
        }
        count_.files = tapeuse::FileCount::at_partition_start();
        return success();
    }
    default:
        break;
    }
    // Also reached by codes that operation_name knows but no case serves, such as MTSETDENSITY.
    return refused(ENOTTY, name() + " is not one this drive serves");
}

// Translates the protocol's codes into MTIOCTOP ones, so that checks, filemarks and counts are
// handled in one place.
Reply Session::extended_operation(std::int64_t code, std::int64_t count) {
    switch (code) {
    case kExtendedErase:
        // The client's count is ignored: 1 selects the erase to the end of the tape.
        return operation(MTERASE, 1);
    case kExtendedEndOfMedium:
        return operation(MTEOM, count);
    case kExtendedBackToFileStart:
        // A count of 1 goes back over the mark before the current file and forward again, to the
        // start of that file.
        return operation(MTBSFM, count);
    // These codes are known by name, which the message shows, but are refused like unknown ones.
    case kExtendedCache:
    case kExtendedNoCache:
    case kExtendedRetension:
    default:
        break;
    }
    return refused(ENOTTY, extended_operation_name(code) + " is not one this drive serves");
}

// Gathers what the drive will tell; a query that fails leaves its part of the report as it was,
// and the others still run.
DriveReport Session::ask_drive() {
    DriveReport report;
    const TAPE_STATUS ready = device_->get_status();
    report.loaded = ready == TAPE_STATUS_SUCCESS;
    report.no_medium = ready == TAPE_STATUS_NO_MEDIA;
    // The session's own block size stands in until the media parameters give the drive's.
    report.block_size = block_size_;
    if (!report.loaded) return report;
    TAPE_GET_MEDIA_PARAMETERS media{};
    if (device_->get_media_parameters(media) == TAPE_STATUS_SUCCESS) {
        report.block_size = media.BlockSize;
        report.write_protected = media.WriteProtected != 0;
    }
    GET_MEDIA_TYPES types{};
    if (device_->get_media_types(types) == TAPE_STATUS_SUCCESS && types.MediaInfoCount >= 1) {
        const auto& info = types.MediaInfo[0].DeviceSpecific.TapeInfo;
        report.density_code = info.BusSpecificData.ScsiInformation.DensityCode;
        // Either query can report write protection; the second only adds to the first and does not
        // clear it.
        if ((info.MediaCharacteristics & MEDIA_WRITE_PROTECTED) != 0) {
            report.write_protected = true;
        }
    }
    TAPE_GET_POSITION position{};
    position.Type = TAPE_LOGICAL_POSITION;
    if (device_->get_position(position) == TAPE_STATUS_SUCCESS) {
        // Takes off the base that MTSETPART adds, so clients see the number they would send.
        report.partition = position.Partition - kRecordPartitionBase;
        report.logical_block = static_cast<std::uint64_t>(position.Offset.QuadPart);
    }
    return report;
}

Reply Session::status() {
    if (Check ready = need_device(); !ready) return ready.error();
    // Combines the drive's answers of this moment with the counts this session has kept.
    const struct mtget record = make_mtget(ask_drive(), count_);
    status_bytes_.resize(sizeof(record));
    // The structure is sent byte for byte in this machine's layout. The copy goes to a member
    // because the reply only points to its data, and the local record ends with this function.
    std::memcpy(status_bytes_.data(), &record, sizeof(record));
    Reply reply = success(static_cast<std::int64_t>(sizeof(record)));
    reply.data = status_bytes_;
    return reply;
}

Reply Session::status_field(char field) {
    if (Check ready = need_device(); !ready) return ready.error();
    // The drive is asked anew for each field, so fields fetched one after another can come from
    // different moments.
    const struct mtget record = make_mtget(ask_drive(), count_);
    switch (field) {
    case 'T':
        return success(record.mt_type);
    case 'D':
        return success(record.mt_dsreg);
    case 'E':
        return success(record.mt_erreg);
    case 'R':
        return success(record.mt_resid);
    case 'F':
        return success(record.mt_fileno);
    case 'B':
        return success(record.mt_blkno);
    case 'f':
        return success(record.mt_gstat);
    case 'b':
        return success(0);
    default:
        break;
    }
    // An unprintable field byte is shown as a question mark, so the message stays readable text.
    return refused(EINVAL, std::string("unknown status field '") +
                               (field >= 0x20 && field < 0x7F ? field : '?') + "'");
}

// Serves only the seeks that ask where the tape is: offset 0 from the start or from here. An
// offset of 0 from the end is refused too.
Reply Session::seek(std::int64_t whence, std::int64_t offset) {
    if (Check ready = need_device(); !ready) return ready.error();
    // A tape is at byte 0 of itself, as lseek on a tape device answers; it is not moved so.
    if (offset == 0 && (whence == kSeekFromStart || whence == kSeekFromHere)) return success(0);
    // The same error lseek gives for a pipe, which has no byte offsets either.
    return refused(ESPIPE, "a tape is not positioned by byte offsets: use MTSEEK or MTFSF");
}

}  // namespace zrt::rmt
