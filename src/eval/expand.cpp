// halvo_expand: a seed and a nonce seed xoshiro256**, and each 64-bit output
// becomes 64 elements of +1/-1.
#include <emmintrin.h>

#include <cstddef>

#include "eval/generator.h"
#include "halvo.h"

namespace {

// Lane k of `bits` & `mask` is zero exactly when the lane's tested bit is
// clear; the comparison makes that lane -1 and every other lane 0, and the OR
// turns the 0 into +1.
__m128i signs_of(__m128i bits, __m128i mask) {
  return _mm_or_si128(_mm_cmpeq_epi16(_mm_and_si128(bits, mask), _mm_setzero_si128()),
                      _mm_set1_epi16(1));
}

// Bit j of r becomes element j, 16 bits at a time: a bit at a time, the
// expansion would cost as much as a small model's layers.
void write_block(uint64_t r, int16_t *out) {
  const __m128i low = _mm_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128);
  const __m128i high = _mm_slli_epi16(low, 8);
  for (int q = 0; q < 4; q++) {
    const __m128i bits = _mm_set1_epi16(static_cast<int16_t>(r >> (16 * q)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * q), signs_of(bits, low));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * q + 8), signs_of(bits, high));
  }
}

}  // namespace

extern "C" void halvo_expand(const void *seed, uint32_t nonce, int16_t *out, int32_t count) {
  halvo::xoshiro256ss g = halvo::seeded(static_cast<const unsigned char *>(seed), nonce);
  const int32_t blocks = count / 64;
  for (int32_t i = 0; i < blocks; i++) write_block(g.next(), out + 64 * static_cast<ptrdiff_t>(i));
}
