// halvo_eval: constructed models whose digests follow from the rules alone,
// agreement with the reference evaluator over random models on every kernel
// variant this processor runs, wrapping sums, buffer aliasing, closed
// records, concurrent callers, one workspace through models of growing
// size, and abort() when scratch cannot be had.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "avx512_emulation.h"
#include "eval/eval.h"
#include "halvo.h"
#include "kernels_under_test.h"
#include "reference_eval.h"
#include "sanitizers.h"
#include "test_models.h"

namespace {

using halvo_test::constant_weights;
using halvo_test::digest_bytes;
using halvo_test::open_model;
using halvo_test::recipe_weights;
using halvo_test::reference_digest;
using halvo_test::weight_kind;

using seed_bytes = std::array<unsigned char, 32>;

seed_bytes make_seed(unsigned salt) {
  seed_bytes s;
  for (int i = 0; i < 32; i++) s[i] = static_cast<unsigned char>(i * 73 + salt * 151 + 5);
  return s;
}

digest_bytes eval(const halvo_model &m, const seed_bytes &seed, uint32_t nonce) {
  digest_bytes d;
  d.fill(0xa5);
  halvo_eval(&m, seed.data(), nonce, d.data());
  return d;
}

// Bytes [from, to) set to 0xff, the rest zero.
digest_bytes ones_between(int from, int to) {
  digest_bytes d{};
  for (int i = from; i < to; i++) d[i] = 0xff;
  return d;
}

const uint32_t kNonces[] = {0, 1, 0x80000000u, 0xffffffffu, 0x2545f491u};

TEST(Eval, ZeroWeightsGiveAZeroDigest) {
  // Every gate is +1, every output sum 0, every state element -1.
  const struct { int32_t layers, dim, hidden; } shapes[] = {{1, 64, 1}, {2, 256, 17}, {3, 320, 8}};
  for (const auto &s : shapes) {
    open_model m(s.layers, s.dim, s.hidden, constant_weights(s.layers, s.dim, s.hidden, 0, 0, 0));
    ASSERT_TRUE(m.ok());
    for (unsigned salt = 0; salt < 3; salt++)
      for (uint32_t nonce : kNonces)
        EXPECT_EQ(eval(m.get(), make_seed(salt), nonce), digest_bytes{}) << s.dim << "/" << nonce;
  }
}

TEST(Eval, PositiveW3SetsEveryStateElement) {
  // W1 = W2 = 0 makes every gate +1 and W3 = +1 every output sum positive;
  // the digest then shows how the fold shares bits above 256 elements.
  const struct {
    int32_t dim;
    digest_bytes digest;
  } cases[] = {
      {64, ones_between(0, 8)},
      {256, ones_between(0, 32)},
      {320, ones_between(8, 32)},
      {512, digest_bytes{}},
  };
  for (const auto &c : cases) {
    for (int32_t hidden : {1, 5}) {
      open_model m(1, c.dim, hidden, constant_weights(1, c.dim, hidden, 0, 0, 1));
      ASSERT_TRUE(m.ok());
      for (uint32_t nonce : kNonces)
        EXPECT_EQ(eval(m.get(), make_seed(nonce % 7), nonce), c.digest)
            << "dim " << c.dim << " hidden " << hidden;
    }
  }
}

TEST(Eval, GateTreatsZeroAsNegative) {
  // Rows of W1 and W2 are 0, the starting state x (sum +64) or its negation
  // (sum -64), cycling through the cases below; W3 row j has a single +1 in
  // column j mod hidden, so state element j, and digest bit j, shows gate
  // element j mod hidden. Widths 15 and 64 put every case both in whole
  // vectors of the gate and in its tail.
  const seed_bytes seed = make_seed(3);
  const uint32_t nonce = 77;
  std::vector<int16_t> x(64);
  halvo_expand(seed.data(), nonce, x.data(), 64);
  std::vector<int16_t> minus_x(64), zero(64, 0);
  for (int i = 0; i < 64; i++) minus_x[i] = static_cast<int16_t>(-x[i]);
  const struct {
    const std::vector<int16_t> &w1, &w2;
    bool gate_positive;
  } cases[] = {
      {zero, zero, true},    {zero, x, false},    {x, zero, false},         {x, x, true},
      {minus_x, zero, true}, {minus_x, x, false}, {minus_x, minus_x, true},
  };
  constexpr int kCases = 7;
  for (int32_t hidden : {1, 15, 64}) {
    for (int shift = 0; shift < (hidden == 1 ? kCases : 1); shift++) {
      std::vector<int16_t> w1, w2, w3(64 * hidden, 0);
      for (int32_t r = 0; r < hidden; r++) {
        const auto &c = cases[(r + shift) % kCases];
        w1.insert(w1.end(), c.w1.begin(), c.w1.end());
        w2.insert(w2.end(), c.w2.begin(), c.w2.end());
      }
      digest_bytes expected{};
      for (int j = 0; j < 64; j++) {
        w3[j * hidden + j % hidden] = 1;
        if (cases[(j % hidden + shift) % kCases].gate_positive)
          expected[j / 8] |= static_cast<unsigned char>(1 << (j % 8));
      }
      std::vector<int16_t> w = w1;
      w.insert(w.end(), w2.begin(), w2.end());
      w.insert(w.end(), w3.begin(), w3.end());
      open_model m(1, 64, hidden, w);
      ASSERT_TRUE(m.ok());
      EXPECT_EQ(eval(m.get(), seed, nonce), expected) << "hidden " << hidden << " shift " << shift;
    }
  }
}

TEST(Eval, SumsWrapAt32Bits) {
  // Exact sums would be negative here; wrapped to 32 bits they are positive.
  // W3 with 65537 columns of -32768 under a gate of all +1 sums to
  // -2^31 - 32768.
  {
    const int32_t hidden = 65537;
    const std::vector<int16_t> w = constant_weights(1, 64, hidden, 0, 0, -32768);
    open_model m(1, 64, hidden, w);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(eval(m.get(), make_seed(1), 9), ones_between(0, 8));
    EXPECT_EQ(reference_digest(1, 64, hidden, w.data(), make_seed(1).data(), 9),
              ones_between(0, 8));
  }
  // A first layer sets all 65600 state elements to +1; the second layer's W1
  // row of -32768 then sums to -32768 * 65600, which wraps positive, so the
  // gate is -1 and so is every new state element. Exact sums would leave
  // every element +1: an odd count (257) in bits 0-63 only.
  {
    const int32_t dim = 65600;
    std::vector<int16_t> w = constant_weights(1, dim, 1, 0, 0, 1);
    const std::vector<int16_t> second = constant_weights(1, dim, 1, -32768, 0, 1);
    w.insert(w.end(), second.begin(), second.end());
    open_model m(2, dim, 1, w);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(eval(m.get(), make_seed(2), 10), digest_bytes{});
    EXPECT_EQ(reference_digest(2, dim, 1, w.data(), make_seed(2).data(), 10), digest_bytes{});
  }
}

struct random_model {
  int32_t layers, dim, hidden;
  weight_kind kind;
  std::vector<int16_t> weights;
};

// Every dim/hidden pair, with the layer count and two weight kinds turning
// over so that each kind meets small and large shapes.
std::vector<random_model> random_models() {
  std::vector<random_model> v;
  uint64_t seed = 1;
  int turn = 0;
  for (int32_t dim : {64, 128, 256, 320, 1024}) {
    for (int32_t hidden : {1, 7, 8, 17, 100, 1000}) {
      for (int k = 0; k < 2; k++, turn++) {
        const int32_t layers = 1 + turn % 4;
        const weight_kind kind = halvo_test::kWeightKinds[turn % 4];
        const size_t count = 3 * size_t{static_cast<size_t>(layers)} * dim * hidden;
        v.push_back({layers, dim, hidden, kind, recipe_weights(kind, count, seed++)});
      }
    }
  }
  return v;
}

std::string describe(const random_model &r) {
  return std::to_string(r.layers) + "x" + std::to_string(r.dim) + "x" + std::to_string(r.hidden) +
         " " + halvo_test::weight_kind_name(r.kind);
}

TEST(Eval, EveryVariantMatchesTheReference) {
  const std::vector<halvo_test::variant_under_test> variants = halvo_test::runnable_variants();
  for (const random_model &r : random_models()) {
    open_model m(r.layers, r.dim, r.hidden, r.weights);
    ASSERT_TRUE(m.ok()) << describe(r);
    for (int i = 0; i < 3; i++) {
      const seed_bytes seed = make_seed(static_cast<unsigned>(r.dim + i));
      const uint32_t nonce = kNonces[(r.hidden + i) % 5];
      const digest_bytes expected =
          reference_digest(r.layers, r.dim, r.hidden, r.weights.data(), seed.data(), nonce);
      EXPECT_EQ(eval(m.get(), seed, nonce), expected) << describe(r) << " halvo_eval";
      for (const halvo_test::variant_under_test &v : variants) {
        digest_bytes d;
        d.fill(0x5a);
        halvo::evaluate(m.get(), seed.data(), nonce, d.data(), v.matvec);
        EXPECT_EQ(d, expected) << describe(r) << " " << v.name;
      }
    }
  }
}

// One thread's workspace through the single evaluation, fit first to a
// small model's passes, then used for larger models and again for the
// small one: each evaluation must refit it. Unfit, the next model's vectors
// overlap one another inside the block (a wrong digest, which release
// builds see), and the largest one's run past it (which ASan reports).
TEST(Eval, OneWorkspaceServesSmallThenLargerModels) {
  const random_model shapes[] = {
      {1, 64, 1, weight_kind::full, recipe_weights(weight_kind::full, 3 * 64 * 1, 41)},
      {2, 512, 64, weight_kind::full, recipe_weights(weight_kind::full, 2 * 3 * 512 * 64, 42)},
      {1, 64, 8192, weight_kind::full, recipe_weights(weight_kind::full, 3 * 64 * 8192, 43)},
      {1, 64, 1, weight_kind::full, recipe_weights(weight_kind::full, 3 * 64 * 1, 41)},
  };
  const seed_bytes seed = make_seed(21);
  const uint32_t nonces[] = {7, 8};
  // Every digest wanted and every model opened first, so that no allocation
  // follows an evaluation but a failure's message.
  std::vector<digest_bytes> want;
  for (const random_model &r : shapes)
    for (uint32_t nonce : nonces)
      want.push_back(
          reference_digest(r.layers, r.dim, r.hidden, r.weights.data(), seed.data(), nonce));
  halvo::workspace ws;
  std::vector<std::unique_ptr<open_model>> models;
  for (const random_model &r : shapes) {
    models.push_back(std::make_unique<open_model>(r.layers, r.dim, r.hidden, r.weights));
    ASSERT_TRUE(models.back()->ok()) << describe(r);
  }
  ASSERT_TRUE(ws.fit(models[0]->get(), halvo::batch_size));
  for (size_t i = 0; i < std::size(shapes); i++)
    for (size_t j = 0; j < std::size(nonces); j++) {
      digest_bytes d;
      d.fill(0x5a);
      halvo::evaluate(models[i]->get(), seed.data(), nonces[j], d.data(), ws);
      EXPECT_EQ(d, want[2 * i + j]) << describe(shapes[i]) << ", nonce " << nonces[j];
    }
}

TEST(Eval, DigestBufferMayBeTheSeedAndItsContentsDoNotMatter) {
  const random_model r{2, 320, 17, weight_kind::full,
                       recipe_weights(weight_kind::full, 2 * 3 * 320 * 17, 99)};
  open_model m(r.layers, r.dim, r.hidden, r.weights);
  ASSERT_TRUE(m.ok());
  const seed_bytes seed = make_seed(8);
  const digest_bytes expected =
      reference_digest(r.layers, r.dim, r.hidden, r.weights.data(), seed.data(), 5);
  for (unsigned char fill : {0x00, 0xff, 0x3c}) {
    digest_bytes d;
    d.fill(fill);
    halvo_eval(&m.get(), seed.data(), 5, d.data());
    EXPECT_EQ(d, expected) << int{fill};
  }
  seed_bytes shared = seed;
  halvo_eval(&m.get(), shared.data(), 5, shared.data());
  EXPECT_EQ(shared, expected);
}

TEST(Eval, ClosedRecordGivesZeroDigest) {
  halvo_model failed;
  std::memset(&failed, 0xa5, sizeof failed);
  ASSERT_EQ(halvo_open("/nonexistent/model.hlvo", &failed), HALVO_ERR_OPEN);

  halvo_test::temp_dir dir;
  const std::string path = dir.file("m.hlvo");
  halvo_test::write_file(path,
                         halvo_test::model_file(1, 64, 1, constant_weights(1, 64, 1, 0, 0, 1)));
  halvo_model closed;
  ASSERT_EQ(halvo_open(path.c_str(), &closed), HALVO_OK);
  ASSERT_NE(eval(closed, make_seed(0), 0), digest_bytes{});
  halvo_close(&closed);

  for (const halvo_model *m : {&failed, &closed})
    for (uint32_t nonce : kNonces) EXPECT_EQ(eval(*m, make_seed(1), nonce), digest_bytes{});
}

TEST(Eval, ConcurrentCallersGetTheSingleThreadedDigests) {
  std::vector<random_model> shapes;
  for (auto [l, n, m, k] :
       {std::tuple{2, 256, 100, weight_kind::full}, std::tuple{1, 64, 7, weight_kind::ternary},
        std::tuple{3, 320, 17, weight_kind::extreme}})
    shapes.push_back({l, n, m, k, recipe_weights(k, size_t{3} * l * n * m, 40u + l)});
  std::vector<std::unique_ptr<open_model>> models;
  for (const auto &s : shapes) {
    models.push_back(std::make_unique<open_model>(s.layers, s.dim, s.hidden, s.weights));
    ASSERT_TRUE(models.back()->ok());
  }
  constexpr uint32_t kPerThread = 40;
  constexpr int kThreads = 12;
  std::vector<std::vector<digest_bytes>> expected(models.size());
  for (size_t i = 0; i < models.size(); i++)
    for (uint32_t n = 0; n < kThreads * kPerThread; n++)
      expected[i].push_back(eval(models[i]->get(), make_seed(0), n));

  // Threads 0-5 share the first record; the others spread over all three.
  std::vector<std::vector<digest_bytes>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      const size_t which = t < 6 ? 0 : t % models.size();
      for (uint32_t k = 0; k < kPerThread; k++) {
        const uint32_t nonce = static_cast<uint32_t>(t) * kPerThread + k;
        got[t].push_back(eval(models[which]->get(), make_seed(0), nonce));
      }
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < kThreads; t++) {
    const size_t which = t < 6 ? 0 : t % models.size();
    for (uint32_t k = 0; k < kPerThread; k++)
      ASSERT_EQ(got[t][k], expected[which][t * kPerThread + k]) << "thread " << t << " call " << k;
  }
}

// Bytes of large, separately mapped heap blocks, as the abort handler sees
// them: a scratch block obtained before the failure must be gone by then.
size_t heap_mapped_at_start;
void report_on_abort(int) {
  _exit(mallinfo2().hblkhd == heap_mapped_at_start ? 3 : 4);
}

// The record only has to carry the dimensions: its scratch must fail before
// any weight is read.
[[noreturn]] void eval_under_address_limit(int32_t dim, int32_t hidden) {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  const rlim_t limit = pages * sysconf(_SC_PAGESIZE) + (rlim_t{1} << 30);
  const rlimit rl{limit, limit};
  if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(5);
  heap_mapped_at_start = mallinfo2().hblkhd;
  std::signal(SIGABRT, report_on_abort);

  halvo_model m{};
  m.layers = 1;
  m.dim = dim;
  m.hidden = hidden;
  unsigned char seed[32] = {};
  unsigned char digest[32];
  halvo_eval(&m, seed, 0, digest);
  _exit(6);
}

TEST(EvalDeathTest, AbortsWhenScratchCannotBeHad) {
#ifdef HALVO_SANITIZED_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator reserves more address space than the limit allows";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 3: abort() ran with no scratch block left mapped.
  // 4 GiB of signs, past 32 bits: sized in 32-bit arithmetic it would wrap
  // to nothing, and the expansion would write through it.
  EXPECT_EXIT(eval_under_address_limit(1 << 30, 1 << 30), testing::ExitedWithCode(3), "");
  // 256 MiB of signs that fit, then 1 GiB of sums that do not.
  EXPECT_EXIT(eval_under_address_limit(64, 1 << 27), testing::ExitedWithCode(3), "");
}

}  // namespace
