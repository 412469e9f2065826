// The baseline variant: 128-bit pmaddwd, which every x86-64 processor has.
#include <emmintrin.h>

#include "eval/matvec.h"
#include "eval/matvec_impl.h"
#include "eval/matvec_ops128.h"

#if defined(__AVX__)
#error "the baseline variant must be compiled for the x86-64 baseline"
#endif

namespace halvo {
namespace {
struct sse2_isa;
}  // namespace

void matvec_sse2(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols) {
  matvec_blocked<ops128<sse2_isa>>(w, x, y, rows, cols);
}

}  // namespace halvo
