// The self-check value of the default model, models/default.hlvo, written by
//   halvo gen models/default.hlvo --layers 4 --dim 256 --hidden 1024 --seed 0
// A bench on a file with this fingerprint must find this XOR over the
// digests of its check range; any other value means wrong digests. The
// value was computed with halvo_eval and, independently, with the plain
// evaluator of the tests over all 1024 digests.
#ifndef HALVO_TOOLS_BENCH_REFERENCE_H
#define HALVO_TOOLS_BENCH_REFERENCE_H

#include <cstdint>

namespace halvo_tool {

inline constexpr uint64_t kDefaultModelFingerprint = 0x06fb3cddfc00ae60;
inline constexpr const char *kDefaultModelCheckXor =
    "0c61e3d3a5d4f9776e8a65c982bd7178f2912be9434cf77fa512c8397546420a";

}  // namespace halvo_tool

#endif
