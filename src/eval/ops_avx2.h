// The AVX2 variants' op layer, for matvec_impl.h and batch_impl.h: 256-bit,
// with the 128-bit layer for short rows. Include only from a file built with
// -mavx2 and nothing more, the features the AVX2 selection check
// guarantees.
#ifndef HALVO_EVAL_OPS_AVX2_H
#define HALVO_EVAL_OPS_AVX2_H

#include "intrinsics.h"

#if !defined(__AVX2__) || defined(__AVX512F__) || defined(__FMA__) || defined(__BMI2__)
#error "the AVX2 variant must be compiled with -mavx2 and nothing more"
#endif

#include "eval/matvec_ops256.h"

namespace halvo {
namespace {

struct avx2_isa;
using avx2_ops = ops256<avx2_isa>;

}  // namespace
}  // namespace halvo

#endif
