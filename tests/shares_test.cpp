// Checking shares: the zero-bit count against the search's own test, the
// verdicts, the set of accepted shares and its bounds, and the check of a
// list on either evaluator.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crossover.h"
#include "evaluator.h"
#include "search.h"
#include "shares.h"
#include "test_models.h"

namespace {

using halvo_services::share;
using halvo_services::share_check;
using halvo_services::share_set;
using halvo_services::share_verdict;

std::array<unsigned char, 32> digest_of_hex(const std::string &hex) {
  std::array<unsigned char, 32> d{};
  for (size_t i = 0; i < 32 && 2 * i < hex.size(); i++)
    d[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return d;
}

// A small model that the evaluations run on quickly, 2 layers of 64 by 128.
const halvo_test::open_model &small_model() {
  static const halvo_test::open_model m(
      2, 64, 128, halvo_test::recipe_weights(halvo_test::weight_kind::full, 6 * 64 * 128, 7));
  return m;
}

std::array<unsigned char, 32> eval_digest(const halvo_model &model, const unsigned char *seed,
                                          uint32_t nonce) {
  std::array<unsigned char, 32> d;
  halvo_eval(&model, seed, nonce, d.data());
  return d;
}

TEST(ZeroBits, CountsFromBitZeroOfByteZeroUpward) {
  const struct {
    std::string hex;  // the first bytes; the rest are zero
    int bits;
  } cases[] = {
      // Read as hex from the left this has 8 leading zero bits; from bit 0
      // of byte 0 upward, byte 0 gives 8 and byte 1 (0xe0) five more.
      {"00e0ca283e2e867fdd77b199618db4db3d1494793d96a9ff838c7c6c74c331bb", 13},
      {"01", 0},
      {"80", 7},
      {"02ff", 1},
      {"0001", 8},
      {"000080", 23},
      {"00000000000000000000000000000000000000000000000000000000000000"
       "80",
       255},
      {"", 256},
  };
  for (const auto &c : cases) {
    const auto d = digest_of_hex(c.hex);
    EXPECT_EQ(halvo_services::zero_bits(d.data()), c.bits) << c.hex;
    // The search's test is the same count: K zero bits pass up to the count.
    for (int k = 0; k <= 256; k++)
      ASSERT_EQ(halvo_services::has_zero_bits(d.data(), k), k <= c.bits) << c.hex << " " << k;
  }
}

TEST(ZeroBits, TheSearchHitsAreTheDigestsWithThatManyZeroBits) {
  const halvo_model &model = small_model().get();
  const std::array<unsigned char, 32> seed = digest_of_hex("0f0e0d0c0b0a09080706050403020100");
  constexpr uint32_t kCount = 3000;
  for (int k : {1, 3, 7, 8, 9}) {
    halvo_services::search_request req{&model, seed, 0, kCount, k, 0, 2};
    std::set<uint32_t> found;
    halvo_services::search_callbacks callbacks;
    callbacks.hit = [&](const halvo_services::search_hit &h) { found.insert(h.nonce); };
    halvo_services::run_search(req, callbacks);
    std::set<uint32_t> counted;
    for (uint32_t n = 0; n < kCount; n++)
      if (halvo_services::zero_bits(eval_digest(model, seed.data(), n).data()) >= k)
        counted.insert(n);
    EXPECT_EQ(found, counted) << k;
    EXPECT_FALSE(counted.empty()) << k;
  }
}

TEST(Verdicts, TheDigestFirstThenItsZeroBits) {
  const auto right = digest_of_hex("00e0ca28");
  auto wrong = right;
  wrong[31] ^= 1;
  const struct {
    const std::array<unsigned char, 32> &claimed;
    int min_zero_bits;
    share_verdict verdict;
  } cases[] = {
      {right, 0, share_verdict::ok},
      {right, 13, share_verdict::ok},
      {right, 14, share_verdict::too_few_zero_bits},
      {wrong, 0, share_verdict::mismatch},
      // A wrong claim is wrong whatever its bits.
      {wrong, 14, share_verdict::mismatch},
  };
  for (const auto &c : cases) {
    const share_check r = halvo_services::judge(right.data(), c.claimed.data(), c.min_zero_bits);
    EXPECT_EQ(r.verdict, c.verdict) << c.min_zero_bits;
    EXPECT_EQ(r.zero_bits, 13);
  }
  // The names every front end gives, as the tool's JSON spells its results.
  const std::pair<share_verdict, std::string_view> names[] = {
      {share_verdict::ok, "ok"},
      {share_verdict::mismatch, "mismatch"},
      {share_verdict::too_few_zero_bits, "too_few_zero_bits"},
      {share_verdict::duplicate, "duplicate"},
      {share_verdict::seed_full, "seed_full"},
      {share_verdict::error, "error"},
  };
  for (const auto &[v, name] : names) EXPECT_EQ(halvo_services::verdict_name(v), name);
}

std::array<unsigned char, 32> seed_number(int i) {
  std::array<unsigned char, 32> s{};
  s[5] = static_cast<unsigned char>(i);
  return s;
}

TEST(ShareSet, RefusesWhatItAcceptedUntilTheSeedIsDropped) {
  share_set set(2, 100);
  const auto a = seed_number(1), b = seed_number(2), c = seed_number(3);
  EXPECT_EQ(set.accept(a.data(), 7), share_verdict::ok);
  EXPECT_EQ(set.accept(a.data(), 7), share_verdict::duplicate);
  EXPECT_EQ(set.accept(a.data(), 0), share_verdict::ok);  // nonce 0 is no free slot
  EXPECT_EQ(set.accept(a.data(), 0), share_verdict::duplicate);
  EXPECT_EQ(set.accept(b.data(), 7), share_verdict::ok);  // another seed, same nonce
  EXPECT_EQ(set.accept(a.data(), 7), share_verdict::duplicate);
  // A third seed drops the first.
  EXPECT_EQ(set.accept(c.data(), 1), share_verdict::ok);
  EXPECT_EQ(set.accept(a.data(), 7), share_verdict::ok);
  // ... and now a dropped b.
  EXPECT_EQ(set.accept(c.data(), 1), share_verdict::duplicate);
  EXPECT_EQ(set.accept(b.data(), 7), share_verdict::ok);
  set.forget(b.data());
  EXPECT_EQ(set.accept(b.data(), 7), share_verdict::ok);
  set.clear();
  EXPECT_EQ(set.bytes(), 0u);
  EXPECT_EQ(set.accept(b.data(), 7), share_verdict::ok);
}

TEST(ShareSet, AFullSeedRefusesNewNoncesWithinItsBound) {
  constexpr size_t kMax = 1000;
  share_set set(1, kMax);
  const auto a = seed_number(1);
  for (uint32_t n = 0; n < kMax; n++)
    ASSERT_EQ(set.accept(a.data(), n * 977), share_verdict::ok) << n;
  EXPECT_EQ(set.accept(a.data(), 5 * 977), share_verdict::duplicate);
  EXPECT_EQ(set.accept(a.data(), 1), share_verdict::seed_full);
  EXPECT_EQ(set.accept(a.data(), 1), share_verdict::seed_full);
  EXPECT_LE(set.bytes(), set.max_bytes());
  EXPECT_GT(set.bytes(), 8 * kMax);
  // A new seed makes room.
  const auto b = seed_number(2);
  EXPECT_EQ(set.accept(b.data(), 1), share_verdict::ok);
  EXPECT_LT(set.bytes(), 8 * kMax);
}

// Shares of every verdict, through the whole check.
TEST(CheckShares, GivesEachShareItsOwnVerdict) {
  const halvo_model &model = small_model().get();
  std::vector<share> shares;
  const auto add = [&](int seed, uint32_t nonce) {
    share s{};
    const auto sd = seed_number(seed);
    std::memcpy(s.pair.seed, sd.data(), 32);
    s.pair.nonce = nonce;
    s.digest = eval_digest(model, s.pair.seed, nonce);
    shares.push_back(s);
    return shares.size() - 1;
  };
  // Find a nonce with at least 3 zero bits and one with fewer.
  uint32_t rich = 0, poor = 0;
  while (halvo_services::zero_bits(eval_digest(model, seed_number(1).data(), rich).data()) < 3)
    rich++;
  while (halvo_services::zero_bits(eval_digest(model, seed_number(1).data(), poor).data()) >= 3)
    poor++;
  const size_t good = add(1, rich), easy = add(1, poor), wrong = add(1, rich + 1000);
  shares[wrong].digest[3] ^= 0x10;
  const size_t again = add(1, rich);
  // Enough more that the check runs whole batches on several threads.
  for (uint32_t n = 0; n < 200; n++) add(2, n);
  for (int threads : {1, 3}) {
    for (uint32_t crossover : {1u, 1000u}) {
      halvo_services::set_crossover(model, crossover);
      share_set accepted;
      std::vector<share_check> out(shares.size());
      halvo_services::check_shares(model, shares.data(), shares.size(), 3, &accepted, out.data(),
                                   threads);
      EXPECT_EQ(out[good].verdict, share_verdict::ok);
      EXPECT_EQ(out[easy].verdict, share_verdict::too_few_zero_bits);
      EXPECT_EQ(out[wrong].verdict, share_verdict::mismatch);
      EXPECT_EQ(out[again].verdict, share_verdict::duplicate);
      for (size_t i = again + 1; i < shares.size(); i++) {
        const int bits = halvo_services::zero_bits(shares[i].digest.data());
        ASSERT_EQ(out[i].zero_bits, bits);
        ASSERT_EQ(out[i].verdict, bits >= 3 ? share_verdict::ok : share_verdict::too_few_zero_bits)
            << i;
      }
      // Without the set a resubmitted share is good again.
      halvo_services::check_shares(model, shares.data(), shares.size(), 3, nullptr, out.data(),
                                   threads);
      EXPECT_EQ(out[again].verdict, share_verdict::ok);
    }
  }
  halvo_services::set_crossover(model, 0);
}

}  // namespace
