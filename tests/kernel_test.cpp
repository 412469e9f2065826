// Both kernels, the row kernel matvec of every row variant and every
// level's batched kernel, that the host can run,
// and the sources for newer instruction sets built against emulated
// intrinsics, and the bound ones, against plain scalar sums, at awkward
// addresses and against unreadable pages.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "avx512_emulation.h"
#include "guarded.h"
#include "kernels_under_test.h"

namespace {

using halvo_test::guarded;
using halvo_test::kernel_under_test;
using halvo_test::random_values;
using halvo_test::reference_sums;

class Kernel : public testing::TestWithParam<kernel_under_test> {
 protected:
  void SetUp() override {
    if (!GetParam().variant.runs)
      GTEST_SKIP() << GetParam().name() << halvo_test::left_out_because();
  }
  // The kernel's sums over fresh storage, the slot past the last checked
  // untouched.
  std::vector<int32_t> run(const int16_t *w, const int16_t *x, size_t rows, size_t cols,
                           size_t count = 1) {
    std::vector<int32_t> y(rows * count + 1, 0x5a5a5a5a);
    GetParam()(w, x, y.data(), static_cast<int32_t>(rows), static_cast<int32_t>(cols),
               static_cast<int32_t>(count));
    EXPECT_EQ(y.back(), 0x5a5a5a5a) << "wrote past the last sum";
    y.pop_back();
    return y;
  }
  // The input counts to try: the batched kernel's, or one.
  std::vector<size_t> counts(std::vector<size_t> batched) const {
    return GetParam().batched() ? batched : std::vector<size_t>{1};
  }
};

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

// Shapes per kernel kind: the row kernel's around each of its step sizes
// (8, 16, 32 elements and their remainders) and blocks of eight rows; the
// batched kernel's odd and even column counts (a last column alone), rows
// around its tiles' heights (3, 5 and 6 rows), and inputs from one to a
// vector and more (the layout's width rounds them up to 16).
struct sweep {
  std::vector<size_t> cols, rows, counts;
};

const sweep &sums_sweep(const kernel_under_test &k) {
  static const sweep row = {
      {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 127, 128, 129, 1000},
      {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 33, 40},
      {1}};
  static const sweep batched = {
      {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 256, 1000, 2048, 3000},
      {1, 3, 4, 5, 8, 9},
      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}};
  return k.batched() ? batched : row;
}

const sweep &ends_sweep(const kernel_under_test &k) {
  static const sweep row = {
      {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 127, 128, 129, 1000},
      {1, 2, 3, 5, 17, 33},
      {1}};
  static const sweep batched = {{1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 65, 100, 3000},
                                {1, 4, 5, 9},
                                {1, 2, 3, 5, 17}};
  return k.batched() ? batched : row;
}

// The batched kernel's every input count on random values, and a few on
// the extreme ones, where a multiply-add that saturated would show.
TEST_P(Kernel, MatchesScalarSumsOverShapesAndExtremeValues) {
  const sweep &s = sums_sweep(GetParam());
  const size_t most = s.counts.back();
  for (fill f : {fill::random, fill::min_both, fill::max_both, fill::min_max}) {
    std::vector<size_t> counts = s.counts;
    if (f != fill::random && GetParam().batched()) counts = {1, 3, 4, 5};
    for (size_t cols : s.cols) {
      for (size_t rows : s.rows) {
        const auto w = values(f, rows * cols, static_cast<uint32_t>(rows * 7919 + cols), false);
        const auto x = values(f, most * cols, static_cast<uint32_t>(cols), true);
        for (size_t count : counts)
          ASSERT_EQ(run(w.data(), x.data(), rows, cols, count),
                    reference_sums(w.data(), x.data(), rows, cols, count))
              << rows << "x" << cols << ", " << count << " inputs, fill " << static_cast<int>(f);
      }
    }
  }
}

// The batched kernel's tiles: rows around whole tiles of 3, 5 and 6 and
// the smaller tiles of the rest, evaluations around whole tiles of one to
// four vectors and the narrower ones of the rest (16 to 80 lanes), rows of
// odd and even length.
TEST_P(Kernel, TilesOfRowsAndEvaluations) {
  if (!GetParam().batched()) GTEST_SKIP() << "the row kernel sums one input";
  for (size_t cols : {1, 2, 255, 256, 1025}) {
    for (size_t rows : {2, 6, 7, 10, 11, 12, 13, 29, 30, 31}) {
      const auto w = random_values(rows * cols, static_cast<uint32_t>(rows * 31 + cols));
      const auto x = random_values(80 * cols, static_cast<uint32_t>(cols + 5));
      for (size_t count : {18, 33, 48, 49, 64, 65, 80})
        ASSERT_EQ(run(w.data(), x.data(), rows, cols, count),
                  reference_sums(w.data(), x.data(), rows, cols, count))
            << rows << "x" << cols << ", " << count << " inputs";
    }
  }
}

TEST_P(Kernel, SumsWrapAt32Bits) {
  // Every product of -32768 by -32768 is 2^30, so a row of n of them sums to
  // (n mod 4) * 2^30, wrapped.
  const int32_t wrapped[4] = {0, 1 << 30, INT32_MIN, -(1 << 30)};
  for (size_t cols : {1, 2, 3, 4, 5, 16, 17, 18, 19, 64, 65, 1000, 1001}) {
    for (size_t rows : {3, 5}) {
      for (size_t count : counts({3})) {
        const std::vector<int16_t> w(rows * cols, INT16_MIN), x(count * cols, INT16_MIN);
        EXPECT_EQ(run(w.data(), x.data(), rows, cols, count),
                  std::vector<int32_t>(rows * count, wrapped[cols % 4]))
            << rows << "x" << cols;
      }
    }
  }
}

TEST_P(Kernel, NoRowsOrNoInputsTouchNothing) {
  guarded g(64);
  const auto *none = static_cast<const int16_t *>(g.unreadable());
  for (auto [rows, count] : {std::pair{0, 3}, {-1, 3}, {INT32_MIN, 3}, {4, 0}, {4, -1}}) {
    for (int32_t cols : {0, 5, -3}) {
      int32_t y[2] = {7, 7};
      GetParam()(none, none, y, rows, cols, count);
      EXPECT_EQ(y[0], 7) << rows << " rows, " << count << " inputs";
      EXPECT_EQ(y[1], 7);
    }
  }
}

TEST_P(Kernel, NoColumnsZeroEverySumAndReadNothing) {
  guarded g(64);
  const auto *none = static_cast<const int16_t *>(g.unreadable());
  for (int32_t cols : {0, -1, INT32_MIN})
    for (size_t rows : {1, 9, 33})
      for (size_t count : {1, 3})
        EXPECT_EQ(run(none, none, rows, static_cast<size_t>(cols), count),
                  std::vector<int32_t>(rows * count, 0))
            << rows << " rows, " << cols << " columns, " << count << " inputs";
}

// Weights and inputs at even offsets within a vector: the weights of a
// mapped model sit 24 bytes past a page, and a row of W3 can start anywhere.
TEST_P(Kernel, RowsAtEveryEvenOffset) {
  for (size_t cols : {3, 7, 16, 17, 32, 33, 64, 65, 256, 1000}) {
    for (size_t w_offset : {0, 2, 6, 18, 24, 30, 34, 62}) {
      for (size_t x_offset : {0, 2, 10, 24, 46}) {
        const size_t rows = 9;
        const auto w = random_values(rows * cols, static_cast<uint32_t>(cols + w_offset));
        const auto x = random_values(5 * cols, static_cast<uint32_t>(x_offset));
        guarded gw(w.size() * 2), gx(x.size() * 2);
        const int16_t *wp = gw.at_start(w, w_offset), *xp = gx.at_start(x, x_offset);
        for (size_t count : counts({1, 2, 5}))
          EXPECT_EQ(run(wp, xp, rows, cols, count), reference_sums(wp, xp, rows, cols, count))
              << rows << "x" << cols << " w+" << w_offset << " x+" << x_offset << ", " << count
              << " inputs";
      }
    }
  }
}

// Long rows are read by the row kernel from their first aligned element
// on: beyond a core's L2 by every variant, where all rows start at the same
// offset within a vector; at any size by x86-64-v4, whose masked loads let
// rows differ in offset, every 1 to 32 rows repeating the same one, the
// bands of rows summed together cut to whole repeats and the rest read
// unaligned. Where rows of whole vectors start a multiple of four bytes
// past a 64-byte boundary, x86-64-v4 loads the vector that neighbouring
// rows share once: bands of many rows, their sums leaving in tiles of eight
// rows with one (267, 520 rows) or seven (123) left over, bands cut a row
// short so that they do not start a multiple of 4 KiB apart (64 x 256,
// 128 x 1024), bands of one row (9 rows) and of none (7).
// Every even offset of the matrix within 64 bytes after an unreadable
// page, and the matrix ending at one.
TEST_P(Kernel, LongRowsAtEveryEvenOffset) {
  const struct {
    size_t rows, cols;
  } shapes[] = {{520, 1024}, {267, 256},  {267, 257}, {267, 258}, {267, 260},
                {267, 264},  {267, 272},  {131, 264}, {37, 1000}, {123, 256},
                {64, 256},   {128, 1024}, {9, 512},   {7, 256}};
  for (const auto &s : shapes) {
    const auto w = random_values(s.rows * s.cols, static_cast<uint32_t>(s.cols));
    const auto x = random_values(s.cols, 100);
    const auto want = reference_sums(w.data(), x.data(), s.rows, s.cols, 1);
    guarded g(w.size() * 2 + 64);
    for (size_t offset = 0; offset < 64; offset += 2)
      ASSERT_EQ(run(g.at_start(w, offset), x.data(), s.rows, s.cols), want)
          << s.rows << "x" << s.cols << " w+" << offset;
    ASSERT_EQ(run(g.at_end(w), x.data(), s.rows, s.cols), want)
        << s.rows << "x" << s.cols << " ending at the guard";
  }
}

// Matrices beyond the L2 and the L3 of a core, whose rows are prefetched
// ahead of their loads: rows at a shared offset (read aligned) and at two
// (read unaligned), from the mapping's offset and ending at the guard page,
// which the prefetches reach past without a fault.
TEST_P(Kernel, PrefetchedMatricesAtTheMappingsOffsetAndEndingAtUnreadableMemory) {
  const struct { size_t rows, cols; } shapes[] = {{4104, 1024}, {2100, 2000}};
  for (const auto &s : shapes) {
    const auto w = random_values(s.rows * s.cols, static_cast<uint32_t>(s.rows));
    const auto x = random_values(s.cols, 7);
    const auto want = reference_sums(w.data(), x.data(), s.rows, s.cols, 1);
    guarded g(w.size() * 2 + 64);
    ASSERT_EQ(run(g.at_start(w, 24), x.data(), s.rows, s.cols), want) << s.rows << "x" << s.cols;
    ASSERT_EQ(run(g.at_end(w), x.data(), s.rows, s.cols), want)
        << s.rows << "x" << s.cols << " ending at the guard";
  }
}

// The last weight of a model is the last two bytes of its mapping, and the
// last input the last element of its buffer: a vector load past either
// faults here, and so does one before the first.
TEST_P(Kernel, ArraysEndingAtUnreadableMemory) {
  const sweep &s = ends_sweep(GetParam());
  for (size_t cols : s.cols) {
    for (size_t rows : s.rows) {
      for (size_t count : s.counts) {
        const auto w = random_values(rows * cols, static_cast<uint32_t>(rows + cols));
        const auto x = random_values(count * cols, static_cast<uint32_t>(cols * 3 + count));
        guarded gw(w.size() * 2), gx(x.size() * 2), hw(w.size() * 2), hx(x.size() * 2);
        const int16_t *w_end = gw.at_end(w), *x_end = gx.at_end(x);
        const int16_t *w_start = hw.at_start(w, 0), *x_start = hx.at_start(x, 0);
        const auto want = reference_sums(w.data(), x.data(), rows, cols, count);
        const std::string shape = std::to_string(rows) + "x" + std::to_string(cols) + ", " +
                                  std::to_string(count) + " inputs";
        EXPECT_EQ(run(w_end, x_start, rows, cols, count), want) << "weights at end " << shape;
        EXPECT_EQ(run(w_start, x_end, rows, cols, count), want) << "inputs at end " << shape;
        EXPECT_EQ(run(w_end, x_end, rows, cols, count), want) << "both at end " << shape;
        EXPECT_EQ(run(w_start, x_start, rows, cols, count), want) << "both at start " << shape;
      }
    }
  }
}

// Row offsets past 2^31 elements. The matrix is untouched anonymous memory,
// all zero and backed by the shared zero page (a huge one where the kernel
// offers it, which saves most of the page faults), apart from its last row.
TEST_P(Kernel, MatrixOfMoreThanTwoToThe31Elements) {
  // The emulated x86-64-v4 build stands in where the processor lacks the
  // native one; the other emulated builds share its blocking.
  const bool v4_native = halvo::passes(halvo::read_cpu_words(), halvo::level::x86_64_v4);
  const bool stand_in = GetParam().variant.name == "x86_64_v4_emulated" && !v4_native;
  if ((GetParam().variant.emulated && !stand_in) || GetParam().variant.bound)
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

INSTANTIATE_TEST_SUITE_P(Kernels, Kernel, testing::ValuesIn(halvo_test::kernels_under_test()),
                         [](const testing::TestParamInfo<kernel_under_test> &info) {
                           return info.param.name();
                         });

}  // namespace
