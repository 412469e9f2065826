// The plain one-row-at-a-time loop the kernel is measured against, built
// twice: -O2 as the scalar reference, -O3 -march=native as the compiler's
// own vectorisation of it. PLAIN_NAME names each copy.
#include <cstddef>
#include <cstdint>

void PLAIN_NAME(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols) {
  for (int32_t r = 0; r < rows; r++) {
    uint32_t s = 0;
    for (int32_t c = 0; c < cols; c++)
      s += static_cast<uint32_t>(w[static_cast<size_t>(r) * cols + c] * x[c]);
    y[r] = static_cast<int32_t>(s);
  }
}
