#include "sim/xxh3.h"

#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 takes the undefined vectors of its own AVX-512 intrinsics for uninitialised values.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#if defined(__x86_64__)
#include <immintrin.h>
// glibc's header is C; GCC's C++ takes its _Bool, clang's needs it named.
#if defined(__clang__)
#define _Bool bool
#endif
#include <sys/platform/x86.h>
#if defined(__clang__)
#undef _Bool
#endif
// Every x86 code path is compiled here, each for its own unit, with the alignment the widest
// one needs; the one used is chosen when the first long input is hashed.
#define XXH_X86DISPATCH
#define XXH_DISPATCH_AVX2 1
#define XXH_DISPATCH_AVX512 1
#define XXH_TARGET_SSE2 __attribute__((__target__("sse2")))
#define XXH_TARGET_AVX2 __attribute__((__target__("avx2")))
#define XXH_TARGET_AVX512 __attribute__((__target__("avx512f")))
#endif
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace zrt::sim {
namespace {

using HashLong = XXH3_hashLong64_f;

// Inputs past 240 bytes; the secret is always the default one, altered by the seed.
[[gnu::noinline]] XXH64_hash_t long_baseline(const void* input, std::size_t length,
                                             XXH64_hash_t seed, const xxh_u8*, std::size_t) {
    return XXH3_hashLong_64b_withSeed_internal(input, length, seed, XXH3_accumulate_512,
                                               XXH3_scrambleAcc, XXH3_initCustomSecret);
}

#if defined(__x86_64__)
[[gnu::noinline]] XXH_TARGET_AVX2 XXH64_hash_t long_avx2(const void* input, std::size_t length,
                                                         XXH64_hash_t seed, const xxh_u8*,
                                                         std::size_t) {
    return XXH3_hashLong_64b_withSeed_internal(input, length, seed, XXH3_accumulate_512_avx2,
                                               XXH3_scrambleAcc_avx2, XXH3_initCustomSecret_avx2);
}

[[gnu::noinline]] XXH_TARGET_AVX512 XXH64_hash_t long_avx512(const void* input, std::size_t length,
                                                             XXH64_hash_t seed, const xxh_u8*,
                                                             std::size_t) {
    return XXH3_hashLong_64b_withSeed_internal(input, length, seed, XXH3_accumulate_512_avx512,
                                               XXH3_scrambleAcc_avx512,
                                               XXH3_initCustomSecret_avx512);
}
#endif

HashLong long_path(VectorUnit unit) {
    switch (unit) {
#if defined(__x86_64__)
    case VectorUnit::Avx2:
        return long_avx2;
    case VectorUnit::Avx512:
        return long_avx512;
#endif
    default:
        return long_baseline;
    }
}

HashLong widest_usable() {
    for (const VectorUnit unit : {VectorUnit::Avx512, VectorUnit::Avx2}) {
        if (vector_unit_usable(unit)) return long_path(unit);
    }
    return long_baseline;
}

[[gnu::always_inline]] inline XXH64_hash_t hash(HashLong long_input,
                                                std::span<const std::uint8_t> bytes,
                                                std::uint64_t seed) {
    return XXH3_64bits_internal(bytes.data(), bytes.size(), seed, XXH3_kSecret,
                                sizeof(XXH3_kSecret), long_input);
}

}  // namespace

bool vector_unit_usable(VectorUnit unit) {
    switch (unit) {
    case VectorUnit::Baseline:
        return true;
#if defined(__x86_64__)
    // As glibc sees the processor: the features it has and the system keeps, less those that
    // GLIBC_TUNABLES turns off.
    case VectorUnit::Avx2:
        return CPU_FEATURE_ACTIVE(AVX2);
    case VectorUnit::Avx512:
        return CPU_FEATURE_ACTIVE(AVX512F);
#endif
    default:
        return false;
    }
}

std::uint64_t xxh3(std::span<const std::uint8_t> bytes, std::uint64_t seed) {
    static const HashLong chosen = widest_usable();
    return hash(chosen, bytes, seed);
}

std::uint64_t xxh3_on(VectorUnit unit, std::span<const std::uint8_t> bytes, std::uint64_t seed) {
    return hash(long_path(unit), bytes, seed);
}

}  // namespace zrt::sim
