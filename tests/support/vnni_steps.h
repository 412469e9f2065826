// One vpdpwssd step, acc + a0*b0 + a1*b1 in each 32-bit lane, at each width
// and encoding, natively (run only where the processor has it) and through
// SIMDe's emulation (anywhere), beside the vpmaddwd + vpaddd pair that the
// other kernels use, for checking that the two wrap alike.
#ifndef HALVO_TEST_VNNI_STEPS_H
#define HALVO_TEST_VNNI_STEPS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/variants.h"

namespace halvo_test {

// out[i] = acc[i] + a[2i]*b[2i] + a[2i+1]*b[2i+1] for i < lanes.
using dp_step_fn = void (*)(const int32_t *acc, const int16_t *a, const int16_t *b, int32_t *out);

struct dp_step {
  const char *name;
  size_t lanes;  // 32-bit lanes
  dp_step_fn step;
  halvo::level needs;  // the level whose instruction set it takes
};

// vpdpwssd at 512, 256 and 128 bits (AVX512_VNNI) and 256 and 128 (AVX-VNNI).
std::vector<dp_step> native_dp_steps();
std::vector<dp_step> emulated_dp_steps();
// SIMDe's saturating vpdpwssds at 512 bits, which the kernels must not use.
void emulated_dpwssds_512(const int32_t *acc, const int16_t *a, const int16_t *b, int32_t *out);
// The baseline pmaddwd + paddd at 128 bits.
void madd_add_128(const int32_t *acc, const int16_t *a, const int16_t *b, int32_t *out);

}  // namespace halvo_test

#endif
