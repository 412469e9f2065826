// The baseline kernels: 128-bit pmaddwd, which every x86-64 processor has.
#include "kernels/intrinsics.h"

#if defined(__AVX__)
#error "the baseline kernels must be compiled for the x86-64 baseline"
#endif

#include "kernels/batch_passes.h"
#include "kernels/batched.h"
#include "kernels/kernels.h"
#include "kernels/matvec.h"
#include "kernels/simd128.h"

namespace halvo {
namespace {

struct baseline_isa {
  static constexpr bool masked_loads = false;
};
using baseline = simd128<baseline_isa>;

}  // namespace

void matvec_baseline(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols) {
  matvec_blocked<baseline>(w, x, y, rows, cols);
}

// A tile of 3 rows by 4 vectors (16 evaluations): 12 accumulators, the
// broadcast and a product in 14 of the 16 registers, the inputs read as
// pmaddwd's memory operand.
void batch_matvec_baseline(const int16_t *w, const int32_t *x, int32_t *y, int32_t rows,
                           int32_t cols, int32_t width) {
  batch_blocked<baseline, 3, 4>(w, x, y, rows, cols, width);
}

void batch_gate_baseline(const int32_t *y1, const int32_t *y2, int32_t *out, int32_t rows,
                         int32_t width) {
  batch_gate<baseline>(y1, y2, out, rows, width);
}

void batch_signs_baseline(const int32_t *y, int32_t *out, int32_t rows, int32_t width) {
  batch_signs<baseline>(y, out, rows, width);
}

void batch_positives_baseline(const int32_t *y, uint64_t *bits, int32_t rows, int32_t width) {
  batch_positives<baseline>(y, bits, rows, width);
}

}  // namespace halvo
