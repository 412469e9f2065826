#include "evaluate.h"

#include <pybind11/pybind11.h>

#include <cstring>
#include <functional>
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

}  // namespace

void digest_range(const halvo_model &model, const unsigned char *seed, uint32_t first,
                  uint64_t count, unsigned char *out, int threads) {
  run_claims(threads, count, claim_size(), [&](uint64_t begin, uint64_t end) {
    consecutive_digests(model, seed, static_cast<uint32_t>(first + begin),
                        static_cast<uint32_t>(end - begin), out + 32 * begin);
  });
}

void verify_pairs(const halvo_model &model, const unsigned char *seeds, size_t stride,
                  const uint32_t *nonces, const unsigned char *digests, size_t count, bool *ok,
                  int threads) {
  run_claims(threads, count, claim_size(), [&](uint64_t begin, uint64_t end) {
    // The digests of one claim, kept by the thread from call to call.
    thread_local std::vector<unsigned char> scratch;
    scratch.resize(32 * claim_size());
    pair_digests(model, seeds + stride * begin, stride, nonces + begin, end - begin,
                 scratch.data());
    for (uint64_t i = begin; i < end; i++)
      ok[i] = std::memcmp(scratch.data() + 32 * (i - begin), digests + 32 * i, 32) == 0;
  });
}

std::optional<uint32_t> search(const halvo_model &model, const unsigned char *seed, uint32_t start,
                               uint64_t count, int zero_bits, int threads) {
  bool signalled = false, stopped = false;
  // Python's signal handlers run here, with the GIL, on its main thread
  // alone; one that raises (KeyboardInterrupt) stops the search.
  std::function<bool()> cancelled;
  if (handles_signals())
    cancelled = [&] {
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
