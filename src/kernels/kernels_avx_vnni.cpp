// The batched kernel of AVX2 processors with AVX-VNNI (the VEX-encoded
// vpdpwssd of cores without AVX-512): the AVX2 form with each vpmaddwd and
// vpaddd pair fused into one 256-bit vpdpwssd, and the evaluator's passes
// beside it. Built with -mavx2 -mavxvnni alone, the features its selection
// check guarantees; it serves the batched evaluator alone, there is no row
// kernel of it. The tests build this file again over emulated intrinsics.
#include "kernels/intrinsics.h"

#if !defined(HALVO_EMULATED_INTRINSICS) &&                                                      \
    (!defined(__AVX2__) || !defined(__AVXVNNI__) || defined(__AVX512F__) || defined(__FMA__) || \
     defined(__BMI2__))
#error "the AVX-VNNI kernel must be compiled with -mavx2 -mavxvnni and nothing more"
#endif

#include "kernels/level_kernels.h"
#include "kernels/simd256.h"

namespace halvo {
namespace {

// A tile of 6 rows by 2 vectors (16 evaluations): 12 accumulators, 2
// inputs and the broadcast in 15 of the 16 registers.
template <>
struct level_isa<levels::avx_vnni> {
  static constexpr bool masked_loads = false;
  static __m256i dpwssd(__m256i acc, __m256i a, __m256i b) {
    return _mm256_dpwssd_avx_epi32(acc, a, b);
  }
  using vec = simd256<level_isa>;
  static constexpr size_t tile_rows = 6, tile_vectors = 2;
};
// Without AVX-512 there are no masked loads: the tile reads whole vectors
// of the layout and single pairs of weights only.
static_assert(!level_isa<levels::avx_vnni>::vec::masked_loads);

}  // namespace

template struct level_kernels<levels::avx_vnni, emulated_build>;

}  // namespace halvo
