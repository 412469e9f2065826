// The one place where the runs evaluate: the batched evaluator or a single
// evaluation at a time, over a range of nonces or a list of pairs, in the
// calling thread's workspace.
#ifndef HALVO_SERVICES_EVALUATOR_H
#define HALVO_SERVICES_EVALUATOR_H

#include <cstddef>
#include <cstdint>
#include <new>

#include "crossover.h"
#include "eval/eval.h"
#include "halvo.h"
#include "kernels/kernels.h"
namespace halvo_services {

// Nonces per call in search and bench: one batch, so that a stop request or
// a found nonce is noticed quickly.
inline constexpr uint32_t kBatch = halvo::batch_size;

// search goes through the batched evaluator, which serves kBatch nonces
// with each pass over the weights; hash and verify call halvo_eval, and
// bench times both. A list of pairs goes by its count: a few cost less one
// at a time.
enum class evaluator {
  single,    // halvo_eval, one digest per pass over the weights
  batched,   // the batched evaluator
  by_count,  // single below the model's crossover, else batched but for a few past a quantum
};

// The path for `count` evaluations given the crossover: a pure choice.
inline evaluator choose_evaluator(size_t count, uint32_t crossover) {
  return count < crossover ? evaluator::single : evaluator::batched;
}

// The path for `count` evaluations on `model`, by its measured crossover;
// a full batch or more is what the batched evaluator is for, and is not
// measured.
inline evaluator choose_evaluator(const halvo_model &model, size_t count) {
  if (count >= static_cast<size_t>(halvo::batch_size)) return evaluator::batched;
  return choose_evaluator(count, crossover(model));
}

// Of a list of `count` pairs, how many from the first go to the batched
// evaluator, the rest one at a time: a batched call costs its pairs rounded
// up to a multiple of the layout's quantum, so the few past a multiple cost
// less one at a time when fewer than the crossover. A pure choice.
inline size_t batched_part(size_t count, uint32_t crossover) {
  if (choose_evaluator(count, crossover) == evaluator::single) return 0;
  const size_t rest = count % static_cast<size_t>(halvo::kBatchQuantum);
  return rest != 0 && rest < crossover ? count - rest : count;
}

// The same on `model`, by its measured crossover; a full batch or more goes
// whole, unmeasured.
inline size_t batched_part(const halvo_model &model, size_t count) {
  if (count >= static_cast<size_t>(halvo::batch_size)) return count;
  return batched_part(count, crossover(model));
}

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
  if (!ws.fit(model, how == evaluator::single ? 0 : halvo::batch_size)) throw std::bad_alloc();
  return ws;
}

// out[32*i .. 32*i+31] = the digest of nonce first + i, for i < count, in
// the calling thread's workspace (one per thread, made once: no call
// allocates). first + count - 1 must not pass 2^32 - 1.
inline void digest_range(const halvo_model &model, const unsigned char *seed, uint32_t first,
                         uint32_t count, unsigned char *out, halvo::workspace &ws,
                         evaluator how = evaluator::batched) {
  const uint32_t batched = how == evaluator::by_count
                               ? static_cast<uint32_t>(batched_part(model, count))
                           : how == evaluator::batched ? count
                                                       : 0;
  if (batched > 0) halvo::batched_eval(model, seed, first, batched, out, ws);
  for (uint32_t i = batched; i < count; i++)
    halvo::evaluate(model, seed, first + i, out + 32 * i, ws);
}

// out[32*i .. 32*i+31] = the digest of pairs[i], for i < count, in the
// calling thread's workspace; by their count unless told.
inline void digest_pairs(const halvo_model &model, const halvo::seed_nonce *pairs, size_t count,
                         unsigned char *out, halvo::workspace &ws,
                         evaluator how = evaluator::by_count) {
  const size_t batched = how == evaluator::by_count  ? batched_part(model, count)
                         : how == evaluator::batched ? count
                                                     : 0;
  if (batched > 0) halvo::batched_eval(model, pairs, batched, out, ws);
  for (size_t i = batched; i < count; i++)
    halvo::evaluate(model, pairs[i].seed, pairs[i].nonce, out + 32 * i, ws);
}

}  // namespace halvo_services

#endif
