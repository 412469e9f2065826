// The x86-64-v4 kernels: 512-bit vpmaddwd, with masked loads for the ends of
// rows. Built for the whole x86-64-v4 level, which its selection check
// guarantees. The tests build this file again over emulated intrinsics.
#include "kernels/intrinsics.h"

#if !defined(HALVO_EMULATED_INTRINSICS) && (!defined(__AVX512F__) || !defined(__AVX512BW__))
#error "the x86-64-v4 kernels must be compiled with -march=x86-64-v4"
#endif

#include "kernels/level_row_kernel.h"
#include "kernels/simd512.h"

namespace halvo {
namespace {

// Long rows are read with aligned loads between masked ones at their ends,
// so that no load splits a cache line or reads outside the row, and the
// vector two neighbouring rows share is loaded once where their offsets
// allow (matvec.h). What limits the row kernel, and what was tried:
// docs/performance.md.
//
// The batched kernel: a tile of 6 rows by 4 vectors (64 evaluations): 24
// accumulators, 4 inputs, the broadcast and a product in 30 of the 32
// registers.
template <>
struct level_isa<levels::x86_64_v4> {
  static constexpr bool masked_loads = true;
  using vec = simd512<level_isa>;
  static constexpr size_t tile_rows = 6, tile_vectors = 4;
};

}  // namespace

template struct level_kernels<levels::x86_64_v4, emulated_build>;

}  // namespace halvo
