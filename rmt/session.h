// One client's use of one drive at a time, request by request, as a tape device serves its
// process: open, records written and read as blocks, the Linux tape operations, status, close.
//
// Closing (C, a second O, or the connection ending) after data was written ends the tape file
// with a filemark, and rewinds when the device was opened by its rewinding name. A write is
// refused where the client did not position the tape, judged at opening as zrt-mt judges it
// from the record the tools share of where they left each drive (tapeuse/position_record.h):
// after a session that did not end, a changed cartridge, a drive that stands elsewhere. A
// blank tape may be written where it stands. The file and block numbers are kept in the same
// record, and counted on from while the drive stands where the last session left it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "classhost/tape_device.h"
#include "rmt/device_name.h"
#include "rmt/mtget.h"
#include "rmt/protocol.h"
#include "tapeuse/position_record.h"

namespace zrt::rmt {

// Why a device could not be opened: the errno for the client, and the reason in words.
struct OpenFailure {
    int error = 0;
    std::string message;
};

using DeviceOpener =
    std::function<Result<std::unique_ptr<TapeDevice>, OpenFailure>(std::string_view address)>;

// The answer to one request.
struct Reply {
    bool ok = true;
    std::int64_t value = 0;
    int error = 0;
    std::string message;
    std::span<const std::uint8_t> data;  // sent after the reply line; valid until the next call
};

// The reply line(s): "A<value>\n" or "E<errno>\n<message>\n".
std::string reply_header(const Reply& reply);

class Session {
public:
    // `positions`: the file of the record the tools share (nullopt: none can be kept, and
    // every write waits for the client to position the tape).
    Session(ServerConfig config, DeviceOpener opener,
            std::optional<std::filesystem::path> positions);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Reply handle(const Request& request);
    bool device_open() const { return device_ != nullptr; }
    // The connection ended (or a signal came): the device is closed as C closes it.
    Reply end();

private:
    Reply open(const Request& request);
    Reply close();
    Reply write(std::span<const char> data);
    Reply read(std::int64_t count);
    Reply operation(std::int64_t code, std::int64_t count);
    Reply extended_operation(std::int64_t code, std::int64_t count);
    Reply status();
    Reply status_field(char field);
    Reply seek(std::int64_t whence, std::int64_t offset);

    Reply failed(TAPE_STATUS status, std::string_view doing);
    Reply refused(int error, std::string message) const;
    // Done, or the refusal to answer with.
    using Check = Result<Done, Reply>;
    Check need_device() const;
    Check need_writable(std::string_view doing) const;
    DriveReport ask_drive();
    TAPE_STATUS space(ULONG method, std::int64_t count);
    TAPE_STATUS set_position(ULONG method, std::int64_t offset, std::uint32_t partition = 0);
    TAPE_STATUS write_marks(ULONG type, std::int64_t count, bool immediate);
    Check end_tape_file();
    void learn_block_mode();
    void trust_position_at_open(TAPE_STATUS first_answer);
    void note_attention(const CommandRecord& record);

    ServerConfig config_;
    DeviceOpener opener_;
    std::optional<std::filesystem::path> positions_;
    std::string position_doubt_;  // why writes wait, when they do

    std::unique_ptr<TapeDevice> device_;
    DeviceName name_;
    bool writable_ = false;
    bool file_open_ = false;                   // data written since the last mark
    bool position_trusted_ = true;             // writes may go where the drive is
    std::optional<std::uint32_t> block_size_;  // 0: variable; nullopt: the drive did not say
    bool mark_pending_ = false;      // a fixed-block read stopped at a mark it already passed
    bool end_of_data_read_ = false;  // a read met the end of data once: the next one fails
    TapeCount count_;
    std::vector<std::uint8_t> buffer_;
    std::vector<std::uint8_t> status_bytes_;
};

}  // namespace zrt::rmt
