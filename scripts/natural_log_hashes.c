/* Prints the table of block hashes that core/tests/support/natural_log_test.cpp checks the
 * library's natural logarithm against, computed with this C library's logf, whose algorithm glibc
 * 2.27 and later and musl share. The table in the test came out the same from glibc 2.36 (also
 * with GLIBC_TUNABLES=glibc.cpu.hwcaps=-FMA,-AVX2, which takes its code without FMA) and musl:
 *   gcc -O2 -fno-builtin scripts/natural_log_hashes.c -lm && ./a.out
 *   musl-gcc -O2 -fno-builtin scripts/natural_log_hashes.c -lm && ./a.out
 * The 2^32 inputs, bit patterns in increasing order, fall into 256 blocks of 2^24. A block's hash
 * is FNV-1a-64 taken over 32-bit words: start at 0xcbf29ce484222325, then for each result in
 * input order xor its bit pattern in and multiply by 0x100000001b3 (mod 2^64). Every NaN result
 * counts as 0x7fc00000, since which payload a NaN carries is not fixed. */
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

/* Through a pointer the compiler cannot see through, so every value comes from the library. */
static float (*volatile library_log)(float) = logf;

int main(void) {
  float (*const log_f)(float) = library_log;
  printf("inline constexpr std::uint64_t k_block_hashes[256] = {\n");
  for (uint32_t block = 0; block < 256; ++block) {
    uint64_t hash = 0xcbf29ce484222325u;
    for (uint32_t i = 0; i < (1u << 24); ++i) {
      const uint32_t input = block << 24 | i;
      float x;
      memcpy(&x, &input, sizeof x);
      const float y = log_f(x);
      uint32_t bits;
      memcpy(&bits, &y, sizeof bits);
      if (isnan(y)) bits = 0x7fc00000u;
      hash = (hash ^ bits) * 0x100000001b3u;
    }
    printf("%s0x%016" PRIx64 ",%s", block % 4 == 0 ? "    " : " ", hash,
           block % 4 == 3 ? "\n" : "");
  }
  printf("};\n");
  return 0;
}
