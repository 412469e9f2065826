// The matrix-vector kernel: every variant the host can run (and the
// x86-64-v4 source built against emulated intrinsics) against a plain
// scalar sum, at awkward addresses and against unreadable pages.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "avx512_emulation.h"
#include "eval/dispatch.h"
#include "eval/matvec.h"
#include "guarded.h"
#include "kernel_variants.h"

namespace {

using halvo::matvec_fn;
using halvo_test::guarded;
using halvo_test::random_values;

std::vector<int32_t> reference(const std::vector<int16_t> &w, const std::vector<int16_t> &x,
                               size_t rows) {
  const size_t cols = x.size();
  std::vector<int32_t> y(rows);
  for (size_t r = 0; r < rows; r++) {
    int64_t s = 0;
    for (size_t c = 0; c < cols; c++) s += int64_t{w[r * cols + c]} * x[c];
    y[r] = static_cast<int32_t>(static_cast<uint32_t>(s));
  }
  return y;
}

using kernel = halvo_test::kernel_variant<matvec_fn>;

std::vector<kernel> kernels() {
  return halvo_test::kernel_variants<matvec_fn>(halvo::matvec_sse2, halvo::matvec_avx2,
                                                halvo::matvec_avx512, halvo::matvec_avx512_emulated,
                                                halvo::matvec);
}

class Matvec : public testing::TestWithParam<kernel> {
 protected:
  void SetUp() override {
    if (!GetParam().runs) GTEST_SKIP() << GetParam().name << halvo_test::kLacksTheInstructionSet;
  }
  // y = fn(w, x) over fresh storage, y's slot past the end checked untouched.
  std::vector<int32_t> run(const int16_t *w, const int16_t *x, size_t rows, size_t cols) {
    std::vector<int32_t> y(rows + 1, 0x5a5a5a5a);
    GetParam().fn(w, x, y.data(), static_cast<int32_t>(rows), static_cast<int32_t>(cols));
    EXPECT_EQ(y[rows], 0x5a5a5a5a) << "wrote past y[rows - 1]";
    y.pop_back();
    return y;
  }
};

const size_t kCols[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,   15,  16,  17,
                        31, 32, 33, 47, 48, 63, 64, 65, 127, 128, 129, 1000};
const size_t kRows[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 33, 40};

enum class fill { random, min_both, max_both, min_max };

std::vector<int16_t> values(fill f, size_t n, uint32_t seed, bool is_x) {
  switch (f) {
    case fill::random:
      return random_values(n, seed);
    case fill::min_both:
      return std::vector<int16_t>(n, INT16_MIN);
    case fill::max_both:
      return std::vector<int16_t>(n, INT16_MAX);
    case fill::min_max:
      break;
  }
  return std::vector<int16_t>(n, is_x ? INT16_MAX : INT16_MIN);
}

TEST_P(Matvec, MatchesScalarSumOverShapesAndExtremeValues) {
  for (fill f : {fill::random, fill::min_both, fill::max_both, fill::min_max}) {
    for (size_t cols : kCols) {
      for (size_t rows : kRows) {
        const auto w = values(f, rows * cols, static_cast<uint32_t>(rows * 7919 + cols), false);
        const auto x = values(f, cols, static_cast<uint32_t>(cols), true);
        ASSERT_EQ(run(w.data(), x.data(), rows, cols), reference(w, x, rows))
            << rows << "x" << cols << " fill " << static_cast<int>(f);
      }
    }
  }
}

TEST_P(Matvec, AllMinimumValuesWrapAtTwoToThe31) {
  const struct {
    size_t cols;
    int32_t sum;
  } cases[] = {{1, 1 << 30}, {2, INT32_MIN}, {3, -(1 << 30)}, {4, 0}, {5, 1 << 30}};
  for (const auto &c : cases) {
    const std::vector<int16_t> w(3 * c.cols, INT16_MIN), x(c.cols, INT16_MIN);
    EXPECT_EQ(run(w.data(), x.data(), 3, c.cols), std::vector<int32_t>(3, c.sum)) << c.cols;
  }
}

TEST_P(Matvec, NonPositiveRowsTouchNothing) {
  guarded g(64);
  const auto *none = static_cast<const int16_t *>(g.unreadable());
  for (int32_t rows : {0, -1, INT32_MIN}) {
    for (int32_t cols : {0, 5, -3}) {
      int32_t y[2] = {7, 7};
      GetParam().fn(none, none, y, rows, cols);
      EXPECT_EQ(y[0], 7);
      EXPECT_EQ(y[1], 7);
    }
  }
}

TEST_P(Matvec, NonPositiveColsZeroTheRowsAndReadNothing) {
  guarded g(64);
  const auto *none = static_cast<const int16_t *>(g.unreadable());
  for (int32_t cols : {0, -1, INT32_MIN}) {
    for (size_t rows : {size_t{1}, size_t{9}, size_t{33}}) {
      EXPECT_EQ(run(none, none, rows, static_cast<size_t>(cols)), std::vector<int32_t>(rows, 0));
    }
  }
}

// Mapped weights start 24 bytes past a page; W3 rows start at any even offset.
TEST_P(Matvec, UnalignedInputs) {
  for (size_t w_offset : {2, 6, 18, 24, 34, 62}) {
    for (size_t x_offset : {2, 10, 24, 46}) {
      for (size_t cols : {3, 7, 17, 33, 64, 65, 1000}) {
        const size_t rows = 9;
        const auto w = random_values(rows * cols, static_cast<uint32_t>(cols + w_offset));
        const auto x = random_values(cols, static_cast<uint32_t>(x_offset));
        guarded gw(w.size() * 2), gx(x.size() * 2);
        EXPECT_EQ(run(gw.at_start(w, w_offset), gx.at_start(x, x_offset), rows, cols),
                  reference(w, x, rows))
            << rows << "x" << cols << " w+" << w_offset << " x+" << x_offset;
      }
    }
  }
}

// Long rows of a matrix beyond a core's L2 are read from their first aligned
// element on: every offset of the rows within a vector, up to 64 bytes.
TEST_P(Matvec, LargeMatrixAtEveryEvenOffset) {
  const size_t rows = 520, cols = 1024;
  const auto w = random_values(rows * cols, 99);
  const auto x = random_values(cols, 100);
  const auto want = reference(w, x, rows);
  guarded g(w.size() * 2 + 64);
  for (size_t offset = 0; offset < 64; offset += 2)
    ASSERT_EQ(run(g.at_start(w, offset), x.data(), rows, cols), want) << "w+" << offset;
}

// A mapped model ends with its last weight; a vector load past it faults.
TEST_P(Matvec, ArraysEndingAtUnreadableMemory) {
  for (size_t cols : kCols) {
    for (size_t rows : {1, 2, 3, 5, 17, 33}) {
      const auto w = random_values(rows * cols, static_cast<uint32_t>(rows + cols));
      const auto x = random_values(cols, static_cast<uint32_t>(cols * 3));
      guarded gw(w.size() * 2), gx(x.size() * 2);
      const int16_t *w_end = gw.at_end(w), *x_end = gx.at_end(x);
      guarded hw(w.size() * 2), hx(x.size() * 2);
      const int16_t *w_start = hw.at_start(w, 0), *x_start = hx.at_start(x, 0);
      const auto want = reference(w, x, rows);
      EXPECT_EQ(run(w_end, x_start, rows, cols), want) << "w at end " << rows << "x" << cols;
      EXPECT_EQ(run(w_start, x_end, rows, cols), want) << "x at end " << rows << "x" << cols;
      EXPECT_EQ(run(w_end, x_end, rows, cols), want) << "both at end " << rows << "x" << cols;
      EXPECT_EQ(run(w_start, x_start, rows, cols), want) << "both at start " << rows << "x" << cols;
    }
  }
}

// Row offsets past 2^31 elements. The matrix is untouched anonymous memory,
// all zero and backed by the shared zero page (a huge one where the kernel
// offers it, which saves most of the page faults), apart from its last row.
TEST_P(Matvec, MatrixOfMoreThanTwoToThe31Elements) {
  if (GetParam().name == "x86_64_v4_emulated" || GetParam().name == "bound")
    GTEST_SKIP() << "covered by the native variants";
  // Whole groups of rows and single rows both start beyond 2^31 elements.
  const size_t rows = 65536 + 17, cols = 32768, bytes = rows * cols * 2, huge = size_t{2} << 20;
  const size_t span = bytes + huge;
  void *p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (p == MAP_FAILED) GTEST_SKIP() << "cannot map 4 GiB";
  const auto start = (reinterpret_cast<uintptr_t>(p) + huge - 1) & ~(huge - 1);
  madvise(reinterpret_cast<void *>(start), bytes, MADV_HUGEPAGE);
  auto *w = reinterpret_cast<int16_t *>(start);
  const std::vector<int16_t> x(cols, 1);
  std::vector<int32_t> want(rows, 0);
  for (size_t r = 65536; r < rows; r++) {
    for (size_t c = 0; c < cols; c++) {
      w[r * cols + c] = static_cast<int16_t>((r + c) % 7 + 1);
      want[r] += static_cast<int32_t>((r + c) % 7 + 1);
    }
  }
  const auto y = run(w, x.data(), rows, cols);
  munmap(p, span);
  EXPECT_EQ(y, want);
}

INSTANTIATE_TEST_SUITE_P(Variants, Matvec, testing::ValuesIn(kernels()),
                         [](const testing::TestParamInfo<kernel> &info) {
                           return info.param.name;
                         });

}  // namespace
