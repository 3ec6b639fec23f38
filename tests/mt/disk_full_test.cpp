// zrt-mt on an emulated cartridge whose image lies on a filesystem that fills up before the
// cartridge does: a tmpfs of 8 MiB under a cartridge of 1 GiB, as root can mount it.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/mt/run_tool.h"

namespace zrt::mt::test {
namespace {

using ::testing::HasSubstr;

constexpr std::size_t kBlock = 64 * 1024;

class DiskFull : public ::testing::Test {
protected:
    void SetUp() override {
        small_ = sandbox_.dir() / "small";
        std::filesystem::create_directory(small_);
        if (::mount("tmpfs", small_.c_str(), "tmpfs", 0, "size=8m") != 0) {
            GTEST_SKIP() << "a small filesystem cannot be mounted here (mount: "
                         << std::strerror(errno)
                         << "; it needs root): the full-disk tests are "
                            "skipped";
        }
        mounted_ = true;
        device_ = "sim:" + (small_ / "full.zrt").string();
    }
    void TearDown() override {
        if (mounted_) ::umount2(small_.c_str(), MNT_DETACH);
    }

    ToolRun run(const std::vector<std::string>& args) const {
        std::vector<std::string> all{"-f", device_};
        all.insert(all.end(), args.begin(), args.end());
        return sandbox_.run(all);
    }

    ToolSandbox sandbox_;
    std::filesystem::path small_;
    std::string device_;
    bool mounted_ = false;
};

// The filesystem is full long before the cartridge: create and status say so, the write that
// meets it fails naming the image and ENOSPC, and everything acknowledged reads back from an
// image that still opens.
TEST_F(DiskFull, IsReportedAsSuchAndLosesNothingAcknowledged) {
    const ToolRun created = run({"create", "--capacity", "1G"});
    ASSERT_EQ(created.exit_code, kDone) << describe(created);
    EXPECT_THAT(created.err,
                HasSubstr("warning: the filesystem of " + (small_ / "full.zrt").string()));
    EXPECT_THAT(created.err, HasSubstr("less than the capacity of 1.00 GiB"));

    const ToolRun status = run({"--json", "status"});
    ASSERT_EQ(status.exit_code, kDone) << describe(status);
    const nlohmann::json media =
        nlohmann::json::parse(status.out)["results"][0]["result"]["media_parameters"];
    ASSERT_TRUE(media.contains("image_space")) << status.out;
    EXPECT_LT(media["image_space"].get<std::uint64_t>(), 8u << 20);
    EXPECT_EQ(media["remaining"].get<std::uint64_t>(), 1u << 30);

    const std::string first = pattern_bytes(3 << 20, 41);
    const std::string second = pattern_bytes(10 << 20, 42);
    sandbox_.write_file("first.bin", first);
    sandbox_.write_file("second.bin", second);
    const ToolRun written = run({"write", "first.bin", "weof"});
    ASSERT_EQ(written.exit_code, kDone) << describe(written);

    const ToolRun full = run({"write", "second.bin"});
    EXPECT_EQ(full.exit_code, kRequestFailed) << describe(full);
    EXPECT_THAT(full.err, HasSubstr("cannot write to " + (small_ / "full.zrt").string() +
                                    ": No space left on device"));
    EXPECT_THAT(full.err, HasSubstr("the filesystem holding the image is full"));
    const ToolRun errstat = run({"errstat"});
    EXPECT_THAT(errstat.out, HasSubstr("No space left on device")) << describe(errstat);

    const ToolRun back = run({"rewind", "read", "first.out", "read", "second.out"});
    ASSERT_EQ(back.exit_code, kDone) << describe(back);
    EXPECT_TRUE(sandbox_.read_file("first.out") == first) << "the first file changed";
    const std::string held = sandbox_.read_file("second.out");
    EXPECT_GT(held.size(), 0u);
    EXPECT_EQ(held.size() % kBlock, 0u);
    EXPECT_TRUE(second.starts_with(held)) << "the second file's blocks on tape are not its own";
}

}  // namespace
}  // namespace zrt::mt::test
