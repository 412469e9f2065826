// <immintrin.h> for every file that uses the x86 intrinsics. gcc 12's
// AVX-512 headers trip its own -Wuninitialized and -Wmaybe-uninitialized
// through their _mm512_undefined_* helpers (_mm512_reduce_or_epi64 among
// the callers) whenever a file is built with AVX-512 enabled, -march=native
// on such a host included; the warnings are silenced for the header alone.
#ifndef HALVO_KERNELS_INTRINSICS_H
#define HALVO_KERNELS_INTRINSICS_H

#if defined(HALVO_EMULATED_INTRINSICS)
// The tests build the kernels of newer levels again over an emulation of the
// intrinsics, so that they run on any processor: the header that build
// names, on its own include path, stands in for <immintrin.h>.
#include HALVO_EMULATED_INTRINSICS
#else
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

#endif
