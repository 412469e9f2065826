// The network evaluation: halvo_eval's, one nonce at a time, and the batched
// evaluator, which gives the same digests with one pass over the weights per
// layer for up to batch_size evaluations: consecutive nonces of one seed, for
// nonce search, or any list of seed and nonce pairs, for checking digests in
// bulk. Each takes its kernel as a parameter, so that tests and benchmarks
// can run it on every kernel variant.
#ifndef HALVO_EVAL_EVAL_H
#define HALVO_EVAL_EVAL_H

#include <cstddef>
#include <cstdint>

#include "halvo.h"
#include "kernels/kernels.h"

namespace halvo {

// halvo_eval on the given row kernel.
void evaluate(const halvo_model &model, const void *seed, uint32_t nonce, void *digest,
              matvec_fn kernel);

// Nonces that share each pass over the weights. On a model in DRAM the
// multiply-add rate still rises from 32 to 64, by 2 to 5 % on one thread
// and on all (Zen 3), as the first pass over each block of weights waits
// for memory less often per digest, and no further (128); on one in cache
// it no longer rises from 32 on.
inline constexpr int32_t batch_size = 64;

// digests[32*i .. 32*i + 32) = the digest of nonce first + i (mod 2^32), for
// i < count, on the bound kernel. Unlike halvo_eval's, the digests must not
// overlap the seed, which is read for every nonce.
void batch_eval(const halvo_model &model, const void *seed, uint32_t first, uint32_t count,
                unsigned char *digests);

// The same on a given batched kernel, `batch` nonces (at least 1) at a time.
void batch_evaluate(const halvo_model &model, const void *seed, uint32_t first, uint32_t count,
                    unsigned char *digests, batch_matvec_fn kernel, int32_t batch);

// One evaluation of a list: the seed is held, not pointed to, so that a list
// can outlive the buffer its seeds were read from.
struct seed_nonce {
  unsigned char seed[32];
  uint32_t nonce;
};

// digests[32*i .. 32*i + 32) = the digest of pairs[i], for i < count, on the
// bound kernel; the pairs share the passes over the weights whatever their
// seeds, in list order. The digests must not overlap the pairs.
void batch_eval(const halvo_model &model, const seed_nonce *pairs, size_t count,
                unsigned char *digests);

// The same on a given batched kernel, `batch` pairs (at least 1) at a time.
void batch_evaluate(const halvo_model &model, const seed_nonce *pairs, size_t count,
                    unsigned char *digests, batch_matvec_fn kernel, int32_t batch);

}  // namespace halvo

#endif
