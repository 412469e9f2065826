// vpdpwssd against vpmaddwd + vpaddd and the wrapped scalar sum, on the
// cases where 32 bits overflow: the batched kernels on vpdpwssd are exact
// only if it wraps as that pair does, including where vpmaddwd itself wraps
// (both products -32768 * -32768) and where the accumulator does. Natively
// at each width the processor has; through SIMDe's emulation, which the
// emulated kernels are built on, everywhere.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "kernels/variants.h"
#include "vnni_steps.h"

namespace {

using halvo_test::dp_step;

struct dp_case {
  const char *what;
  int32_t acc;
  int16_t a0, a1, b0, b1;
};

constexpr int16_t kMin = INT16_MIN, kMax = INT16_MAX;

const dp_case kCases[] = {
    {"zero", 0, 0, 0, 0, 0},
    {"small", 5, 3, -4, 7, 11},
    {"both pairs -32768 * -32768: the pair's own sum is 2^31", 0, kMin, kMin, kMin, kMin},
    {"the same onto -1", -1, kMin, kMin, kMin, kMin},
    {"the same onto INT32_MIN", INT32_MIN, kMin, kMin, kMin, kMin},
    {"the same onto INT32_MAX", INT32_MAX, kMin, kMin, kMin, kMin},
    {"one pair 2^30 onto INT32_MAX", INT32_MAX, kMin, 0, kMin, 0},
    {"largest positive products onto INT32_MAX", INT32_MAX, kMin, kMax, kMin, kMax},
    {"largest negative products onto INT32_MIN", INT32_MIN, kMin, kMin, kMax, kMax},
    {"-32768 * 32767 twice onto 0", 0, kMin, kMin, kMax, kMax},
    {"32767 * 32767 twice onto INT32_MAX", INT32_MAX, kMax, kMax, kMax, kMax},
    {"products that cancel onto INT32_MIN", INT32_MIN, kMin, kMin, kMin, kMax},
    {"positive, then negative, onto 1", 1, kMax, kMin, kMax, kMax},
};

int32_t wrapped(const dp_case &c) {
  const int64_t sum = int64_t{c.acc} + int64_t{c.a0} * c.b0 + int64_t{c.a1} * c.b1;
  return static_cast<int32_t>(static_cast<uint32_t>(sum));
}

// Every lane holds the case.
std::vector<int32_t> run(halvo_test::dp_step_fn step, const dp_case &c) {
  int32_t acc[16], out[16];
  int16_t a[32], b[32];
  for (int i = 0; i < 16; i++) {
    acc[i] = c.acc;
    a[2 * i] = c.a0, a[2 * i + 1] = c.a1, b[2 * i] = c.b0, b[2 * i + 1] = c.b1;
    out[i] = 0x5a5a5a5a;
  }
  step(acc, a, b, out);
  return std::vector<int32_t>(out, out + 16);
}

TEST(Dpwssd, WrapsAsMaddThenAdd) {
  const halvo::cpu_words words = halvo::read_cpu_words();
  std::vector<dp_step> steps = halvo_test::emulated_dp_steps();
  for (const dp_step &s : halvo_test::native_dp_steps()) {
    if (halvo::passes(words, s.needs))
      steps.push_back(s);
    else
      std::printf("%s not run: this processor lacks the instruction set\n", s.name);
  }
  for (const dp_case &c : kCases) {
    const int32_t want = wrapped(c);
    EXPECT_EQ(run(halvo_test::madd_add_128, c)[0], want) << "pmaddwd + paddd: " << c.what;
    for (const dp_step &s : steps) {
      const std::vector<int32_t> got = run(s.step, c);
      for (size_t i = 0; i < 16; i++)
        EXPECT_EQ(got[i], i < s.lanes ? want : 0x5a5a5a5a)
            << s.name << ", lane " << i << ": " << c.what;
    }
  }
}

// The table tells the forms apart: the saturating one, which must never be
// used, gives other sums on it.
TEST(Dpwssd, TheTableCatchesTheSaturatingForm) {
  int differ = 0;
  for (const dp_case &c : kCases)
    differ += run(halvo_test::emulated_dpwssds_512, c)[0] != wrapped(c);
  EXPECT_GE(differ, 4);
}

}  // namespace
