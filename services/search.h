// The parallel nonce search, the one runner of the tool and the Python and
// Node.js packages.
#ifndef HALVO_SERVICES_SEARCH_H
#define HALVO_SERVICES_SEARCH_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "evaluator.h"
#include "halvo.h"
namespace halvo_services {

// The nonce search over a range: the qualifying nonces, smallest first,
// whose digests have their lowest K bits zero, bit k being bit k%8 of
// byte k/8.
bool has_zero_bits(const unsigned char *digest, int zero_bits);

// Nonces there are: a search covers at most this many.
inline constexpr uint64_t kNonces = uint64_t{1} << 32;

// Nonces a search thread claims at a time, whole batches (fewer before a
// skipped range or the range's end): a caller that
// cuts a range into searches of its own keeps every thread's claims whole
// with pieces of a multiple of this times the threads.
inline constexpr uint64_t kSearchClaim = 2 * kBatch;

// Hits found and not yet reported that a search holds before its threads
// stop claiming, beyond the claims they are in: output slower than the
// search holds the search back instead of filling memory.
inline constexpr uint64_t kHeldHits = 64 * kSearchClaim;

// The nonces first to last, both included.
struct nonce_range {
  uint32_t first, last;
  bool operator==(const nonce_range &) const = default;
};

struct search_request {
  const halvo_model *model;
  std::array<unsigned char, 32> seed;
  uint32_t start;
  uint64_t count;  // nonces from start on: 1 to 2^32 - start
  int zero_bits;   // 0 to 256
  // The search ends once this many qualifying nonces are known, all
  // smaller nonces tried; 0 asks for every one in the range.
  uint64_t max_results;
  int threads;  // at least 1
  // Nonces taken as tried already (those a stopped search names): none is
  // evaluated or reported. In any order; the parts outside the range count
  // for nothing.
  std::vector<nonce_range> skip = {};
  // Where set, a request to stop that every thread reads between its
  // claims (the tool's interrupt): set, it ends the search as `cancelled`
  // does.
  const std::atomic<bool> *stop = nullptr;
  // How often the calling thread reports the hits known and makes the
  // other callbacks; zero makes a report point after each of its batches
  // (for tests).
  std::chrono::nanoseconds tick = std::chrono::milliseconds(100);
};

struct search_hit {
  uint32_t nonce;
  std::array<unsigned char, 32> digest;
};

struct search_result {
  // found: at least one hit, and max_results of them or the whole range.
  // exhausted: the whole range without a hit. interrupted: stopped by
  // `stop` or by `cancelled` before either.
  enum { found, exhausted, interrupted } outcome;
  uint64_t hits;   // reported through `hit`
  uint64_t tried;  // digests computed
  // Where a further search goes on: every nonce from start below this one
  // was tried or skipped, and none above it but those of `skip`. start +
  // count when the range was tried to its end, the last hit + 1 when
  // max_results ended it; stopped, the first nonce not tried, as each
  // thread finishes the claim it holds before it stops. Up to 2^32.
  uint64_t resume;
  // The skipped ranges above resume, within the range, apart and in
  // increasing order: a further search skips them too.
  std::vector<nonce_range> skip;
  double seconds;
};

struct search_callbacks {
  // Each hit in increasing order of nonce, called from the calling thread
  // at its first report point once every smaller nonce of the range has
  // been tried: each tick, while the threads wait for room, and at the end.
  std::function<void(const search_hit &)> hit;
  // Each tick (about ten times a second), with the digests computed so far
  // and the seconds elapsed.
  std::function<void(uint64_t, double)> progress;
  // Asked from the calling thread about ten times a second, after
  // `progress`: true stops the search as `stop` does (a front end's own
  // interrupt, such as Python's KeyboardInterrupt or Node's AbortSignal).
  std::function<bool()> cancelled;

  // For tests that force an order of events among the threads; each is
  // called on whichever searching thread it concerns. batch_done: the
  // thread has recorded the hits of the batch of `count` nonces at this
  // offset from start and moved past it (on the calling thread, before the
  // report point that follows). held_full: the thread finds kHeldHits hits
  // held and waits for the calling thread to report some before it claims
  // again.
  std::function<void(uint64_t offset, uint32_t count)> batch_done;
  std::function<void()> held_full;
};

// The request's skipped ranges within its range, apart and in increasing
// order.
std::vector<nonce_range> skipped_ranges(const search_request &req);

// Runs the search on `threads` threads, the calling thread the first of
// them and making the callbacks between its batches (each at most a batch
// late); the hits do not depend on the number of threads. Stopped, the
// threads end within a claim each.
search_result run_search(const search_request &req, const search_callbacks &callbacks);

}  // namespace halvo_services

#endif
