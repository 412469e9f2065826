// halvo search end to end: the smallest qualifying nonce whatever the
// number of threads, ranges cut by --count and --end, share lists (--all,
// --max-results), the resume point after a miss or an interrupt, and the
// targets that a model cannot meet.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tool_fixture.h"

namespace {

using namespace halvo_test;

// The qualifying nonces of [first, first + count), from the library.
std::vector<uint32_t> qualifying(const library_model &m, int k, uint32_t first, uint32_t count) {
  const auto seed = seed_bytes();
  std::vector<uint32_t> found;
  for (uint32_t n = first; n - first < count; n++)
    if (low_bits_zero(m.digest(seed.data(), n), k)) found.push_back(n);
  return found;
}

std::string lines_of(const library_model &m, const std::vector<uint32_t> &nonces) {
  const auto seed = seed_bytes();
  std::string s;
  for (uint32_t n : nonces) {
    const auto d = m.digest(seed.data(), n);
    s += std::to_string(n) + " " + hex(d.data(), d.size()) + "\n";
  }
  return s;
}

TEST_F(Tool, SearchFindsTheFirstNonceWhateverTheThreadCount) {
  const std::string path = gen("m.hlvo", 1, 64, 16, "3");
  const library_model m(path);
  const auto seed = seed_bytes();
  const int k = 9;
  const uint32_t start = 1000;
  uint32_t first = start;
  while (!low_bits_zero(m.digest(seed.data(), first), k)) first++;
  const auto d = m.digest(seed.data(), first);
  const std::string want = std::to_string(first) + " " + hex(d.data(), d.size()) + "\n";

  for (const char *threads : {"1", "2", "3", "8", "15"}) {
    const tool_result r =
        run_tool({"search", path, "--seed", kSeedHex, "--zero-bits", std::to_string(k), "--start",
                  std::to_string(start), "--threads", threads});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want) << threads << " threads";
    EXPECT_EQ(r.err, "") << "progress on a stderr that is no terminal";
  }

  const tool_result r =
      run_tool({"search", path, "--seed", kSeedHex, "--zero-bits", "0", "--start", "77"});
  EXPECT_EQ(r.out.substr(0, 3), "77 ");
}

TEST_F(Tool, SearchReportsAnExhaustedRange) {
  const std::string path = gen("m.hlvo", 1, 64, 4, "4");
  const library_model m(path);
  const auto seed = seed_bytes();
  for (uint32_t n = 4294967290u; n != 0; n++)
    ASSERT_FALSE(low_bits_zero(m.digest(seed.data(), n), 64));
  const tool_result r = run_tool({"search", path, "--seed", kSeedHex, "--zero-bits", "64",
                                  "--start", "4294967290", "--threads", "4"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("no nonce from 4294967290 to 4294967295 gives a digest with its lowest 64 "
                       "bits zero (6 digests"),
            std::string::npos)
      << r.err;
}

// A search that took the last thread's hit instead of the smallest would
// show here: on a target that one digest in eight meets, every thread finds
// one in its first claim.
TEST_F(Tool, SearchForADenseTargetGivesTheOneThreadAnswerEveryTime) {
  const std::string path = gen("m.hlvo", 1, 64, 16, "3");
  const library_model m(path);
  const std::string want = lines_of(m, {qualifying(m, 3, 5000, 100).at(0)});
  for (int run = 0; run < 20; run++) {
    const tool_result r = run_tool({"search", path, "--seed", kSeedHex, "--zero-bits", "3",
                                    "--start", "5000", "--threads", "8"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out, want) << "run " << run;
  }
}

TEST_F(Tool, SearchListsTheSharesOfARangeInOrder) {
  const std::string path = gen("m.hlvo", 1, 64, 16, "5");
  const library_model m(path);
  const std::vector<uint32_t> shares = qualifying(m, 4, 100, 3000);
  ASSERT_GT(shares.size(), 100u);
  const std::vector<uint32_t> first5(shares.begin(), shares.begin() + 5);
  const struct {
    std::vector<std::string> range;
    std::vector<uint32_t> want;
  } cases[] = {
      {{"--count", "3000", "--all"}, shares},
      {{"--end", "3099", "--all"}, shares},
      {{"--end", "3099", "--max-results", "5"}, first5},
      {{"--count", "3000", "--max-results", "100000"}, shares},
      {{"--count", "3000"}, {shares[0]}},
      {{"--end", std::to_string(shares[0] - 1), "--all"}, {}},
  };
  for (const auto &c : cases) {
    for (const char *threads : {"1", "3", "8"}) {
      std::vector<std::string> args = {"search", path,      "--seed", kSeedHex,    "--zero-bits",
                                       "4",      "--start", "100",    "--threads", threads};
      args.insert(args.end(), c.range.begin(), c.range.end());
      const tool_result r = run_tool(args);
      EXPECT_EQ(r.status, c.want.empty() ? 1 : 0) << c.range[0] << " " << r.err;
      EXPECT_EQ(r.out, lines_of(m, c.want))
          << c.range[0] << " " << c.range.back() << ", " << threads << " threads";
    }
  }

  const tool_result r = run_tool({"search", path, "--seed", kSeedHex, "--zero-bits", "4", "--start",
                                  "100", "--count", "3000", "--all", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<nlohmann::json> docs = parse_json_lines(r.out);
  ASSERT_EQ(docs.size(), shares.size() + 1);
  const auto seed = seed_bytes();
  for (size_t i = 0; i < shares.size(); i++) {
    EXPECT_EQ(docs[i]["nonce"], shares[i]);
    const auto d = m.digest(seed.data(), shares[i]);
    EXPECT_EQ(docs[i]["digest"], hex(d.data(), d.size()));
  }
  // Stopped by --max-results, a further search goes on after the last hit.
  const tool_result five = run_tool({"search", path, "--seed", kSeedHex, "--zero-bits", "4",
                                     "--start", "100", "--max-results", "5", "--json"});
  EXPECT_EQ(five.status, 0) << five.err;
  const std::vector<nlohmann::json> five_docs = parse_json_lines(five.out);
  ASSERT_EQ(five_docs.size(), 6u) << five.out;
  EXPECT_EQ(five_docs.back()["result"], "found");
  EXPECT_EQ(five_docs.back()["resume"], first5.back() + 1);

  const nlohmann::json &summary = docs.back();
  EXPECT_EQ(summary["result"], "found");
  EXPECT_EQ(summary["found"], shares.size());
  EXPECT_EQ(summary["tried"], 3000);
  EXPECT_EQ(summary["start"], 100);
  EXPECT_EQ(summary["end"], 3099);
  EXPECT_EQ(summary["max_results"], nullptr);
  EXPECT_EQ(summary["resume"], 3100);
  EXPECT_EQ(summary["fingerprint"], hex64(m.get().fingerprint));
  EXPECT_EQ(summary["zero_bits"], 4);
}

TEST_F(Tool, SearchMissNamesWhereToGoOn) {
  const std::string path = gen("m.hlvo", 1, 64, 4, "4");
  tool_result r = run_tool({"search", path, "--seed", kSeedHex, "--zero-bits", "64", "--start",
                            "10", "--count", "1000", "--threads", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("no nonce from 10 to 1009 gives a digest with its lowest 64 bits zero "
                       "(1000 digests"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("every nonce below 1010 was tried: go on with --start 1010"),
            std::string::npos)
      << r.err;

  r = run_tool({"search", path, "--seed", kSeedHex, "--zero-bits", "64", "--start", "10", "--end",
                "1009", "--json"});
  EXPECT_EQ(r.status, 1);
  nlohmann::json summary = parse_json(r.out);
  EXPECT_EQ(summary["result"], "exhausted");
  EXPECT_EQ(summary["found"], 0);
  EXPECT_EQ(summary["resume"], 1010);

  // Nothing lies beyond the last nonce.
  r = run_tool(
      {"search", path, "--seed", kSeedHex, "--zero-bits", "64", "--start", "4294967200", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("go on"), std::string::npos) << r.err;
  summary = parse_json(r.out);
  EXPECT_EQ(summary["resume"], nullptr);
  EXPECT_EQ(summary["end"], 4294967295u);
}

// Stopped with --all, the search has printed exactly the shares below its
// resume point, and every nonce below it was tried.
TEST_F(Tool, SearchStopsOnInterruptWithTheResumePoint) {
  const std::string path = gen("m.hlvo", 1, 256, 256, "4");
  // A range of seconds: a search that misses the interrupt ends by itself.
  tool_process p({"search", path, "--seed", kSeedHex, "--zero-bits", "6", "--start", "1000",
                  "--count", "8388608", "--all", "--json", "--threads", "3"});
  ASSERT_TRUE(wait_until_mapped(p.pid(), path));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(p.pid(), SIGINT);
  const tool_result r = p.wait();
  EXPECT_EQ(r.status, 1);
  const std::vector<nlohmann::json> docs = parse_json_lines(r.out);
  ASSERT_FALSE(docs.empty()) << r.err;
  const nlohmann::json &summary = docs.back();
  EXPECT_EQ(summary["result"], "interrupted");
  const uint32_t resume = summary["resume"];
  ASSERT_GT(resume, 1000u) << r.err;
  EXPECT_NE(r.err.find("interrupted after "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("every nonce below " + std::to_string(resume) +
                       " was tried: go on with --start " + std::to_string(resume)),
            std::string::npos)
      << r.err;

  const library_model m(path);
  const std::vector<uint32_t> want = qualifying(m, 6, 1000, resume - 1000);
  ASSERT_EQ(docs.size(), want.size() + 1);
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(docs[i]["nonce"], want[i]);
  EXPECT_EQ(summary["found"], want.size());
  EXPECT_GE(summary["tried"].get<uint64_t>(), resume - 1000u);
}

// Digest bit k is state element k's: a model of dim below 256 leaves the
// bits from dim on zero, and one seed has 2^32 nonces.
TEST_F(Tool, SearchTargetsBeyondTheDigestOrTheNonces) {
  const std::string d64 = gen("d64.hlvo", 1, 64, 16, "1");
  const std::string d320 = gen("d320.hlvo", 1, 320, 16, "1");
  const struct {
    std::string model, zero_bits;
    int status;
    std::string message;  // empty: nothing on stderr
  } cases[] = {
      {d64, "65", 2, "--zero-bits 65 exceeds the 64 digest bits a model of dim 64 can set"},
      {d64, "64", 1, "warning: a digest has its lowest 64 bits zero once in 2^64 tries"},
      {d64, "33", 1,
       "warning: a digest has its lowest 33 bits zero once in 2^33 tries on "
       "average, and a seed has only 2^32 nonces"},
      {d320, "256", 1, "warning: a digest has its lowest 256 bits zero"},
      {d320, "32", 1, ""},
  };
  for (const auto &c : cases) {
    const tool_result r = run_tool({"search", c.model, "--seed", kSeedHex, "--zero-bits",
                                    c.zero_bits, "--count", "3", "--threads", "1"});
    EXPECT_EQ(r.status, c.status) << c.zero_bits << " " << r.err;
    if (c.message.empty())
      EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    else
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
