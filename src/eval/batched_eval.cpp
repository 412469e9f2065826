// The batched evaluator: a pass of up to `batch` evaluations lies in the
// pair-interleaved layout of kernels.h, so that each weight matrix
// multiplies all of their states in one pass of the batched kernel; the
// kernel's passes at its width turn the sums into the next kernel's input
// (gate, new state) and, after the last layer, into the positive bits from
// which the digests are folded. The hidden layer goes kHiddenRows rows of
// both sums at a time, each piece gated while in the caches. Each lane of a pass expands its own
// seed and nonce, so one core serves consecutive nonces of one seed and any list of pairs alike.
// Everything lives in the caller's workspace; a model too wide for it to
// hold a pass is evaluated one evaluation at a time, on the row kernel.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "eval/eval.h"
#include "eval/generator.h"

namespace halvo {
namespace {

// A pair's lane from two signs, bit 0 giving the low half: set is +1,
// clear -1.
constexpr int32_t kPairOf[4] = {
    static_cast<int32_t>(0xffffffffu),
    static_cast<int32_t>(0xffff0001u),
    0x0001ffff,
    0x00010001,
};

// Lane `lane` of x (n / 2 runs of `width`): the expansion of seed and
// nonce, two elements at a time from each 64-bit output.
void expand_lane(const unsigned char *seed, uint32_t nonce, int32_t *x, size_t n, size_t width,
                 size_t lane) {
  xoshiro256ss g = seeded(seed, nonce);
  int32_t *at = x + lane;
  for (size_t block = 0; block < n / 64; block++) {
    uint64_t r = g.next();
    for (size_t p = 0; p < 32; p++, r >>= 2, at += width) *at = kPairOf[r & 3];
  }
}

// a[t] bit s becomes a[s] bit t.
void transpose64(uint64_t a[64]) {
  uint64_t m = 0x00000000ffffffffu;
  for (unsigned j = 32; j != 0; j >>= 1, m ^= m << j) {
    for (unsigned k = 0; k < 64; k = (k + j + 1) & ~j) {
      const uint64_t t = (a[k] >> j ^ a[k + j]) & m;
      a[k] ^= t << j;
      a[k + j] ^= t;
    }
  }
}

// digests of lanes s < count from the positive bits of n rows: row j goes
// to digest bit j mod 256, rows sharing a bit XORed together, so each 64 of
// a group of 64 lanes form four 64 by 64 bit matrices, turned into one
// digest word per lane.
void fold_lanes(const uint64_t *bits, size_t n, size_t width, size_t count,
                unsigned char *digests) {
  const size_t words = (width + 63) / 64;
  for (size_t c = 0; c < words && 64 * c < count; c++) {
    uint64_t word[4][64] = {};
    for (size_t j = 0; j < n; j++) word[j / 64 % 4][j % 64] ^= bits[j * words + c];
    for (auto &w : word) transpose64(w);
    for (size_t s = 0; s < 64 && 64 * c + s < count; s++) {
      const uint64_t digest[4] = {word[0][s], word[1][s], word[2][s], word[3][s]};
      std::memcpy(digests + 32 * (64 * c + s), digest, sizeof digest);
    }
  }
}

// A state's positive bits straight from the layout, where no layer ran.
void positives_of_state(const int32_t *x, uint64_t *bits, size_t n, size_t width) {
  const size_t words = (width + 63) / 64;
  for (size_t j = 0; j < n; j++)
    for (size_t c = 0; c < words; c++) {
      uint64_t w = 0;
      for (size_t s = 64 * c; s < width && s < 64 * c + 64; s++) {
        const auto half =
            static_cast<int16_t>(static_cast<uint32_t>(x[j / 2 * width + s]) >> (16 * (j % 2)));
        if (half > 0) w |= uint64_t{1} << (s - 64 * c);
      }
      bits[j * words + c] = w;
    }
}

// An evaluation's seed and nonce.
struct input {
  const unsigned char *seed;
  uint32_t nonce;
};

// digests[32*i .. 32*i + 32) for evaluations i < count of inputs input_of(i),
// `batch` at a time, or fewer where the model is too wide for the workspace
// to hold so many; one at a time where it holds none.
template <class InputOf>
void run_batches(const halvo_model &model, size_t count, unsigned char *digests,
                 const batch_kernel_entry &k, int32_t batch, workspace &ws, InputOf input_of) {
  if (!ws.fit(model, std::max({ws.width, batch, 1}))) std::abort();
  if (ws.width == 0) {
    for (size_t i = 0; i < count; i++) {
      const input in = input_of(i);
      evaluate(model, in.seed, in.nonce, digests + 32 * i, ws);
    }
    return;
  }
  const auto n = static_cast<size_t>(model.dim), m = static_cast<size_t>(model.hidden);
  const size_t most = static_cast<size_t>(std::clamp(batch, 1, ws.width));
  const size_t quantum = kBatchQuantum;
  const size_t matrix = n * m;

  for (size_t done = 0; done < count;) {
    const size_t here = std::min(count - done, most);
    const size_t width = (here + quantum - 1) / quantum * quantum;
    const auto w32 = static_cast<int32_t>(width);
    for (size_t i = 0; i < here; i++) {
      const input in = input_of(done + i);
      expand_lane(in.seed, in.nonce, ws.x, n, width, i);
    }
    // Lanes past the batch's end hold zeros: their sums are 0, computed
    // and dropped.
    for (size_t p = 0; p < n / 2; p++)
      std::fill(ws.x + p * width + here, ws.x + (p + 1) * width, 0);
    for (int32_t layer = 0; layer < model.layers; layer++) {
      const int16_t *w1 = model.weights + 3 * matrix * static_cast<size_t>(layer);
      for (size_t r = 0; r < m; r += kHiddenRows) {
        const auto rows = static_cast<int32_t>(std::min(kHiddenRows, m - r));
        k.kernel(w1 + r * n, ws.x, ws.y1, rows, model.dim, w32);
        k.kernel(w1 + matrix + r * n, ws.x, ws.y2, rows, model.dim, w32);
        k.gate(ws.y1, ws.y2, ws.z + r / 2 * width, rows, w32);
      }
      k.kernel(w1 + 2 * matrix, ws.z, ws.y3, model.dim, model.hidden, w32);
      if (layer + 1 < model.layers)
        k.signs(ws.y3, ws.x, model.dim, w32);
      else
        k.positives(ws.y3, ws.bits, model.dim, w32);
    }
    if (model.layers <= 0) positives_of_state(ws.x, ws.bits, n, width);
    fold_lanes(ws.bits, n, width, here, digests + 32 * done);
    done += here;
  }
}

}  // namespace

void batched_eval(const halvo_model &model, const void *seed, uint32_t first, uint32_t count,
                  unsigned char *digests, const batch_kernel_entry &kernel, int32_t batch,
                  workspace &ws) {
  const auto *bytes = static_cast<const unsigned char *>(seed);
  run_batches(model, count, digests, kernel, batch, ws, [&](size_t i) {
    return input{bytes, first + static_cast<uint32_t>(i)};
  });
}

void batched_eval(const halvo_model &model, const seed_nonce *pairs, size_t count,
                  unsigned char *digests, const batch_kernel_entry &kernel, int32_t batch,
                  workspace &ws) {
  run_batches(model, count, digests, kernel, batch, ws, [&](size_t i) {
    return input{pairs[i].seed, pairs[i].nonce};
  });
}

void batched_eval(const halvo_model &model, const void *seed, uint32_t first, uint32_t count,
                  unsigned char *digests, workspace &ws) {
  batched_eval(model, seed, first, count, digests, bound_batch_kernel(), batch_size, ws);
}

void batched_eval(const halvo_model &model, const seed_nonce *pairs, size_t count,
                  unsigned char *digests, workspace &ws) {
  batched_eval(model, pairs, count, digests, bound_batch_kernel(), batch_size, ws);
}

}  // namespace halvo
