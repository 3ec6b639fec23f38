// A cartridge image that cannot be written (its mode to a user who is not its owner, a read-only
// mount, an immutable file) is still read: the drive opens it write-protected, reads, spaces and
// reports as ever, refuses every write with DATA PROTECT, repair copies it, and nothing of it
// changes. Each case runs in a child process, which drops root or enters a mount namespace of its
// own: root ignores mode bits.
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/sim/sim_fixture.h"

namespace zrt::sim::test {
namespace {

constexpr uid_t kNobody = 65534;
constexpr SenseCode kWriteProtected{kSenseKeyDataProtect, 0x27, 0x00};
// What a child that cannot make its case says instead of a failure.
constexpr std::string_view kSkipped = "skipped: ";

// Runs `body` in a child process and returns what it returned: empty when every check held.
std::string in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        const std::string said = body();
        const ssize_t ignored = ::write(fds[1], said.data(), said.size());
        static_cast<void>(ignored);
        std::_Exit(0);
    }
    ::close(fds[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
        said.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status)) return "the child died: " + said;
    return said;
}

// What every run on a read-only image must find: the blocks read back, the drive reports the
// cartridge write-protected, a write and a filemark are refused, and repair copies it.
std::string reads_but_refuses_writing(const std::filesystem::path& image,
                                      const std::filesystem::path& copy) {
    auto opened = EmulatedDrive::open(image);
    if (!opened) return "does not open: " + opened.error().message;
    EmulatedDrive& drive = **opened;
    send_in(drive, {0x03, 0, 0, 0, 26, 0}, 26);  // the power-on unit attention
    if (!send(drive, locate10(0)).good()) return "locate failed";
    for (std::uint32_t tag = 0; tag < 2; ++tag) {
        const Answer block = send_in(drive, read6(300), 300);
        if (!block.good() || block.data != pattern(300, tag)) return "block " + std::to_string(tag);
    }
    if (!send_in(drive, read6(300), 300).filemark()) return "no filemark";
    const Answer sense = send_in(drive, {0x1A, 0, 0, 0, 12, 0}, 12);
    if (!sense.good() || (sense.data.at(2) & 0x80) == 0) return "mode sense shows no WP bit";
    if (!drive.status().write_protected) return "not write-protected";
    if (!send_out(drive, write6(10), pattern(10, 9)).is(kWriteProtected)) return "a write";
    if (!send(drive, write_filemarks6(1)).is(kWriteProtected)) return "a filemark";
    if (!send(drive, {0x19, 0, 0, 0, 0, 0}).is(kWriteProtected)) return "an erase";
    opened->reset();
    const auto copied = copy_readable_cartridge(image, copy);
    if (!copied) return "repair: " + copied.error().message;
    if (copied->objects_copied[0] != 3)
        return "repair copied " + std::to_string(copied->objects_copied[0]);
    return {};
}

bool set_immutable(const std::filesystem::path& path, bool immutable) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

struct ReadOnlyCase {
    const char* name;
    // Makes `image` (in `directory`) read-only in the child, which then runs `check`; returns
    // kSkipped and why when this machine cannot.
    std::string (*run)(const std::filesystem::path& directory, const std::filesystem::path& image,
                       const std::function<std::string()>& check);
};

std::string as_another_user(const std::filesystem::path&, const std::filesystem::path& image,
                            const std::function<std::string()>& check) {
    ::chmod(image.c_str(), 0444);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return std::string(kSkipped) + "setuid";
    if (::access(image.c_str(), W_OK) == 0) return "the image is writable to this user";
    return check();
}

std::string on_a_read_only_mount(const std::filesystem::path& directory,
                                 const std::filesystem::path&,
                                 const std::function<std::string()>& check) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, directory.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
            0) {
        return std::string(kSkipped) + "no mount namespace";
    }
    return check();
}

std::string immutable(const std::filesystem::path&, const std::filesystem::path& image,
                      const std::function<std::string()>& check) {
    if (!set_immutable(image, true)) return std::string(kSkipped) + "no immutable files here";
    std::string said = check();
    set_immutable(image, false);
    return said;
}

class ReadOnlyImageTest : public ::testing::TestWithParam<ReadOnlyCase> {};

TEST_P(ReadOnlyImageTest, ReadsAndRepairsButRefusesEveryWrite) {
    ScratchDirectory directory;
    ScratchDirectory out;  // writable to every user: where repair copies to
    ::chmod(directory.path().c_str(), 0755);
    ::chmod(out.path().c_str(), 0777);
    const auto image = directory.path() / "c.img";
    ASSERT_TRUE(create_cartridge(image, {kTestCapacity, {}, false, 0x81}));
    {
        auto opened = EmulatedDrive::open(image);
        ASSERT_TRUE(opened);
        send_in(**opened, {0x03, 0, 0, 0, 26, 0}, 26);
        for (std::uint32_t tag = 0; tag < 2; ++tag) {
            ASSERT_TRUE(send_out(**opened, write6(300), pattern(300, tag)).good());
        }
        ASSERT_TRUE(send(**opened, write_filemarks6(1)).good());
    }
    const Bytes before = read_file(image);
    const std::string said = in_child([&] {
        return GetParam().run(directory.path(), image, [&] {
            return reads_but_refuses_writing(image, out.path() / "copy.img");
        });
    });
    ::chmod(image.c_str(), 0644);
    if (said.starts_with(kSkipped)) GTEST_SKIP() << said;
    EXPECT_EQ(said, "");
    EXPECT_EQ(read_file(image), before) << "a read-only image changed";
    EXPECT_TRUE(std::filesystem::exists(out.path() / "copy.img"));
}

INSTANTIATE_TEST_SUITE_P(Ways, ReadOnlyImageTest,
                         ::testing::Values(ReadOnlyCase{"Mode0444ToAnotherUser", as_another_user},
                                           ReadOnlyCase{"ReadOnlyMount", on_a_read_only_mount},
                                           ReadOnlyCase{"Immutable", immutable}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace zrt::sim::test
