/*
 * Puts the scratch vectors of an evaluation into a single cache-line-aligned block. A model and a
 * requested width go through pass_width, which settles how many evaluations fit the pass budget,
 * then through sizes_of, whose eight sizes fit both adds up for the allocation and walks to place
 * the pointers. The pointers are views into block_, so a later fit or a move invalidates copies
 * taken earlier.
 */
#include "eval/workspace.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "kernels/kernels.h"

namespace halvo {
namespace {

constexpr size_t kLine = 64;

// Rounds up to whole lines: 1 gives 64, 64 stays 64, 0 stays 0. Sizes that are multiples of 64
// keep each following vector aligned.
size_t lines(size_t bytes) {
  return (bytes + kLine - 1) / kLine * kLine;
}

// The vectors of workspace.h in their order: the single evaluation's two
// blocks, then those of a pass of k evaluations.
using layout = std::array<size_t, 8>;

// With n = 128 and m = 100, signs need 228 * 2 = 456 bytes, rounded to 512. A k of 0 makes the
// last six sizes 0.
layout sizes_of(const halvo_model &model, size_t k) {
  const size_t n = model.dim > 0 ? static_cast<size_t>(model.dim) : 0;
  const size_t m = model.hidden > 0 ? static_cast<size_t>(model.hidden) : 0;
  const size_t hidden_rows = m < kHiddenRows ? m : kHiddenRows;
  const size_t lane = sizeof(int32_t);
  return {
      lines((n + m) * sizeof(int16_t)),
      lines((2 * m + n) * sizeof(int32_t)),
      lines(n / 2 * k * lane),
      lines((m + 1) / 2 * k * lane),
      lines(hidden_rows * k * lane),
      lines(hidden_rows * k * lane),
      lines(n * k * lane),
      lines(n * ((k + 63) / 64) * sizeof(uint64_t)),
  };
}

// Starts at 2 because kPassBytes does not cover the single evaluation's signs and sums.
size_t pass_bytes(const layout &s) {
  size_t total = 0;
  for (size_t i = 2; i < s.size(); i++) total += s[i];
  return total;
}

}  // namespace

int32_t pass_width(const halvo_model &model, int32_t most) {
  const auto quantum = static_cast<size_t>(kBatchQuantum);
  const size_t asked =
      most > 0 ? std::min((static_cast<size_t>(most) + quantum - 1) / quantum, INT32_MAX / quantum)
               : 0;
  // The state, gate and last sums alone bound the quanta from above, so that
  // the exact sizes below stay far from overflowing.
  const size_t n = model.dim > 0 ? static_cast<size_t>(model.dim) : 0;
  const size_t m = model.hidden > 0 ? static_cast<size_t>(model.hidden) : 0;
  // For n = m = 1024 this is 8192 bytes per evaluation, so 32 MiB can hold at most 4096 of them.
  const size_t least = (n / 2 + (m + 1) / 2 + n) * sizeof(int32_t) * quantum;
  size_t quanta = least > 0 ? kPassBytes / least : asked;
  if (quanta > asked) quanta = asked;
  while (quanta > 0 && pass_bytes(sizes_of(model, quanta * quantum)) > kPassBytes) quanta--;
  return static_cast<int32_t>(quanta * quantum);
}

workspace::workspace(const halvo_model &model, int32_t width) {
  static_cast<void>(fit(model, width));
}

workspace::~workspace() {
  std::free(block_);
}

workspace::workspace(workspace &&other) noexcept {
  *this = std::move(other);
}

workspace &workspace::operator=(workspace &&other) noexcept {
  if (this != &other) {
    std::free(block_);
    signs = std::exchange(other.signs, nullptr);
    sums = std::exchange(other.sums, nullptr);
    x = std::exchange(other.x, nullptr);
    z = std::exchange(other.z, nullptr);
    y1 = std::exchange(other.y1, nullptr);
    y2 = std::exchange(other.y2, nullptr);
    y3 = std::exchange(other.y3, nullptr);
    bits = std::exchange(other.bits, nullptr);
    width = std::exchange(other.width, 0);
    block_ = std::exchange(other.block_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool workspace::fit(const halvo_model &model, int32_t w) {
  const int32_t k = pass_width(model, w);
  const layout sizes = sizes_of(model, static_cast<size_t>(k));
  size_t need = 0;
  for (size_t s : sizes) need += s;
  // A block that is large enough is kept, so bytes_ never shrinks here; the null test gives even a
  // need of 0 a block.
  if (need > bytes_ || block_ == nullptr) {
    std::free(block_);
    block_ = std::aligned_alloc(kLine, need ? need : kLine);
    // The old block is already freed, so the reset clears pointers that would otherwise dangle.
    if (block_ == nullptr) {
      *this = workspace();
      return false;
    }
    bytes_ = need;
  }
  auto *at = static_cast<unsigned char *>(block_);
  const auto next = [&](size_t i) {
    unsigned char *p = at;
    at += sizes[i];
    return p;
  };
  signs = reinterpret_cast<int16_t *>(next(0));
  sums = reinterpret_cast<int32_t *>(next(1));
  x = reinterpret_cast<int32_t *>(next(2));
  z = reinterpret_cast<int32_t *>(next(3));
  y1 = reinterpret_cast<int32_t *>(next(4));
  y2 = reinterpret_cast<int32_t *>(next(5));
  y3 = reinterpret_cast<int32_t *>(next(6));
  bits = reinterpret_cast<uint64_t *>(next(7));
  width = k;
  return true;
}

}  // namespace halvo
