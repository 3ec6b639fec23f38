// Where the tools left each drive, kept between runs, and the judgement at opening of whether the
// tape is still where the user put it. A drive reports a power-on unit attention at every new
// connection (an iSCSI login, an emulated drive opened by a new process), so the attention
// alone cannot tell that the position was lost: the record of the last run can.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tapeuse/file_count.h"
#include "tapeuse/state_file.h"
#include "transport/result.h"

namespace zrt::tapeuse {

struct TapePosition {
    std::uint32_t partition = 0;  // counted from 0
    std::uint64_t block = 0;
    bool operator==(const TapePosition&) const = default;
};

std::string position_words(const TapePosition& position);  // "block 7 of partition 0"

struct LeftAt {
    // A run has the drive open, or was killed or crashed before it closed it.
    bool in_use = false;
    // The run knew the tape stood where the user had put it.
    bool known = false;
    std::optional<TapePosition> position;  // as the drive reported it, when it could
    std::string doubt;                     // when not known: why, as first found
    FileCount files;                       // the file and block numbers it was left at
};

// The key of a device's record: an emulated drive is known by its image, however the path to
// it is written.
std::string record_key(const std::string& address);

class PositionStore {
public:
    explicit PositionStore(std::filesystem::path file) : file_(std::move(file)) {}

    Result<std::optional<LeftAt>> lookup(const std::string& device) const;
    Status record(const std::string& device, const LeftAt& left) const;

private:
    StateFile file_;
};

// What the drive said when it was opened.
enum class OpeningReport : std::uint8_t { Ready, PowerOnOrReset, CartridgeChanged, NotReady };

struct PositionJudgement {
    bool known = false;
    std::string doubt;  // why the position is not the user's, when it is not
};

// Whether the tape stands where the user left it, from the record of the last run, what the
// drive reported at opening and where it says it is (nullopt when it cannot say).
PositionJudgement judge_opening(const Result<std::optional<LeftAt>>& record, OpeningReport report,
                                const std::optional<TapePosition>& now);

// The file and block numbers to count on from at opening: those the last run left the drive at
// while the drive stands where it left them (or, like then, cannot say where it stands) with
// the same cartridge; else the beginning of a partition where the drive stands there, and
// nothing known elsewhere.
FileCount carried_count(const Result<std::optional<LeftAt>>& record, OpeningReport report,
                        const std::optional<TapePosition>& now);

}  // namespace zrt::tapeuse
