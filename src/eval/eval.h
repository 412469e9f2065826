// The network evaluation behind halvo_eval, with the kernel as a parameter so
// that tests and benchmarks can run it on each kernel variant.
#ifndef HALVO_EVAL_EVAL_H
#define HALVO_EVAL_EVAL_H

#include <cstdint>

#include "eval/matvec.h"
#include "halvo.h"

namespace halvo {

void evaluate(const halvo_model &model, const void *seed, uint32_t nonce, void *digest,
              matvec_fn kernel);

}  // namespace halvo

#endif
