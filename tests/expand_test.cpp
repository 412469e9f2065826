// halvo_expand: the two generators against their published definitions, the
// seeding rule and its all-zero fallback, the whole-block count rule, and
// independence from alignment and from overlap with the seed.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "eval/generator.h"
#include "halvo.h"

namespace {

using seed_bytes = std::array<unsigned char, 32>;

// Puts the least significant byte of each word first, whatever the host's byte order: u0 =
// 0x0123456789abcdef gives byte 0 the value 0xef. The tests use this to choose the exact words
// that the seeding rule works on.
seed_bytes seed_of_words(uint64_t u0, uint64_t u1 = 0, uint64_t u2 = 0, uint64_t u3 = 0) {
  seed_bytes s;
  const uint64_t u[4] = {u0, u1, u2, u3};
  for (int i = 0; i < 32; i++) s[i] = static_cast<unsigned char>(u[i / 8] >> (8 * (i % 8)));
  return s;
}

// A negative count gives an empty vector but reaches halvo_expand unchanged. The vector starts at
// 0, which no generated element equals, so an element left unwritten can be told apart.
std::vector<int16_t> expand(const seed_bytes &seed, uint32_t nonce, int32_t count) {
  std::vector<int16_t> out(count > 0 ? count : 0, 0);
  halvo_expand(seed.data(), nonce, out.data(), count);
  return out;
}

// The elements of block i packed back into the generator output they came
// from; 0xdead... when an element is not +1 or -1.
uint64_t block_word(const int16_t *block) {
  uint64_t r = 0;
  for (int j = 0; j < 64; j++) {
    if (block[j] != 1 && block[j] != -1) return 0xdeaddeaddeaddeadu;
    // Element j is bit j, so element 0 is the lowest bit; -1 leaves its bit clear.
    if (block[j] == 1) r |= uint64_t{1} << j;
  }
  return r;
}

// Packs whole blocks only and drops a shorter remainder: 192 elements give three words, one per
// generator output.
std::vector<uint64_t> words_of(const std::vector<int16_t> &v) {
  std::vector<uint64_t> w;
  for (size_t i = 0; i + 64 <= v.size(); i += 64) w.push_back(block_word(&v[i]));
  return w;
}

// The generator is taken by value, so stepping advances a copy and the caller's start state can be
// const and used again.
std::vector<uint64_t> generator_words(halvo::xoshiro256ss g, int n) {
  std::vector<uint64_t> w;
  for (int i = 0; i < n; i++) w.push_back(g.next());
  return w;
}

constexpr uint64_t kGolden = 0x9e3779b97f4a7c15u;

TEST(Generators, MixIsTheSplitmix64Finaliser) {
  // The published splitmix64 adds the golden-ratio increment and then
  // finalises, so its first outputs from state 0 are mix(k * golden).
  const struct {
    uint64_t in, out;
  } cases[] = {
      {0, 0},
      {kGolden, 0xe220a8397b1dcdafu},
      {2 * kGolden, 0x6e789e6aa1b965f4u},
      {3 * kGolden, 0x06c45d188009454fu},
      {1, 0x5692161d100b05e5u},
      {~uint64_t{0}, 0xb4d055fcf2cbbd7bu},
  };
  // The seeding depends on mix(0) = 0: a word that cancels to zero before mixing stays zero, which
  // is how an all-zero state can arise.
  for (const auto &c : cases) EXPECT_EQ(halvo::mix(c.in), c.out) << std::hex << c.in;
}

TEST(Generators, Xoshiro256StarStarSteps) {
  // An output is rotl(s[1] * 5, 7) * 9 and reads s[1] alone. From {1, 2, 3, 4} the first is (10 <<
  // 7) * 9 = 11520; the step then leaves s[1] = 2 ^ (3 ^ 1) = 0, hence the second output 0.
  const struct {
    halvo::xoshiro256ss start;
    std::vector<uint64_t> outputs;
  } cases[] = {
      {{{1, 2, 3, 4}}, {11520, 0, 1509978240, 1215971899390074240u}},
      // The fallback state of an all-zero derivation.
      {{{1, 0, 0, 0}}, {0, 0x1680, 0x1680, 0x2d001680}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(generator_words(c.start, 4), c.outputs) << c.start.s[0] << "," << c.start.s[1];

  // Outputs show only s[1], so all four state words are compared too; an error in another word
  // could otherwise stay hidden until a later step.
  halvo::xoshiro256ss g{{1, 2, 3, 4}};
  for (int i = 0; i < 4; i++) g.next();
  const uint64_t state[4] = {0x8000a00018040305u, 0xc008180a0007u, 0x8000000818040000u,
                             0x60f0000c000000u};
  for (int i = 0; i < 4; i++) EXPECT_EQ(g.s[i], state[i]) << "state word " << i;
}

TEST(Expand, KnownOutputs) {
  seed_bytes counting, ones, pattern;
  for (int i = 0; i < 32; i++) {
    counting[i] = static_cast<unsigned char>(i);
    ones[i] = 0xff;
    pattern[i] = static_cast<unsigned char>(i * 37 + 11);
  }
  const struct {
    const seed_bytes &seed;
    uint32_t nonce;
    std::vector<uint64_t> words;
  } cases[] = {
      {counting, 0, {0x3b8f36547ecea607u, 0xe63bbb277216cc48u, 0x058f364445d23cf9u}},
      {counting, 0x01020304, {0x323a3d9b8f6cd657u, 0x9ab5a047a834194du, 0xcb5718f3c31d7d80u}},
      // b = 0 and u1 = u2 = u3: three equal state words, and s1 cancels.
      {ones, 0xffffffff, {0x4f8ebb56e82751e4u, 0, 0x2a0173796d275235u}},
      {pattern, 0x01020304, {0xd6df933716028355u, 0x7d185b0086bcae67u, 0xa3337e0322b142bcu}},
  };
  // 192 elements are three blocks, so each case covers the seeding and the two state steps between
  // three outputs.
  for (const auto &c : cases)
    EXPECT_EQ(words_of(expand(c.seed, c.nonce, 192)), c.words) << std::hex << c.nonce;
}

// State {1, 0, 0, 0} outputs 0 first, so elements 0 to 63 are -1. The next two outputs are both
// 0x1680, whose set bits 7, 9, 10 and 12 are the +1 elements of the second and third blocks.
TEST(Expand, AllZeroSeedAndNonceFallsBackToStateOne) {
  const std::vector<int16_t> out = expand(seed_of_words(0), 0, 192);
  for (int j = 0; j < 192; j++) {
    const int k = j % 64;
    const bool plus = j >= 64 && (k == 7 || k == 9 || k == 10 || k == 12);
    EXPECT_EQ(out[j], plus ? 1 : -1) << "element " << j;
  }
}

TEST(Expand, SeedEqualToTheNonceWordFallsBackLikeZero) {
  // The nonce word repeats the zero-extended nonce in both halves.
  const struct {
    uint32_t nonce;
    uint64_t word;
  } cases[] = {
      {0, 0},
      {1, 0x0000000100000001u},
      {0x80000000u, 0x8000000080000000u},
      {0xffffffffu, 0xffffffffffffffffu},
      {0x12345678u, 0x1234567812345678u},
  };
  // With u1 to u3 zero and u0 cancelled by the nonce word, the derived state is all zero, so each
  // case must repeat the output for a zero seed and nonce 0.
  const std::vector<int16_t> zero = expand(seed_of_words(0), 0, 256);
  for (const auto &c : cases)
    EXPECT_EQ(expand(seed_of_words(c.word), c.nonce, 256), zero) << c.nonce;
}

TEST(Expand, OneBitInTheUpperWordsKeepsTheDerivedState) {
  const std::vector<int16_t> zero = expand(seed_of_words(0), 0, 256);
  for (uint32_t nonce : {0u, 0x80000000u, 0xffffffffu}) {
    // As u0 this word cancels the nonce and leaves s[0] zero, so the single bit set below is all
    // that keeps the state from being zero.
    const uint64_t w = uint64_t{nonce} << 32 | nonce;
    for (int word = 1; word <= 3; word++) {
      for (int bit : {0, 1, 31, 32, 63}) {
        uint64_t u[4] = {w, 0, 0, 0};
        u[word] = uint64_t{1} << bit;
        halvo::xoshiro256ss derived{{0, 0, 0, 0}};
        // mix sends nonzero words to nonzero words, so no fallback applies here. A bit in u3 needs
        // two steps to reach s[1] and first shows in the third output; the four outputs compared
        // cover that.
        derived.s[word] = halvo::mix(u[word]);
        const std::vector<int16_t> out = expand(seed_of_words(u[0], u[1], u[2], u[3]), nonce, 256);
        EXPECT_NE(out, zero);
        EXPECT_EQ(words_of(out), generator_words(derived, 4))
            << "nonce " << nonce << " u" << word << " bit " << bit;
      }
    }
  }
}

TEST(Expand, WritesExactlyTheWholeBlocks) {
  const seed_bytes seed = seed_of_words(0x0123456789abcdefu, 42, 43, 44);
  const std::vector<int16_t> full = expand(seed, 7, 256);
  // Neither +1 nor -1, so a stray write of a generated element always shows.
  constexpr int16_t kSentinel = 0x5a5a;
  for (int32_t count : {INT32_MIN, -100, -64, -1, 0, 1, 63, 64, 65, 100, 127, 128, 129}) {
    std::vector<int16_t> out(256, kSentinel);
    halvo_expand(seed.data(), 7, out.data(), count);
    // Rounds down to whole blocks: 63 gives 0, 100 gives 64, 129 gives 128. What is written must
    // also be a prefix of the longer expansion.
    const int written = count >= 64 ? count / 64 * 64 : 0;
    for (int j = 0; j < 256; j++) {
      if (j < written)
        ASSERT_EQ(out[j], full[j]) << "count " << count << " element " << j;
      else
        ASSERT_EQ(out[j], kSentinel) << "count " << count << " element " << j;
    }
  }
  for (int16_t v : full) ASSERT_TRUE(v == 1 || v == -1);
}

TEST(Expand, SmallCountsDoNotTouchOut) {
  const seed_bytes seed = seed_of_words(1, 2, 3, 4);
  // With a null output pointer, a store of even one element would crash the test.
  for (int32_t count : {INT32_MIN, -64, -1, 0, 63}) halvo_expand(seed.data(), 9, nullptr, count);
}

// Seed and output placed against an unreadable page, so that reading a
// 33rd seed byte or writing past the last block faults.
TEST(Expand, StaysWithinSeedAndOutput) {
  const long page = sysconf(_SC_PAGESIZE);
  void *map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto *bytes = static_cast<unsigned char *>(map);
  ASSERT_EQ(mprotect(bytes + page, page, PROT_NONE), 0);
  const seed_bytes seed = seed_of_words(5, 6, 7, 8);

  // The seed's last byte is the last readable one before the protected page.
  unsigned char *guarded_seed = bytes + page - 32;
  std::memcpy(guarded_seed, seed.data(), 32);
  std::vector<int16_t> out(128);
  halvo_expand(guarded_seed, 3, out.data(), 128);
  EXPECT_EQ(out, expand(seed, 3, 128));

  for (int32_t count : {64, 100, 128}) {
    // Steps back by the elements to be written, not by count: for 100 that is 64 elements, so
    // writing element 64 would fault. The output overwrites the guarded seed, which is why these
    // calls read the local copy.
    auto *guarded_out = reinterpret_cast<int16_t *>(bytes + page) - count / 64 * 64;
    halvo_expand(seed.data(), 3, guarded_out, count);
    EXPECT_EQ(std::vector<int16_t>(guarded_out, guarded_out + count / 64 * 64),
              expand(seed, 3, count / 64 * 64));
  }
  munmap(map, 2 * page);
}

TEST(Expand, ResultDoesNotDependOnAlignment) {
  const seed_bytes seed = seed_of_words(0xfedcba9876543210u, 1, 2, 3);
  const std::vector<int16_t> expected = expand(seed, 11, 320);
  alignas(64) unsigned char seed_buf[64 + 32];
  alignas(64) int16_t out_buf[320 + 32];
  for (int s = 0; s < 32; s++) {
    std::memcpy(seed_buf + s, seed.data(), 32);
    // Steps of three elements move the output by 6 bytes, which reaches every even offset from a
    // 16-byte boundary.
    for (int o = 0; o < 32; o += 3) {
      halvo_expand(seed_buf + s, 11, out_buf + o, 320);
      ASSERT_EQ(std::vector<int16_t>(out_buf + o, out_buf + o + 320), expected)
          << "seed offset " << s << " out offset " << o;
    }
  }
}

TEST(Expand, OutputMayOverlapTheSeed) {
  const seed_bytes seed = seed_of_words(0x1111111111111111u, 0x2222, 0x3333, 0x4444);
  const std::vector<int16_t> expected = expand(seed, 5, 128);
  // The seed at the start, inside the first block, across the blocks' border
  // and across the end of the output.
  for (size_t at : {size_t{0}, size_t{40}, size_t{112}, size_t{230}}) {
    std::vector<int16_t> buf(128 + 32);
    auto *bytes = reinterpret_cast<unsigned char *>(buf.data());
    std::memcpy(bytes + at, seed.data(), 32);
    // The whole seed has to be read before the first store. At offset 112, for example, the first
    // block already overwrites the seed's first 16 bytes.
    halvo_expand(bytes + at, 5, buf.data(), 128);
    EXPECT_EQ(std::vector<int16_t>(buf.begin(), buf.begin() + 128), expected) << at;
  }
}

}  // namespace
