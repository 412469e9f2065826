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

size_t verifier::quantum() const {
  return std::min(options_.max_batch, static_cast<size_t>(halvo::kBatchQuantum));
}

void verifier::answer(const std::function<void()> &completions) {
  if (options_.answering)
    options_.answering(completions);
  else
    completions();
}

void verifier::submit(const share &s, int min_zero_bits, verify_completion done) {
  submit(std::vector<share>{s}, min_zero_bits, std::move(done));
}

// A request made: queued, or, once closing, refused. Under the lock.
void verifier::queue(std::unique_ptr<request> r) {
  r->arrived = now();
  open_requests_++;
  request *p = r.release();
  if (p->shares.size() == 1) {
    if (singles_.empty()) first_arrival_ = p->arrived;
    singles_.push_back({p, 0});
    if (returning_ > 0 && --returning_ == 0) callers_back_ = true;
  } else {
    large_.push_back(p);
  }
}

void verifier::submit(std::vector<share> shares, int min_zero_bits, verify_completion done) {
  if (shares.empty()) {
    answer([&] { done({}, nullptr); });
    return;
  }
  auto r = std::make_unique<request>();
  r->remaining = shares.size();
  r->verdicts.resize(shares.size());
  r->shares = std::move(shares);
  r->min_zero_bits = min_zero_bits;
  r->done = std::move(done);
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (!closing_) {
      queue(std::move(r));
      wake = worth_waking();
    }
  }
  if (r) {
    answer([&] { r->done({}, std::make_exception_ptr(failure("the verifier is closed"))); });
    return;
  }
  if (wake) wake_.notify_one();
}

void verifier::submit(std::vector<lone_share> shares) {
  std::vector<std::unique_ptr<request>> made(shares.size());
  for (size_t i = 0; i < shares.size(); i++) {
    made[i] = std::make_unique<request>();
    request &r = *made[i];
    r.remaining = 1;
    r.verdicts.resize(1);
    r.shares.assign(1, shares[i].s);
    r.min_zero_bits = shares[i].min_zero_bits;
    r.done = std::move(shares[i].done);
  }
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (!closing_) {
      for (std::unique_ptr<request> &r : made) {
        queue(std::move(r));
        wake = wake || worth_waking();
      }
    }
  }
  if (!made.empty() && made.front()) {
    const auto error = std::make_exception_ptr(failure("the verifier is closed"));
    answer([&] {
      for (std::unique_ptr<request> &r : made) r->done({}, error);
    });
    return;
  }
  if (wake) wake_.notify_one();
}

bool verifier::worth_waking() const {
  const size_t q = quantum();
  return singles_.size() == 1 || !large_.empty() || singles_.size() >= q || callers_back_;
}

bool verifier::take(std::unique_lock<std::mutex> &lock, std::vector<item> &batch, bool &held) {
  const size_t q = quantum();
  for (;;) {
    if (singles_.empty() && large_.empty()) {
      if (closing_) return false;
      idle_++;
      wake_.wait(lock);
      idle_--;
      continue;
    }
    const size_t waiting = singles_.size();
    const auto t = now();
    // The lone shares to take now, or 0 to wait; below a quantum, all.
    size_t n = 0;
    if (flush_ || !large_.empty()) {
      n = std::min(waiting, options_.max_batch);
    } else if (waiting >= q) {
      // Whole quanta, shared out between the workers free to take them.
      const size_t each = std::max(q, waiting / static_cast<size_t>(idle_ + 1) / q * q);
      n = std::min({waiting, options_.max_batch, each}) / q * q;
    } else if (callers_back_ && in_pass_ == 0) {
      // The callers answered, back each with its next share, need not
      // wait for the delay when no batch in flight has more to send back:
      // under a steady load every batch leaves as soon as the one before
      // it has come round again.
      n = waiting;
    } else if (holding_ == 0) {
      const auto deadline = std::max(first_arrival_, released_) + options_.max_delay;
      if (t < deadline) {
        idle_++;
        wake_.wait_for(lock, deadline - t);
        idle_--;
        continue;
      }
      n = waiting;
    }
    if (n == 0 && large_.empty()) {
      idle_++;
      wake_.wait(lock);
      idle_--;
      continue;
    }
    // The lone shares first, then the large requests' shares in turn, a
    // request going to the back once it has given its piece.
    for (size_t i = 0; i < n; i++) {
      singles_.front().owner->next = 1;
      batch.push_back(singles_.front());
      singles_.pop_front();
    }
    callers_back_ = false;
    held = !singles_.empty() && large_.empty() && !flush_;
    if (held) holding_++;
    if (!singles_.empty()) first_arrival_ = singles_.front().owner->arrived;
    while (!large_.empty() && batch.size() < options_.max_batch) {
      request *r = large_.front();
      large_.pop_front();
      const size_t k = std::min(options_.max_batch - batch.size(), r->shares.size() - r->next);
      for (size_t i = 0; i < k; i++) batch.push_back({r, r->next++});
      if (r->next < r->shares.size()) large_.push_back(r);
    }
    in_pass_++;
    // Another worker may take what is left at once.
    if (idle_ > 0 && (singles_.size() >= q || !large_.empty())) wake_.notify_one();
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
    bool held = false;
    if (!take(lock, batch, held)) return;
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
    size_t lone = 0;
    for (size_t i = 0; i < n; i++) {
      request &r = *batch[i].owner;
      if (r.shares.size() == 1) lone++;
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
    if (lone > 0) {
      // Counted before they are answered, so that none comes back unseen.
      returning_ += lone;
      callers_back_ = false;
      released_ = now();
    }
    lock.unlock();
    if (!failed.empty() || !spent.empty())
      answer([&] {
        for (verify_completion &done : failed) done({}, error);
        for (request *r : spent) {
          if (!r->answered) r->done(r->verdicts, nullptr);
          delete r;
        }
      });
    failed.clear();
    lock.lock();
    open_requests_ -= spent.size();
    if (!spent.empty()) answered_.notify_all();
    spent.clear();
    in_pass_--;
    // The shares left behind wait the delay from now, or for the callers
    // just answered.
    if (held && --holding_ == 0) wake_.notify_all();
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
  if (!refused.empty())
    answer([&] {
      for (verify_completion &done : refused) done({}, error);
    });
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
