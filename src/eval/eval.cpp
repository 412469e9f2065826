// halvo_eval: expand the seed, run every layer on the mapped weights, fold
// the final state into the digest.
#include "eval/eval.h"

#include <cstddef>

#include "eval/passes.h"

namespace halvo {

void evaluate(const halvo_model &model, const void *seed, uint32_t nonce, void *digest,
              matvec_fn kernel) {
  const int32_t dim = model.dim, hidden = model.hidden;
  const auto n = static_cast<size_t>(dim), m = static_cast<size_t>(hidden);

  const scratch buffers = obtain_scratch(n + m, 2 * m + n);
  int16_t *x = buffers.signs, *z = x + n;
  int32_t *y1 = buffers.sums, *y2 = y1 + m, *y3 = y1 + 2 * m;

  halvo_expand(seed, nonce, x, dim);
  const size_t matrix = n * m;
  for (int32_t layer = 0; layer < model.layers; layer++) {
    const int16_t *w1 = model.weights + 3 * matrix * static_cast<size_t>(layer);
    kernel(w1, x, y1, hidden, dim);
    kernel(w1 + matrix, x, y2, hidden, dim);
    gate(y1, y2, z, m);
    kernel(w1 + 2 * matrix, z, y3, dim, hidden);
    update_state(y3, x, n);
  }
  fold(x, n, static_cast<unsigned char *>(digest));

  release(buffers);
}

}  // namespace halvo

extern "C" void halvo_eval(const halvo_model *model, const void *seed, uint32_t nonce,
                           void *digest) {
  halvo::evaluate(*model, seed, nonce, digest, halvo::matvec);
}
