// The verifier's batching: shares that arrive together share a pass, in
// whole quanta once a quantum waits, a lone share leaves once its delay is
// up, close() answers or rejects every share exactly once, a failing batch
// rejects its own shares only, a lone share goes ahead of the rest of a
// large request, and a batch's answers run together in the answering hook. The delay runs on a
// clock of the test's own, so no case depends on the machine's speed, and
// every wait is bounded.
#include "verifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "evaluator.h"
#include "test_models.h"

namespace {

using halvo_services::share;
using halvo_services::share_check;
using halvo_services::share_verdict;
using halvo_services::verifier;
using halvo_services::verifier_options;
using clock_type = std::chrono::steady_clock;

constexpr auto kBound = std::chrono::seconds(60);  // no case waits longer

const halvo_model &small_model() {
  static const halvo_test::open_model m(
      2, 64, 128, halvo_test::recipe_weights(halvo_test::weight_kind::full, 6 * 64 * 128, 3));
  return m.get();
}

// A good share (at zero bits 0) of seed `seed` and `nonce`.
share good_share(int seed, uint32_t nonce) {
  share s{};
  s.pair.seed[0] = static_cast<unsigned char>(seed);
  s.pair.seed[1] = static_cast<unsigned char>(seed >> 8);
  s.pair.nonce = nonce;
  halvo_eval(&small_model(), s.pair.seed, nonce, s.digest.data());
  return s;
}

// A clock that moves only when told, and counts the workers' readings of
// it, so that a test knows a worker has looked at the time.
struct test_clock {
  std::atomic<int64_t> micros{1000000};
  std::atomic<uint64_t> readings{0};
  clock_type::time_point now() {
    readings++;
    return clock_type::time_point(std::chrono::microseconds(micros.load()));
  }
};

// Every answer, by the id of its submission.
struct answers {
  struct answer {
    std::vector<share_check> verdicts;
    std::string error;  // empty when answered
    int times = 0;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::map<int, answer> by_id;
  std::vector<int> order;
  size_t total = 0;

  halvo_services::verify_completion to(int id) {
    return [this, id](std::span<const share_check> v, std::exception_ptr e) {
      std::lock_guard lock(mutex);
      answer &a = by_id[id];
      a.times++;
      a.verdicts.assign(v.begin(), v.end());
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception &x) {
          a.error = x.what();
        }
      }
      order.push_back(id);
      total++;
      changed.notify_all();
    };
  }
  // Waits until `n` answers are in; false when they do not come in time.
  bool wait_for(size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kBound, [&] { return total >= n; });
  }
  bool has(int id) {
    std::lock_guard lock(mutex);
    return by_id.count(id) > 0;
  }
};

// An evaluator that records each batch's size and can be held back.
struct recording_evaluator {
  std::mutex mutex;
  std::condition_variable released_cv;
  std::vector<size_t> sizes;
  bool hold = false;     // the next batch waits for release()
  bool holding = false;  // a batch waits now
  uint32_t poison = UINT32_MAX;

  void operator()(const halvo::seed_nonce *pairs, size_t n, unsigned char *digests) {
    {
      std::unique_lock lock(mutex);
      sizes.push_back(n);
      if (hold) {
        hold = false;
        holding = true;
        released_cv.notify_all();
        released_cv.wait_for(lock, kBound, [&] { return !holding; });
      }
    }
    for (size_t i = 0; i < n; i++)
      if (pairs[i].nonce == poison) throw std::runtime_error("batch failed");
    halvo_services::digest_pairs(small_model(), pairs, n, digests,
                                 halvo_services::thread_workspace());
  }
  bool wait_holding() {
    std::unique_lock lock(mutex);
    return released_cv.wait_for(lock, kBound, [&] { return holding; });
  }
  void release() {
    std::lock_guard lock(mutex);
    holding = false;
    released_cv.notify_all();
  }
};

// A verifier's test clock, evaluator and answers, which outlive it.
class Verifier : public ::testing::Test {
 protected:
  // A delay of 500 us on the test's clock, batches of `max_batch`.
  verifier_options options(size_t max_batch) {
    verifier_options o;
    o.max_delay = std::chrono::microseconds(500);
    o.max_batch = max_batch;
    o.evaluate = [this](const halvo::seed_nonce *p, size_t n, unsigned char *d) { eval(p, n, d); };
    o.now = [this] { return clock.now(); };
    return o;
  }
  // Good shares of seed 1, nonces `first` to `last` - 1, one submission
  // each, answered under their nonce.
  void submit_lone(verifier &v, int first, int last) {
    for (int i = first; i < last; i++)
      v.submit(good_share(1, static_cast<uint32_t>(i)), 0, got.to(i));
  }
  // Moves the clock on by the whole delay and wakes the workers.
  void pass_the_delay(verifier &v) {
    clock.micros += 500;
    v.wake();
  }
  // Wakes the workers and waits until one has read the clock, so that
  // what it decided from the time is done.
  void wake_and_wait_for_a_reading(verifier &v) {
    const uint64_t seen = clock.readings.load();
    v.wake();
    for (auto t0 = clock_type::now(); clock.readings.load() == seen;) {
      ASSERT_LT(clock_type::now() - t0, kBound);
      std::this_thread::yield();
    }
  }

  test_clock clock;
  recording_evaluator eval;
  answers got;
};

TEST_F(Verifier, SharesThatArriveTogetherShareAPass) {
  verifier v(small_model(), options(100));
  submit_lone(v, 0, 5);
  pass_the_delay(v);
  ASSERT_TRUE(got.wait_for(5));
  EXPECT_EQ(eval.sizes, std::vector<size_t>{5});
  for (int i = 0; i < 5; i++) {
    ASSERT_EQ(got.by_id[i].verdicts.size(), 1u);
    EXPECT_EQ(got.by_id[i].verdicts[0].verdict, share_verdict::ok);
  }
  // A full batch leaves without waiting for the delay.
  verifier w(small_model(), options(4));
  submit_lone(w, 20, 28);
  ASSERT_TRUE(got.wait_for(13));
  EXPECT_EQ(eval.sizes, (std::vector<size_t>{5, 4, 4}));
}

// Lone shares submitted together, as a front end sends those of one turn of
// its event loop.
std::vector<verifier::lone_share> lone_shares(answers &got, int first, int count,
                                              int min_zero_bits = 0) {
  std::vector<verifier::lone_share> out;
  for (int i = first; i < first + count; i++)
    out.push_back({good_share(1, static_cast<uint32_t>(i)), min_zero_bits, got.to(i)});
  return out;
}

// A pass costs its shares rounded up to a quantum: with more than a quantum
// waiting, a batch takes whole quanta, and the rest wait for the callers it
// answers (no other worker takes them meanwhile), not for their delay.
TEST_F(Verifier, ABatchTakesWholeQuantaAndTheRestWaitForItsCallers) {
  constexpr int q = halvo::kBatchQuantum;
  verifier_options o = options(100);
  o.threads = 2;
  verifier v(small_model(), o);
  eval.hold = true;
  v.submit(lone_shares(got, 0, q + 4));
  ASSERT_TRUE(eval.wait_holding());
  // Long past the delay: the idle worker still leaves the four alone.
  clock.micros += 10000;
  wake_and_wait_for_a_reading(v);
  EXPECT_EQ(v.batches(), 0u);
  eval.release();
  ASSERT_TRUE(got.wait_for(q));
  // The callers answered come back: a quantum again leaves at once, the
  // clock standing still.
  v.submit(lone_shares(got, 100, q - 4));
  ASSERT_TRUE(got.wait_for(q + 4 + q - 4));
  EXPECT_EQ(eval.sizes, (std::vector<size_t>{q, q}));
  for (auto &[id, a] : got.by_id) EXPECT_EQ(a.verdicts.at(0).verdict, share_verdict::ok) << id;
}

TEST_F(Verifier, LoneSharesSubmittedTogetherAreEachAnsweredOnce) {
  verifier v(small_model(), options(100));
  std::vector<verifier::lone_share> sent = lone_shares(got, 0, 3);
  sent[1].min_zero_bits = 256;
  sent[2].s.digest[5] ^= 1;
  v.submit(std::move(sent));
  pass_the_delay(v);
  ASSERT_TRUE(got.wait_for(3));
  EXPECT_EQ(eval.sizes, std::vector<size_t>{3});
  EXPECT_EQ(got.by_id[0].verdicts.at(0).verdict, share_verdict::ok);
  EXPECT_EQ(got.by_id[1].verdicts.at(0).verdict, share_verdict::too_few_zero_bits);
  EXPECT_EQ(got.by_id[2].verdicts.at(0).verdict, share_verdict::mismatch);
  v.close();
  v.submit(lone_shares(got, 10, 2));
  ASSERT_TRUE(got.wait_for(5));
  for (int id : {10, 11}) {
    EXPECT_EQ(got.by_id[id].times, 1) << id;
    EXPECT_EQ(got.by_id[id].error, "the verifier is closed") << id;
  }
}

// Every completion runs inside the answering hook, a batch's in one call of
// it: those of a pass, those refused after close, those rejected by it.
TEST_F(Verifier, ABatchIsAnsweredInOneCallOfTheHook) {
  std::mutex mutex;
  std::vector<size_t> per_call;  // completions run in each call of the hook
  thread_local size_t *counting = nullptr;
  verifier_options o = options(4);
  o.answering = [&](const std::function<void()> &answer) {
    size_t n = 0;
    counting = &n;
    answer();
    counting = nullptr;
    std::lock_guard lock(mutex);
    per_call.push_back(n);
  };
  const auto counted = [&](int id) -> halvo_services::verify_completion {
    return [&, done = got.to(id)](std::span<const share_check> v, std::exception_ptr e) {
      ASSERT_NE(counting, nullptr) << "a completion outside the hook";
      ++*counting;
      done(v, e);
    };
  };
  verifier v(small_model(), o);
  for (int i = 0; i < 4; i++) v.submit(good_share(1, static_cast<uint32_t>(i)), 0, counted(i));
  ASSERT_TRUE(got.wait_for(4));
  for (int i = 4; i < 7; i++) v.submit(good_share(1, static_cast<uint32_t>(i)), 0, counted(i));
  v.close(true);
  v.submit(good_share(1, 9), 0, counted(9));
  ASSERT_TRUE(got.wait_for(8));
  v.close();  // the hook has returned from every call
  std::lock_guard lock(mutex);
  std::sort(per_call.begin(), per_call.end());  // the pass's may end after close's
  EXPECT_EQ(per_call, (std::vector<size_t>{1, 3, 4}));
}

TEST_F(Verifier, ALoneShareLeavesWhenItsDelayIsUp) {
  verifier v(small_model(), options(100));
  submit_lone(v, 1, 2);
  // Just before the delay: the workers look at the clock and keep waiting.
  clock.micros += 499;
  wake_and_wait_for_a_reading(v);
  EXPECT_FALSE(got.has(1));
  EXPECT_EQ(v.batches(), 0u);
  clock.micros += 1;
  v.wake();
  ASSERT_TRUE(got.wait_for(1));
  EXPECT_EQ(got.by_id[1].verdicts.at(0).verdict, share_verdict::ok);
  EXPECT_EQ(eval.sizes, std::vector<size_t>{1});
}

// Under a steady load the callers of a batch come back together: once all
// of them are back, their shares leave without waiting for the delay.
TEST_F(Verifier, ABatchLeavesOnceItsCallersAreBack) {
  verifier v(small_model(), options(100));
  submit_lone(v, 0, 3);
  pass_the_delay(v);
  ASSERT_TRUE(got.wait_for(3));
  // Two of the three back: they wait, the clock standing still.
  submit_lone(v, 3, 5);
  wake_and_wait_for_a_reading(v);
  EXPECT_FALSE(got.has(3));
  submit_lone(v, 5, 6);
  ASSERT_TRUE(got.wait_for(6));
  EXPECT_EQ(eval.sizes, (std::vector<size_t>{3, 3}));
}

TEST_F(Verifier, OnTheRealClockALoneShareIsAnswered) {
  verifier_options o;
  o.max_delay = std::chrono::microseconds(200);
  o.threads = 2;
  verifier v(small_model(), o);
  share wrong = good_share(2, 9);
  wrong.digest[0] ^= 1;
  v.submit(wrong, 0, got.to(1));
  ASSERT_TRUE(got.wait_for(1));
  EXPECT_EQ(got.by_id[1].verdicts.at(0).verdict, share_verdict::mismatch);
}

TEST_F(Verifier, CloseAnswersEveryShareInFlightOnce) {
  std::vector<share> large;
  for (uint32_t n = 0; n < 30; n++) large.push_back(good_share(3, n));
  {
    verifier v(small_model(), options(8));
    // The lone shares wait on a clock that never moves; close lets them go.
    submit_lone(v, 0, 10);
    v.submit(large, 0, got.to(100));
    v.close();
    // Answered before close returned.
    EXPECT_EQ(got.total, 11u);
    v.submit(good_share(1, 1), 0, got.to(200));
    EXPECT_EQ(got.by_id[200].error, "the verifier is closed");
    v.close();
  }
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(got.by_id[i].times, 1) << i;
    EXPECT_EQ(got.by_id[i].verdicts.size(), 1u) << i;
  }
  ASSERT_EQ(got.by_id[100].verdicts.size(), 30u);
  for (const share_check &c : got.by_id[100].verdicts) EXPECT_EQ(c.verdict, share_verdict::ok);
}

TEST_F(Verifier, CloseRejectsWhatNoBatchHasTaken) {
  std::vector<share> large;
  for (uint32_t n = 0; n < 16; n++) large.push_back(good_share(3, n));
  verifier v(small_model(), options(8));
  eval.hold = true;
  v.submit(large, 0, got.to(100));  // its first piece is taken and held
  ASSERT_TRUE(eval.wait_holding());
  submit_lone(v, 0, 5);
  std::thread closer([&] { v.close(true); });
  // The waiting shares and the large request are rejected while its piece
  // is still held.
  ASSERT_TRUE(got.wait_for(6));
  eval.release();
  closer.join();
  EXPECT_EQ(got.total, 6u);
  for (int id : {0, 1, 2, 3, 4, 100}) {
    EXPECT_EQ(got.by_id[id].times, 1) << id;
    EXPECT_EQ(got.by_id[id].error, "the verifier was closed") << id;
  }
  EXPECT_EQ(eval.sizes, std::vector<size_t>{8});
}

TEST_F(Verifier, SubmissionsRacingCloseAreEachAnsweredOnce) {
  verifier_options o;
  o.max_delay = std::chrono::microseconds(100);
  o.threads = 2;
  o.max_batch = 16;
  verifier v(small_model(), o);
  constexpr int kThreads = 4, kEach = 100;
  std::atomic<int> submitted{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; t++) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        v.submit(good_share(t, static_cast<uint32_t>(i)), 0, got.to(t * kEach + i));
        submitted++;
      }
    });
  }
  while (submitted.load() < kThreads * kEach / 2) std::this_thread::yield();
  v.close();
  for (std::thread &s : senders) s.join();
  ASSERT_TRUE(got.wait_for(kThreads * kEach));
  EXPECT_EQ(got.total, static_cast<size_t>(kThreads * kEach));
  for (auto &[id, a] : got.by_id) {
    EXPECT_EQ(a.times, 1) << id;
    if (a.error.empty()) {
      ASSERT_EQ(a.verdicts.size(), 1u);
      EXPECT_EQ(a.verdicts[0].verdict, share_verdict::ok);
    } else {
      EXPECT_EQ(a.error, "the verifier is closed");
    }
  }
}

TEST_F(Verifier, AFailingBatchRejectsItsOwnSharesOnly) {
  eval.poison = 666;
  verifier v(small_model(), options(4));
  // One full batch holding the poison, then one without.
  for (int i = 0; i < 4; i++)
    v.submit(good_share(1, i == 2 ? 666u : static_cast<uint32_t>(i)), 0, got.to(i));
  ASSERT_TRUE(got.wait_for(4));
  submit_lone(v, 4, 8);
  ASSERT_TRUE(got.wait_for(8));
  for (int i = 0; i < 4; i++) EXPECT_EQ(got.by_id[i].error, "batch failed") << i;
  for (int i = 4; i < 8; i++) {
    EXPECT_TRUE(got.by_id[i].error.empty()) << i;
    EXPECT_EQ(got.by_id[i].verdicts.at(0).verdict, share_verdict::ok);
  }
  // A large request whose second piece fails is rejected once, its third
  // piece left unchecked; the next request is answered.
  std::vector<share> large;
  for (uint32_t n = 0; n < 12; n++) large.push_back(good_share(2, n == 5 ? 666u : n + 1000));
  eval.hold = true;
  v.submit(large, 0, got.to(100));
  ASSERT_TRUE(eval.wait_holding());  // so that the next request queues behind it
  std::vector<share> after{good_share(2, 1), good_share(2, 2)};
  v.submit(after, 0, got.to(101));
  eval.release();
  ASSERT_TRUE(got.wait_for(10));
  v.close();
  EXPECT_EQ(got.by_id[100].times, 1);
  EXPECT_EQ(got.by_id[100].error, "batch failed");
  EXPECT_EQ(got.by_id[101].times, 1);
  EXPECT_EQ(got.by_id[101].verdicts.size(), 2u);
  EXPECT_EQ(v.shares_checked(), 8u + 8u + 2u);
}

TEST_F(Verifier, ALoneShareGoesAheadOfTheRestOfALargeRequest) {
  std::vector<share> large;
  for (uint32_t n = 0; n < 64; n++) large.push_back(good_share(3, n));
  verifier v(small_model(), options(8));
  eval.hold = true;
  v.submit(large, 0, got.to(100));
  ASSERT_TRUE(eval.wait_holding());  // the first piece is in its pass
  v.submit(good_share(1, 1), 0, got.to(1));
  eval.release();
  ASSERT_TRUE(got.wait_for(2));
  EXPECT_EQ(got.order, (std::vector<int>{1, 100}));
  // The lone share joined the second pass; every pass but the last was full.
  std::vector<size_t> sizes(8, 8);
  sizes.push_back(1);
  EXPECT_EQ(eval.sizes, sizes);
  EXPECT_EQ(got.by_id[100].verdicts.size(), 64u);
}

TEST_F(Verifier, ADuplicateIsRefusedEvenInTheSamePass) {
  halvo_services::share_set accepted(1, 1000);
  verifier_options o = options(3);
  o.accepted = &accepted;
  verifier v(small_model(), o);
  const share s = good_share(4, 77);
  share easy = s;
  v.submit(s, 0, got.to(1));
  v.submit(s, 0, got.to(2));
  v.submit(easy, 256, got.to(3));  // too few bits: neither accepted nor a duplicate
  ASSERT_TRUE(got.wait_for(3));
  v.submit(s, 0, got.to(4));
  v.close();
  EXPECT_EQ(got.by_id[1].verdicts.at(0).verdict, share_verdict::ok);
  EXPECT_EQ(got.by_id[2].verdicts.at(0).verdict, share_verdict::duplicate);
  EXPECT_EQ(got.by_id[3].verdicts.at(0).verdict, share_verdict::too_few_zero_bits);
  EXPECT_EQ(got.by_id[4].verdicts.at(0).verdict, share_verdict::duplicate);
}

}  // namespace
