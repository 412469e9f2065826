// The evaluating calls the front ends share, on raw buffers: the digest of
// one pair, a range of nonces, a list of pairs checked against their
// digests, and the first nonce of a range whose digest qualifies, spread
// over threads. Memory that cannot be had for a thread's workspace is
// std::bad_alloc, thrown on the calling thread once every thread has
// returned.
#ifndef HALVO_SERVICES_DIGEST_CALLS_H
#define HALVO_SERVICES_DIGEST_CALLS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "halvo.h"

namespace halvo_services {

// Nonces a thread of range_digests or verify_pairs claims at a time: a few
// batches, small enough to share out evenly and to notice a stop request
// quickly, large enough to cost nothing to hand out.
uint64_t call_claim();

// out[0 .. 32) = the digest of seed and nonce, halvo_eval's, on the calling
// thread in its workspace, which keeps its memory for the next call.
void single_digest(const halvo_model &model, const unsigned char *seed, uint32_t nonce,
                   unsigned char *out);

// out[32*i .. 32*i + 32) = the digest of nonce first + i, for i < count;
// first + count - 1 must not pass 2^32 - 1. On up to `threads` threads, the
// calling thread among them and asking `poll` as run_claims does; false
// when it stopped them.
bool range_digests(const halvo_model &model, const unsigned char *seed, uint32_t first,
                   uint64_t count, unsigned char *out, int threads,
                   const std::function<bool()> &poll = {});

// out[32*i .. 32*i + 32) = the digest of seeds + stride*i and nonces[i],
// for i < count, on the calling thread; a stride of 0 gives every pair the
// same seed. The pairs go through the batched evaluator a batch at a time,
// whatever their seeds.
void pair_digests(const halvo_model &model, const unsigned char *seeds, size_t stride,
                  const uint32_t *nonces, size_t count, unsigned char *out);

// ok[i] = 1 when digests + 32*i is the digest of seeds + stride*i and
// nonces[i], else 0; threads and poll as for range_digests.
bool verify_pairs(const halvo_model &model, const unsigned char *seeds, size_t stride,
                  const uint32_t *nonces, const unsigned char *digests, size_t count,
                  unsigned char *ok, int threads, const std::function<bool()> &poll = {});

// The smallest nonce of [start, start + count) whose digest has its lowest
// zero_bits bits zero, or none: the search runner's, on `threads` threads,
// the same for any number of them. `cancelled`, where set, is asked about
// ten times a second on the calling thread, and `stop`, where given, by
// every thread before each batch; once either says so the search stops,
// *stopped is set and nothing is returned.
std::optional<uint32_t> first_hit(const halvo_model &model, const unsigned char *seed,
                                  uint32_t start, uint64_t count, int zero_bits, int threads,
                                  const std::function<bool()> &cancelled, bool *stopped,
                                  const std::atomic<bool> *stop = nullptr);

}  // namespace halvo_services

#endif
