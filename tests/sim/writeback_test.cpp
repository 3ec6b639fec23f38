// The image starts the writeback of its log on a thread of its own. This program puts a
// sync_file_range of its own in place of the C library's, one that can be told to fail or to
// take its time and that notes any call not made on the open image, so it is a program of its
// own.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "tests/sim/sim_fixture.h"

namespace {

std::atomic<int> fail_with{0};  // an errno value for every call to fail with; 0: none
std::atomic<int> hold_milliseconds{0};
std::atomic<int> calls{0};
std::atomic<int> under_way{0};
std::atomic<ino_t> image_inode{0};
// A call came for a descriptor that was not the image's, or stopped being it meanwhile.
std::atomic<bool> stray{false};

bool is_image(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && status.st_ino == image_inode.load();
}

}  // namespace

extern "C" int sync_file_range(int fd, off64_t offset, off64_t count, unsigned int flags) {
    ++under_way;
    ++calls;
    if (!is_image(fd)) stray = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(hold_milliseconds.load()));
    if (!is_image(fd)) stray = true;
    int result = -1;
    if (const int error = fail_with.load(); error != 0) {
        errno = error;
    } else {
        result = static_cast<int>(::syscall(SYS_sync_file_range, fd, offset, count, flags));
    }
    const int saved_errno = errno;
    --under_way;
    errno = saved_errno;
    return result;
}

namespace zrt::sim::test {
namespace {

constexpr SenseCode kEndOfData{0x08, 0x00, 0x05};
constexpr SenseCode kWriteError{0x03, 0x0C, 0x00};
// Past two of the image's writeback windows (8 MiB each).
constexpr std::uint32_t kStreamBytes = 20u << 20;

struct StreamCase {
    const char* name;
    std::uint32_t block_length;
    std::uint32_t blocks_per_command;  // fixed blocks when more than 1
};

class WritebackTest : public DriveFixture, public ::testing::WithParamInterface<StreamCase> {
protected:
    void SetUp() override {
        DriveFixture::SetUp();
        struct stat status {};
        ASSERT_EQ(::stat(image.c_str(), &status), 0);
        image_inode = status.st_ino;
        fail_with = 0;
        hold_milliseconds = 0;
        calls = 0;
        stray = false;
        if (fixed()) {
            const std::uint32_t length = GetParam().block_length;
            const Bytes select = {0,
                                  0,
                                  0x10,
                                  8,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  static_cast<std::uint8_t>(length >> 16),
                                  static_cast<std::uint8_t>(length >> 8),
                                  static_cast<std::uint8_t>(length)};
            ASSERT_TRUE(
                command_out({0x15, 0x10, 0, 0, static_cast<std::uint8_t>(select.size()), 0}, select)
                    .good());
        }
    }
    void TearDown() override {
        fail_with = 0;
        hold_milliseconds = 0;
    }

    bool fixed() const { return GetParam().blocks_per_command > 1; }
    std::size_t command_bytes() const {
        return std::size_t{GetParam().block_length} * GetParam().blocks_per_command;
    }
    std::uint32_t commands() const {
        return static_cast<std::uint32_t>(kStreamBytes / command_bytes());
    }
    Bytes cdb(bool write) const {
        const std::uint32_t length =
            fixed() ? GetParam().blocks_per_command : GetParam().block_length;
        return write ? write6(length, fixed()) : read6(length, fixed());
    }
    // kStreamBytes, command by command, each tagged from `tag` on.
    void write_stream(std::uint32_t tag) {
        for (std::uint32_t i = 0; i < commands(); ++i) {
            ASSERT_TRUE(command_out(cdb(true), pattern(command_bytes(), tag + i)).good())
                << "command " << i;
        }
    }
    // From the beginning: the streams tagged from each of `tags`, then the end of data.
    void expect_tape(std::initializer_list<std::uint32_t> tags) {
        ASSERT_TRUE(command({0x01, 0, 0, 0, 0, 0}).good());
        for (const std::uint32_t tag : tags) {
            for (std::uint32_t i = 0; i < commands(); ++i) {
                const Answer answer = command_in(cdb(false), command_bytes());
                ASSERT_TRUE(answer.good()) << "command " << i;
                ASSERT_TRUE(answer.data == pattern(command_bytes(), tag + i)) << "command " << i;
            }
        }
        EXPECT_TRUE(command_in(cdb(false), command_bytes()).is(kEndOfData));
    }
};

// What the writeback meets is the next sync's to report, as a write error: the drive never
// says the data is on the medium when it may not be. It is told once, as fdatasync tells an
// error, and a later sync makes the data durable.
TEST_P(WritebackTest, AFailedWritebackFailsTheNextSync) {
    fail_with = EIO;
    write_stream(1);
    const Answer failed = command(write_filemarks6(0));
    EXPECT_GT(calls.load(), 0) << "the stream is long enough for its writeback to start early";
    EXPECT_TRUE(failed.is(kWriteError));
    EXPECT_NE(drive->failure_detail().find(std::strerror(EIO)), std::string::npos)
        << drive->failure_detail();

    fail_with = 0;
    EXPECT_TRUE(command(write_filemarks6(0)).good());
    reopen();
    expect_tape({1});
}

// The writeback is never started on a descriptor that was closed (or that names another
// file by then): the image waits for the call under way when it syncs, closes or is cut by a
// rewrite from the beginning, also when that call is slow.
TEST_P(WritebackTest, EveryCallIsOnTheOpenImageAndEndsBeforeItCloses) {
    hold_milliseconds = 50;
    write_stream(1);
    drive.reset();
    EXPECT_EQ(under_way.load(), 0);

    reopen();
    ASSERT_TRUE(command(locate10(0)).good());
    write_stream(50);
    // A rewrite from the beginning cuts the log first, while a call may be under way.
    ASSERT_TRUE(command(locate10(0)).good());
    write_stream(100);
    write_stream(200);
    drive.reset();
    EXPECT_EQ(under_way.load(), 0);
    EXPECT_GT(calls.load(), 1);
    EXPECT_FALSE(stray.load());

    reopen();
    expect_tape({100, 200});
}

// A signal sent to the process goes to a thread that does not block it. The writeback's thread
// blocks them all: zrt-mt counts on a signal interrupting the system call its one thread is
// in (a read of a pipe that may never end, for one), so a signal must never land elsewhere.
// Here the test's own thread blocks the signal while it is sent: any thread that took it then
// would be another one.
std::atomic<pid_t> handled_by{0};

extern "C" void note_handler_thread(int) { handled_by = static_cast<pid_t>(::syscall(SYS_gettid)); }

TEST_P(WritebackTest, TheWritebackThreadTakesNoSignal) {
    write_stream(1);
    ASSERT_TRUE(command(write_filemarks6(0)).good());
    ASSERT_GT(calls.load(), 0) << "the thread was started";

    struct sigaction action {};
    action.sa_handler = note_handler_thread;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, nullptr), 0);
    handled_by = 0;
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const pid_t while_blocked = handled_by.load();
    ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr), 0);
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(while_blocked, 0) << "thread " << while_blocked << " took the signal";
    EXPECT_EQ(handled_by.load(), static_cast<pid_t>(::syscall(SYS_gettid)));
}

INSTANTIATE_TEST_SUITE_P(Streams, WritebackTest,
                         ::testing::Values(StreamCase{"Variable256KiB", 256 * 1024, 1},
                                           StreamCase{"Fixed512", 512, 2048}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace zrt::sim::test
