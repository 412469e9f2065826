// Run under an emulated processor: reports the kernel variant and the
// batched kernel bound while loading, fails unless they are the ones named
// on the command line, and checks the bound kernels against a scalar sum.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "eval/kernels.h"
#include "eval/variants.h"

int main(int argc, char **argv) {
  const char *bound = halvo::variant_name(), *batched = halvo::bound_batch_kernel().name;
  std::printf("bound kernel variant: %s, batched kernel: %s\n", bound, batched);
  if (argc != 3 || std::strcmp(argv[1], bound) != 0 || std::strcmp(argv[2], batched) != 0) {
    std::printf("expected: %s, %s\n", argc == 3 ? argv[1] : "(none given)",
                argc == 3 ? argv[2] : "(none given)");
    return 1;
  }
  uint32_t state = 12345;
  for (int cols : {1, 7, 17, 64, 129, 1000}) {
    for (int rows : {1, 9, 33}) {
      std::vector<int16_t> w(static_cast<size_t>(rows) * cols), x(cols);
      for (auto &v : w) v = static_cast<int16_t>((state = state * 1103515245 + 12345) >> 16);
      for (auto &v : x) v = static_cast<int16_t>((state = state * 1103515245 + 12345) >> 16);
      std::vector<int32_t> y(rows);
      halvo::matvec(w.data(), x.data(), y.data(), rows, cols);
      for (int r = 0; r < rows; r++) {
        uint32_t s = 0;
        for (int c = 0; c < cols; c++)
          s += static_cast<uint32_t>(w[static_cast<size_t>(r) * cols + c] * x[c]);
        if (y[r] != static_cast<int32_t>(s)) {
          std::printf("wrong sum: row %d of %dx%d\n", r, rows, cols);
          return 1;
        }
      }
      // The batched kernel, bound by the same decision, on three copies of x.
      std::vector<int16_t> xs;
      for (int i = 0; i < 3; i++) xs.insert(xs.end(), x.begin(), x.end());
      std::vector<int32_t> ys(3 * static_cast<size_t>(rows));
      halvo::batch_matvec(w.data(), xs.data(), ys.data(), rows, cols, 3);
      for (int i = 0; i < 3; i++) {
        if (!std::equal(y.begin(), y.end(), ys.begin() + i * rows)) {
          std::printf("wrong batched sum: input %d of %dx%d\n", i, rows, cols);
          return 1;
        }
      }
    }
  }
  return 0;
}
