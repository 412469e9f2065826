// The one place where the runs evaluate: the batched evaluator or a single
// evaluation at a time, over a range of nonces or a list of pairs, in the
// calling thread's workspace.
#ifndef HALVO_SERVICES_EVALUATOR_H
#define HALVO_SERVICES_EVALUATOR_H

#include <cstddef>
#include <cstdint>
#include <new>

#include "eval/eval.h"
#include "halvo.h"
namespace halvo_services {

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

// The calling thread's workspace, made at its first evaluation and reused
// by every later one on that thread (a binding's pool threads keep theirs
// from call to call).
inline halvo::workspace &thread_workspace() {
  thread_local halvo::workspace ws;
  return ws;
}

// The calling thread's workspace fit to `model` for evaluations `how`:
// memory that cannot be had is std::bad_alloc here, where the caller can
// report it, rather than an abort in the evaluator, which reports nothing.
// The evaluations that follow on this model allocate nothing.
inline halvo::workspace &fitted_workspace(const halvo_model &model,
                                          evaluator how = evaluator::batched) {
  halvo::workspace &ws = thread_workspace();
  if (!ws.fit(model, how == evaluator::batched ? halvo::batch_size : 0)) throw std::bad_alloc();
  return ws;
}

// out[32*i .. 32*i+31] = the digest of nonce first + i, for i < count, in
// the calling thread's workspace (one per thread, made once: no call
// allocates). first + count - 1 must not pass 2^32 - 1.
inline void digest_range(const halvo_model &model, const unsigned char *seed, uint32_t first,
                         uint32_t count, unsigned char *out, halvo::workspace &ws,
                         evaluator how = evaluator::batched) {
  if (how == evaluator::batched) {
    halvo::batched_eval(model, seed, first, count, out, ws);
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
    halvo::batched_eval(model, pairs, count, out, ws);
    return;
  }
  for (size_t i = 0; i < count; i++)
    halvo::evaluate(model, pairs[i].seed, pairs[i].nonce, out + 32 * i, ws);
}

}  // namespace halvo_services

#endif
