// bench's timed runs, in turns with a register-only multiply-add probe, and
// its self-check: an XOR over a fixed range of digests.
#ifndef HALVO_SERVICES_THROUGHPUT_H
#define HALVO_SERVICES_THROUGHPUT_H

#include <array>
#include <cstdint>

#include "evaluator.h"
#include "halvo.h"
namespace halvo_services {

// The bench loops: digests per second on a number of threads sharing one
// open model, and the self-check, an XOR over a fixed range of digests.

// The self-check covers nonces 0 to kCheckNonces - 1 under the all-zero
// seed.
inline constexpr uint32_t kCheckNonces = 1024;

// The self-check value of the default model, models/default.hlvo, written by
//   halvo gen models/default.hlvo --layers 4 --dim 256 --hidden 1024 --seed 0
// A bench on a file with this fingerprint must find this XOR over the
// digests of its check range; any other value means wrong digests. The
// value was computed with halvo_eval and, independently, with the plain
// evaluator of the tests over all 1024 digests.
inline constexpr uint64_t kDefaultModelFingerprint = 0x06fb3cddfc00ae60;
inline constexpr const char *kDefaultModelCheckXor =
    "0c61e3d3a5d4f9776e8a65c982bd7178f2912be9434cf77fa512c8397546420a";

struct throughput {
  int threads;
  uint64_t digests;
  double seconds;
  double peak = 0;  // the probe's multiply-adds per second, where one ran
  double digests_per_second() const { return static_cast<double>(digests) / seconds; }
};

// Every thread evaluates its own nonces for about `seconds`. With a
// register-only multiply-add probe (a madd_probe's run), each thread runs
// it after each batch for a sixteenth of the batch's time, so that the two
// meet the same load: on a shared host the probe's rate moves within
// seconds, and a share of two runs timed apart moves with it. The seconds are then a
// thread's mean time in the evaluator.
throughput measure_throughput(const halvo_model &model, int threads, double seconds, evaluator how,
                              uint64_t (*probe)(uint64_t rounds,
                                                uint64_t *multiply_adds) = nullptr);

// The XOR of the digests of the check range, the same for any `threads`.
std::array<unsigned char, 32> check_xor(const halvo_model &model, int threads, evaluator how);

}  // namespace halvo_services

#endif
