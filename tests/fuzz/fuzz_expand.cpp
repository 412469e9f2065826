// halvo_expand and halvo_fnv64 on arbitrary seeds, nonces, counts and
// buffers, compared with plain transcriptions. Every buffer is a heap block
// of exactly the size the call may touch, so a write past the last block or
// a read of the hash's tail bytes is an out-of-bounds access; a buffer the
// call must not touch at all is null.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "check.h"
#include "fuzz_input.h"
#include "halvo.h"
#include "reference.h"
#include "reference_eval.h"

namespace {

// Larger counts only repeat the loop; the limit keeps each run fast.
constexpr int32_t kMaxCount = 1 << 14;

void expand_case(halvo_fuzz::input &in) {
  const std::vector<uint8_t> seed = in.bytes(32);
  const uint32_t nonce = in.u32();
  int32_t count = static_cast<int32_t>(in.u32());
  const uint8_t mode = in.byte();
  if (count > kMaxCount) count %= kMaxCount + 1;

  const std::vector<int16_t> want = halvo_test::reference_expand(seed.data(), nonce, count);
  const size_t n = want.size();
  // Elements come after `lead` spare ones, so `out` is at any offset from a
  // 16-byte boundary; the spare ones must be left alone.
  const size_t lead = mode & 7;
  std::unique_ptr<int16_t[]> block(new int16_t[lead + n]);
  for (size_t i = 0; i < lead + n; i++) block[i] = 0x5a5a;
  int16_t *out = n == 0 ? nullptr : block.get() + lead;

  if ((mode & 8) && n > 0) {
    // The seed lies inside the output: it must be read in full first.
    const size_t at = std::min<size_t>(mode >> 4, n - 16);
    int16_t *seed_in_out = out + at;
    std::memcpy(seed_in_out, seed.data(), 32);
    halvo_expand(seed_in_out, nonce, out, count);
  } else {
    std::unique_ptr<uint8_t[]> s(new uint8_t[32 + lead]);
    std::memcpy(s.get() + lead, seed.data(), 32);
    halvo_expand(s.get() + lead, nonce, out, count);
  }
  for (size_t i = 0; i < lead; i++) HALVO_FUZZ_CHECK(block[i] == 0x5a5a);
  if (n > 0) HALVO_FUZZ_CHECK(std::memcmp(out, want.data(), 2 * n) == 0);
}

void fnv64_case(halvo_fuzz::input &in) {
  const size_t offset = in.byte() & 7;
  const std::vector<uint8_t> bytes = in.rest();
  const size_t words = bytes.size() / 8 * 8;
  // Only the whole words are in the block: the tail must not be read.
  std::unique_ptr<uint8_t[]> block(new uint8_t[offset + words]);
  if (words > 0) std::memcpy(block.get() + offset, bytes.data(), words);
  const uint8_t *data = words == 0 ? nullptr : block.get() + offset;
  HALVO_FUZZ_CHECK(halvo_fnv64(data, bytes.size()) ==
                   halvo_fuzz::reference_fnv64(bytes.data(), bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  halvo_fuzz::input in(data, size);
  expand_case(in);
  fnv64_case(in);
  return 0;
}
