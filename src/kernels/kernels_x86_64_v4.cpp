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

// Rows of eight vectors or more: a masked load of the row's first elements
// up to a 64-byte boundary, aligned 64-byte loads from there, and a masked
// load of the elements left at the end. At the weights' offset of 24 bytes
// every unaligned 64-byte load would split two cache lines (32-byte ones
// every other); these split none and keep the full width. The masked loads
// read only the row's elements, so nothing before or past the row is
// touched. Where rows differ in their offset, the bands of rows summed side
// by side are cut so that their rows agree, and the few rows left over are
// read unaligned (matvec.h). Shorter rows: unaligned loads, a masked one for
// the row's end.
//
// Where rows are whole vectors long and start a multiple of four bytes past
// a boundary, as the rows of a mapped model's W1 and W2 do, the vector two
// rows share is loaded once and split between them (matvec.h).
//
// What limits it: in a core's L2, the fixed cost of each row, which rows of
// eight vectors (256 elements) pay every 512 bytes: its share of the
// reduction of eight rows and of the split of the shared vector, and any
// instruction the register allocation adds to the hot loop, which is why
// the sums leave in tiles and the band pointers stay in registers; and
// bands a multiple of 4 KiB apart, whose loads meet in the same cache sets,
// which is why such bands are cut a row short. From L3 and DRAM, the loads
// in flight, which the loads folded into vpmaddwd raise; the hardware
// prefetchers already follow the eight bands, and software prefetch only
// adds instructions. Unaligned loads, which split lines, cost more than the
// steps at the rows' ends; more bands, two rows a band, or a row of eight
// vectors unrolled in full run out of registers.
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
