// The claims runner the bindings share their calls out with: every part of
// the range once, on the threads asked for, a stop asked by the calling
// thread's poll, and a failing step's exception carried out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "claims.h"

namespace {

using halvo_services::run_claims;

TEST(Claims, EveryPartOfTheRangeOnce) {
  struct shape {
    int threads;
    uint64_t total, chunk;
  };
  // Covers an empty range, a range smaller than one chunk, exact multiples and a short tail: 10 in
  // chunks of 4 gives [0,4), [4,8) and [8,10), and 1000 in chunks of 7 ends with a part of 6.
  const shape shapes[] = {{1, 0, 4},  {1, 10, 4}, {4, 3, 4},     {4, 1000, 7},
                          {8, 64, 1}, {3, 12, 4}, {16, 100, 100}};
  for (const shape &s : shapes) {
    // Steps on several threads increment these counters, so they are atomic; a total of 0 leaves
    // the vector empty.
    std::vector<std::atomic<int>> seen(s.total);
    std::atomic<bool> in_order{true};
    const bool finished = run_claims({s.threads, s.total, s.chunk}, [&](uint64_t b, uint64_t e) {
      // A part must start on a multiple of the chunk and stay inside the range; it may be shorter
      // than a chunk, as the last one can be.
      if (b % s.chunk != 0 || e > s.total || e - b > s.chunk) in_order = false;
      for (uint64_t i = b; i < e; i++) seen[i]++;
    });
    EXPECT_TRUE(finished);
    EXPECT_TRUE(in_order.load());
    for (uint64_t i = 0; i < s.total; i++)
      ASSERT_EQ(seen[i].load(), 1) << i << " of " << s.total << " on " << s.threads;
  }
}

TEST(Claims, APollThatSaysStopEndsTheClaims) {
  std::atomic<uint64_t> done{0};
  const auto calling = std::this_thread::get_id();
  // A plain bool is enough while the poll runs on the calling thread alone, which is what the test
  // checks.
  bool polled_elsewhere = false;
  const bool finished = run_claims({4, 1'000'000, 1,
                                    [&] {
                                      polled_elsewhere =
                                          polled_elsewhere || std::this_thread::get_id() != calling;
                                      return true;
                                    }},
                                   [&](uint64_t, uint64_t) {
                                     done++;
                                     // At 1 ms a step, a full run on four threads would take at
                                     // least 250 seconds.
                                     std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                   });
  EXPECT_FALSE(finished);
  EXPECT_FALSE(polled_elsewhere);
  EXPECT_LT(done.load(), 1'000'000u);
}

TEST(Claims, AFailingStepStopsTheClaimsAndItsExceptionLeaves) {
  std::atomic<uint64_t> done{0};
  EXPECT_THROW(run_claims({4, 1'000'000, 1},
                          [&](uint64_t begin, uint64_t) {
                            // With a chunk of 1, only the part starting at 10 throws, on whichever
                            // thread claims it.
                            if (begin == 10) throw std::runtime_error("step");
                            done++;
                          }),
               std::runtime_error);
  EXPECT_LT(done.load(), 1'000'000u);
}

}  // namespace
