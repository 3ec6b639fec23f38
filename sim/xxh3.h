// XXH3 (64 bits, seeded), the checksum of cartridge images: the values of libxxhash's
// XXH3_64bits_withSeed, computed in this library so that a short input (an entry header, a
// small block) costs no call through the shared library and its dispatch. Inputs longer than
// 240 bytes take the widest vector unit that the C library reports usable, which
// GLIBC_TUNABLES can narrow (a user-mode Linux guest keeps only the SSE registers of a
// process, and its glibc is told so).
#pragma once

#include <cstdint>
#include <span>

namespace zrt::sim {

std::uint64_t xxh3(std::span<const std::uint8_t> bytes, std::uint64_t seed);

// The code paths of inputs past 240 bytes, for checking each against the library.
enum class VectorUnit : std::uint8_t { Baseline, Avx2, Avx512 };
bool vector_unit_usable(VectorUnit unit);
// XXH3 on `unit`, which must be usable.
std::uint64_t xxh3_on(VectorUnit unit, std::span<const std::uint8_t> bytes, std::uint64_t seed);

}  // namespace zrt::sim
