// The emulated steps: the intrinsics the emulated kernels are built on,
// with the same -fwrapv.
#include <cstring>

#include "vnni_emulation.h"
#include "vnni_steps.h"

namespace halvo_test {
namespace {

// Copying bytes puts no alignment demand on p, but sizeof(Vec) bytes must be readable: 64 for
// __m512i, which is 16 accumulators or 32 factors.
template <class Vec>
Vec load(const void *p) {
  Vec v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class Vec>
void store(int32_t *p, Vec v) {
  std::memcpy(p, &v, sizeof v);
}

// One lane with acc 1, a {2, 3} and b {4, 5} gives 1 + 8 + 15 = 24. The inputs are loaded before
// the store, so out may be the same array as acc.
void dp512(const int32_t *acc, const int16_t *a, const int16_t *b, int32_t *out) {
  store(out, _mm512_dpwssd_epi32(load<__m512i>(acc), load<__m512i>(a), load<__m512i>(b)));
}
void dp256(const int32_t *acc, const int16_t *a, const int16_t *b, int32_t *out) {
  store(out, _mm256_dpwssd_epi32(load<__m256i>(acc), load<__m256i>(a), load<__m256i>(b)));
}
void dp128(const int32_t *acc, const int16_t *a, const int16_t *b, int32_t *out) {
  store(out, _mm_dpwssd_epi32(load<__m128i>(acc), load<__m128i>(a), load<__m128i>(b)));
}
// Goes through the wrapper in vnni_emulation.h, so it does the arithmetic of dp256 under the
// AVX-VNNI name.
void dp256_avx(const int32_t *acc, const int16_t *a, const int16_t *b, int32_t *out) {
  store(out, _mm256_dpwssd_avx_epi32(load<__m256i>(acc), load<__m256i>(a), load<__m256i>(b)));
}
void dp128_avx(const int32_t *acc, const int16_t *a, const int16_t *b, int32_t *out) {
  store(out, _mm_dpwssd_avx_epi32(load<__m128i>(acc), load<__m128i>(a), load<__m128i>(b)));
}

}  // namespace

// Each lane count must match its function's width, 256 / 32 = 8 for instance, since it tells a
// caller how much data the step reads and writes.
std::vector<dp_step> emulated_dp_steps() {
  using halvo::level;
  return {{"avx512_vnni_512_emulated", 16, dp512, level::baseline},
          {"avx512_vnni_256_emulated", 8, dp256, level::baseline},
          {"avx512_vnni_128_emulated", 4, dp128, level::baseline},
          {"avx_vnni_256_emulated", 8, dp256_avx, level::baseline},
          {"avx_vnni_128_emulated", 4, dp128_avx, level::baseline}};
}

// Differs from dp512 only on overflow: acc 2147483647 plus a pair sum of 1 stays at 2147483647
// here, where dp512 wraps to -2147483648.
void emulated_dpwssds_512(const int32_t *acc, const int16_t *a, const int16_t *b, int32_t *out) {
  store(out, _mm512_dpwssds_epi32(load<__m512i>(acc), load<__m512i>(a), load<__m512i>(b)));
}

}  // namespace halvo_test
