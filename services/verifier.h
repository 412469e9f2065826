// A verifier of shares that arrive one at a time from many callers: it
// gathers those that come within a delay of the first, or up to a batch,
// or until every caller it answered is back with its next share, and
// checks them in one pass over the weights on worker threads of its own,
// answering each through its callback as soon as its batch is done.
// A pass costs its shares rounded up to the batched evaluator's quantum, so
// once a quantum of lone shares waits, a batch takes whole quanta and leaves
// the rest to the next batch, which the callers it answers fill; with
// several workers idle, the shares waiting are shared out a quantum or more
// each.
// Large requests are cut into pieces that share the batches with the lone
// shares, so that a lone share waits about one batch behind them.
#ifndef HALVO_SERVICES_VERIFIER_H
#define HALVO_SERVICES_VERIFIER_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "halvo.h"
#include "shares.h"

namespace halvo_services {

struct verifier_options {
  // How long the first share of a batch waits for others to join it.
  std::chrono::microseconds max_delay{1000};
  // Shares a batch holds at most; a batch this full leaves at once.
  size_t max_batch = 64;
  int threads = 1;  // workers, each checking one batch at a time
  // Where set, the accepted shares, so that a share sent again is a
  // duplicate; the set may be shared with other verifiers and checks.
  share_set *accepted = nullptr;
  // Where set, computes digests[32*i ..] of pairs[i] for a batch in place of
  // the evaluator, on the worker's thread, so that a front end can guard
  // the reads of a model that may be cut short; an exception it throws
  // rejects that batch's shares and no others.
  std::function<void(const halvo::seed_nonce *pairs, size_t count, unsigned char *digests)>
      evaluate;
  // The clock the delay is measured on; a test sets its own and calls
  // wake() when it moves.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Where set, the completions of one batch, or of the submissions refused
  // together, run inside one call of it, on the thread that answers them:
  // `answer` runs them all. A front end that takes a lock to answer, or
  // hands its answers to another thread, does so once a batch. It must
  // call `answer` exactly once and must not throw.
  std::function<void(const std::function<void()> &answer)> answering;
};

// The answer to one submission: its verdicts in order, or, when its batch
// failed or the verifier refused it, the error and no verdicts. Called once
// for every submission, on a worker thread (or on the caller's, for one
// refused when submitted); it must not throw.
using verify_completion =
    std::function<void(std::span<const share_check> verdicts, std::exception_ptr error)>;

class verifier {
 public:
  verifier(const halvo_model &model, verifier_options options);
  // close(), then the workers are joined.
  ~verifier();
  verifier(const verifier &) = delete;
  verifier &operator=(const verifier &) = delete;

  // One share, from any thread.
  void submit(const share &s, int min_zero_bits, verify_completion done);
  // Lone shares that arrived together (a front end's calls of one turn of
  // its event loop), queued at once, each answered on its own.
  struct lone_share {
    share s;
    int min_zero_bits;
    verify_completion done;
  };
  void submit(std::vector<lone_share> shares);
  // Many shares answered together, in pieces of at most max_batch that
  // take their turn with the lone shares.
  void submit(std::vector<share> shares, int min_zero_bits, verify_completion done);

  // Stops taking shares, answers every share submitted (evaluating them at
  // once, without waiting for the delay) or, with `reject`, rejects those
  // not yet in a batch; returns once every submission is answered. Later
  // submissions are rejected. Safe to call more than once, from any thread
  // but a worker's (a completion's).
  void close(bool reject = false);

  // Makes the workers look at the clock again (after a test's clock moved).
  void wake();

  // Batches checked so far and the shares in them.
  uint64_t batches() const;
  uint64_t shares_checked() const;

 private:
  struct request;
  struct item {
    request *owner;
    size_t index;
  };

  void work();
  // The next batch under the lock, or false to stop; waits for one. `held`
  // is set when it leaves lone shares behind for the next.
  bool take(std::unique_lock<std::mutex> &lock, std::vector<item> &batch, bool &held);
  // Whether the shares waiting may make a batch leave before its delay:
  // a submission wakes a worker only then, or to start the delay.
  bool worth_waking() const;
  void queue(std::unique_ptr<request> r);
  void answer(const std::function<void()> &completions);
  std::chrono::steady_clock::time_point now() const;
  size_t quantum() const;

  const halvo_model &model_;
  verifier_options options_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable answered_;
  // Lone shares in order of arrival, and the large requests whose pieces
  // are still to go, taken in turn.
  std::deque<item> singles_;
  std::chrono::steady_clock::time_point first_arrival_{};
  // The callers of lone shares answered and not yet back with their next
  // share, and whether the last of them has come back since.
  size_t returning_ = 0;
  bool callers_back_ = false;
  // Batches in flight that left lone shares behind: those wait for them.
  // The delay of the shares waiting runs from their arrival or from the
  // last answer of lone shares (released_), whichever is later, as the
  // callers answered then come back to join them.
  size_t holding_ = 0;
  std::chrono::steady_clock::time_point released_{};
  int idle_ = 0;     // workers waiting for a batch
  int in_pass_ = 0;  // batches taken and not yet answered
  std::deque<request *> large_;
  size_t open_requests_ = 0;
  bool closing_ = false;
  bool flush_ = false;  // close(): no more waiting for the delay
  uint64_t batches_ = 0, shares_checked_ = 0;
  std::vector<std::thread> workers_;
};

}  // namespace halvo_services

#endif
