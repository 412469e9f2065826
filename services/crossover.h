// The count of pairs from which the batched evaluator costs less than
// halvo_eval one pair at a time. A batched pass costs in proportion to its
// evaluations rounded up to a vector's lanes, plus one read of the weights,
// so a few pairs cost less one at a time; where the two meet depends on the
// model's size against the caches and on the kernels bound, so it is
// measured on the model's shape at its first use in the process.
#ifndef HALVO_SERVICES_CROSSOVER_H
#define HALVO_SERVICES_CROSSOVER_H

#include <cstddef>
#include <cstdint>
#include <functional>

#include "halvo.h"

namespace halvo_services {

// Pair counts from 1 up to this are tried; a model that the batched
// evaluator never serves better below it is given a crossover one above.
inline constexpr uint32_t kCrossoverLimit = 64;

// The seconds that `count` pairs cost on each evaluator.
struct evaluator_costs {
  std::function<double(uint32_t count)> single;   // count halvo_evals in a row
  std::function<double(uint32_t count)> batched;  // one batched call of count pairs
};

// The smallest count, 1 to kCrossoverLimit, at which a batched call of
// count pairs costs less than count single evaluations, else
// kCrossoverLimit + 1. A batched call of more pairs never costs less, so
// after each count tried it goes on from the first count whose single
// evaluations would cost more than that call: a few counts find it. Each cost is
// the least of `tries` calls, as a busy machine only ever adds to one.
uint32_t find_crossover(const evaluator_costs &costs, int tries = 2);

// The crossover of the model's shape (layers, dim, hidden), measured on the
// calling thread at the shape's first use and kept for the process; later
// calls, from any thread, read it. A model cut short under the
// measurement reads as zero pages (model_watch.h): the crossover is then
// worthless, as is every result of that model, which the call refuses.
uint32_t crossover(const halvo_model &model);

// Fixes the crossover of the model's shape, so that a test, or a front end
// that has measured it otherwise, decides the path; 0 forgets it, to be
// measured again.
void set_crossover(const halvo_model &model, uint32_t count);

}  // namespace halvo_services

#endif
