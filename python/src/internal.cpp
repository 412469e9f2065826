#include "internal.h"

#include <cstring>
#include <optional>

#include "diagnose.h"
#include "dimensions.h"
#include "errors.h"
#include "eval/batch.h"
#include "eval/dispatch.h"
#include "generate.h"

namespace halvo_py {

uint32_t batch_size() {
  return static_cast<uint32_t>(halvo::batch_size);
}

void consecutive_digests(const halvo_model &model, const unsigned char *seed, uint32_t first,
                         uint32_t count, unsigned char *out) {
  halvo::batch_eval(model, seed, first, count, out);
}

// Runs of one seed and consecutive nonces go through the batched evaluator;
// any other pair is evaluated on its own.
void pair_digests(const halvo_model &model, const unsigned char *seeds, size_t stride,
                  const uint32_t *nonces, size_t count, unsigned char *out) {
  for (size_t i = 0; i < count;) {
    const unsigned char *seed = seeds + stride * i;
    size_t j = i + 1;
    while (j < count && nonces[j] == nonces[j - 1] + 1 &&
           (stride == 0 || std::memcmp(seeds + stride * j, seed, 32) == 0))
      j++;
    if (j - i == 1)
      halvo_eval(&model, seed, nonces[i], out + 32 * i);
    else
      halvo::batch_eval(model, seed, nonces[i], static_cast<uint32_t>(j - i), out + 32 * i);
    i = j;
  }
}

const char *row_variant() {
  return halvo::variant_name();
}
const char *batch_variant() {
  return halvo::variant_name();
}

std::string open_failure_message(const std::string &path, int status) {
  return halvo_tool::open_failure_cause(path, status);
}

void write_model(const std::string &path, int64_t layers, int64_t dim, int64_t hidden,
                 uint64_t seed, bool force) {
  const halvo_tool::dimensions dims{layers, dim, hidden};
  if (std::optional<std::string> problem = halvo_tool::dimension_problem(dims))
    throw std::invalid_argument(*problem);
  const std::optional<uint64_t> size = halvo_tool::model_file_size(dims);
  if (!size || *size > static_cast<uint64_t>(INT64_MAX))
    throw std::invalid_argument("a model of " + std::to_string(layers) + " layers, dim " +
                                std::to_string(dim) + ", hidden " + std::to_string(hidden) +
                                " is larger than any file can hold");
  try {
    halvo_tool::generate_model({path, dims, seed, force, false});
  } catch (const halvo_tool::failure &e) {
    throw write_failure(e.what());
  }
}

}  // namespace halvo_py
