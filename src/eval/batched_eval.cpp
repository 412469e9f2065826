// The batched evaluator: per layer, the states of the batch form a matrix
// that each weight matrix multiplies in one pass; gate, state update and fold
// are halvo_eval's, applied to each evaluation's vectors. Each lane of a
// batch expands its own seed and nonce, so one core serves consecutive
// nonces of one seed and any list of pairs alike.
#include <algorithm>
#include <cstddef>

#include "eval/eval.h"
#include "eval/layer.h"

namespace halvo {
namespace {

constexpr size_t kAlignSlack = 64 / sizeof(int16_t);

// digests[32*i .. 32*i + 32) for evaluations i < count, `batch` at a time;
// start(i, x) writes the starting state of evaluation i to x.
template <class Start>
void run_batches(const halvo_model &model, size_t count, unsigned char *digests,
                 batch_matvec_fn kernel, int32_t batch, Start start) {
  const auto n = static_cast<size_t>(model.dim), m = static_cast<size_t>(model.hidden);
  const size_t k = std::min(count, static_cast<size_t>(batch));

  // The signs start on a cache line, so that none of the kernel's loads of
  // a state splits one.
  const scratch buffers = obtain_scratch(k * (n + m) + kAlignSlack, k * (2 * m + n));
  const uintptr_t offset = -reinterpret_cast<uintptr_t>(buffers.signs) % 64;
  const layer_vectors v = carve(buffers.signs + offset / 2, buffers.sums, k, n, m);

  for (size_t done = 0; done < count;) {
    const size_t j = std::min(count - done, k);
    const auto states = static_cast<int32_t>(j);
    for (size_t i = 0; i < j; i++) start(done + i, v.x + i * n);
    run_layers(model, v, j,
               [&](const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols) {
                 kernel(w, x, y, rows, cols, states);
               });
    for (size_t i = 0; i < j; i++) fold(v.x + i * n, n, digests + 32 * (done + i));
    done += j;
  }

  release(buffers);
}

}  // namespace

void batch_evaluate(const halvo_model &model, const void *seed, uint32_t first, uint32_t count,
                    unsigned char *digests, batch_matvec_fn kernel, int32_t batch) {
  run_batches(model, count, digests, kernel, batch, [&](size_t i, int16_t *x) {
    halvo_expand(seed, first + static_cast<uint32_t>(i), x, model.dim);
  });
}

void batch_evaluate(const halvo_model &model, const seed_nonce *pairs, size_t count,
                    unsigned char *digests, batch_matvec_fn kernel, int32_t batch) {
  run_batches(model, count, digests, kernel, batch, [&](size_t i, int16_t *x) {
    halvo_expand(pairs[i].seed, pairs[i].nonce, x, model.dim);
  });
}

void batch_eval(const halvo_model &model, const void *seed, uint32_t first, uint32_t count,
                unsigned char *digests) {
  batch_evaluate(model, seed, first, count, digests, batch_matvec, batch_size);
}

void batch_eval(const halvo_model &model, const seed_nonce *pairs, size_t count,
                unsigned char *digests) {
  batch_evaluate(model, pairs, count, digests, batch_matvec, batch_size);
}

}  // namespace halvo
