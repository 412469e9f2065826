// The choice between halvo_eval and the batched evaluator by the count of
// pairs: the pure choice, the crossover fixed and measured, and where the
// measurement puts it for costs of known shape.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "crossover.h"
#include "evaluator.h"
#include "test_models.h"

namespace {

TEST(Crossover, TheChoiceIsByCountAgainstTheCrossover) {
  using halvo_services::evaluator;
  EXPECT_EQ(halvo_services::choose_evaluator(1, 4), evaluator::single);
  EXPECT_EQ(halvo_services::choose_evaluator(3, 4), evaluator::single);
  EXPECT_EQ(halvo_services::choose_evaluator(4, 4), evaluator::batched);
  EXPECT_EQ(halvo_services::choose_evaluator(1000, 4), evaluator::batched);
  EXPECT_EQ(halvo_services::choose_evaluator(1, 1), evaluator::batched);

  const halvo_test::open_model m(
      2, 64, 128, halvo_test::recipe_weights(halvo_test::weight_kind::full, 6 * 64 * 128, 7));
  const halvo_model &model = m.get();
  halvo_services::set_crossover(model, 5);
  EXPECT_EQ(halvo_services::choose_evaluator(model, 4), evaluator::single);
  EXPECT_EQ(halvo_services::choose_evaluator(model, 5), evaluator::batched);
  halvo_services::set_crossover(model, halvo_services::kCrossoverLimit + 1);
  EXPECT_EQ(halvo_services::choose_evaluator(model, halvo::batch_size - 1), evaluator::single);
  EXPECT_EQ(halvo_services::choose_evaluator(model, halvo::batch_size), evaluator::batched);
  halvo_services::set_crossover(model, 0);
  // Measured, it is a count the batched evaluator can be given.
  const uint32_t measured = halvo_services::crossover(model);
  EXPECT_GE(measured, 1u);
  EXPECT_LE(measured, halvo_services::kCrossoverLimit + 1);
  EXPECT_EQ(halvo_services::crossover(model), measured);
}

// The pair path takes the evaluator chosen: a workspace that the batched
// evaluator never used has no width.
TEST(Crossover, ThePairsGoTheWayTheCountChooses) {
  const halvo_test::open_model m(
      2, 64, 128, halvo_test::recipe_weights(halvo_test::weight_kind::full, 6 * 64 * 128, 7));
  const halvo_model &model = m.get();
  std::vector<halvo::seed_nonce> pairs(halvo::batch_size);
  for (size_t i = 0; i < pairs.size(); i++) {
    pairs[i].seed[0] = static_cast<unsigned char>(i);
    pairs[i].nonce = static_cast<uint32_t>(i);
  }
  std::vector<unsigned char> out(32 * pairs.size()), want(32);
  const struct {
    uint32_t crossover;
    size_t count;
    bool batched;
  } cases[] = {
      {5, 1, false},   {5, 4, false},  {5, 5, true},  {1, 1, true},
      {65, 63, false}, {65, 64, true}, {5, 20, true}, {5, 37, true},
  };
  for (const auto &c : cases) {
    halvo_services::set_crossover(model, c.crossover);
    halvo::workspace ws;
    halvo_services::digest_pairs(model, pairs.data(), c.count, out.data(), ws);
    EXPECT_EQ(ws.width > 0, c.batched) << c.crossover << " " << c.count;
    halvo::workspace range_ws;
    halvo_services::digest_range(model, pairs[0].seed, 0, static_cast<uint32_t>(c.count),
                                 out.data(), range_ws, halvo_services::evaluator::by_count);
    EXPECT_EQ(range_ws.width > 0, c.batched) << c.crossover << " " << c.count;
    for (size_t i = 0; i < c.count; i++) {
      halvo_eval(&model, pairs[0].seed, static_cast<uint32_t>(i), want.data());
      ASSERT_TRUE(std::equal(want.begin(), want.end(), out.begin() + 32 * i))
          << c.count << " " << i;
    }
    halvo_services::digest_pairs(model, pairs.data(), c.count, out.data(), ws);
    for (size_t i = 0; i < c.count; i++) {
      halvo_eval(&model, pairs[i].seed, pairs[i].nonce, want.data());
      ASSERT_TRUE(std::equal(want.begin(), want.end(), out.begin() + 32 * i))
          << c.count << " " << i;
    }
  }
  halvo_services::set_crossover(model, 0);
}

// A batched call costs its pairs rounded up to the quantum (16): past a
// multiple of it, fewer than the crossover go one at a time.
TEST(Crossover, ThePairsPastAQuantumGoOneAtATimeBelowTheCrossover) {
  const struct {
    size_t count;
    uint32_t crossover;
    size_t batched;
  } cases[] = {
      {1, 8, 0},   {7, 8, 0},   {8, 8, 8},   {15, 8, 15}, {16, 8, 16}, {20, 8, 16},
      {23, 8, 16}, {24, 8, 24}, {33, 8, 32}, {40, 8, 40}, {70, 8, 64}, {20, 1, 20},
      {20, 65, 0}, {16, 3, 16}, {18, 3, 16}, {19, 3, 19},
  };
  for (const auto &c : cases)
    EXPECT_EQ(halvo_services::batched_part(c.count, c.crossover), c.batched)
        << c.count << " " << c.crossover;
}

TEST(Crossover, FoundWhereTheBatchedCallFirstCostsLess) {
  // A pass costing `pass` plus `vector` per vector of `lanes`, against
  // `single` per evaluation.
  const struct {
    double single, pass, vector;
    uint32_t lanes, crossover;
  } cases[] = {
      {1.0, 0.2, 2.6, 8, 3},  // a model in cache: three cost more one at a time
      {1.0, 0.5, 0.4, 8, 1},  // a model from DRAM: batching wins at once
      {1.0, 0.9, 0.3, 8, 2},  {1.0, 0.2, 2.6, 16, 3},  // wider vectors, the same first vector
      {1.0, 0.0, 8.0, 8, 65},                          // never better: beyond the limit
      {1.0, 0.1, 7.85, 8, 8},                          // only a full vector wins
      {1.0, 0.5, 2.0, 16, 3},
  };
  for (const auto &c : cases) {
    int calls = 0;
    const auto single = [&](uint32_t n) {
      calls++;
      return c.single * n;
    };
    const auto batched = [&](uint32_t n) {
      calls++;
      return c.pass + c.vector * ((n + c.lanes - 1) / c.lanes);
    };
    EXPECT_EQ(halvo_services::find_crossover({single, batched}, 2), c.crossover)
        << c.single << " " << c.pass << " " << c.vector << " " << c.lanes;
    // Each count tried costs two calls of each; a few counts are tried, not
    // every one below the crossover.
    EXPECT_EQ(calls % 4, 0);
    EXPECT_LE(calls, 4 * 8);
  }
  // The least of the tries counts: a slow first call does not move it.
  int single_calls = 0;
  const auto noisy = [&](uint32_t n) { return (single_calls++ == 0 ? 10.0 : 1.0) * n; };
  EXPECT_EQ(halvo_services::find_crossover({noisy, [](uint32_t) { return 3.5; }}, 3), 4u);
}

}  // namespace
