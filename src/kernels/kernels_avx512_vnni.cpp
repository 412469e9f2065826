// The batched kernel of x86-64-v4 processors with AVX512_VNNI: the
// x86-64-v4 form with each vpmaddwd and vpaddd pair fused into one 512-bit
// vpdpwssd, and the evaluator's passes beside it. Built for the
// x86-64-v4 level and AVX512_VNNI, which its selection check guarantees;
// it serves the batched evaluator alone, there is no row kernel of it. The
// tests build this file again over emulated intrinsics, with its function in
// halvo::emulated, so that it runs on any host.
#if defined(HALVO_VNNI_EMULATED)
#include "vnni_emulation.h"
#else
#include "kernels/intrinsics.h"
#if !defined(__AVX512F__) || !defined(__AVX512BW__) || !defined(__AVX512VNNI__)
#error "the AVX512_VNNI kernel must be compiled with -march=x86-64-v4 -mavx512vnni"
#endif
#endif

#include "kernels/batch_passes.h"
#include "kernels/batched.h"
#include "kernels/kernels.h"
#include "kernels/simd512.h"

namespace halvo {
namespace {

struct avx512_vnni_isa {
  static constexpr bool masked_loads = true;
  static __m512i dpwssd(__m512i acc, __m512i a, __m512i b) {
    return _mm512_dpwssd_epi32(acc, a, b);
  }
};
using avx512_vnni = simd512<avx512_vnni_isa>;

}  // namespace

#if defined(HALVO_VNNI_EMULATED)
namespace emulated {
#endif

// A tile of 6 rows by 4 vectors (64 evaluations): 24 accumulators, 4
// inputs and the broadcast in 29 of the 32 registers; the broadcast is
// vpdpwssd's memory operand.
void batch_matvec_avx512_vnni(const int16_t *w, const int32_t *x, int32_t *y, int32_t rows,
                              int32_t cols, int32_t width) {
  batch_blocked<avx512_vnni, 6, 4>(w, x, y, rows, cols, width);
}

void batch_gate_avx512_vnni(const int32_t *y1, const int32_t *y2, int32_t *out, int32_t rows,
                            int32_t width) {
  batch_gate<avx512_vnni>(y1, y2, out, rows, width);
}

void batch_signs_avx512_vnni(const int32_t *y, int32_t *out, int32_t rows, int32_t width) {
  batch_signs<avx512_vnni>(y, out, rows, width);
}

void batch_positives_avx512_vnni(const int32_t *y, uint64_t *bits, int32_t rows, int32_t width) {
  batch_positives<avx512_vnni>(y, bits, rows, width);
}

#if defined(HALVO_VNNI_EMULATED)
}  // namespace emulated
#endif

}  // namespace halvo
