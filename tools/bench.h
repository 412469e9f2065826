// The bench loops: digests per second on a number of threads sharing one
// open model, and the self-check, an XOR over a fixed range of digests.
#ifndef HALVO_TOOLS_BENCH_H
#define HALVO_TOOLS_BENCH_H

#include <array>
#include <cstdint>

#include "digests.h"
#include "halvo.h"

namespace halvo_tool {

// The self-check covers nonces 0 to kCheckNonces - 1 under the all-zero
// seed.
inline constexpr uint32_t kCheckNonces = 1024;

struct throughput {
  int threads;
  uint64_t digests;
  double seconds;
  double digests_per_second() const { return static_cast<double>(digests) / seconds; }
};

// Every thread evaluates its own nonces for about `seconds`.
throughput measure_throughput(const halvo_model &model, int threads, double seconds, evaluator how);

// The XOR of the digests of the check range, the same for any `threads`.
std::array<unsigned char, 32> check_xor(const halvo_model &model, int threads, evaluator how);

}  // namespace halvo_tool

#endif
