// The judgement at opening of whether the tape stands where the user left it, from the record
// of the last run, the drive's report and its position: every way the record can fail or lack
// something leaves the position in doubt, with the reason.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tapeuse/position_record.h"

namespace zrt::tapeuse {
namespace {

struct Case {
    const char* name;
    Result<std::optional<LeftAt>> record;
    OpeningReport report;
    std::optional<TapePosition> now;
    bool known;
    const char* doubt;  // a part of the reason given; empty when known
};

const TapePosition kAtSeven{0, 7};
const TapePosition kAtNine{0, 9};

LeftAt left(bool known, std::optional<TapePosition> position, std::string doubt = {}) {
    return LeftAt{false, known, position, std::move(doubt), {}};
}

TEST(JudgeOpening, EachRecordAndReportHasItsJudgement) {
    const Case cases[] = {
        {"SamePlace", std::optional(left(true, kAtSeven)), OpeningReport::PowerOnOrReset, kAtSeven,
         true, ""},
        {"CartridgeChanged", std::optional(left(true, kAtSeven)), OpeningReport::CartridgeChanged,
         kAtSeven, false, "cartridge was changed"},
        {"RecordUnreadable", Error{"positions.json: not JSON"}, OpeningReport::Ready, kAtSeven,
         false, "cannot read where it left the drive (positions.json: not JSON)"},
        {"NoRecord", std::optional<LeftAt>{}, OpeningReport::Ready, kAtSeven, false,
         "no record of where it left this drive"},
        {"LastRunDidNotEnd", std::optional(LeftAt{true, true, kAtSeven, {}, {}}),
         OpeningReport::PowerOnOrReset, kAtSeven, false, "did not end"},
        {"LastRunInDoubt", std::optional(left(false, kAtSeven, "a command got no answer")),
         OpeningReport::Ready, kAtSeven, false, "a command got no answer"},
        {"LastRunInDoubtWithoutReason", std::optional(left(false, kAtSeven)), OpeningReport::Ready,
         kAtSeven, false, "did not know where the tape stood"},
        {"RecordWithoutPosition", std::optional(left(true, std::nullopt)), OpeningReport::Ready,
         kAtSeven, false, "did not learn where it left it"},
        {"DriveWithoutPosition", std::optional(left(true, kAtSeven)), OpeningReport::Ready,
         std::nullopt, true, ""},
        {"MovedByAReset", std::optional(left(true, kAtSeven)), OpeningReport::PowerOnOrReset,
         kAtNine, false, "not where zrt-mt left it (block 7 of partition 0): the drive was reset"},
        {"MovedByAnotherProgram", std::optional(left(true, kAtSeven)), OpeningReport::Ready,
         kAtNine, false, "another program moved it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PositionJudgement judged = judge_opening(c.record, c.report, c.now);
        EXPECT_EQ(judged.known, c.known);
        if (c.known) {
            EXPECT_EQ(judged.doubt, "");
        } else {
            EXPECT_NE(judged.doubt.find(c.doubt), std::string::npos) << judged.doubt;
        }
    }
}

}  // namespace
}  // namespace zrt::tapeuse
