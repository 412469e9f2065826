// The AVX2 variant: 256-bit vpmaddwd, 128-bit steps for rows of up to eight
// elements. Built with -mavx2 alone, the features its selection check
// guarantees.
#include <immintrin.h>

#include "eval/matvec.h"
#include "eval/matvec_impl.h"
#include "eval/matvec_ops256.h"

#if !defined(__AVX2__) || defined(__AVX512F__) || defined(__FMA__) || defined(__BMI2__)
#error "the AVX2 variant must be compiled with -mavx2 and nothing more"
#endif

namespace halvo {
namespace {
struct avx2_isa;
}  // namespace

void matvec_avx2(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols) {
  matvec_blocked<ops256<avx2_isa>>(w, x, y, rows, cols);
}

}  // namespace halvo
