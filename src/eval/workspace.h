// The scratch of a caller's evaluations, obtained once and reused: one
// workspace per thread (or per caller), sized from the model, so that no
// evaluation through it allocates. Holds a single evaluation's two blocks
// (as halvo_eval lays them out) and the batched evaluator's vectors in the
// pair-interleaved layout of kernels.h. halvo_eval itself keeps its own
// scratch per call.
#ifndef HALVO_EVAL_WORKSPACE_H
#define HALVO_EVAL_WORKSPACE_H

#include <cstddef>
#include <cstdint>

#include "halvo.h"

namespace halvo {

// Rows of the hidden layer's two sums a batch holds at a time: the gate of
// each piece is taken while its sums are still in the core's caches. Even,
// so that the gate's row pairs never straddle two pieces, and a multiple of
// every tile height of the batched kernels (3, 5 and 6 rows).
inline constexpr size_t kHiddenRows = 240;

// The most a pass's own vectors take beside a single evaluation's blocks.
// Each evaluation of a pass holds about as much as a single evaluation, so
// a wide model gets fewer evaluations a pass, and one too wide for a
// kBatchQuantum of them goes one evaluation at a time: a thread's memory
// stays within a single evaluation's and this, whatever the model.
inline constexpr size_t kPassBytes = size_t{32} << 20;

// The evaluations a pass over `model` holds when up to `most` are asked
// for: `most` rounded up to a multiple of kBatchQuantum, fewer by quanta
// while their vectors would exceed kPassBytes; 0 when even one quantum
// would.
int32_t pass_width(const halvo_model &model, int32_t most);

class workspace {
 public:
  workspace() = default;
  // fit(model, width); a workspace whose memory cannot be had holds
  // nothing, and its first evaluation tries again.
  explicit workspace(const halvo_model &model, int32_t width);
  ~workspace();
  workspace(const workspace &) = delete;
  workspace &operator=(const workspace &) = delete;
  workspace(workspace &&other) noexcept;
  workspace &operator=(workspace &&other) noexcept;

  // Makes room for a single evaluation of `model` and for passes of
  // pass_width(model, width) evaluations, allocating only where the
  // workspace has less than they need: once per model shape, never per
  // call. False when that memory cannot be had; the workspace then holds
  // nothing. The evaluators fit their workspace too, and end the process
  // when they cannot (they report nothing, and a digest left unwritten would
  // pass for a computed one): a caller that can report a failure fits the
  // workspace first.
  [[nodiscard]] bool fit(const halvo_model &model, int32_t width);

  // A single evaluation: signs N + M, sums 2M + N (halvo_eval's blocks).
  int16_t *signs = nullptr;
  int32_t *sums = nullptr;
  // A pass of up to `width` evaluations, every vector from a cache line on:
  // the state x (N / 2 runs), the gate z ((M + 1) / 2 runs), the sums y1,
  // y2 (up to kHiddenRows rows each) and y3 (N rows), the positive bits of
  // the last sums (N rows of (width + 63) / 64 words). A width of 0: the
  // model is evaluated one evaluation at a time, in signs and sums.
  int32_t *x = nullptr, *z = nullptr, *y1 = nullptr, *y2 = nullptr, *y3 = nullptr;
  uint64_t *bits = nullptr;
  int32_t width = 0;

  // The bytes held.
  size_t bytes() const { return bytes_; }

 private:
  void *block_ = nullptr;
  size_t bytes_ = 0;
};

}  // namespace halvo

#endif
