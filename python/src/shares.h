// Checking shares from Python: the zero-bit count, the per-share verdicts
// of a list, the set of accepted shares and the batching verifier, whose
// answers settle concurrent.futures.Future objects from the verifier's
// own threads. The checks themselves are the services'.
#ifndef HALVO_PY_SHARES_H
#define HALVO_PY_SHARES_H

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <string>

#include "shared_model.h"

namespace halvo_py {

namespace py = pybind11;

// The least number of zero bits a verify asks for: 0 to 256, as the halvo
// program takes --zero-bits.
int to_min_zero_bits(py::handle obj);

// Whether the claimed digest is the computed one with at least zero_bits
// zero bits.
bool verified(const unsigned char *computed, const unsigned char *claimed, int zero_bits);

// ok[i] = false where digests[32*i ..], a right digest, has fewer than
// zero_bits zero bits.
void require_zero_bits(bool *ok, const unsigned char *digests, size_t count, int zero_bits);

// The ModelError of `message` for the model at `path` (module.cpp).
py::object model_error(const std::string &message, int status, py::handle path);

// Model.check_shares: a list of halvo.ShareResult, one a share, in order.
// A share whose seed, nonce or digest cannot be read gets an "error"
// verdict with the reason; lists of different lengths raise ValueError.
// Evaluates on `threads` threads without the GIL; throws model_cut for a
// model found cut.
py::list check_shares(const std::shared_ptr<halvo_services::shared_model> &model, py::handle seeds,
                      py::handle nonces, py::handle digests, py::handle zero_bits, int threads,
                      py::handle accepted);

// Model.verifier: a halvo.Verifier of the model, whose path is `path` as
// Model.path gives it.
py::object make_verifier(const std::shared_ptr<halvo_services::shared_model> &model,
                         py::handle path, py::handle max_delay, py::handle max_batch, int threads,
                         py::handle accepted);

// Adds zero_bits, ShareSet and Verifier to the module.
void add_shares(py::module_ &m);

}  // namespace halvo_py

#endif
