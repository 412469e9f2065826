#include "crossover.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "eval/eval.h"
#include "evaluator.h"

namespace halvo_services {
namespace {

using shape = std::tuple<int32_t, int32_t, int32_t>;

shape shape_of(const halvo_model &model) {
  return {model.layers, model.dim, model.hidden};
}

// The crossovers known. No lock is held while measuring, so that one
// shape's measurement holds up no other: threads that meet a new shape
// together may each measure it; the first result stays.
std::mutex crossovers_mutex;
std::map<shape, uint32_t> &crossovers() {
  static std::map<shape, uint32_t> known;
  return known;
}

template <class F>
double seconds_of(F &&f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

uint32_t measure(const halvo_model &model) {
  std::vector<halvo::seed_nonce> pairs(kCrossoverLimit);
  for (uint32_t i = 0; i < kCrossoverLimit; i++) {
    for (int b = 0; b < 32; b++) pairs[i].seed[b] = static_cast<unsigned char>(i * 37 + b);
    pairs[i].nonce = i * 2654435761u;
  }
  std::vector<unsigned char> out(32 * kCrossoverLimit);
  halvo::workspace &ws = fitted_workspace(model);
  // Before any call counts: the workspace fitted, the weights read once,
  // and the core kept busy long enough to leave its idle clock.
  halvo::batched_eval(model, pairs.data(), 1, out.data(), ws);
  const auto warm = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  do halvo::evaluate(model, pairs[0].seed, pairs[0].nonce, out.data(), ws);
  while (std::chrono::steady_clock::now() < warm);
  const evaluator_costs costs{
      [&](uint32_t count) {
        return seconds_of([&] {
          for (uint32_t i = 0; i < count; i++)
            halvo::evaluate(model, pairs[i].seed, pairs[i].nonce, out.data() + 32 * i, ws);
        });
      },
      [&](uint32_t count) {
        return seconds_of([&] { halvo::batched_eval(model, pairs.data(), count, out.data(), ws); });
      }};
  return find_crossover(costs);
}

}  // namespace

uint32_t find_crossover(const evaluator_costs &costs, int tries) {
  const auto least = [tries](auto &&f) {
    double best = f();
    for (int t = 1; t < tries; t++) best = std::min(best, f());
    return best;
  };
  for (uint32_t n = 1; n <= kCrossoverLimit;) {
    const double single = least([&] { return costs.single(n); });
    const double batched = least([&] { return costs.batched(n); });
    if (batched < single) return n;
    // More pairs never cost a batched call less, so no count whose single
    // evaluations cost at most this call can win: the next to try is the
    // first above, at this count's cost per evaluation.
    const double next = std::floor(batched / (single / n)) + 1;
    if (next > kCrossoverLimit) break;
    n = std::max(n + 1, static_cast<uint32_t>(next));
  }
  return kCrossoverLimit + 1;
}

uint32_t crossover(const halvo_model &model) {
  {
    std::lock_guard lock(crossovers_mutex);
    const auto found = crossovers().find(shape_of(model));
    if (found != crossovers().end()) return found->second;
  }
  const uint32_t n = measure(model);
  std::lock_guard lock(crossovers_mutex);
  return crossovers().emplace(shape_of(model), n).first->second;
}

void set_crossover(const halvo_model &model, uint32_t count) {
  std::lock_guard lock(crossovers_mutex);
  if (count == 0)
    crossovers().erase(shape_of(model));
  else
    crossovers()[shape_of(model)] = count;
}

}  // namespace halvo_services
