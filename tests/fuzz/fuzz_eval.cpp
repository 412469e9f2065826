// halvo_eval on small valid models built from the input, compared with the
// reference evaluator: through halvo_open and halvo_eval, through every
// kernel variant this processor runs, and through the x86-64-v4 one
// emulated. The weights come from the input, or squeezed to -1..1 so that
// zero sums and gate ties are common.
#include <array>
#include <cstring>
#include <vector>

#include "check.h"
#include "eval/eval.h"
#include "fuzz_input.h"
#include "halvo.h"
#include "kernels/variants.h"
#include "reference_eval.h"
#include "test_files.h"

namespace {

struct model_case {
  int32_t layers, dim, hidden;
  std::vector<int16_t> weights;
};

model_case model_from(halvo_fuzz::input &in) {
  model_case c;
  c.layers = 1 + in.byte() % 3;
  c.dim = 64 * (1 + in.byte() % 5);
  c.hidden = 1 + in.byte() % 72;
  const bool ternary = in.byte() & 1;
  // Weight i is the little-endian pair of input bytes at 2i, wrapping round
  // the rest of the input; with no such pair every weight is zero.
  const std::vector<uint8_t> fill = in.rest();
  const size_t pairs = fill.size() / 2;
  c.weights.resize(size_t{3} * c.layers * c.dim * c.hidden);
  for (size_t i = 0; i < c.weights.size() && pairs > 0; i++) {
    const size_t at = 2 * (i % pairs);
    const int v = fill[at] | fill[at + 1] << 8;
    c.weights[i] = static_cast<int16_t>(ternary ? v % 3 - 1 : v);
  }
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const halvo_test::temp_dir dir;
  static const std::string path = dir.file("model.hlvo");

  halvo_fuzz::input in(data, size);
  std::array<unsigned char, 32> seed;
  for (auto &b : seed) b = in.byte();
  const uint32_t nonce = in.u32();
  const model_case c = model_from(in);
  halvo_test::write_file(path, halvo_test::model_file(c.layers, c.dim, c.hidden, c.weights));

  halvo_model m;
  HALVO_FUZZ_CHECK(halvo_open(path.c_str(), &m) == HALVO_OK);
  const halvo_test::digest_bytes want =
      halvo_test::reference_digest(c.layers, c.dim, c.hidden, c.weights.data(), seed.data(), nonce);

  halvo_test::digest_bytes got;
  got.fill(0xa5);
  halvo_eval(&m, seed.data(), nonce, got.data());
  HALVO_FUZZ_CHECK(got == want);

  // The digest written over its own seed.
  std::memcpy(got.data(), seed.data(), 32);
  halvo_eval(&m, got.data(), nonce, got.data());
  HALVO_FUZZ_CHECK(got == want);

  std::vector<halvo::matvec_fn> kernels = {
      halvo::level_kernels<halvo::levels::x86_64_v4, true>::matvec};
  for (const halvo::kernel_set &v : halvo::host_variants()) kernels.push_back(v.matvec);
  for (halvo::matvec_fn kernel : kernels) {
    got.fill(0x5a);
    halvo::evaluate(m, seed.data(), nonce, got.data(), kernel);
    HALVO_FUZZ_CHECK(got == want);
  }

  halvo_close(&m);
  halvo_eval(&m, seed.data(), nonce, got.data());
  HALVO_FUZZ_CHECK(got == halvo_test::digest_bytes{});
  return 0;
}
