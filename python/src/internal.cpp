/*
 * Passes evaluation, search and model writing on to halvo_services and turns its failures into
 * exceptions of this module. Code that reads the model's weights runs under a guard, and a guarded
 * read that reports failure ends in model_cut. Evaluation uses the workspace fitted to the model,
 * fetched before the guard is entered. No Python API is called here: results are plain values and
 * errors are C++ exceptions.
 */
#include "internal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include "eval/eval.h"
#include "kernels/variants.h"
#include "mapping_guard.h"
#include "model_io.h"
#include "model_writer.h"
#include "shared_model.h"

namespace halvo_py {

uint32_t batch_size() {
  return static_cast<uint32_t>(halvo::batch_size);
}

// `read` is a plain function that may not throw, so it takes its inputs and hands back its results
// through `context`.
void read_weights(const halvo_model &model, void (*read)(void *) noexcept, void *context) {
  if (!halvo_services::guarded_read_raw(model.base, model.size, read, context)) throw model_cut();
}

void consecutive_digests(const halvo_model &model, const unsigned char *seed, uint32_t first,
                         uint32_t count, unsigned char *out) {
  halvo::workspace &ws = halvo_services::fitted_workspace(model);
  guarded(model, [&] { halvo_services::digest_range(model, seed, first, count, out, ws); });
}

// The pairs go through the batched evaluator a batch at a time, whatever
// their seeds; the list holds copies, so that the caller's buffers are only
// read.
void pair_digests(const halvo_model &model, const unsigned char *seeds, size_t stride,
                  const uint32_t *nonces, size_t count, unsigned char *out) {
  const auto batch = static_cast<size_t>(halvo::batch_size);
  // Each thread keeps its own list, sized to a full batch on first use and reused by later calls.
  thread_local std::vector<halvo::seed_nonce> pairs;
  if (pairs.size() < batch) pairs.resize(batch);
  halvo::workspace &ws = halvo_services::fitted_workspace(model);
  for (size_t i = 0; i < count; i += batch) {
    // With a batch of 4 and 10 pairs, n is 4, 4 and 2, and the digests start at bytes 0, 128 and
    // 256 of `out`. A stride of 0 would use one seed for every nonce.
    const size_t n = std::min(count - i, batch);
    for (size_t j = 0; j < n; j++) {
      std::memcpy(pairs[j].seed, seeds + stride * (i + j), 32);
      pairs[j].nonce = nonces[i + j];
    }
    guarded(model, [&] { halvo_services::digest_pairs(model, pairs.data(), n, out + 32 * i, ws); });
  }
}

std::optional<uint32_t> first_hit(const halvo_model &model, const unsigned char *seed,
                                  uint32_t start, uint64_t count, int zero_bits, int threads,
                                  const std::function<bool()> &cancelled, bool *stopped) {
  *stopped = false;
  if (count == 0) return std::nullopt;
  halvo_services::search_request req{&model, {}, start, count, zero_bits, 1, threads};
  // The request holds its own copy of the seed; the caller's buffer must have at least as many
  // bytes as that field.
  std::memcpy(req.seed.data(), seed, req.seed.size());
  std::optional<uint32_t> hit;
  halvo_services::search_callbacks callbacks;
  callbacks.hit = [&](const halvo_services::search_hit &h) { hit = h.nonce; };
  callbacks.cancelled = cancelled;
  // Atomic because the guard may run on any of the search's threads.
  std::atomic<bool> cut{false};
  // A failed read is noted and reported as false; the exception waits until run_search has
  // returned.
  req.guard = [&](void (*evaluate)(void *) noexcept, void *context) {
    if (halvo_services::guarded_read_raw(model.base, model.size, evaluate, context)) return true;
    cut.store(true);
    return false;
  };
  const halvo_services::search_result r = halvo_services::run_search(req, callbacks);
  // Checked before the outcome, so a cut model takes precedence over an interruption, and a hit
  // already reported is dropped.
  if (cut.load()) throw model_cut();
  *stopped = r.outcome == halvo_services::search_result::interrupted;
  return hit;
}

const char *row_variant() {
  return halvo::variant_name();
}
const char *batch_variant() {
  return halvo::bound_set().name;
}

// The tool's explanation looks at the file again; should it open now, the
// file changed between the two looks.
std::string open_failure_message(const std::string &path, int status) {
  try {
    // Opened only for the exception it throws, whose text explains the refusal better than the
    // status number can.
    const halvo_services::open_model again(path);
  } catch (const halvo_services::failure &e) {
    return e.what();
  }
  return path + " was refused (status " + std::to_string(status) +
         "), yet it opens now; was it changed meanwhile?";
}

void write_model(const std::string &path, int64_t layers, int64_t dim, int64_t hidden,
                 uint64_t seed, bool force) {
  // Tested on the 64-bit values, before the casts: 4294967297 would otherwise narrow to 1 and pass
  // as a valid size.
  const auto in_range = [](int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
  if (!in_range(layers) || !in_range(dim) || !in_range(hidden))
    throw std::invalid_argument("layers, dim and hidden must each fit in 32 bits");
  const halvo::model_shape shape{static_cast<int32_t>(layers), static_cast<int32_t>(dim),
                                 static_cast<int32_t>(hidden)};
  // An impossible shape is an invalid argument, raised before anything is done with the path.
  if (std::optional<std::string> problem = halvo_services::model_size_problem(shape))
    throw std::invalid_argument(*problem);
  halvo_services::write_options options;
  options.replace = force;
  // The hint is worded for Python callers, who know the option as `force`.
  options.replace_hint = "pass force=True to replace it";
  try {
    halvo_services::write_model(path, shape, seed, options);
  } catch (const halvo_services::failure &e) {
    // Only halvo_services::failure becomes write_failure; other exceptions pass through unchanged.
    throw write_failure(e.what());
  }
}

}  // namespace halvo_py
