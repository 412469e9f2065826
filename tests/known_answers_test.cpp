// Committed digests of generated models: any change to the library that
// alters a digest fails here. Each line was produced by the reference
// evaluator; a failure prints the line as both evaluators now see it.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "eval/eval.h"
#include "halvo.h"
#include "reference_eval.h"
#include "test_models.h"

namespace {

using halvo_test::digest_bytes;

// One line of the data file, fields in reading order except nonce, which is derived from
// nonce_text. The text is kept so that a failure prints the nonce as the file spells it, decimal
// or hex.
struct known_answer {
  int32_t layers, dim, hidden;
  std::string kind;
  uint64_t weight_seed;
  std::string seed_hex;
  std::string nonce_text;
  uint32_t nonce;
  std::string digest_hex;
};

// The length test comes first so that each two-digit read stays inside the string. On false, out
// may already be partly written.
bool from_hex(const std::string &s, unsigned char *out, size_t n) {
  if (s.size() != 2 * n) return false;
  for (size_t i = 0; i < n; i++) {
    unsigned v = 0;
    if (std::sscanf(s.c_str() + 2 * i, "%2x", &v) != 1) return false;
    out[i] = static_cast<unsigned char>(v);
  }
  return true;
}

// Digits come out in lower case and are compared as text, so the committed digests must be lower
// case too.
std::string to_hex(const digest_bytes &d) {
  std::string s;
  char byte[3];
  for (unsigned char b : d) {
    std::snprintf(byte, sizeof byte, "%02x", b);
    s += byte;
  }
  return s;
}

// A file that cannot be opened gives an empty vector, which the test rejects before its loop.
std::vector<known_answer> read_known_answers() {
  std::ifstream in(HALVO_TEST_DATA_DIR "/known_answers.txt");
  std::vector<known_answer> v;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    known_answer k;
    fields >> k.layers >> k.dim >> k.hidden >> k.kind >> k.weight_seed >> k.seed_hex >>
        k.nonce_text >> k.digest_hex;
    // Base 0 takes the radix from the prefix: "16" and "0x10" both give 16, but "010" gives 8.
    k.nonce = static_cast<uint32_t>(std::stoul(k.nonce_text, nullptr, 0));
    v.push_back(k);
  }
  return v;
}

TEST(KnownAnswers, LibraryAndReferenceGiveTheCommittedDigests) {
  const std::vector<known_answer> answers = read_known_answers();
  ASSERT_FALSE(answers.empty()) << "no vectors read from " HALVO_TEST_DATA_DIR;

  using recipe = std::tuple<int32_t, int32_t, int32_t, std::string, uint64_t>;
  // Lines sharing a recipe share one opened model. The weights stay beside it because the
  // reference evaluator reads them directly.
  std::map<recipe, std::pair<std::vector<int16_t>, std::unique_ptr<halvo_test::open_model>>> models;
  for (const known_answer &k : answers) {
    const auto kind = halvo_test::weight_kind_named(k.kind);
    ASSERT_TRUE(kind.has_value()) << k.kind;
    auto &[weights, model] = models[{k.layers, k.dim, k.hidden, k.kind, k.weight_seed}];
    if (!model) {
      // Three matrices of layers * dim * hidden weights: 1, 64, 1 needs 192. Starting from size_t
      // keeps the product from overflowing int32_t.
      weights =
          halvo_test::recipe_weights(*kind, size_t{3} * k.layers * k.dim * k.hidden, k.weight_seed);
      model = std::make_unique<halvo_test::open_model>(k.layers, k.dim, k.hidden, weights);
      ASSERT_TRUE(model->ok());
    }
    unsigned char seed[32];
    ASSERT_TRUE(from_hex(k.seed_hex, seed, 32)) << k.seed_hex;

    digest_bytes lib;
    halvo_eval(&model->get(), seed, k.nonce, lib.data());
    const digest_bytes ref =
        halvo_test::reference_digest(k.layers, k.dim, k.hidden, weights.data(), seed, k.nonce);
    const std::string line = std::to_string(k.layers) + " " + std::to_string(k.dim) + " " +
                             std::to_string(k.hidden) + " " + k.kind + " " +
                             std::to_string(k.weight_seed) + " " + k.seed_hex + " " + k.nonce_text +
                             " ";
    // EXPECT rather than ASSERT, so one run reports every evaluator and line that disagrees.
    EXPECT_EQ(to_hex(lib), k.digest_hex) << "library: " << line << to_hex(lib);
    EXPECT_EQ(to_hex(ref), k.digest_hex) << "reference: " << line << to_hex(ref);

    // The batched evaluator, with the nonce in the middle of its batch.
    std::array<digest_bytes, 7> batch;
    halvo::workspace ws;
    // The batch starts three nonces early, so slot 3 holds k.nonce. The subtraction is unsigned:
    // nonce 1 starts at 4294967294 and wraps through 0.
    halvo::batched_eval(model->get(), seed, k.nonce - 3, 7, batch[0].data(), ws);
    EXPECT_EQ(to_hex(batch[3]), k.digest_hex) << "batched: " << line << to_hex(batch[3]);
  }
}

}  // namespace
