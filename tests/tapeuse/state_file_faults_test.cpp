// A state file written while its writes and syncs fail, one at a time: the change is reported
// as made only when it will outlive a power cut (the new file synced, then the directory that
// names it), and a failed change leaves the file that was there readable and whole.
#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tapeuse/state_file.h"
#include "tests/support/io_faults.h"

namespace zrt::tapeuse {
namespace {

using zrt::test::IoFault;
using zrt::test::IoOperation;

class StateFileFaults : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zrt-state-faults-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        file_ = root_ / "state" / "positions.json";
        std::filesystem::create_directories(file_.parent_path());
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    Status set(int value) const {
        return StateFile(file_).update([value](nlohmann::json& all) {
            all["value"] = value;
            return true;
        });
    }

    std::filesystem::path root_;
    std::filesystem::path file_;
};

struct Step {
    const char* name;
    IoOperation operation;
    std::uint64_t nth;
};

TEST_F(StateFileFaults, AChangeIsReportedMadeOnlyOnceItIsDurable) {
    const Step steps[] = {
        {"write of the new file", IoOperation::Write, 1},
        {"sync of the new file", IoOperation::Sync, 1},
        {"rename over the old one", IoOperation::Rename, 1},
        {"sync of the directory", IoOperation::Sync, 2},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(set(1));
        zrt::test::arm_io_fault(IoFault{step.operation, step.nth, EIO, false, root_.string()});
        const Status changed = set(2);
        const zrt::test::IoTally tally = zrt::test::disarm_io_fault();
        EXPECT_TRUE(tally.fired) << "the step was never taken";
        EXPECT_FALSE(changed) << "a change that may not outlive a power cut was reported made";
        const Result<nlohmann::json> kept = StateFile(file_).read();
        ASSERT_TRUE(kept) << kept.error().message;
        EXPECT_TRUE((*kept)["value"] == 1 || (*kept)["value"] == 2) << kept->dump();
    }
}

}  // namespace
}  // namespace zrt::tapeuse
