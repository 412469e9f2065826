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

std::optional<uint32_t> search(const halvo_model &model, const unsigned char *seed, uint32_t start,
                               uint64_t count, int zero_bits, int threads) {
  bool signalled = false, stopped = false;
  // Python's signal handlers run here, with the GIL; one that raises
  // (KeyboardInterrupt) stops the search.
  const auto cancelled = [&] {
    py::gil_scoped_acquire locked;
    signalled = PyErr_CheckSignals() != 0;
    return signalled;
  };
  std::optional<uint32_t> found;
  {
    py::gil_scoped_release unlocked;
    found = first_hit(model, seed, start, count, zero_bits, threads, cancelled, &stopped);
  }
  if (signalled) throw py::error_already_set();
  return stopped ? std::nullopt : found;
}

}  // namespace halvo_py
