// The network evaluation: halvo_eval's, one nonce at a time, and the batched
// evaluator, which gives the same digests with one pass over the weights per
// layer for up to batch_size evaluations: consecutive nonces of one seed, for
// nonce search, or any list of seed and nonce pairs, for checking digests in
// bulk. Both take a caller's workspace (workspace.h), so that none of their
// calls allocates; each also comes on a given kernel, so that tests and
// benchmarks can run it on every kernel.
#ifndef HALVO_EVAL_EVAL_H
#define HALVO_EVAL_EVAL_H

#include <cstddef>
#include <cstdint>

#include "eval/workspace.h"
#include "halvo.h"
#include "kernels/kernels.h"
#include "kernels/variants.h"

namespace halvo {

// halvo_eval on the given row kernel, its scratch obtained and released per
// call.
void evaluate(const halvo_model &model, const void *seed, uint32_t nonce, void *digest,
              matvec_fn kernel);
// The same digest on the bound row kernel, in the workspace's scratch.
void evaluate(const halvo_model &model, const void *seed, uint32_t nonce, void *digest,
              workspace &ws);

// Evaluations that share each pass over the weights, and the width of a
// workspace that serves batched_eval.
inline constexpr int32_t batch_size = 64;

// digests[32*i .. 32*i + 32) = the digest of nonce first + i (mod 2^32), for
// i < count, on the bound kernel. Unlike halvo_eval's, the digests must not
// overlap the seed, which is read for every nonce.
void batched_eval(const halvo_model &model, const void *seed, uint32_t first, uint32_t count,
                  unsigned char *digests, workspace &ws);

// The same on a given batched kernel, `batch` nonces (at least 1) at a time,
// or as many as pass_width allows the model (workspace.h).
void batched_eval(const halvo_model &model, const void *seed, uint32_t first, uint32_t count,
                  unsigned char *digests, const batch_kernel_entry &kernel, int32_t batch,
                  workspace &ws);

// One evaluation of a list: the seed is held, not pointed to, so that a list
// can outlive the buffer its seeds were read from.
struct seed_nonce {
  unsigned char seed[32];
  uint32_t nonce;
};

// digests[32*i .. 32*i + 32) = the digest of pairs[i], for i < count, on the
// bound kernel; the pairs share the passes over the weights whatever their
// seeds, in list order. The digests must not overlap the pairs.
void batched_eval(const halvo_model &model, const seed_nonce *pairs, size_t count,
                  unsigned char *digests, workspace &ws);

// The same on a given batched kernel, `batch` pairs (at least 1) at a time,
// or as many as pass_width allows the model.
void batched_eval(const halvo_model &model, const seed_nonce *pairs, size_t count,
                  unsigned char *digests, const batch_kernel_entry &kernel, int32_t batch,
                  workspace &ws);

}  // namespace halvo

#endif
