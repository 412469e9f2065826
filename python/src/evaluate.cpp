#include "evaluate.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "internal.h"
#include "parallel.h"

namespace halvo_py {
namespace {

namespace py = pybind11;

// Claims of a few batches: small enough to share out evenly and to notice a
// stop request quickly, large enough to cost nothing to hand out.
uint64_t claim_size() {
  return 8 * uint64_t{batch_size()};
}

constexpr uint64_t kNone = UINT64_MAX;

void lower_to(std::atomic<uint64_t> &best, uint64_t offset) {
  uint64_t cur = best.load(std::memory_order_relaxed);
  while (offset < cur && !best.compare_exchange_weak(cur, offset, std::memory_order_relaxed)) {
  }
}

// Work that one claim covers is done on the calling thread: starting a
// thread would cost more than a Ctrl-C check is worth.
bool run_inline(uint64_t count, int threads) {
  return threads == 1 && count <= claim_size();
}

}  // namespace

void digest_range(const halvo_model &model, const unsigned char *seed, uint32_t first,
                  uint64_t count, unsigned char *out, int threads) {
  if (count == 0) return;
  if (run_inline(count, threads)) {
    py::gil_scoped_release unlocked;
    consecutive_digests(model, seed, first, static_cast<uint32_t>(count), out);
    return;
  }
  claims work(count, claim_size());
  run_threads(threads, [&](const std::atomic<bool> &stop) {
    uint64_t begin, end;
    while (!stop.load(std::memory_order_relaxed) && work.next(&begin, &end))
      consecutive_digests(model, seed, static_cast<uint32_t>(first + begin),
                          static_cast<uint32_t>(end - begin), out + 32 * begin);
  });
}

void verify_pairs(const halvo_model &model, const unsigned char *seeds, size_t stride,
                  const uint32_t *nonces, const unsigned char *digests, size_t count, bool *ok,
                  int threads) {
  const auto check = [&](uint64_t begin, uint64_t end, unsigned char *scratch) {
    pair_digests(model, seeds + stride * begin, stride, nonces + begin, end - begin, scratch);
    for (uint64_t i = begin; i < end; i++)
      ok[i] = std::memcmp(scratch + 32 * (i - begin), digests + 32 * i, 32) == 0;
  };
  if (count == 0) return;
  if (run_inline(count, threads)) {
    std::vector<unsigned char> scratch(32 * count);
    py::gil_scoped_release unlocked;
    check(0, count, scratch.data());
    return;
  }
  claims work(count, claim_size());
  run_threads(threads, [&](const std::atomic<bool> &stop) {
    std::vector<unsigned char> scratch(32 * claim_size());
    uint64_t begin, end;
    while (!stop.load(std::memory_order_relaxed) && work.next(&begin, &end))
      check(begin, end, scratch.data());
  });
}

// Claims go out in increasing order, so once a match is known every smaller
// nonce has been claimed by some thread, and each thread finishes its claim
// up to the match before it stops.
std::optional<uint32_t> search(const halvo_model &model, const unsigned char *seed, uint32_t start,
                               uint64_t count, int zero_bits, int threads) {
  std::atomic<uint64_t> best{kNone};
  claims work(count, 2 * uint64_t{batch_size()});
  run_threads(threads, [&](const std::atomic<bool> &stop) {
    std::vector<unsigned char> digests(32 * batch_size());
    uint64_t begin, end;
    while (work.next(&begin, &end)) {
      for (uint64_t o = begin; o < end; o += batch_size()) {
        if (stop.load(std::memory_order_relaxed) || o >= best.load(std::memory_order_relaxed))
          return;
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(batch_size(), end - o));
        consecutive_digests(model, seed, static_cast<uint32_t>(start + o), n, digests.data());
        for (uint32_t i = 0; i < n; i++) {
          if (has_zero_bits(digests.data() + 32 * i, zero_bits)) {
            lower_to(best, o + i);
            return;
          }
        }
      }
    }
  });
  const uint64_t found = best.load();
  if (found == kNone) return std::nullopt;
  return static_cast<uint32_t>(start + found);
}

}  // namespace halvo_py
