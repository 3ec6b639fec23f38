// The drive as one run of zrt-mt uses it, from its opening to where the run leaves it: whether
// the tape stands where the user put it (judged at opening from the record of the last run,
// lost by a reset, a cartridge change or a command without an answer), the file and block
// numbers as the commands move the tape, the tape file still open after data was written and
// the filemark that ends it, and the failures kept for errstat.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "classhost/tape_device.h"
#include "devices/open_device.h"
#include "mt/command.h"
#include "mt/command_output.h"
#include "mt/failure.h"
#include "mt/session.h"
#include "tapeuse/file_count.h"
#include "tapeuse/paths.h"
#include "tapeuse/position_record.h"

namespace zrt::mt {

// Keeps where the drive is left for the next run; one that cannot be kept only costs the next
// run a positioning command. `warn` says so on stderr; a run warns once.
bool keep_position(const std::string& address, const tapeuse::LeftAt& left, bool warn = true);

class DriveUse {
public:
    // Opens the drive of `address`, judges whether the tape stands where the user put it and
    // marks the drive in use for the position record. `trace`: how many times -v was given;
    // `layer`, when given, is put between the device's transport and the host.
    static Result<std::unique_ptr<DriveUse>, Failure> open(const tapeuse::DeviceChoice& choice,
                                                           int trace, const TransportLayer& layer);
    DriveUse(const DriveUse&) = delete;
    DriveUse& operator=(const DriveUse&) = delete;
    // Closing the drive is what tells an emulated drive the run ended cleanly.
    ~DriveUse() = default;

    TapeDevice& device() { return *device_; }
    const std::string& address() const { return address_; }
    // The largest transfer the path to the drive carries in one command; 0: no limit of its own.
    std::size_t max_transfer() const { return max_transfer_; }
    const std::optional<devices::ImageHealth>& image_health() const { return image_health_; }

    // A failed request in words, with the drive's command and sense when one failed.
    Failure request_failed(TAPE_STATUS status) const;
    // A failed request for the position: the driver refuses a position the drive answered
    // without one.
    Failure position_failed(TAPE_STATUS status) const;
    // The failed command of a write, kept before the drive is asked where it stands.
    void keep_failed_command();
    // A failed command of the run, kept for errstat.
    void remember_failure(const Command& command, const Failure& failure) const;

    // Writing commands wait until the tape stands where the user put it.
    Step refuse_unpositioned(const Command& command) const;
    // Refuses the first writing command of `commands` that comes before any that positions
    // the tape, when it does not stand where the user put it.
    Step refuse_unpositioned_writes(std::span<const Command> commands) const;

    // What a command that ran did to the tape (null `done`: it failed, and the tape may be
    // anywhere), for the count and the position's trust.
    void after(const Command& command, const CommandMoves* done);
    // The drive reported its position: block 0 is the beginning of the partition's first file.
    void observe_position(const TAPE_GET_POSITION& position);
    const tapeuse::FileCount& count() const { return count_; }
    bool at_end_of_data() const { return at_end_of_data_; }
    bool early_warning() const { return early_warning_; }

    // Data went to tape: the tape file stays open until a mark ends it.
    void data_written() { tape_file_open_ = true; }
    // Marks were written (weof 0 only flushes: the file stays open); `in_warning_zone`: the
    // drive took them inside the early-warning zone.
    void marks_written(std::uint32_t count, bool in_warning_zone);
    // Partitioning erases the tape: the file being written is gone, and no mark is due.
    void tape_erased() { tape_file_open_ = false; }
    // Writes the filemark that ends an open tape file.
    Step close_tape_file();
    std::uint32_t filemarks_added() const { return filemarks_added_; }

    // Ends the tape file when one is open, says where the tape stands after an interrupt or a
    // failed transfer, and keeps where the drive is left for the next run.
    Step leave(int signal, bool say_where);

private:
    DriveUse(std::string address, int trace) : address_(std::move(address)), trace_(trace) {}
    Step attach(devices::OpenResult transport, const TransportLayer& layer);
    void judge_position(TAPE_STATUS opening);
    void note_attention(const CommandRecord& record);
    void lose_position(std::string doubt);
    void track(const Command& command, const CommandMoves* done);
    void remember_damage(const devices::ImageHealth& health) const;

    const std::string address_;
    const int trace_;
    std::unique_ptr<TapeDevice> device_;
    std::optional<devices::ImageHealth> image_health_;
    std::size_t max_transfer_ = 0;
    // Data was written and no mark after it yet: the tape file is still open.
    bool tape_file_open_ = false;
    std::uint32_t filemarks_added_ = 0;
    tapeuse::FileCount count_;
    bool at_end_of_data_ = false;
    bool early_warning_ = false;
    // Whether the tape stands where the user put it: writing commands wait until it does.
    bool position_known_ = false;
    std::string position_doubt_;
    // The opening's unit attention is taken; any later one is the run's to act on.
    bool watching_attentions_ = false;
    // A run that cannot keep where it leaves the drive says so once, not at every attempt.
    bool position_unkept_ = false;
    std::optional<FailedCommand> kept_failure_;
};

// A mark the drive took inside its early-warning zone is on tape: a warning, not a failure.
void warn_early(const char* what);

}  // namespace zrt::mt
