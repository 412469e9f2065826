// halvo_eval: expand the seed, run every layer on the mapped weights, fold
// the final state into the digest.
#include "eval/eval.h"

#include <cstddef>

#include "eval/layer.h"

namespace halvo {

void evaluate(const halvo_model &model, const void *seed, uint32_t nonce, void *digest,
              matvec_fn kernel) {
  const auto n = static_cast<size_t>(model.dim), m = static_cast<size_t>(model.hidden);

  const scratch buffers = obtain_scratch(n + m, 2 * m + n);
  const layer_vectors v = carve(buffers.signs, buffers.sums, 1, n, m);

  halvo_expand(seed, nonce, v.x, model.dim);
  run_layers(model, v, 1, kernel);
  fold(v.x, n, static_cast<unsigned char *>(digest));

  release(buffers);
}

}  // namespace halvo

extern "C" void halvo_eval(const halvo_model *model, const void *seed, uint32_t nonce,
                           void *digest) {
  halvo::evaluate(*model, seed, nonce, digest, halvo::matvec);
}
