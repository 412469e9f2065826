// What a kernels_<level>.cpp builds beside its own instruction set: the
// batched kernel and the evaluator's passes of level_kernels (kernels.h),
// written once here over the level's layer of operations. A level file
// defines its level_isa, the instruction set of its level as the SIMD layers
// read it, and instantiates its level_kernels; the levels with a row kernel
// of their own include level_row_kernel.h as well. An explicit instantiation
// defines the members whose definitions it sees and no others, so a VNNI
// level, which includes only this file, has no row kernel.
#ifndef HALVO_KERNELS_LEVEL_KERNELS_H
#define HALVO_KERNELS_LEVEL_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "kernels/batch_passes.h"
#include "kernels/batched.h"
#include "kernels/kernels.h"

namespace halvo {

// Whether this file is the tests' build over emulated intrinsics
// (intrinsics.h); its kernels are level_kernels<Level, true>.
#if defined(HALVO_EMULATED_INTRINSICS)
inline constexpr bool emulated_build = true;
#else
inline constexpr bool emulated_build = false;
#endif

namespace {

// A level's instruction set, defined by the level's file: masked_loads and
// the fused multiply-add where it has one, as the SIMD layers read them;
// vec, the layer of operations the kernels use; and the batched kernel's
// tile of tile_rows rows by tile_vectors vectors. Internal to the file, so
// that every template instantiated over it stays with the level's flags.
template <class Level>
struct level_isa;

}  // namespace

template <class Level, bool Emulated>
void level_kernels<Level, Emulated>::batch_matvec(const int16_t *w, const int32_t *x, int32_t *y,
                                                  int32_t rows, int32_t cols, int32_t width) {
  using isa = level_isa<Level>;
  batch_blocked<typename isa::vec, isa::tile_rows, isa::tile_vectors>(w, x, y, rows, cols, width);
}

template <class Level, bool Emulated>
void level_kernels<Level, Emulated>::gate(const int32_t *y1, const int32_t *y2, int32_t *out,
                                          int32_t rows, int32_t width) {
  batch_gate<typename level_isa<Level>::vec>(y1, y2, out, rows, width);
}

template <class Level, bool Emulated>
void level_kernels<Level, Emulated>::signs(const int32_t *y, int32_t *out, int32_t rows,
                                           int32_t width) {
  batch_signs<typename level_isa<Level>::vec>(y, out, rows, width);
}

template <class Level, bool Emulated>
void level_kernels<Level, Emulated>::positives(const int32_t *y, uint64_t *bits, int32_t rows,
                                               int32_t width) {
  batch_positives<typename level_isa<Level>::vec>(y, bits, rows, width);
}

}  // namespace halvo

#endif
