// The batched evaluator: per layer, the states of the batch form a matrix
// that each weight matrix multiplies in one pass; gate, state update and fold
// are halvo_eval's, applied to each nonce's vectors.
#include "eval/batch.h"

#include <algorithm>
#include <cstddef>

#include "eval/passes.h"

namespace halvo {
namespace {

constexpr size_t kAlignSlack = 64 / sizeof(int16_t);

}  // namespace

void batch_evaluate(const halvo_model &model, const void *seed, uint32_t first, uint32_t count,
                    unsigned char *digests, batch_matvec_fn kernel, int32_t batch) {
  const int32_t dim = model.dim, hidden = model.hidden;
  const auto n = static_cast<size_t>(dim), m = static_cast<size_t>(hidden);
  const size_t k = std::min<size_t>(count, static_cast<size_t>(batch));

  // Per nonce of the batch, as in halvo_eval: a state of n and a gate of m
  // signs; n + m + m + n sums. Each kind lies nonce after nonce. The signs
  // start on a cache line, so that none of the kernel's loads of a state
  // splits one.
  const scratch buffers = obtain_scratch(k * (n + m) + kAlignSlack, k * (2 * m + n));
  const uintptr_t offset = -reinterpret_cast<uintptr_t>(buffers.signs) % 64;
  int16_t *x = buffers.signs + offset / 2, *z = x + k * n;
  int32_t *y1 = buffers.sums, *y2 = y1 + k * m, *y3 = y2 + k * m;

  const size_t matrix = n * m;
  for (uint32_t done = 0; done < count;) {
    const size_t j = std::min<size_t>(count - done, k);
    const auto states = static_cast<int32_t>(j);
    for (size_t i = 0; i < j; i++)
      halvo_expand(seed, first + done + static_cast<uint32_t>(i), x + i * n, dim);
    for (int32_t layer = 0; layer < model.layers; layer++) {
      const int16_t *w1 = model.weights + 3 * matrix * static_cast<size_t>(layer);
      kernel(w1, x, y1, hidden, dim, states);
      kernel(w1 + matrix, x, y2, hidden, dim, states);
      for (size_t i = 0; i < j; i++) gate(y1 + i * m, y2 + i * m, z + i * m, m);
      kernel(w1 + 2 * matrix, z, y3, dim, hidden, states);
      for (size_t i = 0; i < j; i++) update_state(y3 + i * n, x + i * n, n);
    }
    for (size_t i = 0; i < j; i++) fold(x + i * n, n, digests + 32 * (done + i));
    done += static_cast<uint32_t>(j);
  }

  release(buffers);
}

void batch_eval(const halvo_model &model, const void *seed, uint32_t first, uint32_t count,
                unsigned char *digests) {
  batch_evaluate(model, seed, first, count, digests, batch_matvec, batch_size);
}

}  // namespace halvo
