// A new image (what repair makes) is written whole before it takes its name. Where the
// filesystem makes files without a name it is one until then; where it does not, it is a
// partial image of a recognisable name, locked while it is made. This program puts an open() of
// its own in place of the C library's, which can refuse to make a file without a name as such
// filesystems do, so it is a program of its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "tests/sim/sim_fixture.h"

namespace {

std::atomic<bool> refuse_unnamed_files{false};

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    if ((flags & O_TMPFILE) == O_TMPFILE && refuse_unnamed_files.load()) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

namespace zrt::sim::test {
namespace {

constexpr int kRounds = 25;

class KilledRepairTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { refuse_unnamed_files = GetParam(); }
    void TearDown() override { refuse_unnamed_files = false; }
};

// What a killed repair leaves beside the new image: the image itself, whole, or nothing; or,
// where files without a name cannot be made, partial images of a recognisable name, which the
// next repair clears.
TEST_P(KilledRepairTest, LeavesNothingTheNextRepairDoesNotClear) {
    const bool named = GetParam();
    ScratchDirectory directory;
    const auto image = directory.path() / "source.img";
    ASSERT_TRUE(create_cartridge(image, {kTestCapacity, {}, false, 0x81}));
    constexpr std::uint32_t kBlocks = 256;
    constexpr std::uint32_t kLength = 65536;
    {
        auto opened = EmulatedDrive::open(image);
        ASSERT_TRUE(opened);
        send_in(**opened, {0x03, 0, 0, 0, 26, 0}, 26);
        for (std::uint32_t i = 0; i < kBlocks; ++i) {
            ASSERT_TRUE(send_out(**opened, write6(kLength), pattern(kLength, i)).good());
        }
        ASSERT_TRUE(send(**opened, write_filemarks6(1)).good());
    }
    const auto copy = directory.path() / "NEW";
    const auto repair = [&] {
        const pid_t child = ::fork();
        if (child == 0) std::_Exit(copy_readable_cartridge(image, copy) ? 0 : 1);
        return child;
    };
    const auto repair_whole = [&] {
        int status = 0;
        ::waitpid(repair(), &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    // The kills fall across the whole of a copy, however long it takes on this machine.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(repair_whole());
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    const std::regex partial(R"(\.NEW\.zrt-new-[A-Za-z0-9]{6})");
    std::mt19937 random(20270103);
    std::uniform_int_distribution<std::int64_t> run(0, whole.count() * 5 / 4);
    int partials_left = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::filesystem::remove(copy);
        const pid_t child = repair();
        std::this_thread::sleep_for(std::chrono::microseconds(run(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        for (const auto& item : std::filesystem::directory_iterator(directory.path())) {
            const std::string name = item.path().filename().string();
            if (item.path() == image || item.path() == copy) continue;
            ++partials_left;
            EXPECT_TRUE(named && std::regex_match(name, partial))
                << "round " << round << " left " << name;
        }
        if (!std::filesystem::exists(copy)) continue;
        auto opened = EmulatedDrive::open(copy);
        ASSERT_TRUE(opened) << "round " << round << ": " << opened.error().message;
        EXPECT_EQ((*opened)->partition_status(0).end_of_data, kBlocks + 1) << "round " << round;
    }
    std::filesystem::remove(copy);
    ASSERT_TRUE(repair_whole());
    for (const auto& item : std::filesystem::directory_iterator(directory.path())) {
        EXPECT_TRUE(item.path() == image || item.path() == copy)
            << "a whole repair left " << item.path().filename();
    }
    ::testing::Test::RecordProperty("partials_left", partials_left);
}

// The number of files this process has open.
std::size_t open_files() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& item : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// A repair whose writes fail (here past the process's file size limit, as on a full disk)
// reports it, keeps no file open and leaves nothing beside the image: an unnamed file kept open
// holds its space until the process ends, a partial image its name.
class FailedRepairTest : public KilledRepairTest {};

TEST_P(FailedRepairTest, KeepsNoFileOpenAndLeavesNothingBeside) {
    ScratchDirectory directory;
    const auto image = directory.path() / "source.img";
    ASSERT_TRUE(create_cartridge(image, {kTestCapacity, {}, false, 0x81}));
    constexpr std::uint32_t kLength = 65536;
    {
        auto opened = EmulatedDrive::open(image);
        ASSERT_TRUE(opened);
        send_in(**opened, {0x03, 0, 0, 0, 26, 0}, 26);
        for (std::uint32_t i = 0; i < 64; ++i) {
            ASSERT_TRUE(send_out(**opened, write6(kLength), pattern(kLength, i)).good());
        }
        ASSERT_TRUE(send(**opened, write_filemarks6(1)).good());
    }
    const std::size_t files_before = open_files();
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlimit small{1u << 20, limit.rlim_max};
    const auto ignored = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto copied = copy_readable_cartridge(image, directory.path() / "NEW");
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, ignored);
    ASSERT_FALSE(copied);
    EXPECT_NE(copied.error().message.find("cannot write"), std::string::npos)
        << copied.error().message;
    EXPECT_EQ(open_files(), files_before);
    for (const auto& item : std::filesystem::directory_iterator(directory.path())) {
        EXPECT_EQ(item.path(), image) << "a failed repair left " << item.path().filename();
    }
}

INSTANTIATE_TEST_SUITE_P(Files, KilledRepairTest, ::testing::Values(false, true),
                         [](const auto& test_case) {
                             return std::string(test_case.param ? "Named" : "Unnamed");
                         });
INSTANTIATE_TEST_SUITE_P(Files, FailedRepairTest, ::testing::Values(false, true),
                         [](const auto& test_case) {
                             return std::string(test_case.param ? "Named" : "Unnamed");
                         });

}  // namespace
}  // namespace zrt::sim::test
