// The batched kernel of AVX2 processors with AVX-VNNI (the VEX-encoded
// vpdpwssd of cores without AVX-512): the AVX2 form with each vpmaddwd and
// vpaddd pair fused into one 256-bit vpdpwssd, and the evaluator's passes
// beside it. Built with -mavx2 -mavxvnni alone, the features its selection check
// guarantees; it serves the batched evaluator alone, there is no row kernel
// of it. The tests build this file again over emulated intrinsics, with its
// function in halvo::emulated, so that it runs on any host.
#if defined(HALVO_VNNI_EMULATED)
#include "vnni_emulation.h"
#else
#include "kernels/intrinsics.h"
#if !defined(__AVX2__) || !defined(__AVXVNNI__) || defined(__AVX512F__) || defined(__FMA__) || \
    defined(__BMI2__)
#error "the AVX-VNNI kernel must be compiled with -mavx2 -mavxvnni and nothing more"
#endif
#endif

#include "kernels/batch_passes.h"
#include "kernels/batched.h"
#include "kernels/kernels.h"
#include "kernels/simd256.h"

namespace halvo {
namespace {

struct avx_vnni_isa {
  static constexpr bool masked_loads = false;
  static __m256i dpwssd(__m256i acc, __m256i a, __m256i b) {
    return _mm256_dpwssd_avx_epi32(acc, a, b);
  }
};
using avx_vnni = simd256<avx_vnni_isa>;
// Without AVX-512 there are no masked loads: the tile reads whole vectors
// of the layout and single pairs of weights only.
static_assert(!avx_vnni::masked_loads);

}  // namespace

#if defined(HALVO_VNNI_EMULATED)
namespace emulated {
#endif

// A tile of 6 rows by 2 vectors (16 evaluations): 12 accumulators, 2
// inputs and the broadcast in 15 of the 16 registers.
void batch_matvec_avx_vnni(const int16_t *w, const int32_t *x, int32_t *y, int32_t rows,
                           int32_t cols, int32_t width) {
  batch_blocked<avx_vnni, 6, 2>(w, x, y, rows, cols, width);
}

void batch_gate_avx_vnni(const int32_t *y1, const int32_t *y2, int32_t *out, int32_t rows,
                         int32_t width) {
  batch_gate<avx_vnni>(y1, y2, out, rows, width);
}

void batch_signs_avx_vnni(const int32_t *y, int32_t *out, int32_t rows, int32_t width) {
  batch_signs<avx_vnni>(y, out, rows, width);
}

void batch_positives_avx_vnni(const int32_t *y, uint64_t *bits, int32_t rows, int32_t width) {
  batch_positives<avx_vnni>(y, bits, rows, width);
}

#if defined(HALVO_VNNI_EMULATED)
}  // namespace emulated
#endif

}  // namespace halvo
