// The batched kernel of x86-64-v4 processors with AVX512_VNNI: the
// x86-64-v4 form with each vpmaddwd and vpaddd pair fused into one 512-bit
// vpdpwssd, and the evaluator's passes beside it. Built for the
// x86-64-v4 level and AVX512_VNNI, which its selection check guarantees;
// it serves the batched evaluator alone, there is no row kernel of it. The
// tests build this file again over emulated intrinsics.
#include "kernels/intrinsics.h"

#if !defined(HALVO_EMULATED_INTRINSICS) && \
    (!defined(__AVX512F__) || !defined(__AVX512BW__) || !defined(__AVX512VNNI__))
#error "the AVX512_VNNI kernel must be compiled with -march=x86-64-v4 -mavx512vnni"
#endif

#include "kernels/level_kernels.h"
#include "kernels/simd512.h"

namespace halvo {
namespace {

// A tile of 6 rows by 4 vectors (64 evaluations): 24 accumulators, 4
// inputs and the broadcast in 29 of the 32 registers; the broadcast is
// vpdpwssd's memory operand.
template <>
struct level_isa<levels::avx512_vnni> {
  static constexpr bool masked_loads = true;
  static __m512i dpwssd(__m512i acc, __m512i a, __m512i b) {
    return _mm512_dpwssd_epi32(acc, a, b);
  }
  using vec = simd512<level_isa>;
  static constexpr size_t tile_rows = 6, tile_vectors = 4;
};

}  // namespace

template struct level_kernels<levels::avx512_vnni, emulated_build>;

}  // namespace halvo
