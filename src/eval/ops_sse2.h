// The baseline variants' op layer, for matvec_impl.h and batch_impl.h:
// 128-bit, SSE2 only. Include only from a file built for the x86-64
// baseline.
#ifndef HALVO_EVAL_OPS_SSE2_H
#define HALVO_EVAL_OPS_SSE2_H

#include <emmintrin.h>

#if defined(__AVX__)
#error "the baseline variant must be compiled for the x86-64 baseline"
#endif

#include "eval/matvec_ops128.h"

namespace halvo {
namespace {

struct sse2_isa;
using sse2_ops = ops128<sse2_isa>;

}  // namespace
}  // namespace halvo

#endif
