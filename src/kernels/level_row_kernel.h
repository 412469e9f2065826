// The row kernel of level_kernels (kernels.h), for the levels that have one
// of their own: matvec_blocked over the level's layer of operations.
#ifndef HALVO_KERNELS_LEVEL_ROW_KERNEL_H
#define HALVO_KERNELS_LEVEL_ROW_KERNEL_H

#include <cstdint>

#include "kernels/level_kernels.h"
#include "kernels/matvec.h"

namespace halvo {

template <class Level, bool Emulated>
void level_kernels<Level, Emulated>::matvec(const int16_t *w, const int16_t *x, int32_t *y,
                                            int32_t rows, int32_t cols) {
  matvec_blocked<typename level_isa<Level>::vec>(w, x, y, rows, cols);
}

}  // namespace halvo

#endif
