// Digest work over threads: the evaluator choice and the one place where
// search and bench evaluate, the cores to run on, stopping on a signal,
// ending cleanly when the model is cut short under a run, the parallel
// nonce search, and bench's timed runs and self-check.
#ifndef HALVO_SERVICES_RUNS_H
#define HALVO_SERVICES_RUNS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "eval/eval.h"
#include "halvo.h"

namespace halvo_tool {

// Nonces per call in search and bench: one batch, so that a stop request or
// a found nonce is noticed quickly.
inline constexpr uint32_t kBatch = halvo::batch_size;

// search goes through the batched evaluator, which serves kBatch nonces
// with each pass over the weights; hash and verify call halvo_eval, and
// bench times both.
enum class evaluator {
  single,   // halvo_eval, one digest per pass over the weights
  batched,  // the batched evaluator
};

// out[32*i .. 32*i+31] = the digest of nonce first + i, for i < count, in
// the calling thread's workspace (one per thread, made once: no call
// allocates). first + count - 1 must not pass 2^32 - 1.
inline void digest_range(const halvo_model &model, const unsigned char *seed, uint32_t first,
                         uint32_t count, unsigned char *out, halvo::workspace &ws,
                         evaluator how = evaluator::batched) {
  if (how == evaluator::batched) {
    halvo::batch_eval(model, seed, first, count, out, ws);
    return;
  }
  for (uint32_t i = 0; i < count; i++) halvo::evaluate(model, seed, first + i, out + 32 * i, ws);
}

// out[32*i .. 32*i+31] = the digest of pairs[i], for i < count, in the
// calling thread's workspace.
inline void digest_pairs(const halvo_model &model, const halvo::seed_nonce *pairs, size_t count,
                         unsigned char *out, halvo::workspace &ws,
                         evaluator how = evaluator::batched) {
  if (how == evaluator::batched) {
    halvo::batch_eval(model, pairs, count, out, ws);
    return;
  }
  for (size_t i = 0; i < count; i++)
    halvo::evaluate(model, pairs[i].seed, pairs[i].nonce, out + 32 * i, ws);
}

// The processors this process may run on (its affinity mask), at least 1.
int available_cores();

// SIGINT, SIGTERM and SIGHUP (a closed terminal) as a request to stop: long
// loops poll interrupted() and wind down themselves, so temporary files are
// removed and counts reported. catch_interrupts installs the handlers;
// blocking system calls are not restarted, so a write in progress returns
// early.
void catch_interrupts();
bool interrupted();

// A model file cut short while it is mapped makes reading the lost pages
// raise SIGBUS, which would end the process with half a line in its output.
// exit_on_model_fault installs a handler for the whole process that, for a
// fault in the model being watched, seals standard output at a line
// boundary (seal_output), writes
//   PREFIX: the model changed while in use: PATH was cut short while it was read
// to stderr and exits with status 1; any other SIGBUS keeps its default
// action. PREFIX names the program and command ("halvo hash").
void exit_on_model_fault(const std::string &prefix);

// The model the handler watches, one at a time. watch_model_open covers
// halvo_open itself, which reads the whole file for its fingerprint: a
// SIGBUS anywhere counts until watch_model_mapping narrows it to the
// mapping. unwatch_model ends the watch before the mapping is released.
void watch_model_open(const std::string &path);
void watch_model_mapping(const void *base, size_t size);
void unwatch_model();

// "the model changed while in use: PATH was cut short while it was read",
// the handler's message after its prefix.
std::string cut_short_message(const std::string &path);

// A last line the handler writes to standard output before it exits, for a
// reader that expects one (search --json's summary), while the model is
// watched. Set once the model is open.
void set_fault_output(const std::string &line);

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
  // Where set, each batch is evaluated through it, so that a front end can
  // survive a model cut short under a worker thread: it calls
  // evaluate(context) and returns false when the model failed under it;
  // the search then stops as a cancelled one does, the lost batch untried.
  std::function<bool(void (*evaluate)(void *) noexcept, void *context)> guard = {};
};

struct search_hit {
  uint32_t nonce;
  std::array<unsigned char, 32> digest;
};

struct search_result {
  // found: at least one hit, and max_results of them or the whole range.
  // exhausted: the whole range without a hit. interrupted: stopped by a
  // signal or by `cancelled` before either.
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
  // `progress`: true stops the search as a signal does (a front end's own
  // interrupt, such as Python's KeyboardInterrupt or Node's AbortSignal).
  std::function<bool()> cancelled;
};

// Runs the search on `threads` threads, the calling thread waiting and
// making the callbacks; the hits do not depend on the number of threads.
search_result run_search(const search_request &req, const search_callbacks &callbacks);

// The bench loops: digests per second on a number of threads sharing one
// open model, and the self-check, an XOR over a fixed range of digests.

// The self-check covers nonces 0 to kCheckNonces - 1 under the all-zero
// seed.
inline constexpr uint32_t kCheckNonces = 1024;

// The self-check value of the default model, models/default.hlvo, written by
//   halvo gen models/default.hlvo --layers 4 --dim 256 --hidden 1024 --seed 0
// A bench on a file with this fingerprint must find this XOR over the
// digests of its check range; any other value means wrong digests. The
// value was computed with halvo_eval and, independently, with the plain
// evaluator of the tests over all 1024 digests.
inline constexpr uint64_t kDefaultModelFingerprint = 0x06fb3cddfc00ae60;
inline constexpr const char *kDefaultModelCheckXor =
    "0c61e3d3a5d4f9776e8a65c982bd7178f2912be9434cf77fa512c8397546420a";

struct throughput {
  int threads;
  uint64_t digests;
  double seconds;
  double peak = 0;  // the probe's multiply-adds per second, where one ran
  double digests_per_second() const { return static_cast<double>(digests) / seconds; }
};

// Every thread evaluates its own nonces for about `seconds`. With a
// register-only multiply-add probe (a madd_probe's run), each thread runs
// it after each batch for a sixteenth of the batch's time, so that the two
// meet the same load: on a shared host the probe's rate moves within
// seconds, and a share of two runs timed apart moves with it. The seconds are then a
// thread's mean time in the evaluator.
throughput measure_throughput(const halvo_model &model, int threads, double seconds, evaluator how,
                              uint64_t (*probe)(uint64_t rounds,
                                                uint64_t *multiply_adds) = nullptr);

// The XOR of the digests of the check range, the same for any `threads`.
std::array<unsigned char, 32> check_xor(const halvo_model &model, int threads, evaluator how);

}  // namespace halvo_tool

#endif
