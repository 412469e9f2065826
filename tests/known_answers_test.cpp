// Committed digests of generated models: any change to the library that
// alters a digest fails here. Each line was produced by the reference
// evaluator; a failure prints the line as both evaluators now see it.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "eval/eval.h"
#include "halvo.h"
#include "huge_pages.h"
#include "model_io.h"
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

// madvise's MADV_COLLAPSE, which the C library's headers may lack.
constexpr int kMadvCollapse = 25;

using recipe = std::tuple<int32_t, int32_t, int32_t, std::string, uint64_t>;
using model_set =
    std::map<recipe, std::pair<std::vector<int16_t>, std::unique_ptr<halvo_test::open_model>>>;

// Every answer's model, written and opened once.
model_set open_models(const std::vector<known_answer> &answers) {
  model_set models;
  for (const known_answer &k : answers) {
    const auto kind = halvo_test::weight_kind_named(k.kind);
    EXPECT_TRUE(kind.has_value()) << k.kind;
    if (!kind) continue;
    auto &[weights, model] = models[{k.layers, k.dim, k.hidden, k.kind, k.weight_seed}];
    if (model) continue;
    weights =
        halvo_test::recipe_weights(*kind, size_t{3} * k.layers * k.dim * k.hidden, k.weight_seed);
    model = std::make_unique<halvo_test::open_model>(k.layers, k.dim, k.hidden, weights);
    EXPECT_TRUE(model->ok());
  }
  return models;
}

// The library's digests, and the batched evaluator's, against the committed
// ones; with `reference`, the reference evaluator's too.
void check_answers(const std::vector<known_answer> &answers, const model_set &models,
                   bool reference) {
  for (const known_answer &k : answers) {
    const auto found = models.find({k.layers, k.dim, k.hidden, k.kind, k.weight_seed});
    ASSERT_TRUE(found != models.end() && found->second.second->ok()) << k.kind;
    const auto &[weights, model] = found->second;
    unsigned char seed[32];
    ASSERT_TRUE(from_hex(k.seed_hex, seed, 32)) << k.seed_hex;

    digest_bytes lib;
    halvo_eval(&model->get(), seed, k.nonce, lib.data());
    const std::string line = std::to_string(k.layers) + " " + std::to_string(k.dim) + " " +
                             std::to_string(k.hidden) + " " + k.kind + " " +
                             std::to_string(k.weight_seed) + " " + k.seed_hex + " " + k.nonce_text +
                             " ";
    EXPECT_EQ(to_hex(lib), k.digest_hex) << "library: " << line << to_hex(lib);
    if (reference) {
      const digest_bytes ref =
          halvo_test::reference_digest(k.layers, k.dim, k.hidden, weights.data(), seed, k.nonce);
      EXPECT_EQ(to_hex(ref), k.digest_hex) << "reference: " << line << to_hex(ref);
    }

    // The batched evaluator, with the nonce in the middle of its batch.
    std::array<digest_bytes, 7> batch;
    halvo::workspace ws;
    halvo::batched_eval(model->get(), seed, k.nonce - 3, 7, batch[0].data(), ws);
    EXPECT_EQ(to_hex(batch[3]), k.digest_hex) << "batched: " << line << to_hex(batch[3]);
  }
}

TEST(KnownAnswers, LibraryAndReferenceGiveTheCommittedDigests) {
  const std::vector<known_answer> answers = read_known_answers();
  ASSERT_FALSE(answers.empty()) << "no vectors read from " HALVO_TEST_DATA_DIR;
  check_answers(answers, open_models(answers), true);
}

// The page size of the mapping is the kernel's business: the digests are the
// same on a mapping collapsed into 2 MiB pages and on one of 4 KiB pages.
TEST(KnownAnswers, TheSameOnHugeAndSmallPages) {
  const std::vector<known_answer> answers = read_known_answers();
  ASSERT_FALSE(answers.empty()) << "no vectors read from " HALVO_TEST_DATA_DIR;
  const model_set models = open_models(answers);
  int large = 0;
  for (const auto &[key, entry] : models) {
    const halvo_model &m = entry.second->get();
    if (m.size < (size_t{4} << 20)) continue;
    large++;
    halvo_services::collapse_to_huge_pages(m);
    auto pages = halvo_services::pages_of(m);
    ASSERT_TRUE(pages.has_value());
    if (pages->huge_bytes == 0) {
      // Refused for the while (no memory to spare, a lock held) or for good:
      // asked again, a host that can must collapse it now.
      const size_t length = (m.size + 4095) / 4096 * 4096;
      if (madvise(m.base, length, kMadvCollapse) != 0) {
        std::printf(
            "note: this host collapses no mapping of %s (%s): the digests on huge pages "
            "are not checked\n",
            halvo_services::shape_text({m.layers, m.dim, m.hidden}).c_str(), std::strerror(errno));
        continue;
      }
      pages = halvo_services::pages_of(m);
      ASSERT_TRUE(pages.has_value());
    }
    EXPECT_EQ(pages->huge_bytes, pages->huge_room) << halvo_services::page_size_text(*pages);
  }
  ASSERT_GT(large, 0) << "no answer's model has room for a huge page";
  check_answers(answers, models, false);

  // The same mappings in 4 KiB pages: their pages unmapped, to be mapped
  // again a page at a time as the evaluations read them (a kernel without
  // huge pages refuses MADV_NOHUGEPAGE, and has none to map).
  for (const auto &[key, entry] : models) {
    const halvo_model &m = entry.second->get();
    const size_t length = (m.size + 4095) / 4096 * 4096;
    madvise(m.base, length, MADV_NOHUGEPAGE);
    ASSERT_EQ(madvise(m.base, length, MADV_DONTNEED), 0) << std::strerror(errno);
  }
  check_answers(answers, models, false);
  for (const auto &[key, entry] : models) {
    const auto pages = halvo_services::pages_of(entry.second->get());
    ASSERT_TRUE(pages.has_value());
    EXPECT_EQ(pages->huge_bytes, 0u) << halvo_services::page_size_text(*pages);
  }
}

}  // namespace
