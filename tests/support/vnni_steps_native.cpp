// The native steps, each built for its own instruction set by a target
// attribute and called only where the processor has it.
#include "kernels/intrinsics.h"
#include "vnni_steps.h"

namespace halvo_test {
namespace {

// The 256-bit and 128-bit forms need avx512vl besides avx512vnni.
#define HALVO_AVX512_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni")))
// This encoding has no 512-bit form, so only dp256_avx and dp128_avx use it.
#define HALVO_AVX_VNNI __attribute__((target("avx2,avxvnni")))

// Vectors stay inside each function, whose attribute enables their width.
#define HALVO_LOAD512(p) _mm512_loadu_si512(p)
// The loads are unaligned, so plain arrays and vector data can be passed as they are.
#define HALVO_LOAD256(p) _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p))
#define HALVO_LOAD128(p) _mm_loadu_si128(reinterpret_cast<const __m128i *>(p))

// Reads 16 accumulators and 32 factors from each of a and b, and writes 16 sums. On a processor
// without the instruction the call ends in an illegal-instruction fault, so check the entry's
// needs first.
HALVO_AVX512_VNNI void dp512(const int32_t *acc, const int16_t *a, const int16_t *b, int32_t *out) {
  _mm512_storeu_si512(out,
                      _mm512_dpwssd_epi32(HALVO_LOAD512(acc), HALVO_LOAD512(a), HALVO_LOAD512(b)));
}
HALVO_AVX512_VNNI void dp256(const int32_t *acc, const int16_t *a, const int16_t *b, int32_t *out) {
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out),
                      _mm256_dpwssd_epi32(HALVO_LOAD256(acc), HALVO_LOAD256(a), HALVO_LOAD256(b)));
}
HALVO_AVX512_VNNI void dp128(const int32_t *acc, const int16_t *a, const int16_t *b, int32_t *out) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                   _mm_dpwssd_epi32(HALVO_LOAD128(acc), HALVO_LOAD128(a), HALVO_LOAD128(b)));
}
// Computes the same sums as dp256, but a processor may support one encoding and not the other,
// hence a separate function and level.
HALVO_AVX_VNNI void dp256_avx(const int32_t *acc, const int16_t *a, const int16_t *b,
                              int32_t *out) {
  _mm256_storeu_si256(
      reinterpret_cast<__m256i *>(out),
      _mm256_dpwssd_avx_epi32(HALVO_LOAD256(acc), HALVO_LOAD256(a), HALVO_LOAD256(b)));
}
HALVO_AVX_VNNI void dp128_avx(const int32_t *acc, const int16_t *a, const int16_t *b,
                              int32_t *out) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                   _mm_dpwssd_avx_epi32(HALVO_LOAD128(acc), HALVO_LOAD128(a), HALVO_LOAD128(b)));
}

}  // namespace

// Only takes the functions' addresses, so the list can be built on any processor. The entries
// stand in the same order as those of emulated_dp_steps, which lets the two lists be paired by
// index; keep them in step.
std::vector<dp_step> native_dp_steps() {
  using halvo::level;
  return {{"avx512_vnni_512", 16, dp512, level::avx512_vnni},
          {"avx512_vnni_256", 8, dp256, level::avx512_vnni},
          {"avx512_vnni_128", 4, dp128, level::avx512_vnni},
          {"avx_vnni_256", 8, dp256_avx, level::avx_vnni},
          {"avx_vnni_128", 4, dp128_avx, level::avx_vnni}};
}

// Needs no target attribute, since SSE2 is part of baseline x86-64. With all four factors of a
// lane at -32768 the pair sum is 2^31, which wraps to -2147483648; adding acc -1 then wraps to
// 2147483647. vpdpwssd must give the same, as both work modulo 2^32.
void madd_add_128(const int32_t *acc, const int16_t *a, const int16_t *b, int32_t *out) {
  _mm_storeu_si128(
      reinterpret_cast<__m128i *>(out),
      _mm_add_epi32(HALVO_LOAD128(acc), _mm_madd_epi16(HALVO_LOAD128(a), HALVO_LOAD128(b))));
}

}  // namespace halvo_test
