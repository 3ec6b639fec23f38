/* Preloaded in the guest: the emulated drive's XXH3 on the SSE2 code path. The guest's kernel
 * keeps only the x87/SSE registers of a process (see scripts/uml-run), so libxxhash's dispatch
 * to AVX2 or AVX-512 computes wrong checksums there, and every block reads back as a medium
 * error. */
#include <stddef.h>
#include <xxhash.h>

XXH64_hash_t XXH3_64bits_withSeed_dispatch(const void* input, size_t length, XXH64_hash_t seed) {
    return XXH3_64bits_withSeed(input, length, seed);
}
