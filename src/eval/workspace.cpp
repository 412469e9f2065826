/*
 * Carves one cache-line-aligned heap block into the arrays of an evaluation. fit sizes each array
 * from the model and the batch width, reallocates only when the total outgrows the block, and then
 * sets every pointer again, so pointers copied earlier must be reread after it. The block has one
 * owner: a move hands it over.
 */
#include "eval/workspace.h"

#include <cstdlib>
#include <utility>

namespace halvo {
namespace {

constexpr size_t kLine = 64;

// Rounds up to whole lines: 65 gives 128, 0 stays 0. Every array thus starts on a line, and the
// total is a multiple of the alignment, as aligned_alloc expects.
size_t lines(size_t bytes) {
  return (bytes + kLine - 1) / kLine * kLine;
}

}  // namespace

workspace::workspace(const halvo_model &model, int32_t width) {
  fit(model, width);
}

workspace::~workspace() {
  std::free(block_);
}

// The default member initializers have already nulled block_, so the assignment's free does
// nothing here.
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

void workspace::fit(const halvo_model &model, int32_t w) {
  const size_t n = model.dim > 0 ? static_cast<size_t>(model.dim) : 0;
  const size_t m = model.hidden > 0 ? static_cast<size_t>(model.hidden) : 0;
  const size_t k = w > 0 ? static_cast<size_t>(w) : 0;
  const size_t hidden_rows = m < kHiddenRows ? m : kHiddenRows;
  const size_t lane = sizeof(int32_t);
  const size_t sizes[] = {
      lines((n + m) * sizeof(int16_t)),
      lines((2 * m + n) * sizeof(int32_t)),
      lines(n / 2 * k * lane),
      lines((m + 1) / 2 * k * lane),
      lines(hidden_rows * k * lane),
      lines(hidden_rows * k * lane),
      lines(n * k * lane),
      lines(n * ((k + 63) / 64) * sizeof(uint64_t)),
  };
  size_t need = 0;
  for (size_t s : sizes) need += s;
  // The null test covers a need of 0, which still gets one line.
  if (need > bytes_ || block_ == nullptr) {
    // Nothing is copied across: growing discards the old contents.
    std::free(block_);
    block_ = std::aligned_alloc(kLine, need ? need : kLine);
    if (block_ == nullptr) std::abort();
    bytes_ = need;
  }
  auto *at = static_cast<unsigned char *>(block_);
  const auto next = [&](size_t i) {
    unsigned char *p = at;
    at += sizes[i];
    return p;
  };
  // next advances a shared cursor, so these calls must run in index order.
  signs = reinterpret_cast<int16_t *>(next(0));
  sums = reinterpret_cast<int32_t *>(next(1));
  x = reinterpret_cast<int32_t *>(next(2));
  z = reinterpret_cast<int32_t *>(next(3));
  y1 = reinterpret_cast<int32_t *>(next(4));
  y2 = reinterpret_cast<int32_t *>(next(5));
  y3 = reinterpret_cast<int32_t *>(next(6));
  bits = reinterpret_cast<uint64_t *>(next(7));
  width = w;
}

}  // namespace halvo
