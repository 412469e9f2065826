// The search runner on several threads, with the order of events among them
// forced through its hooks: the hits reported in increasing order, none
// missing below the last, the same as on one thread and by brute force;
// and the hits held for a calling thread that reports none bounded; a
// stopped search resumed where it says tries every nonce once.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "evaluator.h"
#include "search.h"
#include "test_models.h"

namespace {

using halvo_services::kBatch;
using halvo_services::kHeldHits;
using halvo_services::kSearchClaim;
using halvo_services::nonce_range;
using halvo_services::run_search;
using halvo_services::search_callbacks;
using halvo_services::search_hit;
using halvo_services::search_request;
using halvo_services::search_result;

// A wait of the test's own that should end at once; a fault that keeps it
// waiting fails the test instead of hanging it.
constexpr auto kBound = std::chrono::seconds(10);

// A search that has not returned after kBound ends the program, so that a
// fault which keeps threads waiting fails the test, named, in seconds.
class deadline {
 public:
  deadline()
      : name_(::testing::UnitTest::GetInstance()->current_test_info()->name()), watch_([this] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, kBound, [this] { return done_; })) {
            std::fprintf(stderr, "%s: the search did not end in %lld s\n", name_.c_str(),
                         static_cast<long long>(kBound.count()));
            std::abort();
          }
        }) {}
  ~deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    watch_.join();
  }
  deadline(const deadline &) = delete;
  deadline &operator=(const deadline &) = delete;

 private:
  std::string name_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watch_;
};

struct search_fixture : ::testing::Test {
  static constexpr int32_t kDim = 64, kHidden = 4;
  halvo_test::open_model model{
      1, kDim, kHidden,
      halvo_test::recipe_weights(halvo_test::weight_kind::full, size_t{3} * kDim * kHidden, 29)};

  search_request request(uint32_t start, uint64_t count, int zero_bits, uint64_t max_results,
                         int threads) const {
    search_request req{};
    req.model = &model.get();
    for (size_t i = 0; i < req.seed.size(); i++) req.seed[i] = static_cast<unsigned char>(i);
    req.start = start;
    req.count = count;
    req.zero_bits = zero_bits;
    req.max_results = max_results;
    req.threads = threads;
    return req;
  }

  // The qualifying nonces of [first, first + count), one digest at a time.
  std::vector<uint32_t> brute_force(uint32_t first, uint64_t count, int zero_bits) const {
    std::array<unsigned char, 32> seed{};
    for (size_t i = 0; i < seed.size(); i++) seed[i] = static_cast<unsigned char>(i);
    std::vector<uint32_t> hits;
    unsigned char d[32];
    for (uint64_t i = 0; i < count; i++) {
      const auto nonce = static_cast<uint32_t>(first + i);
      halvo::evaluate(model.get(), seed.data(), nonce, d, halvo_services::thread_workspace());
      if (halvo_services::has_zero_bits(d, zero_bits)) hits.push_back(nonce);
    }
    return hits;
  }
};

std::vector<uint32_t> nonces_of(const std::vector<search_hit> &hits) {
  std::vector<uint32_t> n;
  for (const search_hit &h : hits) n.push_back(h.nonce);
  return n;
}

using SearchOrder = search_fixture;

// The first claim's thread is held after its first batch, which has no
// hit, until the second claim's first hit is recorded and a report point
// has passed since: a report then has that hit waiting above nonces still
// to be tried, the first claim's hit among them, and must send nothing.
TEST_F(SearchOrder, AHitWaitsForEverySmallerNonceWhateverTheThreadsTimes) {
  constexpr int kZeroBits = 5;
  constexpr uint64_t kCount = 6 * kSearchClaim;
  // A range whose first batch has no hit, whose first claim has one in its
  // second batch, and whose second claim has one.
  const std::vector<uint32_t> near = brute_force(0, 64 * kSearchClaim, kZeroBits);
  uint32_t start = 0;
  uint64_t later = 0;  // the second claim's first hit, from start
  for (;; start++) {
    ASSERT_LT(start, 32 * kSearchClaim) << "no range of the shape";
    auto it = std::lower_bound(near.begin(), near.end(), start);
    if (it == near.end() || *it - start < kBatch || *it - start >= kSearchClaim) continue;
    auto second = std::lower_bound(near.begin(), near.end(), start + kSearchClaim);
    if (second == near.end() || *second - start >= 2 * kSearchClaim) continue;
    later = *second - start;
    break;
  }
  const uint64_t later_batch = later / kBatch * kBatch;
  const std::vector<uint32_t> every = brute_force(start, kCount, kZeroBits);

  struct mode {
    uint64_t max_results;  // 0: every one of the range
    int threads;
  };
  for (const mode m : {mode{1, 2}, mode{1, 4}, mode{3, 2}, mode{3, 4}, mode{0, 2}, mode{0, 4}}) {
    SCOPED_TRACE("max_results " + std::to_string(m.max_results) + " on " +
                 std::to_string(m.threads) + " threads");
    search_request req = request(start, kCount, kZeroBits, m.max_results, m.threads);
    req.tick = std::chrono::nanoseconds(0);

    std::mutex mutex;
    std::condition_variable cv;
    bool later_found = false, forced = true;
    uint64_t reports = 0, reports_then = 0;
    const auto calling = std::this_thread::get_id();
    std::vector<search_hit> hits;
    search_callbacks callbacks;
    callbacks.hit = [&](const search_hit &h) { hits.push_back(h); };
    callbacks.progress = [&](uint64_t, double) {
      std::lock_guard lock(mutex);
      reports++;
      cv.notify_all();
    };
    callbacks.batch_done = [&](uint64_t offset, uint32_t) {
      std::unique_lock lock(mutex);
      if (offset == later_batch) {
        later_found = true;
        reports_then = reports;
        cv.notify_all();
      } else if (offset == 0) {
        // The calling thread's own report point comes next; another thread
        // waits for two of the calling thread's, as the first may have
        // begun before the hit was recorded.
        const bool on_calling = std::this_thread::get_id() == calling;
        forced = forced && cv.wait_for(lock, kBound, [&] {
          return later_found && (on_calling || reports >= reports_then + 2);
        });
      }
    };
    const deadline bound;
    const search_result r = run_search(req, callbacks);
    EXPECT_TRUE(forced) << "the order of events was never reached";

    const std::vector<uint32_t> expected =
        m.max_results == 0 ? every
                           : std::vector<uint32_t>(every.begin(), every.begin() + m.max_results);
    EXPECT_EQ(nonces_of(hits), expected);
    EXPECT_EQ(r.outcome, search_result::found);
    EXPECT_EQ(r.hits, expected.size());
    EXPECT_EQ(r.resume, m.max_results == 0 ? start + kCount : uint64_t{expected.back()} + 1);

    search_request one = request(start, kCount, kZeroBits, m.max_results, 1);
    std::vector<search_hit> alone;
    search_callbacks collect;
    collect.hit = [&](const search_hit &h) { alone.push_back(h); };
    run_search(one, collect);
    EXPECT_EQ(nonces_of(alone), expected);
    ASSERT_EQ(alone.size(), hits.size());
    for (size_t i = 0; i < hits.size(); i++) EXPECT_EQ(alone[i].digest, hits[i].digest);
  }
}

using SearchHeld = search_fixture;

// Holds the calling thread after its first batch, before its first report
// point, until the other threads have stopped for room or searched all they
// can (every claim but the calling thread's); they start their searches
// only once it holds, so that none fills the room before.
class calling_thread_held {
 public:
  calling_thread_held(int threads, uint64_t count, search_callbacks &callbacks)
      : threads_(threads), count_(count), calling_(std::this_thread::get_id()) {
    callbacks.held_full = [this] {
      std::lock_guard lock(mutex_);
      if (std::this_thread::get_id() != calling_) waiting_++;
      cv_.notify_all();
    };
    callbacks.batch_done = [this](uint64_t, uint32_t n) {
      std::unique_lock lock(mutex_);
      if (std::this_thread::get_id() != calling_) {
        if (!cv_.wait_for(lock, kBound, [this] { return holding_; })) forced_ = false;
        tried_ += n;
        tried_elsewhere_ += n;
        cv_.notify_all();
        return;
      }
      tried_ += n;
      if (holding_) return;
      holding_ = true;
      cv_.notify_all();
      if (!cv_.wait_for(lock, kBound, [this] {
            return waiting_ == threads_ - 1 || tried_elsewhere_ == count_ - kSearchClaim;
          }))
        forced_ = false;
      held_ = tried_;
      if (then_) then_();
    };
  }

  // Runs on the calling thread once the others have stopped.
  void then(std::function<void()> f) { then_ = std::move(f); }
  bool forced() const { return forced_; }
  // Threads that stopped for room while the calling thread was held.
  int waiting() const { return waiting_; }
  // Hits found by then, none reported.
  uint64_t held() const { return held_; }

 private:
  const int threads_;
  const uint64_t count_;
  const std::thread::id calling_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool holding_ = false, forced_ = true;
  int waiting_ = 0;
  uint64_t tried_ = 0, tried_elsewhere_ = 0, held_ = 0;
  std::function<void()> then_;
};

// Every nonce qualifies and the calling thread reports nothing until the
// others have stopped: what they have found by then is what the search
// holds.
TEST_F(SearchHeld, ThreadsStopClaimingWhileTheCallingThreadIsBehind) {
  constexpr int kThreads = 4;
  constexpr uint64_t kCount = 2 * kHeldHits;
  search_request req = request(7, kCount, 0, 0, kThreads);
  std::vector<search_hit> hits;
  search_callbacks callbacks;
  callbacks.hit = [&](const search_hit &h) { hits.push_back(h); };
  calling_thread_held hold(kThreads, kCount, callbacks);

  const deadline bound;
  const search_result r = run_search(req, callbacks);
  EXPECT_TRUE(hold.forced()) << "the other threads never stopped";
  EXPECT_LE(hold.held(), kHeldHits + kThreads * kSearchClaim);
  EXPECT_GE(hold.held(), kHeldHits);

  EXPECT_EQ(r.outcome, search_result::found);
  ASSERT_EQ(hits.size(), kCount);
  for (uint64_t i = 0; i < kCount; i++) ASSERT_EQ(hits[i].nonce, req.start + i);
}

// Stopped while the other threads wait for room, the search ends and names
// the first nonce not tried.
TEST_F(SearchHeld, AStopEndsThreadsWaitingForRoom) {
  constexpr int kThreads = 3;
  constexpr uint64_t kCount = 4 * kHeldHits;
  search_request req = request(0, kCount, 0, 0, kThreads);
  std::atomic<bool> stop{false};
  req.stop = &stop;
  uint64_t reported = 0;
  search_callbacks callbacks;
  callbacks.hit = [&](const search_hit &h) { EXPECT_EQ(h.nonce, reported++); };
  calling_thread_held hold(kThreads, kCount, callbacks);
  hold.then([&] { stop = true; });

  const deadline bound;
  const search_result r = run_search(req, callbacks);
  EXPECT_TRUE(hold.forced()) << "the other threads never stopped";
  EXPECT_EQ(hold.waiting(), kThreads - 1) << "the other threads never stopped for room";
  EXPECT_EQ(r.outcome, search_result::interrupted);
  EXPECT_LT(r.resume, req.count);
  EXPECT_EQ(r.hits, reported);
  EXPECT_EQ(reported, r.resume);
}

using SearchResume = search_fixture;

// The first batch of the range is held, its claim unfinished, until the
// other threads have finished claims above it and wait; then the search
// is stopped. Resumed from what it reports, the skipped ranges given again,
// the two searches must have tried every nonce of the range once, but
// those skipped, and found the hits of one search that was not stopped.
TEST_F(SearchResume, AStoppedSearchResumedTriesEveryNonceOnce) {
  constexpr int kZeroBits = 3;
  constexpr uint32_t kStart = 1000;
  constexpr uint64_t kCount = 24 * kSearchClaim;
  const struct {
    const char *name;
    int threads;
    uint64_t max_results;  // 0: every one of the range
    std::vector<nonce_range> skip;
  } cases[] = {
      {"3 threads", 3, 0, {}},
      {"8 threads", 8, 0, {}},
      {"max results", 4, 1000000, {}},
      {"a range above the stop skipped",
       4,
       0,
       {{kStart + 20 * kSearchClaim + 5, kStart + 22 * kSearchClaim}}},
      {"ranges from the start and beyond the end skipped",
       4,
       0,
       {{0, kStart + 70},
        {kStart + 9 * kSearchClaim, kStart + 9 * kSearchClaim},
        {kStart + kCount - 10, kStart + kCount + 100}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto skipped = [&](uint64_t nonce) {
      for (const nonce_range &r : c.skip)
        if (nonce >= r.first && nonce <= r.last) return true;
      return false;
    };
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int> tried(kCount, 0);
    std::vector<search_hit> hits;
    search_callbacks callbacks;
    callbacks.hit = [&](const search_hit &h) { hits.push_back(h); };
    const auto count_batch = [&](uint32_t start, uint64_t offset, uint32_t n) {
      for (uint64_t i = 0; i < n; i++) tried[start + offset + i - kStart]++;
    };

    std::atomic<bool> stop{false};
    search_request req = request(kStart, kCount, kZeroBits, c.max_results, c.threads);
    req.skip = c.skip;
    req.stop = &stop;
    req.tick = std::chrono::nanoseconds(0);
    bool holding = false, forced = true;
    std::thread::id held;
    uint64_t elsewhere = 0;  // nonces the other threads tried meanwhile
    callbacks.batch_done = [&](uint64_t offset, uint32_t n) {
      std::unique_lock lock(mutex);
      count_batch(kStart, offset, n);
      if (holding) {
        if (std::this_thread::get_id() == held) return;
        // Far enough ahead, the other threads wait for the stop.
        elsewhere += n;
        cv.notify_all();
        if (elsewhere >= 3 * kSearchClaim &&
            !cv.wait_for(lock, kBound, [&] { return stop.load(); }))
          forced = false;
        return;
      }
      // The first batch done, short of its claim's end.
      holding = true;
      held = std::this_thread::get_id();
      if (!cv.wait_for(lock, kBound, [&] { return elsewhere >= 3 * kSearchClaim; })) forced = false;
      stop = true;
      cv.notify_all();
    };
    search_result first;
    {
      const deadline bound;
      first = run_search(req, callbacks);
    }
    EXPECT_TRUE(forced) << "the other threads never went ahead";
    EXPECT_EQ(first.outcome, search_result::interrupted);
    ASSERT_LT(first.resume, kStart + kCount);

    search_request rest =
        request(static_cast<uint32_t>(first.resume), kStart + kCount - first.resume, kZeroBits,
                c.max_results == 0 ? 0 : c.max_results - first.hits, 3);
    rest.skip = first.skip;
    search_callbacks resumed;
    resumed.hit = callbacks.hit;
    resumed.batch_done = [&](uint64_t offset, uint32_t n) {
      std::lock_guard lock(mutex);
      count_batch(rest.start, offset, n);
    };
    const search_result second = run_search(rest, resumed);
    EXPECT_EQ(second.outcome, search_result::found);
    EXPECT_EQ(second.resume, kStart + kCount);
    EXPECT_TRUE(second.skip.empty());

    uint64_t not_skipped = 0;
    for (uint64_t i = 0; i < kCount; i++) {
      const bool skip = skipped(kStart + i);
      not_skipped += !skip;
      ASSERT_EQ(tried[i], skip ? 0 : 1)
          << "nonce " << kStart + i << ", resumed at " << first.resume;
    }
    EXPECT_EQ(first.tried + second.tried, not_skipped);

    std::vector<search_hit> alone;
    search_request whole = request(kStart, kCount, kZeroBits, c.max_results, 1);
    whole.skip = c.skip;
    search_callbacks collect;
    collect.hit = [&](const search_hit &h) { alone.push_back(h); };
    run_search(whole, collect);
    std::vector<uint32_t> want;
    for (uint32_t n : brute_force(kStart, kCount, kZeroBits))
      if (!skipped(n)) want.push_back(n);
    EXPECT_EQ(nonces_of(alone), want);
    EXPECT_EQ(nonces_of(hits), want);
    ASSERT_EQ(alone.size(), hits.size());
    for (size_t i = 0; i < hits.size(); i++) EXPECT_EQ(alone[i].digest, hits[i].digest);
  }
}

// What a search reports of its skipped ranges: those above where it ends,
// within its range, merged.
TEST_F(SearchResume, TheSkippedRangesAboveTheEndAreReported) {
  const struct {
    const char *name;
    uint32_t start;
    uint64_t count, max_results;
    std::vector<nonce_range> skip;
    uint64_t resume;
    std::vector<nonce_range> above;
  } cases[] = {
      {"the whole range tried", 100, 1000, 0, {{200, 300}, {900, 2000}}, 1100, {}},
      {"the whole range skipped", 100, 1000, 0, {{0, 5000}}, 1100, {}},
      {"skipped from the start on", 100, 1000, 0, {{50, 1099}}, 1100, {}},
      {"stopped at the first hit",
       0,
       1000,
       1,
       {{600, 700}, {650, 800}, {801, 900}},
       1,
       {{600, 900}}},
      {"stopped right before a skipped range", 0, 1000, 1, {{1, 10}}, 1, {{1, 10}}},
      {"the last nonces", 4294967000u, 296, 0, {{4294967290u, 4294967295u}}, uint64_t{1} << 32, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    search_request req = request(c.start, c.count, 0, c.max_results, 2);
    req.skip = c.skip;
    uint64_t hits = 0;
    search_callbacks callbacks;
    callbacks.hit = [&](const search_hit &h) {
      hits++;
      for (const nonce_range &r : c.skip) EXPECT_FALSE(h.nonce >= r.first && h.nonce <= r.last);
    };
    const search_result r = run_search(req, callbacks);
    EXPECT_EQ(r.resume, c.resume);
    EXPECT_EQ(r.skip, c.above);
    // Every nonce qualifies.
    if (c.max_results == 0) {
      EXPECT_EQ(r.hits, r.tried);
    }
  }
}

}  // namespace
