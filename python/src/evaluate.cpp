#include "evaluate.h"

#include <pybind11/pybind11.h>

#include "claims.h"
#include "digest_calls.h"
#include "evaluator.h"

namespace halvo_py {
namespace {

namespace py = pybind11;

// Whether the calling thread is the one Python runs signal handlers on (its
// main thread): elsewhere a check of them finds nothing and costs the GIL.
// Called with the GIL held.
bool handles_signals() {
  // Asked each time: after a fork the child's main thread is the forking one.
  const py::object main = py::module_::import("threading").attr("main_thread")();
  return main.attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
}

// What the calling thread does between its claims, without the GIL: stops
// at a model found cut, and runs Python's signal handlers, with the GIL,
// where it can.
class between_claims {
 public:
  explicit between_claims(const shared_model::reader &r) : r_(r), polls_(handles_signals()) {}

  // True stops the call.
  bool stop() {
    if (r_.cut()) return true;
    if (!polls_ || signalled_) return signalled_;
    py::gil_scoped_acquire locked;
    signalled_ = PyErr_CheckSignals() != 0;
    return signalled_;
  }

  // With the GIL, once the threads have returned: the cut, else the
  // exception a signal handler raised.
  void finish() {
    if (r_.cut()) {
      if (signalled_) PyErr_Clear();
      r_.check();
    }
    if (signalled_) throw py::error_already_set();
  }

 private:
  const shared_model::reader &r_;
  const bool polls_;
  bool signalled_ = false;
};

}  // namespace

void digest(const shared_model::reader &r, const unsigned char *seed, uint32_t nonce,
            unsigned char *out) {
  {
    py::gil_scoped_release unlocked;
    halvo_services::single_digest(r.model(), seed, nonce, out);
  }
  r.check();
}

void digest_range(const shared_model::reader &r, const unsigned char *seed, uint32_t first,
                  uint64_t count, unsigned char *out, int threads) {
  between_claims between(r);
  {
    py::gil_scoped_release unlocked;
    halvo_services::range_digests(r.model(), seed, first, count, out, threads,
                                  [&] { return between.stop(); });
  }
  between.finish();
}

void verify_pairs(const shared_model::reader &r, const unsigned char *seeds, size_t stride,
                  const uint32_t *nonces, const unsigned char *digests, size_t count, bool *ok,
                  int threads) {
  between_claims between(r);
  {
    py::gil_scoped_release unlocked;
    // A bool holds 0 or 1 in its one byte.
    halvo_services::verify_pairs(r.model(), seeds, stride, nonces, digests, count,
                                 reinterpret_cast<unsigned char *>(ok), threads,
                                 [&] { return between.stop(); });
  }
  between.finish();
}

void pair_digests(const shared_model::reader &r, const halvo::seed_nonce *pairs, size_t count,
                  unsigned char *out, int threads) {
  between_claims between(r);
  {
    py::gil_scoped_release unlocked;
    halvo_services::run_claims(
        {threads, count, halvo_services::call_claim(), [&] { return between.stop(); }},
        [&](uint64_t begin, uint64_t end) {
          halvo_services::digest_pairs(r.model(), pairs + begin, end - begin, out + 32 * begin,
                                       halvo_services::fitted_workspace(r.model()));
        });
  }
  between.finish();
}

std::optional<uint32_t> search(const shared_model::reader &r, const unsigned char *seed,
                               uint32_t start, uint64_t count, int zero_bits, int threads) {
  between_claims between(r);
  bool stopped = false;
  std::optional<uint32_t> found;
  {
    py::gil_scoped_release unlocked;
    found = halvo_services::first_hit(
        r.model(), seed, start, count, zero_bits, threads, [&] { return between.stop(); },
        &stopped);
  }
  between.finish();
  return found;
}

}  // namespace halvo_py
