// A backstore's server whose thread stops on an error: a command ring it cannot serve, a UIO
// device that can no longer be read. The server says why, through the event zrt-target waits
// on and from stop(), and its drive still closes cleanly. The UIO device is a file laid out as
// the kernel lays out the region (a file maps as the device does, and reads to its end).
#include <poll.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "sim/drive.h"
#include "tcmu/server.h"
#include "tcmu/uio.h"
#include "tests/tcmu/fake_kernel.h"

namespace zrt::tcmu {
namespace {

struct Case {
    const char* name;
    bool corrupt_ring;
    const char* error;  // a part of what the server gives as its reason
};

TEST(ServerFailure, AServerThatStopsOnAnErrorSaysWhyAndItsDriveCloses) {
    const Case cases[] = {
        {"RingItCannotServe", true, "t: cmd_head (3) is not an entry boundary"},
        {"DeviceItCannotRead", false, "t: reading /dev/uio7: short read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zrt-server-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        const std::filesystem::path dir = pattern;
        std::filesystem::create_directories(dir / "sys" / "uio7" / "maps" / "map0");
        std::filesystem::create_directories(dir / "dev");

        test::FakeKernel kernel;
        if (c.corrupt_ring) kernel.set_head(3);
        const std::span<std::uint8_t> region = kernel.region();
        std::ofstream(dir / "dev" / "uio7", std::ios::binary)
            .write(reinterpret_cast<const char*>(region.data()),
                   static_cast<std::streamsize>(region.size()));
        char size[32];
        std::snprintf(size, sizeof size, "0x%zx\n", region.size());
        std::ofstream(dir / "sys" / "uio7" / "maps" / "map0" / "size") << size;
        Result<UioDevice> uio = UioDevice::open("uio7", dir / "sys", dir / "dev");
        ASSERT_TRUE(uio) << uio.error().message;

        sim::CartridgeOptions options;
        options.capacity_bytes = 16 << 20;
        ASSERT_TRUE(sim::create_cartridge(dir / "t.zrt", options));
        Result<std::unique_ptr<Transport>> drive = sim::open_drive(dir / "t.zrt");
        ASSERT_TRUE(drive) << drive.error().message;

        Event failed;
        Result<std::unique_ptr<Server>> server =
            Server::start("t", std::move(*drive), std::move(*uio), {}, failed);
        ASSERT_TRUE(server) << server.error().message;
        pollfd wait{failed.fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&wait, 1, 10'000), 1) << "the failure was not signalled";
        const std::optional<std::string> error = (*server)->stop();
        ASSERT_TRUE(error);
        EXPECT_NE(error->find(c.error), std::string::npos) << *error;
        (*server)->close_drive();
        EXPECT_TRUE(sim::open_drive(dir / "t.zrt")) << "the image does not open again";
        server.value().reset();
        std::filesystem::remove_all(dir);
    }
}

}  // namespace
}  // namespace zrt::tcmu
