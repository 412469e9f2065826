// The baseline kernels: 128-bit pmaddwd, which every x86-64 processor has.
#include "kernels/intrinsics.h"

#if defined(__AVX__)
#error "the baseline kernels must be compiled for the x86-64 baseline"
#endif

#include "kernels/batched.h"
#include "kernels/kernels.h"
#include "kernels/matvec.h"
#include "kernels/simd128.h"

namespace halvo {
namespace {

// Having no dpwssd member, this tag sends madd_add down its branch of V::madd followed by V::add,
// which gives the same wrapping sums.
struct sse2_isa {
  // SSE2 has no masked load instructions, so this has to stay false.
  static constexpr bool masked_loads = false;
};
using sse2 = simd128<sse2_isa>;

}  // namespace

void matvec_sse2(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols) {
  matvec_blocked<sse2>(w, x, y, rows, cols);
}

void batch_matvec_sse2(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols,
                       int32_t count) {
  batch_blocked<sse2, 8>(w, x, y, rows, cols, count);
}

}  // namespace halvo
