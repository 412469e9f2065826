#include "line_stream.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "errors.h"
#include "output.h"
#include "shares.h"

namespace halvo_services {
namespace {

// Evaluations a chunk holds: the batched evaluator's batch. Malformed lines
// need no evaluation but take room for their reasons, so a chunk also ends
// after kEntries lines.
constexpr size_t kLanes = halvo::batch_size;
constexpr size_t kEntries = 4 * kLanes;

// Chunks in the ring per worker. The output keeps input order, so a worker
// that the system holds back stalls the writer, and the others go on only
// as far as the ring reaches: on a busy machine a worker can lose tens of
// milliseconds, many chunks' time on a model in cache.
constexpr size_t kChunksPerThread = 16;

struct entry {
  uint64_t line;
  size_t lane;  // the evaluation's index in its chunk, for a line evaluated
  bool evaluated;
  std::string reason;
  bool mismatched = false;
  bool too_few = false;
};

struct chunk {
  enum class state { free, queued, done } st = state::free;
  std::vector<entry> entries;
  std::vector<halvo::seed_nonce> pairs;
  std::vector<std::array<unsigned char, 32>> claims;
  std::array<unsigned char, 32 * kLanes> digests;
  std::string out;
  uint64_t mismatched = 0, malformed = 0, too_few = 0;
  bool evaluated = false;  // else dropped: the run is ending

  bool full() const { return pairs.size() == kLanes || entries.size() == kEntries; }
  void clear() {
    entries.clear();
    pairs.clear();
    claims.clear();
    out.clear();
    mismatched = malformed = too_few = 0;
    evaluated = false;
  }
};

class pipeline {
 public:
  pipeline(const halvo_model &model, const stream_request &req)
      : model_(model), req_(req), ring_(kChunksPerThread * static_cast<size_t>(req.threads)) {
    for (chunk &b : ring_) {
      b.entries.reserve(kEntries);
      b.pairs.reserve(kLanes);
      b.claims.reserve(kLanes);
    }
  }

  stream_result run() {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < req_.threads; t++) threads.emplace_back([this] { evaluate_chunks(); });
    threads.emplace_back([this] { write_chunks(); });
    std::exception_ptr read_failure;
    try {
      read_lines();
    } catch (...) {
      read_failure = std::current_exception();
    }
    {
      std::lock_guard lock(mutex_);
      input_done_ = true;
    }
    queued_.notify_all();
    ready_.notify_all();
    for (std::thread &t : threads) t.join();
    result_.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    result_.interrupted = stop_requested();
    if (failure_) std::rethrow_exception(failure_);
    if (read_failure && result_.write_error == 0 && result_.refused.empty())
      std::rethrow_exception(read_failure);
    return result_;
  }

 private:
  chunk &slot(uint64_t seq) { return ring_[seq % ring_.size()]; }

  bool stop_requested() const {
    return req_.stop != nullptr && req_.stop->load(std::memory_order_relaxed);
  }

  bool stopping() {
    std::lock_guard lock(mutex_);
    return result_.write_error != 0 || !result_.refused.empty() || failure_;
  }

  // The chunk of sequence number `filling_`, once the writer is done with
  // the chunk that last used its slot.
  chunk &acquire() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return slot(filling_).st == chunk::state::free; });
    return slot(filling_);
  }

  void publish(chunk &b) {
    {
      std::lock_guard lock(mutex_);
      b.st = chunk::state::queued;
      filling_++;
    }
    queued_.notify_one();
  }

  void read_lines() {
    line_reader reader(req_.input_fd, req_.input_name, req_.stop);
    chunk *b = &acquire();
    const auto hand_on = [&] {
      if (b->entries.empty()) return;
      publish(*b);
      b = &acquire();
    };
    line_reader::line line;
    parsed_line parsed;
    try {
      while (!stop_requested() && !stopping() && reader.next(line, hand_on)) {
        if (line.too_long) {
          parsed.what = parsed_line::malformed;
          parsed.reason = overlong_reason();
        } else {
          parse_line(line.text, req_.kind, parsed);
        }
        if (parsed.what == parsed_line::skip) continue;
        if (parsed.what == parsed_line::malformed) {
          b->entries.push_back({line.number, 0, false, std::move(parsed.reason)});
        } else {
          b->entries.push_back({line.number, b->pairs.size(), true, {}});
          b->pairs.push_back(parsed.pair);
          b->claims.push_back(parsed.claim);
        }
        if (b->full()) hand_on();
      }
    } catch (...) {
      hand_on();
      throw;
    }
    hand_on();
  }

  // A worker that fails (no memory for its workspace) stops the run and
  // passes the chunks it takes.
  void evaluate_chunks() {
    for (;;) {
      uint64_t seq;
      {
        std::unique_lock lock(mutex_);
        queued_.wait(lock, [&] { return taken_ < filling_ || input_done_; });
        if (taken_ == filling_) return;
        seq = taken_++;
      }
      chunk &b = slot(seq);
      // Chunks queued when the run ends are dropped, a stop request's
      // included: each is a pass over the weights.
      bool evaluating = !stopping() && !stop_requested();
      try {
        if (evaluating) evaluate(b);
      } catch (...) {
        evaluating = false;
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        b.st = chunk::state::done;
        b.evaluated = evaluating;
        if (evaluating) result_.computed += b.pairs.size();
      }
      ready_.notify_all();
    }
  }

  void evaluate(chunk &b) {
    digest_pairs(model_, b.pairs.data(), b.pairs.size(), b.digests.data(),
                 fitted_workspace(model_, req_.how), req_.how);
    for (entry &e : b.entries) {
      line_result r{e.line, line_result::malformed, nullptr, e.reason};
      if (!e.evaluated) {
        b.malformed++;
      } else {
        r.digest = b.digests.data() + 32 * e.lane;
        if (req_.kind == line_kind::hash) {
          r.what = line_result::hashed;
        } else {
          const share_check c = judge(r.digest, b.claims[e.lane].data(), req_.min_zero_bits);
          r.zero_bits = c.zero_bits;
          if (c.verdict == share_verdict::ok) {
            r.what = line_result::ok;
          } else if (c.verdict == share_verdict::too_few_zero_bits) {
            r.what = line_result::too_few_zero_bits;
            e.too_few = true;
            b.too_few++;
          } else {
            r.what = line_result::mismatch;
            e.mismatched = true;
            b.mismatched++;
          }
        }
      }
      append_result(b.out, r, req_.kind, req_.json);
    }
  }

  void write_chunks() {
    for (uint64_t seq = 0;; seq++) {
      chunk &b = slot(seq);
      bool failed;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] {
          return (seq < filling_ && b.st == chunk::state::done) || (input_done_ && seq == filling_);
        });
        if (seq == filling_) return;
        failed = failure_ != nullptr;
      }
      // The lines leave only while the model is the one opened, and in
      // input order: none after a chunk that was dropped.
      std::string refused;
      if (!b.evaluated) dropped_ = true;
      bool writing = result_.write_error == 0 && result_.refused.empty() && !failed && !dropped_;
      if (writing && req_.before_write) {
        try {
          req_.before_write();
        } catch (const failure &e) {
          refused = e.what();
          writing = false;
        }
      }
      // Through the output's gate, so that a model cut short under a worker
      // (SIGBUS) ends the process between two chunks' lines.
      size_t written = 0;
      const int err = writing ? write_whole_lines(req_.output_fd, b.out, req_.stop, &written) : 0;
      {
        std::lock_guard lock(mutex_);
        if (!refused.empty()) {
          result_.refused = std::move(refused);
        } else if (err != 0) {
          result_.write_error = err;
          count_written(b, written);
        } else if (writing) {
          result_.evaluated += b.pairs.size();
          result_.mismatched += b.mismatched;
          result_.too_few += b.too_few;
          result_.malformed += b.malformed;
          result_.last_line = b.entries.back().line;
        }
        b.clear();
        b.st = chunk::state::free;
      }
      freed_.notify_one();
    }
  }

  // The lines of a chunk whose output stopped after `written` bytes: one
  // output line an entry. Called with the mutex held.
  void count_written(const chunk &b, size_t written) {
    const auto lines =
        static_cast<size_t>(std::count(b.out.begin(), b.out.begin() + written, '\n'));
    for (size_t i = 0; i < lines && i < b.entries.size(); i++) {
      const entry &e = b.entries[i];
      if (e.evaluated)
        result_.evaluated++;
      else
        result_.malformed++;
      if (e.mismatched) result_.mismatched++;
      if (e.too_few) result_.too_few++;
      result_.last_line = e.line;
    }
  }

  const halvo_model &model_;
  const stream_request &req_;
  std::vector<chunk> ring_;

  std::mutex mutex_;
  std::condition_variable queued_, ready_, freed_;
  uint64_t filling_ = 0;  // sequence number of the chunk being filled
  uint64_t taken_ = 0;    // chunks taken by the workers
  bool input_done_ = false;
  std::exception_ptr failure_;  // a worker's, which ends the run
  bool dropped_ = false;        // the writer's own
  stream_result result_;
};

}  // namespace

stream_result run_stream(const halvo_model &model, const stream_request &req) {
  pipeline p(model, req);
  return p.run();
}

}  // namespace halvo_services
