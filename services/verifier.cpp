#include "verifier.h"

#include <algorithm>
#include <utility>

#include "errors.h"
#include "evaluator.h"

namespace halvo_services {

// A submission: its shares, their verdicts as batches finish, and how many
// are still to be answered. It lives until the last of its shares leaves
// the verifier, a batch in flight after it failed too.
struct verifier::request {
  std::vector<share> shares;
  int min_zero_bits;
  verify_completion done;
  std::vector<share_check> verdicts;
  size_t next = 0;       // the first share not yet in a batch
  size_t remaining = 0;  // shares in a batch or waiting for one
  bool answered = false;
  std::chrono::steady_clock::time_point arrived;
};

verifier::verifier(const halvo_model &model, verifier_options options)
    : model_(model), options_(std::move(options)) {
  options_.max_batch = std::max<size_t>(options_.max_batch, 1);
  options_.threads = std::max(options_.threads, 1);
  for (int t = 0; t < options_.threads; t++) workers_.emplace_back([this] { work(); });
}

verifier::~verifier() {
  close();
  for (std::thread &w : workers_) w.join();
}

std::chrono::steady_clock::time_point verifier::now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

void verifier::submit(const share &s, int min_zero_bits, verify_completion done) {
  submit(std::vector<share>{s}, min_zero_bits, std::move(done));
}

void verifier::submit(std::vector<share> shares, int min_zero_bits, verify_completion done) {
  if (shares.empty()) {
    done({}, nullptr);
    return;
  }
  auto r = std::make_unique<request>();
  r->remaining = shares.size();
  r->verdicts.resize(shares.size());
  r->shares = std::move(shares);
  r->min_zero_bits = min_zero_bits;
  r->done = std::move(done);
  {
    std::lock_guard lock(mutex_);
    if (!closing_) {
      r->arrived = now();
      open_requests_++;
      request *p = r.release();
      if (p->shares.size() == 1) {
        if (singles_.empty()) first_arrival_ = p->arrived;
        singles_.push_back({p, 0});
      } else {
        large_.push_back(p);
      }
    }
  }
  if (r) {
    r->done({}, std::make_exception_ptr(failure("the verifier is closed")));
    return;
  }
  wake_.notify_one();
}

bool verifier::take(std::unique_lock<std::mutex> &lock, std::vector<item> &batch) {
  for (;;) {
    if (singles_.empty() && large_.empty()) {
      if (closing_) return false;
      wake_.wait(lock);
      continue;
    }
    const auto deadline = first_arrival_ + options_.max_delay;
    const auto t = now();
    // The callers of the last batch that are back, each with its next
    // share, need not wait for the delay: under a steady load every batch
    // leaves as soon as the one before it has come round again.
    const bool ready = !large_.empty() || singles_.size() >= options_.max_batch || flush_ ||
                       (last_singles_ > 0 && singles_.size() >= last_singles_) ||
                       (!singles_.empty() && t >= deadline);
    if (!ready) {
      wake_.wait_for(lock, deadline - t);
      continue;
    }
    // The lone shares first, then the large requests' shares in turn, a
    // request going to the back once it has given its piece.
    while (!singles_.empty() && batch.size() < options_.max_batch) {
      singles_.front().owner->next = 1;
      batch.push_back(singles_.front());
      singles_.pop_front();
    }
    last_singles_ = batch.size();
    if (!singles_.empty()) first_arrival_ = singles_.front().owner->arrived;
    while (!large_.empty() && batch.size() < options_.max_batch) {
      request *r = large_.front();
      large_.pop_front();
      const size_t n = std::min(options_.max_batch - batch.size(), r->shares.size() - r->next);
      for (size_t i = 0; i < n; i++) batch.push_back({r, r->next++});
      if (r->next < r->shares.size()) large_.push_back(r);
    }
    return true;
  }
}

void verifier::work() {
  std::vector<item> batch;
  std::vector<halvo::seed_nonce> pairs;
  std::vector<share> shares;
  std::vector<unsigned char> digests;
  std::vector<share_check> checks;
  // What to answer once the lock is let go: the requests this batch
  // finished, which no other thread touches then, and the completions of
  // those it failed, which another batch in flight may still hold.
  std::vector<request *> spent;
  std::vector<verify_completion> failed;
  std::unique_lock lock(mutex_);
  for (;;) {
    batch.clear();
    if (!take(lock, batch)) return;
    lock.unlock();

    const size_t n = batch.size();
    pairs.resize(n);
    shares.resize(n);
    digests.resize(32 * n);
    checks.resize(n);
    for (size_t i = 0; i < n; i++) {
      shares[i] = batch[i].owner->shares[batch[i].index];
      pairs[i] = shares[i].pair;
    }
    std::exception_ptr error;
    try {
      if (options_.evaluate)
        options_.evaluate(pairs.data(), n, digests.data());
      else
        digest_pairs(model_, pairs.data(), n, digests.data(), fitted_workspace(model_));
      // The duplicates are judged in batch order: of two equal shares in
      // one batch the first is the good one.
      for (size_t i = 0; i < n; i++) {
        checks[i] =
            judge(digests.data() + 32 * i, shares[i].digest.data(), batch[i].owner->min_zero_bits);
        if (options_.accepted != nullptr && checks[i].verdict == share_verdict::ok)
          checks[i].verdict = options_.accepted->accept(shares[i].pair.seed, shares[i].pair.nonce);
      }
    } catch (...) {
      error = std::current_exception();
    }

    lock.lock();
    batches_++;
    shares_checked_ += n;
    for (size_t i = 0; i < n; i++) {
      request &r = *batch[i].owner;
      if (error && !r.answered) {
        // The rest of the request goes unchecked: it is answered now.
        r.answered = true;
        r.remaining -= r.shares.size() - r.next;
        r.next = r.shares.size();
        std::erase(large_, &r);
        failed.push_back(std::move(r.done));
      } else if (!error) {
        r.verdicts[batch[i].index] = checks[i];
      }
      if (--r.remaining == 0) spent.push_back(&r);
    }
    lock.unlock();
    for (verify_completion &done : failed) done({}, error);
    failed.clear();
    for (request *r : spent) {
      if (!r->answered) r->done(r->verdicts, nullptr);
      delete r;
    }
    lock.lock();
    open_requests_ -= spent.size();
    if (!spent.empty()) answered_.notify_all();
    spent.clear();
  }
}

void verifier::close(bool reject) {
  std::vector<verify_completion> refused;
  std::vector<request *> unused;  // refused with no share in a batch
  std::unique_lock lock(mutex_);
  closing_ = true;
  flush_ = true;
  if (reject) {
    std::vector<request *> pending;
    for (const item &i : singles_) pending.push_back(i.owner);
    pending.insert(pending.end(), large_.begin(), large_.end());
    singles_.clear();
    large_.clear();
    for (request *r : pending) {
      r->remaining -= r->shares.size() - r->next;
      r->next = r->shares.size();
      r->answered = true;
      refused.push_back(std::move(r->done));
      if (r->remaining == 0) unused.push_back(r);
    }
  }
  wake_.notify_all();
  lock.unlock();
  const auto error = std::make_exception_ptr(failure("the verifier was closed"));
  for (verify_completion &done : refused) done({}, error);
  for (request *r : unused) delete r;
  lock.lock();
  open_requests_ -= unused.size();
  answered_.wait(lock, [this] { return open_requests_ == 0; });
}

void verifier::wake() {
  std::lock_guard lock(mutex_);
  wake_.notify_all();
}

uint64_t verifier::batches() const {
  std::lock_guard lock(mutex_);
  return batches_;
}

uint64_t verifier::shares_checked() const {
  std::lock_guard lock(mutex_);
  return shares_checked_;
}

}  // namespace halvo_services
