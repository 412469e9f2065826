// The batched kernel and evaluator: every variant this processor runs, and
// the x86-64-v4 source built on emulated intrinsics, against a scalar sum
// per input and against halvo_eval nonce for nonce, for every batch size up
// to 17, with weights and inputs against unreadable pages.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "avx512_emulation.h"
#include "eval/batch.h"
#include "eval/dispatch.h"
#include "guarded.h"
#include "halvo.h"
#include "kernel_variants.h"
#include "sanitizers.h"
#include "test_models.h"

namespace {

using halvo::batch_matvec_fn;
using halvo_test::guarded;
using halvo_test::random_values;

using kernel = halvo_test::kernel_variant<batch_matvec_fn>;

std::vector<kernel> kernels() {
  return halvo_test::kernel_variants<batch_matvec_fn>(
      halvo::batch_matvec_sse2, halvo::batch_matvec_avx2, halvo::batch_matvec_avx512,
      halvo::batch_matvec_avx512_emulated, halvo::batch_matvec);
}

// The variants themselves, without the bound one, which is one of them.
std::vector<kernel> runnable_variants() {
  std::vector<kernel> v;
  for (const kernel &k : kernels())
    if (k.runs && k.name != "bound") v.push_back(k);
  return v;
}

// Input s is x[s * cols ...], its sums go to y[s * rows ...].
std::vector<int32_t> reference(const int16_t *w, const int16_t *x, size_t rows, size_t cols,
                               size_t count) {
  std::vector<int32_t> y(rows * count);
  for (size_t s = 0; s < count; s++) {
    for (size_t r = 0; r < rows; r++) {
      int64_t sum = 0;
      for (size_t c = 0; c < cols; c++) sum += int64_t{w[r * cols + c]} * x[s * cols + c];
      y[s * rows + r] = static_cast<int32_t>(static_cast<uint32_t>(sum));
    }
  }
  return y;
}

class BatchMatvec : public testing::TestWithParam<kernel> {
 protected:
  void SetUp() override {
    if (!GetParam().runs) GTEST_SKIP() << GetParam().name << halvo_test::kLacksTheInstructionSet;
  }
  // The kernel's sums over fresh storage, the slot past the last checked
  // untouched.
  std::vector<int32_t> run(const int16_t *w, const int16_t *x, size_t rows, size_t cols,
                           size_t count) {
    std::vector<int32_t> y(rows * count + 1, 0x5a5a5a5a);
    GetParam().fn(w, x, y.data(), static_cast<int32_t>(rows), static_cast<int32_t>(cols),
                  static_cast<int32_t>(count));
    EXPECT_EQ(y.back(), 0x5a5a5a5a) << "wrote past the last sum";
    y.pop_back();
    return y;
  }
};

// Around every vector width and both sides of it; 100 and 1000 end in a
// partial vector at every width.
const size_t kCols[] = {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 256, 1000};
// Whole blocks of four rows, and blocks with one to three rows left over.
const size_t kRows[] = {1, 3, 4, 5, 8, 9};

TEST_P(BatchMatvec, EveryInputCountMatchesTheScalarSums) {
  for (size_t cols : kCols) {
    for (size_t rows : kRows) {
      const auto w = random_values(rows * cols, static_cast<uint32_t>(rows * 7919 + cols));
      const auto x = random_values(17 * cols, static_cast<uint32_t>(cols));
      for (size_t count = 1; count <= 17; count++)
        ASSERT_EQ(run(w.data(), x.data(), rows, cols, count),
                  reference(w.data(), x.data(), rows, cols, count))
            << rows << "x" << cols << ", " << count << " inputs";
    }
  }
}

TEST_P(BatchMatvec, SumsWrapAt32Bits) {
  // Every product of -32768 by -32768 is 2^30, so a row of n of them sums to
  // (n mod 4) * 2^30, wrapped.
  const int32_t wrapped[4] = {0, 1 << 30, INT32_MIN, -(1 << 30)};
  for (size_t cols : {1, 2, 3, 4, 5, 16, 17, 18, 19, 64, 65, 1000, 1001}) {
    const size_t rows = 5, count = 3;
    const std::vector<int16_t> w(rows * cols, INT16_MIN), x(count * cols, INT16_MIN);
    EXPECT_EQ(run(w.data(), x.data(), rows, cols, count),
              std::vector<int32_t>(rows * count, wrapped[cols % 4]))
        << cols;
  }
}

// Weights and inputs at even offsets within a vector: the weights of a
// mapped model sit 24 bytes past a page, and a row of W3 can start anywhere.
TEST_P(BatchMatvec, RowsAtEveryEvenOffset) {
  for (size_t cols : {16, 32, 64, 256}) {
    for (size_t w_offset : {0, 2, 6, 24, 30, 34, 62}) {
      for (size_t x_offset : {0, 24, 46}) {
        const size_t rows = 9;
        const auto w = random_values(rows * cols, static_cast<uint32_t>(cols + w_offset));
        const auto x = random_values(5 * cols, static_cast<uint32_t>(x_offset));
        guarded gw(w.size() * 2), gx(x.size() * 2);
        const int16_t *wp = gw.at_start(w, w_offset), *xp = gx.at_start(x, x_offset);
        for (size_t count : {1, 2, 5})
          EXPECT_EQ(run(wp, xp, rows, cols, count), reference(wp, xp, rows, cols, count))
              << rows << "x" << cols << " w+" << w_offset << " x+" << x_offset << ", " << count
              << " inputs";
      }
    }
  }
}

// The last weight of a model is the last two bytes of its mapping, and the
// last input the last element of its buffer: a vector load past either
// faults here, and so does one before the first.
TEST_P(BatchMatvec, ArraysEndingAtUnreadableMemory) {
  for (size_t cols : {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 65, 100}) {
    for (size_t rows : {1, 4, 5, 9}) {
      for (size_t count : {1, 2, 3, 5, 17}) {
        const auto w = random_values(rows * cols, static_cast<uint32_t>(rows + cols));
        const auto x = random_values(count * cols, static_cast<uint32_t>(cols * 3 + count));
        guarded gw(w.size() * 2), gx(x.size() * 2), hw(w.size() * 2), hx(x.size() * 2);
        const int16_t *w_end = gw.at_end(w), *x_end = gx.at_end(x);
        const int16_t *w_start = hw.at_start(w, 0), *x_start = hx.at_start(x, 0);
        const auto want = reference(w.data(), x.data(), rows, cols, count);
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

TEST_P(BatchMatvec, NoRowsOrNoInputsTouchNothing) {
  guarded g(64);
  const auto *none = static_cast<const int16_t *>(g.unreadable());
  for (auto [rows, count] : {std::pair{0, 3}, {-1, 3}, {INT32_MIN, 3}, {4, 0}, {4, -1}}) {
    for (int32_t cols : {0, 5, -3}) {
      int32_t y[2] = {7, 7};
      GetParam().fn(none, none, y, rows, cols, count);
      EXPECT_EQ(y[0], 7) << rows << " rows, " << count << " inputs";
      EXPECT_EQ(y[1], 7);
    }
  }
}

TEST_P(BatchMatvec, NoColumnsZeroEverySumAndReadNothing) {
  guarded g(64);
  const auto *none = static_cast<const int16_t *>(g.unreadable());
  for (int32_t cols : {0, -1, INT32_MIN})
    for (size_t rows : {1, 9})
      for (size_t count : {1, 3})
        EXPECT_EQ(run(none, none, rows, static_cast<size_t>(cols), count),
                  std::vector<int32_t>(rows * count, 0));
}

INSTANTIATE_TEST_SUITE_P(Variants, BatchMatvec, testing::ValuesIn(kernels()),
                         [](const testing::TestParamInfo<kernel> &info) {
                           return info.param.name;
                         });

using digests = std::vector<std::array<unsigned char, 32>>;

std::array<unsigned char, 32> make_seed(unsigned salt) {
  std::array<unsigned char, 32> s;
  for (int i = 0; i < 32; i++) s[i] = static_cast<unsigned char>(i * 73 + salt * 151 + 5);
  return s;
}

digests one_at_a_time(const halvo_model &m, const unsigned char *seed, uint32_t first,
                      uint32_t count) {
  digests d(count);
  for (uint32_t i = 0; i < count; i++) halvo_eval(&m, seed, first + i, d[i].data());
  return d;
}

digests batched(const halvo_model &m, const unsigned char *seed, uint32_t first, uint32_t count,
                batch_matvec_fn kernel, int32_t batch) {
  digests d(count);
  for (auto &x : d) x.fill(0x5a);
  halvo::batch_evaluate(m, seed, first, count, d.data()->data(), kernel, batch);
  return d;
}

TEST(BatchEval, EveryVariantAndBatchSizeMatchHalvoEval) {
  const std::vector<kernel> variants = runnable_variants();
  uint64_t weight_seed = 1;
  int turn = 0;
  for (int32_t dim : {64, 320, 1024}) {
    for (int32_t hidden : {1, 7, 17, 100, 1000}) {
      const int32_t layers = 1 + turn % 2;
      const auto kind = halvo_test::kWeightKinds[turn++ % 4];
      const auto weights = recipe_weights(kind, size_t{3} * layers * dim * hidden, weight_seed++);
      halvo_test::open_model m(layers, dim, hidden, weights);
      ASSERT_TRUE(m.ok());
      const auto seed = make_seed(static_cast<unsigned>(dim + hidden));
      // Every other model's nonces run through 2^32 - 1 to 0.
      const uint32_t first = turn % 2 ? 0xfffffff5u : 1000u * static_cast<uint32_t>(hidden);
      const uint32_t count = 19;
      const digests want = one_at_a_time(m.get(), seed.data(), first, count);
      // Every batch size on the smaller models; on the two largest, sizes
      // with and without a remainder, which keeps the sanitized builds quick.
      std::vector<int32_t> sizes = {1, 2, 3, 5, 16, 17};
      if (size_t{static_cast<size_t>(dim)} * hidden < 300000)
        for (int32_t b = 4; b <= 15; b++)
          if (b != 5) sizes.push_back(b);
      for (const kernel &k : variants)
        for (int32_t batch : sizes)
          ASSERT_EQ(batched(m.get(), seed.data(), first, count, k.fn, batch), want)
              << layers << "x" << dim << "x" << hidden << " " << halvo_test::weight_kind_name(kind)
              << ", " << k.name << ", batches of " << batch;
    }
  }
}

// What the tool calls: the bound kernel, its batch size, and the counts
// around it.
TEST(BatchEval, BoundKernelForAnyCount) {
  const std::vector<int16_t> weights =
      recipe_weights(halvo_test::weight_kind::full, size_t{3} * 2 * 256 * 100, 77);
  halvo_test::open_model m(2, 256, 100, weights);
  ASSERT_TRUE(m.ok());
  const auto seed = make_seed(4);
  const auto k = static_cast<uint32_t>(halvo::batch_size);
  for (uint32_t count : {0u, 1u, k - 1, k, k + 1, 2 * k + 7}) {
    digests got(count + 1);
    for (auto &x : got) x.fill(0x5a);
    halvo::batch_eval(m.get(), seed.data(), 123, count, got.data()->data());
    const std::array<unsigned char, 32> after = got.back();
    got.pop_back();
    EXPECT_EQ(got, one_at_a_time(m.get(), seed.data(), 123, count)) << count << " nonces";
    for (unsigned char b : after) ASSERT_EQ(b, 0x5a) << "wrote past the last digest";
  }
}

TEST(BatchEval, ClosedRecordGivesZeroDigests) {
  const halvo_model closed{};
  const auto seed = make_seed(1);
  for (const kernel &k : runnable_variants())
    EXPECT_EQ(batched(closed, seed.data(), 5, 20, k.fn, 16), digests(20)) << k.name;
}

// The record only carries the dimensions, and a weight read through its
// null pointer would be a segmentation fault rather than an abort. Sixteen
// states and gates of 2^30 elements each are 64 GiB of signs, far past the
// limit; sized in 32-bit arithmetic they would wrap to nothing.
[[noreturn]] void batch_under_address_limit() {
  rlimit rl{};
  getrlimit(RLIMIT_AS, &rl);
  FILE *f = std::fopen("/proc/self/statm", "r");
  size_t pages = 0;
  if (f == nullptr || std::fscanf(f, "%zu", &pages) != 1) _exit(5);
  std::fclose(f);
  rl.rlim_cur = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{1} << 28);
  if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(5);
  halvo_model m{};
  m.layers = 1;
  m.dim = 1 << 30;
  m.hidden = 1 << 30;
  unsigned char seed[32] = {};
  std::vector<unsigned char> out(32 * 16);
  halvo::batch_eval(m, seed, 0, 16, out.data());
  _exit(6);
}

TEST(BatchEvalDeathTest, AbortsWhenScratchCannotBeHad) {
#ifdef HALVO_SANITIZED_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator reserves more address space than the limit allows";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(batch_under_address_limit(), testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
