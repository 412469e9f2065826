// The one place where search and bench evaluate. Both hand it runs of
// consecutive nonces. search goes through the batched evaluator, which
// serves batch_size nonces with each pass over the weights; hash and verify
// call halvo_eval, and bench times both.
#ifndef HALVO_TOOLS_DIGESTS_H
#define HALVO_TOOLS_DIGESTS_H

#include <cstdint>

#include "eval/eval.h"
#include "halvo.h"

namespace halvo_tool {

// Nonces per call in search and bench: one batch, so that a stop request or
// a found nonce is noticed quickly.
inline constexpr uint32_t kBatch = halvo::batch_size;

enum class evaluator {
  single,   // halvo_eval, one digest per pass over the weights
  batched,  // the batched evaluator
};

// out[32*i .. 32*i+31] = the digest of nonce first + i, for i < count.
// first + count - 1 must not pass 2^32 - 1.
inline void digest_range(const halvo_model &model, const unsigned char *seed, uint32_t first,
                         uint32_t count, unsigned char *out, evaluator how = evaluator::batched) {
  if (how == evaluator::batched) {
    halvo::batch_eval(model, seed, first, count, out);
    return;
  }
  for (uint32_t i = 0; i < count; i++) halvo_eval(&model, seed, first + i, out + 32 * i);
}

}  // namespace halvo_tool

#endif
