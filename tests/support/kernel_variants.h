// The kernel variants a test can run, as parameters of a test suite: each
// variant the processor has, the x86-64-v4 source built on emulated
// intrinsics, which runs anywhere, and the variant bound at load; and the
// random inputs their tests share.
#ifndef HALVO_TEST_KERNEL_VARIANTS_H
#define HALVO_TEST_KERNEL_VARIANTS_H

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "eval/dispatch.h"

namespace halvo_test {

template <class Fn>
struct kernel_variant {
  std::string name;
  Fn fn;
  bool runs;  // on this processor
};

template <class Fn>
void PrintTo(const kernel_variant<Fn> &k, std::ostream *os) {
  *os << k.name;
}

template <class Fn>
std::vector<kernel_variant<Fn>> kernel_variants(Fn baseline, Fn avx2, Fn x86_64_v4, Fn emulated,
                                                Fn bound) {
  using halvo::variant;
  const variant host = halvo::select_variant(halvo::read_cpu_words());
  return {
      {"baseline", baseline, true},
      {"avx2", avx2, host >= variant::avx2},
      {"x86_64_v4_native", x86_64_v4, host == variant::x86_64_v4},
      {"x86_64_v4_emulated", emulated, true},
      {"bound", bound, true},
  };
}

inline const char *kLacksTheInstructionSet =
    ": this processor lacks the instruction set; the emulated build of the same source runs "
    "instead";

inline std::vector<int16_t> random_values(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<int16_t> v(n);
  for (auto &e : v) e = static_cast<int16_t>(gen());
  return v;
}

}  // namespace halvo_test

#endif
