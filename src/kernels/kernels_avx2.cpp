// The AVX2 kernels: 256-bit vpmaddwd (the row kernel's 128-bit steps for
// rows of up to eight elements), and the batched evaluator's passes. Built
// with -mavx2 alone, the features its selection check guarantees.
#include "kernels/intrinsics.h"

#if !defined(__AVX2__) || defined(__AVX512F__) || defined(__FMA__) || defined(__BMI2__)
#error "the AVX2 kernels must be compiled with -mavx2 and nothing more"
#endif

#include "kernels/level_row_kernel.h"
#include "kernels/simd256.h"

namespace halvo {
namespace {

// A tile of 5 rows by 2 vectors (16 evaluations): 10 accumulators, 2
// inputs, the broadcast and a product in 14 of the 16 registers.
template <>
struct level_isa<levels::avx2> {
  static constexpr bool masked_loads = false;
  using vec = simd256<level_isa>;
  static constexpr size_t tile_rows = 5, tile_vectors = 2;
};

}  // namespace

template struct level_kernels<levels::avx2, emulated_build>;

}  // namespace halvo
