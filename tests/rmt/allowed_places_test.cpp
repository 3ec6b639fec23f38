// Which cartridge a client's open reaches while another user changes the allowed tree under it:
// a directory inside swapped, again and again, with a link to one outside.
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "rmt/session.h"

namespace zrt::rmt {
namespace {

class AllowedPlaces : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zrt-rmt-allowed-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = std::filesystem::canonical(pattern);
        allowed_ = dir_ / "allowed";
        outside_ = dir_ / "outside";
        std::filesystem::create_directories(allowed_ / "tapes");
        std::filesystem::create_directories(outside_);
        std::ofstream(allowed_ / "tapes" / "t.zrt") << "inside";
        std::ofstream(outside_ / "t.zrt") << "outside";
        config_.allowed_directories = {allowed_};
        inside_ = inode_of(allowed_ / "tapes" / "t.zrt");
        outside_image_ = inode_of(outside_ / "t.zrt");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    static ino_t inode_of(const std::filesystem::path& file) {
        struct stat info {};
        EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
        return info.st_ino;
    }

    // Opens "nsim:PATH" as often as asked; each address the server hands its opener is opened
    // as a file and counted by the image it reaches. Nothing is served.
    struct Reached {
        int inside = 0;
        int outside = 0;
        int refused = 0;
    };
    Reached open_repeatedly(const std::filesystem::path& asked, int times) {
        Reached reached;
        Session session(
            config_,
            [&](std::string_view address) -> Result<std::unique_ptr<TapeDevice>, OpenFailure> {
                const std::string path(address.substr(std::string_view("sim:").size()));
                // As long as a real opener may take before it opens (the device layer looks
                // at the address first): the swapper gets a turn.
                std::this_thread::sleep_for(std::chrono::microseconds(10));
                const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                struct stat info {};
                if (fd >= 0 && ::fstat(fd, &info) == 0) {
                    if (info.st_ino == inside_) ++reached.inside;
                    if (info.st_ino == outside_image_) ++reached.outside;
                }
                if (fd >= 0) ::close(fd);
                return OpenFailure{EIO, "counted"};
            },
            std::nullopt);
        Request open;
        open.kind = RequestKind::Open;
        open.device = "nsim:" + asked.string();
        for (int i = 0; i < times; ++i) {
            const Reply reply = session.handle(open);
            if (reply.message.find("counted") == std::string::npos) ++reached.refused;
        }
        return reached;
    }

    std::filesystem::path dir_;
    std::filesystem::path allowed_;
    std::filesystem::path outside_;
    ServerConfig config_;
    ino_t inside_ = 0;
    ino_t outside_image_ = 0;
};

// Runs `body` on a thread of its own that the kernel answers openat2 with ENOSYS, as a kernel
// before 5.6 does (a seccomp filter, which binds that thread alone).
void without_openat2(const std::function<void()>& body) {
    std::thread([&] {
        const std::array<sock_filter, 6> program{{
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 2),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        }};
        const sock_fprog filter{static_cast<unsigned short>(program.size()),
                                const_cast<sock_filter*>(program.data())};
        ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
        ASSERT_EQ(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter), 0);
        body();
    }).join();
}

// The directory that holds the image is exchanged with a link to outside the tree in a loop
// while the client opens: every open admitted reaches the image inside, none the one outside;
// with the kernel's openat2 and without it.
TEST_F(AllowedPlaces, ADirectorySwappedForALinkDuringTheOpenServesNothingOutside) {
    constexpr int kOpens = 1500;
    const std::filesystem::path swapped = allowed_ / "swapped";
    std::filesystem::create_directory_symlink(outside_, swapped);
    const auto race = [&] {
        std::atomic<bool> stop{false};
        std::atomic<long> swaps{0};
        std::thread swapper([&] {
            const std::string tapes = (allowed_ / "tapes").string();
            while (!stop) {
                if (::renameat2(AT_FDCWD, tapes.c_str(), AT_FDCWD, swapped.c_str(),
                                RENAME_EXCHANGE) == 0) {
                    ++swaps;
                }
            }
        });
        while (swaps == 0) std::this_thread::yield();
        // Counted by the opens that got past the check: a refusal reaches nothing either way.
        Reached reached;
        for (int batch = 0; batch < 100 && reached.inside + reached.outside < kOpens; ++batch) {
            const Reached more = open_repeatedly(allowed_ / "tapes" / "t.zrt", 100);
            reached.inside += more.inside;
            reached.outside += more.outside;
            reached.refused += more.refused;
        }
        stop = true;
        swapper.join();
        EXPECT_EQ(reached.outside, 0)
            << reached.outside << " of " << reached.inside + reached.outside
            << " opens admitted reached the image outside (" << reached.refused << " refused, "
            << swaps << " swaps)";
        // Put back as it was, the image inside is served.
        if (std::filesystem::is_symlink(allowed_ / "tapes")) {
            ASSERT_EQ(::renameat2(AT_FDCWD, (allowed_ / "tapes").c_str(), AT_FDCWD, swapped.c_str(),
                                  RENAME_EXCHANGE),
                      0);
        }
        EXPECT_EQ(open_repeatedly(allowed_ / "tapes" / "t.zrt", 1).inside, 1);
    };
    {
        SCOPED_TRACE("openat2");
        race();
    }
    {
        SCOPED_TRACE("component by component, without openat2");
        without_openat2(race);
    }
}

// Without openat2 the components are walked one by one: a link anywhere on the way is refused,
// a missing file is missing, a file on the way is no directory.
TEST_F(AllowedPlaces, WithoutOpenat2NoComponentIsALink) {
    std::filesystem::create_directory_symlink(outside_, allowed_ / "escape");
    std::filesystem::create_symlink(allowed_ / "tapes" / "t.zrt", allowed_ / "tapes" / "again.zrt");
    const std::vector<std::pair<std::filesystem::path, int>> cases = {
        {allowed_ / "escape" / "t.zrt", EACCES},
        {allowed_ / "tapes" / "again.zrt", EACCES},  // a link, even to an image inside
        {allowed_ / "tapes" / "missing.zrt", ENOENT},
        {allowed_ / "tapes" / "t.zrt" / "t.zrt", ENOTDIR},
    };
    without_openat2([&] {
        for (const auto& [asked, error] : cases) {
            SCOPED_TRACE(asked);
            const auto admitted = admit_device(DeviceName{"sim:" + asked.string(), false}, config_);
            ASSERT_FALSE(admitted);
            EXPECT_EQ(admitted.error().error, error) << admitted.error().message;
        }
        EXPECT_EQ(open_repeatedly(allowed_ / "tapes" / "t.zrt", 1).inside, 1);
    });
}

}  // namespace
}  // namespace zrt::rmt
