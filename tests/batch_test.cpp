// The batched evaluator: on every batched kernel this processor runs, and on
// the sources for newer instruction sets built on emulated intrinsics (the
// x86-64-v4 form and the vpdpwssd ones), against halvo_eval nonce
// for nonce, for every batch size up to 17; on the bound kernel for counts
// around its batch size; over lists of pairs with mixed and repeated seeds;
// narrower passes for wide models, and a workspace within a single
// evaluation's memory and a pass's bound; one workspace across models; its
// scratch sized in 64-bit arithmetic, and a fit that fails leaving it empty.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "avx512_emulation.h"
#include "eval/eval.h"
#include "halvo.h"
#include "kernels_under_test.h"
#include "sanitizers.h"
#include "test_models.h"

namespace {

using halvo::batch_kernel_entry;
using halvo_test::runnable_batch_kernels;
using halvo_test::variant_under_test;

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
                const batch_kernel_entry &kernel, int32_t batch) {
  digests d(count);
  for (auto &x : d) x.fill(0x5a);
  halvo::workspace ws;
  halvo::batched_eval(m, seed, first, count, d.data()->data(), kernel, batch, ws);
  return d;
}

// One batched kernel of every level, as a test parameter, so that the
// levels run as tests of their own; those this process cannot run are
// skipped, their emulated builds running instead.
class BatchKernel : public testing::TestWithParam<variant_under_test> {
 protected:
  void SetUp() override {
    if (!GetParam().runs) GTEST_SKIP() << GetParam().name << halvo_test::left_out_because();
  }
};

std::vector<variant_under_test> batch_kernels_of_every_level() {
  std::vector<variant_under_test> all = halvo_test::batch_kernels_under_test();
  std::erase_if(all, [](const variant_under_test &v) { return v.bound; });
  return all;
}

TEST_P(BatchKernel, EveryBatchSizeMatchesHalvoEval) {
  const variant_under_test &v = GetParam();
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
      for (int32_t batch : sizes)
        ASSERT_EQ(batched(m.get(), seed.data(), first, count, v.batch, batch), want)
            << layers << "x" << dim << "x" << hidden << " " << halvo_test::weight_kind_name(kind)
            << ", batches of " << batch;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, BatchKernel, testing::ValuesIn(batch_kernels_of_every_level()),
                         [](const testing::TestParamInfo<variant_under_test> &info) {
                           return info.param.name;
                         });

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
    halvo::workspace ws;
    halvo::batched_eval(m.get(), seed.data(), 123, count, got.data()->data(), ws);
    const std::array<unsigned char, 32> after = got.back();
    got.pop_back();
    EXPECT_EQ(got, one_at_a_time(m.get(), seed.data(), 123, count)) << count << " nonces";
    for (unsigned char b : after) ASSERT_EQ(b, 0x5a) << "wrote past the last digest";
  }
}

// Lanes of one batch that share nothing, or a seed, or a nonce, or the
// whole pair: a lane that took its neighbour's seed or nonce, or a batch
// that kept the previous batch's states, gives a digest of another pair.
TEST(BatchEval, PairsOfAnySeedsMatchHalvoEval) {
  const std::vector<int16_t> weights =
      recipe_weights(halvo_test::weight_kind::full, size_t{3} * 2 * 320 * 17, 91);
  halvo_test::open_model m(2, 320, 17, weights);
  ASSERT_TRUE(m.ok());
  std::vector<halvo::seed_nonce> pairs;
  const auto add = [&](unsigned salt, uint32_t nonce) {
    halvo::seed_nonce p{};
    const auto seed = make_seed(salt);
    std::copy(seed.begin(), seed.end(), p.seed);
    p.nonce = nonce;
    pairs.push_back(p);
  };
  for (unsigned i = 0; i < 45; i++) {
    switch (i % 5) {
      case 0:
        add(i, 7 * i);
        break;  // a seed of its own
      case 1:
        add(3, 0xffffffffu - i);
        break;  // one seed, many nonces
      case 2:
        add(i, 5);
        break;  // one nonce, many seeds
      case 3:
        add(3, 0xffffffffu - (i - 2));
        break;  // a pair met before
      case 4:
        add(i % 2 ? 3 : i, 1000 + i);
        break;
    }
  }
  digests want(pairs.size());
  for (size_t i = 0; i < pairs.size(); i++)
    halvo_eval(&m.get(), pairs[i].seed, pairs[i].nonce, want[i].data());
  const auto run = [&](size_t count, auto evaluate) {
    digests got(count + 1);
    for (auto &x : got) x.fill(0x5a);
    evaluate(count, got.data()->data());
    for (unsigned char b : got.back()) EXPECT_EQ(b, 0x5a) << "wrote past the last digest";
    got.pop_back();
    return got;
  };
  for (const variant_under_test &v : runnable_batch_kernels())
    for (int32_t batch : {1, 4, 16, 32})
      ASSERT_EQ(run(pairs.size(),
                    [&](size_t count, unsigned char *out) {
                      halvo::workspace ws;
                      halvo::batched_eval(m.get(), pairs.data(), count, out, v.batch, batch, ws);
                    }),
                want)
          << v.name << ", batches of " << batch;
  for (size_t count : {size_t{0}, size_t{1}, pairs.size()})
    EXPECT_EQ(run(count,
                  [&](size_t c, unsigned char *out) {
                    halvo::workspace ws;
                    halvo::batched_eval(m.get(), pairs.data(), c, out, ws);
                  }),
              digests(want.begin(), want.begin() + static_cast<ptrdiff_t>(count)))
        << count << " pairs on the bound kernel";
}

// One workspace through models of other shapes, larger and smaller, and
// through single evaluations between batches: what a smaller model leaves
// in it, or a wider pass, must not show in the next model's digests.
TEST(BatchEval, OneWorkspaceServesModelsOfAnyShape) {
  struct shape {
    int32_t layers, dim, hidden;
  };
  const shape shapes[] = {{1, 64, 3}, {2, 320, 100}, {1, 128, 1}, {2, 320, 100}, {1, 64, 3}};
  halvo::workspace ws;
  const auto seed = make_seed(9);
  uint64_t weight_seed = 300;
  for (const shape &sh : shapes) {
    const auto weights = recipe_weights(halvo_test::weight_kind::full,
                                        size_t{3} * sh.layers * sh.dim * sh.hidden, weight_seed++);
    halvo_test::open_model m(sh.layers, sh.dim, sh.hidden, weights);
    ASSERT_TRUE(m.ok());
    const digests want = one_at_a_time(m.get(), seed.data(), 40, 21);
    for (int32_t batch : {5, 64}) {
      digests got(21);
      halvo::batched_eval(m.get(), seed.data(), 40, 21, got.data()->data(),
                          halvo::bound_batch_kernel(), batch, ws);
      EXPECT_EQ(got, want) << sh.layers << "x" << sh.dim << "x" << sh.hidden << ", batches of "
                           << batch;
    }
    std::array<unsigned char, 32> single;
    halvo::evaluate(m.get(), seed.data(), 45, single.data(), ws);
    EXPECT_EQ(single, want[5]) << sh.layers << "x" << sh.dim << "x" << sh.hidden << ", single";
  }
}

// Models wide enough that a pass of batch_size would take more than
// kPassBytes: passes of 32 and of 16 evaluations, and one evaluation at a
// time, each over counts that leave a pass part full, for consecutive
// nonces and for lists of pairs alike.
TEST(BatchEval, WideModelsGetNarrowerPassesWithTheSameDigests) {
  struct wide_case {
    int32_t dim, hidden, width;
  };
  const wide_case cases[] = {{131072, 1, 32}, {262144, 3, 16}, {524288, 1, 0}};
  const auto seed = make_seed(12);
  uint64_t weight_seed = 500;
  for (const wide_case &c : cases) {
    const auto weights =
        recipe_weights(halvo_test::weight_kind::full, size_t{3} * c.dim * c.hidden, weight_seed++);
    halvo_test::open_model m(1, c.dim, c.hidden, weights);
    ASSERT_TRUE(m.ok());
    const std::string name = std::to_string(c.dim) + "x" + std::to_string(c.hidden);
    EXPECT_EQ(halvo::pass_width(m.get(), halvo::batch_size), c.width) << name;
    const uint32_t count = 37;
    const digests want = one_at_a_time(m.get(), seed.data(), 0xfffffff0u, count);
    halvo::workspace ws;
    digests got(count);
    halvo::batched_eval(m.get(), seed.data(), 0xfffffff0u, count, got.data()->data(), ws);
    EXPECT_EQ(got, want) << name << ", consecutive nonces";
    EXPECT_EQ(ws.width, c.width) << name;
    std::vector<halvo::seed_nonce> pairs(count);
    for (uint32_t i = 0; i < count; i++) {
      std::copy(seed.begin(), seed.end(), pairs[i].seed);
      pairs[i].nonce = 0xfffffff0u + i;
    }
    digests from_pairs(count);
    halvo::batched_eval(m.get(), pairs.data(), count, from_pairs.data()->data(), ws);
    EXPECT_EQ(from_pairs, want) << name << ", pairs";
  }
}

// A thread's workspace stays within a single evaluation's blocks and
// kPassBytes whatever the model's width, while the models of everyday
// sizes keep passes of batch_size. Only the dimensions are read: no model
// file is needed, and nothing is touched.
TEST(BatchEval, WorkspaceStaysNearOneEvaluationWhateverTheWidth) {
  struct shape {
    int32_t layers, dim, hidden;
    bool full_passes;
  };
  const shape shapes[] = {
      {4, 256, 1024, true},    {8, 1024, 4096, true},        {1, 64, 1, true},
      {1, 131072, 1, false},   {1, 4194304, 1, false},       {1, 16777216, 1, false},
      {1, 64, 1 << 22, false}, {1, 1 << 20, 1 << 10, false},
  };
  for (const shape &sh : shapes) {
    halvo_model m{};
    m.layers = sh.layers;
    m.dim = sh.dim;
    m.hidden = sh.hidden;
    const std::string name =
        std::to_string(sh.layers) + "x" + std::to_string(sh.dim) + "x" + std::to_string(sh.hidden);
    const size_t single = (size_t{static_cast<size_t>(sh.dim)} + sh.hidden) * sizeof(int16_t) +
                          (size_t{2} * sh.hidden + sh.dim) * sizeof(int32_t);
    halvo::workspace ws;
    ASSERT_TRUE(ws.fit(m, halvo::batch_size)) << name;
    EXPECT_LE(ws.bytes(), single + 256 + halvo::kPassBytes) << name;
    if (sh.full_passes) {
      EXPECT_EQ(ws.width, halvo::batch_size) << name;
    } else {
      EXPECT_LT(ws.width, halvo::batch_size) << name;
    }
  }
}

TEST(BatchEval, ClosedRecordGivesZeroDigests) {
  const halvo_model closed{};
  const auto seed = make_seed(1);
  for (const variant_under_test &v : runnable_batch_kernels())
    EXPECT_EQ(batched(closed, seed.data(), 5, 20, v.batch, 16), digests(20)) << v.name;
}

// In a death test's child: the address space limited to what the process
// maps now and 256 MiB more; exits with status 5 where it cannot be.
void limit_address_space() {
  rlimit rl{};
  getrlimit(RLIMIT_AS, &rl);
  FILE *f = std::fopen("/proc/self/statm", "r");
  size_t pages = 0;
  if (f == nullptr || std::fscanf(f, "%zu", &pages) != 1) _exit(5);
  std::fclose(f);
  rl.rlim_cur = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{1} << 28);
  if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(5);
}

// The record only carries the dimensions, and a weight read through its
// null pointer would be a segmentation fault rather than an abort. A
// workspace for sixteen evaluations of 2^30-element states and sums is
// hundreds of GiB, far past the limit; sized in 32-bit arithmetic it would
// wrap to nothing.
[[noreturn]] void batch_under_address_limit() {
  limit_address_space();
  halvo_model m{};
  m.layers = 1;
  m.dim = 1 << 30;
  m.hidden = 1 << 30;
  unsigned char seed[32] = {};
  std::vector<unsigned char> out(32 * 16);
  halvo::workspace ws;
  halvo::batched_eval(m, seed, 0, 16, out.data(), ws);
  _exit(6);
}

// Under the same limit a workspace's fit fails and leaves it empty, to be
// fit again to a model that fits.
[[noreturn]] void fit_under_address_limit() {
  limit_address_space();
  halvo_model small{}, wide{};
  small.layers = wide.layers = 1;
  small.dim = 64;
  wide.dim = 1 << 30;
  small.hidden = wide.hidden = 1;
  halvo::workspace ws;
  if (!ws.fit(small, halvo::batch_size)) _exit(6);
  if (ws.fit(wide, halvo::batch_size)) _exit(7);
  if (ws.bytes() != 0 || ws.signs != nullptr || ws.sums != nullptr || ws.x != nullptr ||
      ws.width != 0)
    _exit(8);
  if (!ws.fit(small, halvo::batch_size) || ws.width != halvo::batch_size) _exit(9);
  _exit(0);
}

TEST(BatchEvalDeathTest, FitFailsCleanlyWhenMemoryCannotBeHad) {
#ifdef HALVO_SANITIZED_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator reserves more address space than the limit allows";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fit_under_address_limit(), testing::ExitedWithCode(0), "");
}

TEST(BatchEvalDeathTest, AbortsWhenScratchCannotBeHad) {
#ifdef HALVO_SANITIZED_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator reserves more address space than the limit allows";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(batch_under_address_limit(), testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
