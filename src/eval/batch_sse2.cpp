// The baseline variant of the batched kernel.
#include <emmintrin.h>

#include "eval/batch_impl.h"
#include "eval/batch_matvec.h"
#include "eval/matvec_ops128.h"

#if defined(__AVX__)
#error "the baseline variant must be compiled for the x86-64 baseline"
#endif

namespace halvo {
namespace {
struct sse2_isa;
}  // namespace

void batch_matvec_sse2(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols,
                       int32_t count) {
  batch_blocked<ops128<sse2_isa>, 2>(w, x, y, rows, cols, count);
}

}  // namespace halvo
