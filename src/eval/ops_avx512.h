// The x86-64-v4 variants' op layer, for matvec_impl.h and batch_impl.h:
// 512-bit, with masked 256- and 128-bit layers for short rows. Include only
// from a file built for the whole x86-64-v4 level, which its selection check
// guarantees, or from the test build over emulated intrinsics.
#ifndef HALVO_EVAL_OPS_AVX512_H
#define HALVO_EVAL_OPS_AVX512_H

#if defined(HALVO_AVX512_EMULATED)
#include "avx512_emulation.h"
#else
#include "intrinsics.h"
#if !defined(__AVX512F__) || !defined(__AVX512BW__)
#error "the x86-64-v4 variant must be compiled with -march=x86-64-v4"
#endif
#endif

#include "eval/matvec_ops512.h"

#endif
