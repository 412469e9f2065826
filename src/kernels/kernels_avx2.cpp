// The AVX2 kernels: 256-bit vpmaddwd (the row kernel's 128-bit steps for
// rows of up to eight elements), and the batched evaluator's passes. Built with -mavx2 alone, the
// features its selection check guarantees.
#include "kernels/intrinsics.h"

#if !defined(__AVX2__) || defined(__AVX512F__) || defined(__FMA__) || defined(__BMI2__)
#error "the AVX2 kernels must be compiled with -mavx2 and nothing more"
#endif

#include "kernels/batch_passes.h"
#include "kernels/batched.h"
#include "kernels/kernels.h"
#include "kernels/matvec.h"
#include "kernels/simd256.h"

namespace halvo {
namespace {

struct avx2_isa {
  static constexpr bool masked_loads = false;
};
using avx2 = simd256<avx2_isa>;

}  // namespace

void matvec_avx2(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols) {
  matvec_blocked<avx2>(w, x, y, rows, cols);
}

// A tile of 5 rows by 2 vectors (16 evaluations): 10 accumulators, 2
// inputs, the broadcast and a product in 14 of the 16 registers.
void batch_matvec_avx2(const int16_t *w, const int32_t *x, int32_t *y, int32_t rows, int32_t cols,
                       int32_t width) {
  batch_blocked<avx2, 5, 2>(w, x, y, rows, cols, width);
}

void batch_gate_avx2(const int32_t *y1, const int32_t *y2, int32_t *out, int32_t rows,
                     int32_t width) {
  batch_gate<avx2>(y1, y2, out, rows, width);
}

void batch_signs_avx2(const int32_t *y, int32_t *out, int32_t rows, int32_t width) {
  batch_signs<avx2>(y, out, rows, width);
}

void batch_positives_avx2(const int32_t *y, uint64_t *bits, int32_t rows, int32_t width) {
  batch_positives<avx2>(y, bits, rows, width);
}

}  // namespace halvo
