// The memory that opening a cartridge image takes follows from what the image holds: a small
// image is opened with small buffers. Every allocation of this program passes through the
// counting operator new below, which notes the largest one made while a drive opens.
#include <cstdlib>
#include <new>

#include "tests/sim/sim_fixture.h"

namespace {

bool counting = false;
std::size_t largest_allocation = 0;

}  // namespace

void* operator new(std::size_t size) {
    if (counting && size > largest_allocation) largest_allocation = size;
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
// GCC takes these for a mismatch: it does not see that operator new is malloc here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace zrt::sim::test {
namespace {

// Far below the bytes of any buffer made for a large image, far above what a small one needs.
constexpr std::size_t kSmallImageAllocationBound = 64 * 1024;

struct OpenMemoryCase {
    const char* name;
    std::uint32_t blocks;
    std::uint32_t block_length;
    bool bounded;  // whether the image is small enough for kSmallImageAllocationBound
};

class OpenMemoryTest : public ::testing::TestWithParam<OpenMemoryCase> {
protected:
    ScratchDirectory directory;
};

TEST_P(OpenMemoryTest, BuffersFollowTheImageAndEveryBlockIsFound) {
    const OpenMemoryCase& c = GetParam();
    const auto image = directory.path() / "cartridge.img";
    ASSERT_TRUE(create_cartridge(image, {kTestCapacity, {}, false, 0x81}));
    {
        auto drive = EmulatedDrive::open(image);
        ASSERT_TRUE(drive);
        ASSERT_TRUE(send_in(**drive, {0x03, 0, 0, 0, 26, 0}, 26).good());  // the power-on attention
        for (std::uint32_t i = 0; i < c.blocks; ++i) {
            ASSERT_TRUE(
                send_out(**drive, write6(c.block_length), pattern(c.block_length, i)).good());
        }
    }
    largest_allocation = 0;
    counting = true;
    auto drive = EmulatedDrive::open(image);
    counting = false;
    ASSERT_TRUE(drive) << drive.error().message;
    EXPECT_EQ((*drive)->partition_status(0).end_of_data, c.blocks);
    if (c.bounded) {
        EXPECT_LT(largest_allocation, kSmallImageAllocationBound);
    }
}

INSTANTIATE_TEST_SUITE_P(Images, OpenMemoryTest,
                         ::testing::Values(OpenMemoryCase{"Blank", 0, 0, true},
                                           OpenMemoryCase{"AFewSmallBlocks", 5, 1000, true},
                                           // A log longer than any one read of it made at open.
                                           OpenMemoryCase{"LargerThanOneRead", 6, 1u << 20, false}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace zrt::sim::test
