// The parallel nonce search, the one runner of the tool and the Python and
// Node.js packages.
#ifndef HALVO_SERVICES_SEARCH_H
#define HALVO_SERVICES_SEARCH_H

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

#include "evaluator.h"
#include "halvo.h"
namespace halvo_services {

// The nonce search over a range: the qualifying nonces, smallest first,
// whose digests have their lowest K bits zero, bit k being bit k%8 of
// byte k/8.
bool has_zero_bits(const unsigned char *digest, int zero_bits);

// Nonces there are: a search covers at most this many.
inline constexpr uint64_t kNonces = uint64_t{1} << 32;

// Nonces a search thread claims at a time, whole batches: a caller that
// cuts a range into searches of its own keeps every thread's claims whole
// with pieces of a multiple of this times the threads.
inline constexpr uint64_t kSearchClaim = 2 * kBatch;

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
  // Where set, a request to stop that every thread reads before each
  // batch (the tool's interrupt): set, it ends the search as `cancelled`
  // does.
  const std::atomic<bool> *stop = nullptr;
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
  // Every nonce from start below this one was tried; where a further
  // search goes on: start + count when the range was tried to its end,
  // the last hit + 1 when max_results ended it. Up to 2^32.
  uint64_t resume;
  double seconds;
};

struct search_callbacks {
  // Each hit in increasing order of nonce, called from the calling thread
  // as soon as every smaller nonce of the range has been tried.
  std::function<void(const search_hit &)> hit;
  // About ten times a second, with the digests computed so far and the
  // seconds elapsed.
  std::function<void(uint64_t, double)> progress;
  // Asked from the calling thread about ten times a second, after
  // `progress`: true stops the search as `stop` does (a front end's own
  // interrupt, such as Python's KeyboardInterrupt or Node's AbortSignal).
  std::function<bool()> cancelled;
};

// Runs the search on `threads` threads, the calling thread the first of
// them and making the callbacks between its batches (each at most a batch
// late); the hits do not depend on the number of threads.
search_result run_search(const search_request &req, const search_callbacks &callbacks);

}  // namespace halvo_services

#endif
