// Variable blocks read with a buffer that follows them, on the emulated drive: a block longer
// than the buffer is read again after spacing back over it, and every block comes out whole.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "classhost/tape_device.h"
#include "devices/open_device.h"
#include "mt/transfer.h"

namespace zrt::mt {
namespace {

struct GrowthCase {
    const char* name;
    std::vector<std::uint32_t> blocks;  // lengths written, then a filemark
    std::uint32_t limit;                // the largest buffer the read may use
    std::size_t blocks_read;            // whole blocks that reach the file
    std::size_t spaces_back;            // blocks read again
    bool completes;                     // the read ends at the filemark
};

void PrintTo(const GrowthCase& c, std::ostream* out) { *out << c.name; }

class VariableGrowth : public ::testing::TestWithParam<GrowthCase> {
protected:
    void SetUp() override {
        std::string name = (std::filesystem::temp_directory_path() / "zrt-reader-XXXXXX").string();
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        dir_ = name;
        const std::string address = "sim:" + (dir_ / "tape.zrt").string();
        devices::CartridgeSettings settings;
        settings.capacity_bytes = 64ULL << 20;
        ASSERT_TRUE(devices::create_cartridge(address, settings));
        devices::OpenResult transport = devices::open_transport(address);
        ASSERT_TRUE(transport) << transport.error().message;
        Result<std::unique_ptr<TapeDevice>> attached = TapeDevice::attach(std::move(*transport));
        ASSERT_TRUE(attached) << attached.error().message;
        device_ = std::move(*attached);
        device_->get_status();
    }

    void TearDown() override {
        device_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    void rewind() {
        TAPE_SET_POSITION position{};
        position.Method = TAPE_REWIND;
        ASSERT_EQ(device_->set_position(position), TAPE_STATUS_SUCCESS);
    }

    std::filesystem::path dir_;
    std::unique_ptr<TapeDevice> device_;
};

TEST_P(VariableGrowth, EveryBlockComesBackWholeOrTheReadStops) {
    const GrowthCase& c = GetParam();
    std::string written;
    std::vector<std::string> blocks;
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
        std::string block(c.blocks[i], '\0');
        for (std::size_t at = 0; at < block.size(); ++at) {
            block[at] = static_cast<char>((at * 131 + i * 7 + at / 251) & 0xFF);
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.data());
        ASSERT_EQ(device_->write(std::span(bytes, block.size()), 0).status, TAPE_STATUS_SUCCESS);
        blocks.push_back(std::move(block));
    }
    TAPE_WRITE_MARKS mark{};
    mark.Type = TAPE_FILEMARKS;
    mark.Count = 1;
    ASSERT_EQ(device_->write_marks(mark), TAPE_STATUS_SUCCESS);
    rewind();

    std::size_t spaces = 0;
    device_->set_observer([&](const CommandRecord& record) {
        if (!record.cdb.empty() && record.cdb[0] == 0x11) ++spaces;
    });
    const std::filesystem::path out = dir_ / "out.bin";
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const TransferResult result =
        read_tape_to_file(*device_, fd, 0, VariableBuffer{kDefaultVariableBlockSize, c.limit},
                          std::uint64_t{64} << 20);
    ::close(fd);

    std::string expected;
    for (std::size_t i = 0; i < c.blocks_read; ++i) expected += blocks[i];
    std::ifstream in(out, std::ios::binary);
    const std::string back{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_TRUE(back == expected) << "read " << back.size() << " bytes, expected "
                                  << expected.size();
    EXPECT_EQ(spaces, c.spaces_back);
    if (c.completes) {
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->blocks, c.blocks.size());
        EXPECT_EQ(result->stop, StopReason::Filemark);
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().status, TAPE_STATUS_INVALID_BLOCK_LENGTH);
        EXPECT_EQ(result.error().done.blocks, c.blocks_read);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, VariableGrowth,
    ::testing::Values(
        // 64 KiB blocks, a larger one, smaller ones, and one larger than the one before it.
        GrowthCase{"LargerThenSmaller",
                   {65536, 65536, 200'000, 65536, 1000, 40'000, 70'000, 65536},
                   1u << 24,
                   8,
                   2,
                   true},
        GrowthCase{"OnlyShortBlocks", {10, 65535, 1}, 1u << 24, 3, 0, true},
        // A block beyond the largest buffer ends the read after the blocks before it.
        GrowthCase{"BeyondTheLimit", {65536, 300'000, 65536}, 256u << 10, 1, 0, false}),
    [](const auto& tested) { return tested.param.name; });

}  // namespace
}  // namespace zrt::mt
