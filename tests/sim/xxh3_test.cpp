// The images' checksum, computed in sim, against libxxhash on every code path the processor
// can run: images written by earlier builds (and by any other code path) must verify.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdint>
#include <random>
#include <vector>

#include "sim/xxh3.h"

namespace zrt::sim {
namespace {

// Lengths on each side of the algorithm's boundaries: 0, 1-3, 4-8, 9-16, 17-128, 129-240, and
// past 240 the stripes (64 bytes) and blocks (1024 bytes with the default secret).
constexpr std::size_t kLengths[] = {
    0,   1,   2,    3,    4,    7,    8,    9,    15,   16,   17,   31,    32,    63,    64,  65,
    96,  127, 128,  129,  130,  160,  200,  239,  240,  241,  242,  255,   256,   257,   320, 511,
    512, 513, 1023, 1024, 1025, 1087, 2047, 2048, 2049, 4096, 8191, 65536, 65537, 100003};
// No seed, the small offsets of the first entries, and large ones with high bits set.
constexpr std::uint64_t kSeeds[] = {0, 1, 4096, 0x10030, 0x9E3779B97F4A7C15, ~std::uint64_t{0}};

class Xxh3OnUnit : public testing::TestWithParam<VectorUnit> {};

TEST_P(Xxh3OnUnit, GivesTheLibrarysValueAtEveryLengthAndSeed) {
    if (!vector_unit_usable(GetParam())) GTEST_SKIP() << "this processor has no such unit";
    std::mt19937_64 random(20261230);
    std::vector<std::uint8_t> bytes(kLengths[std::size(kLengths) - 1] + 1);
    for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
    for (const std::size_t length : kLengths) {
        // From an aligned start and from one byte past it: the vector loads are unaligned.
        for (const std::size_t start : {std::size_t{0}, std::size_t{1}}) {
            const std::span<const std::uint8_t> input(bytes.data() + start, length);
            for (const std::uint64_t seed : kSeeds) {
                ASSERT_EQ(xxh3_on(GetParam(), input, seed),
                          XXH3_64bits_withSeed(input.data(), input.size(), seed))
                    << "length " << length << ", start " << start << ", seed " << seed;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EachUnit, Xxh3OnUnit,
                         testing::Values(VectorUnit::Baseline, VectorUnit::Avx2,
                                         VectorUnit::Avx512),
                         [](const testing::TestParamInfo<VectorUnit>& unit) {
                             switch (unit.param) {
                             case VectorUnit::Avx2:
                                 return std::string("Avx2");
                             case VectorUnit::Avx512:
                                 return std::string("Avx512");
                             default:
                                 return std::string("Baseline");
                             }
                         });

TEST(Xxh3, TheChosenUnitGivesTheLibrarysValue) {
    std::vector<std::uint8_t> bytes(70000);
    std::mt19937_64 random(7);
    for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
    for (const std::size_t length : {std::size_t{40}, std::size_t{512}, bytes.size()}) {
        const std::span<const std::uint8_t> input(bytes.data(), length);
        EXPECT_EQ(xxh3(input, 4144), XXH3_64bits_withSeed(input.data(), length, 4144));
        EXPECT_EQ(xxh3(input, 0), XXH3_64bits(input.data(), length));
    }
}

}  // namespace
}  // namespace zrt::sim
