// The baseline kernels: 128-bit pmaddwd, which every x86-64 processor has.
#include "kernels/intrinsics.h"

#if defined(__AVX__)
#error "the baseline kernels must be compiled for the x86-64 baseline"
#endif

#include "kernels/level_row_kernel.h"
#include "kernels/simd128.h"

namespace halvo {
namespace {

// A tile of 3 rows by 4 vectors (16 evaluations): 12 accumulators, the
// broadcast and a product in 14 of the 16 registers, the inputs read as
// pmaddwd's memory operand.
template <>
struct level_isa<levels::baseline> {
  static constexpr bool masked_loads = false;
  using vec = simd128<level_isa>;
  static constexpr size_t tile_rows = 3, tile_vectors = 4;
};

}  // namespace

template struct level_kernels<levels::baseline, emulated_build>;

}  // namespace halvo
