/*
 * Makes weight arrays, random by recipe or constant, and turns an array into an open model. Each
 * recipe weight takes one generator output, so a longer array begins with the shorter one of the
 * same kind and seed. An open_model passes its weights through model_file and write_file before
 * halvo_open; the constructor does not report the outcome of that open, so callers ask ok().
 */
#include "test_models.h"

#include "eval/generator.h"

namespace halvo_test {

namespace {

// Indexed by the enumerator's value, so the order must follow weight_kind.
constexpr const char *kNames[] = {"full", "extreme", "ternary", "sparse"};

struct splitmix64 {
  uint64_t state;
  // The state advances before it is mixed, so the first output comes from seed plus the increment,
  // not from seed itself.
  uint64_t next() { return halvo::mix(state += 0x9e3779b97f4a7c15u); }
};

int16_t low16(uint64_t r) {
  return static_cast<int16_t>(static_cast<uint16_t>(r));
}

int16_t weight(weight_kind kind, uint64_t r) {
  switch (kind) {
    case weight_kind::full:
      return low16(r);
    case weight_kind::extreme:
      // The shift leaves 0 to 3; both 2 and 3 reach the default, half of the possible values.
      switch (r >> 62) {
        case 0:
          return -32768;
        case 1:
          return 32767;
        default:
          return low16(r);
      }
    case weight_kind::ternary:
      // The inner cast makes the subtraction signed, so remainder 0 becomes -1 instead of
      // wrapping.
      return static_cast<int16_t>(static_cast<int>((r >> 32) % 3) - 1);
    case weight_kind::sparse:
      return (r >> 61) != 0 ? 0 : (r & 1) != 0 ? 1 : -1;
  }
  return 0;
}

}  // namespace

// The match is exact, case included; an unknown name gives nullopt.
std::optional<weight_kind> weight_kind_named(const std::string &name) {
  for (weight_kind k : kWeightKinds)
    if (name == kNames[static_cast<int>(k)]) return k;
  return std::nullopt;
}

const char *weight_kind_name(weight_kind kind) {
  return kNames[static_cast<int>(kind)];
}

std::vector<int16_t> recipe_weights(weight_kind kind, size_t count, uint64_t seed) {
  splitmix64 g{seed};
  std::vector<int16_t> w(count);
  for (auto &v : w) v = weight(kind, g.next());
  return w;
}

std::vector<int16_t> constant_weights(int32_t layers, int32_t dim, int32_t hidden, int16_t w1,
                                      int16_t w2, int16_t w3) {
  const size_t matrix = static_cast<size_t>(dim) * static_cast<size_t>(hidden);
  std::vector<int16_t> w;
  w.reserve(3 * matrix * static_cast<size_t>(layers));
  for (int32_t l = 0; l < layers; l++) {
    // W1, W2, W3 within each layer is the order in which reference_digest steps through the
    // weights.
    w.insert(w.end(), matrix, w1);
    w.insert(w.end(), matrix, w2);
    w.insert(w.end(), matrix, w3);
  }
  return w;
}

open_model::open_model(int32_t layers, int32_t dim, int32_t hidden,
                       const std::vector<int16_t> &weights) {
  const std::string path = dir_.file("model.hlvo");
  write_file(path, model_file(layers, dim, hidden, weights));
  halvo_open(path.c_str(), &model_);
}

open_model::~open_model() {
  // This body runs before the members are destroyed, so the model is closed before dir_ deletes
  // its file.
  halvo_close(&model_);
}

}  // namespace halvo_test
