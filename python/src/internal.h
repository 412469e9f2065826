// Everything the module takes from inside the project rather than from
// halvo.h: the batched evaluator, the tool's search runner, cores and
// limits, the name of the bound kernel variant, the model writer and the
// explanation of a refused file. No other file of the module names any of
// them.
#ifndef HALVO_PY_INTERNAL_H
#define HALVO_PY_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "cores.h"
#include "evaluator.h"
#include "halvo.h"
#include "search.h"
#include "values.h"

namespace halvo_py {

// The tool's limits and cores: threads a call may use (--threads), the
// nonces there are, the processors this process may run on, and the
// nonces a search thread claims at a time.
using halvo_services::available_cores;
using halvo_services::kMaxThreads;
using halvo_services::kNonces;
using halvo_services::kSearchClaim;

// Runs read(), which reads the weights of `model`, and throws model_cut
// when the file was cut short under it. read must hold nothing that needs
// releasing (mapping_guard.h).
void read_weights(const halvo_model &model, void (*read)(void *) noexcept, void *context);
template <class Read>
void guarded(const halvo_model &model, Read &&read) {
  using plain = std::remove_reference_t<Read>;
  read_weights(
      model, [](void *r) noexcept { (*static_cast<plain *>(r))(); },
      const_cast<void *>(static_cast<const void *>(&read)));
}

// Nonces that share one pass over the weights in consecutive_digests;
// consecutive_digests and pair_digests throw model_cut as guarded does.
uint32_t batch_size();

// out[32*i .. 32*i + 32) = the digest of nonce first + i, for i < count;
// first + count - 1 must not pass 2^32 - 1.
void consecutive_digests(const halvo_model &model, const unsigned char *seed, uint32_t first,
                         uint32_t count, unsigned char *out);

// out[32*i .. 32*i + 32) = the digest of seeds + stride*i and nonces[i], for
// i < count; a stride of 0 gives every pair the same seed.
void pair_digests(const halvo_model &model, const unsigned char *seeds, size_t stride,
                  const uint32_t *nonces, size_t count, unsigned char *out);

// The smallest nonce of [start, start + count) whose digest has its lowest
// zero_bits bits zero, or none: the search of halvo search, on `threads`
// threads, the calling thread one of them. `cancelled`, where set, is
// asked about ten times a second on the calling thread; once it says true
// the search stops and *stopped is set.
std::optional<uint32_t> first_hit(const halvo_model &model, const unsigned char *seed,
                                  uint32_t start, uint64_t count, int zero_bits, int threads,
                                  const std::function<bool()> &cancelled, bool *stopped);

// The kernels bound in this process: the row kernel's variant, "x86-64-v4",
// "avx2" or "baseline", and the batched kernel, one of those or a VNNI one.
const char *row_variant();
const char *batch_variant();

// Why halvo_open refused `path` with `status`, as a sentence.
std::string open_failure_message(const std::string &path, int status);

// Writes the model that `halvo gen` writes. Throws std::invalid_argument for
// dimensions no model can have and write_failure when the file cannot be
// written; `path` is then untouched.
class write_failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
void write_model(const std::string &path, int64_t layers, int64_t dim, int64_t hidden,
                 uint64_t seed, bool force);

}  // namespace halvo_py

#endif
