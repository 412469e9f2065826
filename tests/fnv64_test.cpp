// halvo_fnv64: the word-wise FNV-1a, its tail rule and its independence from
// alignment and host byte order.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "halvo.h"

namespace {

// Pins down a 64-bit hash that starts from the basis and, for each whole 8-byte little-endian
// word, xors the word in and multiplies by the prime modulo 2^64. Fixed inputs with known hashes
// check the arithmetic; the other tests compare calls with each other to show which bytes count
// and that their address does not. The tests share only these two constants and can run in any
// order.
constexpr uint64_t kBasis = 0xcbf29ce484222325u;
constexpr uint64_t kPrime = 0x100000001b3u;

TEST(Fnv64, ShortLengthsReturnTheBasisWithoutReading) {
  // Below 8 bytes there is no whole word, so the null pointer must never be read.
  for (size_t len = 0; len < 8; len++) EXPECT_EQ(halvo_fnv64(nullptr, len), kBasis) << len;
  for (int v = 0; v < 256; v++) {
    const unsigned char byte = static_cast<unsigned char>(v);
    EXPECT_EQ(halvo_fnv64(&byte, 1), kBasis) << "a lone byte is never hashed";
  }
}

TEST(Fnv64, KnownValues) {
  std::vector<unsigned char> counting(256);
  std::iota(counting.begin(), counting.end(), 0);
  const std::vector<unsigned char> ones(64, 0xff);
  const unsigned char one_to_eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const unsigned char magic[8] = {'H', 'L', 'V', 'O', '1', 0, 0, 0};
  const unsigned char zeros[8] = {};
  // The all-zero word appears twice: (basis ^ 0) * prime ties the literal hash to the two
  // constants.
  struct {
    const void *data;
    size_t len;
    uint64_t hash;
  } cases[] = {
      {zeros, 8, kBasis * kPrime},  // wraps mod 2^64
      {zeros, 8, 0xaf63bd4c8601b7dfu},
      {one_to_eight, 8, 0x1b77512cb84b502cu},  // byte 0 is the least significant
      {magic, 8, 0x01afec48b6d95637u},
      {counting.data(), counting.size(), 0x0e87008cc580a025u},
      {ones.data(), ones.size(), 0x69ac5ac1a328ac3du},
  };
  for (const auto &c : cases) EXPECT_EQ(halvo_fnv64(c.data, c.len), c.hash) << c.len;
}

TEST(Fnv64, TrailingBytesAreIgnored) {
  std::vector<unsigned char> buf(64);
  for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<unsigned char>(i * 37 + 11);
  // Zero words is included, so lengths 1 to 7 must match length 0. The longest read is 6 * 8 + 7 =
  // 55 bytes, within the buffer.
  for (size_t words = 0; words <= 6; words++) {
    const uint64_t whole = halvo_fnv64(buf.data(), 8 * words);
    for (size_t extra = 1; extra < 8; extra++)
      EXPECT_EQ(halvo_fnv64(buf.data(), 8 * words + extra), whole) << words << "+" << extra;
  }
}

TEST(Fnv64, ResultDoesNotDependOnAlignment) {
  std::vector<unsigned char> data(100);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<unsigned char>(i * 91 + 3);
  const uint64_t expected = halvo_fnv64(data.data(), data.size());
  std::vector<unsigned char> buf(data.size() + 16);
  // Sixteen offsets cover each position within an 8-byte word twice; the 16 spare bytes keep the
  // last copy in bounds.
  for (size_t offset = 0; offset < 16; offset++) {
    std::memcpy(buf.data() + offset, data.data(), data.size());
    EXPECT_EQ(halvo_fnv64(buf.data() + offset, data.size()), expected) << offset;
  }
}

TEST(Fnv64, EveryWordAndItsPositionCount) {
  std::vector<unsigned char> a(32, 0);
  const uint64_t zero = halvo_fnv64(a.data(), a.size());
  // Byte 31 is the top byte of the fourth word. Multiplying by an odd prime loses nothing modulo
  // 2^64, so this change must alter the hash.
  a[31] = 1;
  EXPECT_NE(halvo_fnv64(a.data(), a.size()), zero) << "the last whole word is hashed";
  std::vector<unsigned char> b(32, 0);
  b[0] = 1;
  EXPECT_NE(halvo_fnv64(a.data(), a.size()), halvo_fnv64(b.data(), b.size()));
}

}  // namespace
