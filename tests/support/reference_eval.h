// A plain, element-by-element evaluator of the network, written apart from
// the library (its own expansion, its own sums) so that tests and fuzzers can
// compare the library's digests against it.
#ifndef HALVO_REFERENCE_EVAL_H
#define HALVO_REFERENCE_EVAL_H

#include <array>
#include <cstdint>
#include <vector>

namespace halvo_test {

using digest_bytes = std::array<unsigned char, 32>;

// The digest of `seed` (32 bytes) and `nonce` under a network of `layers`
// layers, state width `dim` and hidden width `hidden`, whose 3 * layers *
// dim * hidden weights start at `weights` in model-file order (W1, W2, W3
// per layer, row-major). `dim` must be a multiple of 64; no dimension is
// checked. Layers below 1 mean none.
digest_bytes reference_digest(int32_t layers, int32_t dim, int32_t hidden, const int16_t *weights,
                              const unsigned char *seed, uint32_t nonce);

// The starting state: `count` / 64 blocks of +1/-1 elements.
std::vector<int16_t> reference_expand(const unsigned char *seed, uint32_t nonce, int32_t count);

}  // namespace halvo_test

#endif
