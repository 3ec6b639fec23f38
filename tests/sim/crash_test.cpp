// The durability promise: a writer killed with SIGKILL at random moments, again and again,
// leaves an image that opens and holds every object acknowledged before its last sync, then
// a clean prefix of what followed, and nothing else; also when the tail after the last sync
// was cut short or never reached the disk.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "tests/sim/crash_sequence.h"
#include "tests/sim/sim_fixture.h"

namespace zrt::sim::test {
namespace {

constexpr int kRounds = 25;
constexpr int kMaximumRunMilliseconds = 60;

struct Reported {
    std::uint64_t acked = 0;
    std::uint64_t synced = 0;
    std::uint64_t synced_size = 0;  // image size at the last sync
    std::uint64_t last = 0;         // objects the last report counted
};

// Whether the command the writer was killed in may have been a sync whose report it did not
// get to write: then where the durable part of the image ends is not known.
bool sync_may_be_unreported(const Reported& reported) {
    return reported.last == 0 || crash_object_is_filemark(reported.last);
}

// What a crash can leave after the last sync besides whole writes: a tail cut short, or a
// tail the disk never wrote (zeros). Applied at a random point after the synced size.
enum class Tail { AsKilled, CutShort, Zeroed };

// Starts the writer, kills it after `run`, and returns what it reported.
Reported run_writer_and_kill(const std::filesystem::path& image, std::chrono::microseconds run) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        const std::string program = ZRT_CRASH_WRITER;
        const std::string path = image.string();
        char* const args[] = {const_cast<char*>(program.c_str()), const_cast<char*>(path.c_str()),
                              nullptr};
        ::execv(program.c_str(), args);
        std::_Exit(127);
    }
    ::close(pipe_fds[1]);
    std::this_thread::sleep_for(run);
    ::kill(child, SIGKILL);
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << output;

    Reported reported;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string word;
        std::uint64_t objects = 0;
        fields >> word >> objects;
        reported.acked = std::max(reported.acked, objects);
        reported.last = objects;
        if (word == "synced") {
            reported.synced = objects;
            fields >> reported.synced_size;
        }
    }
    return reported;
}

void damage_tail(const std::filesystem::path& image, Tail tail, std::uint64_t synced_size,
                 std::mt19937& random) {
    const std::uint64_t size = std::filesystem::file_size(image);
    if (tail == Tail::AsKilled || synced_size == 0 || size <= synced_size) return;
    const std::uint64_t at =
        std::uniform_int_distribution<std::uint64_t>(synced_size, size - 1)(random);
    if (tail == Tail::CutShort) {
        std::filesystem::resize_file(image, at);
        return;
    }
    const int fd = ::open(image.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::vector<char> zeros(size - at);
    EXPECT_EQ(::pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(zeros.size()));
    ::close(fd);
}

TEST(CrashTest, KilledWriterLosesNothingAcknowledgedBeforeTheLastSync) {
    ScratchDirectory directory;
    const auto image = directory.path() / "crash.img";
    ASSERT_TRUE(
        create_cartridge(image, {kMaximumCapacityUnits * kCapacityUnitBytes, {}, false, 0x81}));
    std::mt19937 random(20261218);
    std::uniform_int_distribution<int> run_microseconds(1'000, kMaximumRunMilliseconds * 1000);
    std::uint64_t synced = 0;
    std::uint64_t synced_size = 0;
    std::uint64_t found = 0;  // objects the last check found

    for (int round = 0; round < kRounds; ++round) {
        const Reported reported =
            run_writer_and_kill(image, std::chrono::microseconds(run_microseconds(random)));
        if (reported.synced > synced) {
            synced = reported.synced;
            synced_size = reported.synced_size;
        }
        if (!sync_may_be_unreported(reported)) {
            damage_tail(image, static_cast<Tail>(round % 3), synced_size, random);
        }

        auto opened = EmulatedDrive::open(image);
        ASSERT_TRUE(opened) << "round " << round << ": " << opened.error().message;
        EmulatedDrive& drive = **opened;
        const Answer sense = send_in(drive, {0x03, 0, 0, 0, 26, 0}, 26);
        if (reported.acked > 0) {
            EXPECT_EQ(sense.data.at(12), 0x29)
                << "a drive that went away comes back as after power-on";
        }
        ASSERT_TRUE(send(drive, locate10(0)).good());
        const std::uint64_t objects = drive.partition_status(0).end_of_data;
        ASSERT_GE(objects, synced) << "round " << round << " lost synced objects";
        // One more than reported: the last write may be done when the kill cut the report.
        ASSERT_LE(objects, std::max(reported.acked, found) + 1) << "round " << round;
        found = objects;

        for (std::uint64_t i = 0; i < objects; ++i) {
            const Answer answer = send_in(drive, read6(kCrashMaximumBlock), kCrashMaximumBlock);
            if (crash_object_is_filemark(i)) {
                ASSERT_TRUE(answer.is({0x00, 0x00, 0x01})) << "round " << round << " object " << i;
                continue;
            }
            const std::uint32_t length = crash_block_length(i);
            ASSERT_EQ(answer.data.size(), length) << "round " << round << " object " << i;
            ASSERT_EQ(answer.data, pattern(length, static_cast<std::uint32_t>(i)))
                << "round " << round << " object " << i;
        }
        EXPECT_TRUE(send_in(drive, read6(10), 10).is({0x08, 0x00, 0x05})) << "then end of data";
        // Closing the drive syncs: all that was found is now durable.
        opened->reset();
        synced = objects;
        synced_size = std::filesystem::file_size(image);
    }
    EXPECT_GT(synced, 0u) << "the writer never got as far as a sync: nothing was tested";
}

}  // namespace
}  // namespace zrt::sim::test
