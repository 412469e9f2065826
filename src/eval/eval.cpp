// halvo_eval: expand the seed, run every layer on the mapped weights, fold
// the final state into the digest.
#include "eval/eval.h"

#include <cstddef>
#include <cstdlib>

#include "eval/layer.h"

namespace halvo {
namespace {

void run(const halvo_model &model, const void *seed, uint32_t nonce, void *digest, matvec_fn kernel,
         int16_t *signs, int32_t *sums) {
  const auto n = static_cast<size_t>(model.dim), m = static_cast<size_t>(model.hidden);
  // Both buffers are cut up by the same n and m that sized them, so the kernel and the fold work
  // in the caller's scratch.
  const layer_vectors v = carve(signs, sums, n, m);
  halvo_expand(seed, nonce, v.x, model.dim);
  run_layers(model, v, kernel);
  // The digest is written only here, after the seed's one read in halvo_expand, so the two may
  // overlap. The fold reads v.x, where run_layers has left the final state.
  fold(v.x, n, static_cast<unsigned char *>(digest));
}

}  // namespace

void evaluate(const halvo_model &model, const void *seed, uint32_t nonce, void *digest,
              matvec_fn kernel) {
  const auto n = static_cast<size_t>(model.dim), m = static_cast<size_t>(model.hidden);
  // For dim 256 and hidden 1024 this asks for 1280 signs and 2304 sums.
  const scratch buffers = obtain_scratch(n + m, 2 * m + n);
  run(model, seed, nonce, digest, kernel, buffers.signs, buffers.sums);
  release(buffers);
}

void evaluate(const halvo_model &model, const void *seed, uint32_t nonce, void *digest,
              workspace &ws) {
  // Passing the current width keeps the workspace's batch capacity; a failed fit aborts, as the
  // void return cannot report it.
  if (!ws.fit(model, ws.width)) std::abort();
  run(model, seed, nonce, digest, matvec, ws.signs, ws.sums);
}

}  // namespace halvo

extern "C" void halvo_eval(const halvo_model *model, const void *seed, uint32_t nonce,
                           void *digest) {
  halvo::evaluate(*model, seed, nonce, digest, halvo::matvec);
}
