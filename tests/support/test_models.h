// Generated models for the evaluation tests: deterministic weight recipes
// that a data file can name, and a model written to disk and kept open.
#ifndef HALVO_TEST_MODELS_H
#define HALVO_TEST_MODELS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "halvo.h"
#include "test_files.h"

namespace halvo_test {

// Weight i is drawn from output i of splitmix64 (increment, then finalise)
// started from `seed`:
//   full     the output's low 16 bits
//   extreme  by the top two bits: -32768, 32767, or (twice as often) the low
//            16 bits
//   ternary  (output >> 32) % 3 - 1
//   sparse   0, except when the top three bits are clear: then +1 or -1 by
//            bit 0
enum class weight_kind { full, extreme, ternary, sparse };
inline constexpr weight_kind kWeightKinds[] = {weight_kind::full, weight_kind::extreme,
                                               weight_kind::ternary, weight_kind::sparse};

std::optional<weight_kind> weight_kind_named(const std::string &name);
const char *weight_kind_name(weight_kind kind);

std::vector<int16_t> recipe_weights(weight_kind kind, size_t count, uint64_t seed);

// Every layer's W1, W2 and W3 filled with one value each.
std::vector<int16_t> constant_weights(int32_t layers, int32_t dim, int32_t hidden, int16_t w1,
                                      int16_t w2, int16_t w3);

// A model file in a private directory, opened for the object's lifetime.
class open_model {
 public:
  open_model(int32_t layers, int32_t dim, int32_t hidden, const std::vector<int16_t> &weights);
  ~open_model();
  open_model(const open_model &) = delete;
  open_model &operator=(const open_model &) = delete;
  const halvo_model &get() const { return model_; }
  bool ok() const { return model_.base != nullptr; }

 private:
  temp_dir dir_;
  halvo_model model_;
};

}  // namespace halvo_test

#endif
