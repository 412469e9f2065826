// halvo search end to end: the smallest qualifying nonce whatever the
// number of threads, ranges cut by --count and --end, share lists (--all,
// --max-results), the memory of a share list whose reader waits, the resume
// point after a miss, an interrupt or a stop while the reader waits, the
// ranges skipped, and the targets that a model cannot meet.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sanitizers.h"
#include "tool_fixture.h"

namespace {

using namespace halvo_test;

// The qualifying nonces of [first, first + count), from the library.
std::vector<uint32_t> qualifying(const library_model &m, int k, uint32_t first, uint32_t count) {
  const auto seed = seed_bytes();
  std::vector<uint32_t> found;
  // The difference is compared, not n with first + count, because that sum can wrap: for first
  // 4294967290 and count 6 it would be 0 and the loop would never run. Here n goes through
  // 4294967295 to 0, where n - first is 6, and stops. A count of 0 gives an empty list.
  for (uint32_t n = first; n - first < count; n++)
    if (low_bits_zero(m.digest(seed.data(), n), k)) found.push_back(n);
  return found;
}

// Builds the whole plain output expected for these nonces, so one string comparison checks order,
// digests and the absence of extra lines. No nonces give an empty string, which is what a miss
// must print.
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
  // The reference answer comes from trying nonces one by one upward from start, so it is the
  // smallest by construction. With 9 bits about one digest in 512 qualifies, which keeps the scan
  // short.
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

  // With no bits required every digest qualifies, so the start nonce itself is the answer. The
  // space in the compared prefix rules out 770 and the like.
  const tool_result r =
      run_tool({"search", path, "--seed", kSeedHex, "--zero-bits", "0", "--start", "77"});
  EXPECT_EQ(r.out.substr(0, 3), "77 ");
}

TEST_F(Tool, SearchReportsAnExhaustedRange) {
  const std::string path = gen("m.hlvo", 1, 64, 4, "4");
  const library_model m(path);
  const auto seed = seed_bytes();
  // Covers 4294967290 to 4294967295, six nonces, and ends when n wraps to 0. It establishes that
  // the range holds no hit, without which the expected miss below would not follow.
  for (uint32_t n = 4294967290u; n != 0; n++)
    ASSERT_FALSE(low_bits_zero(m.digest(seed.data(), n), 64));
  // Without --count or --end the range runs to the last 32-bit nonce. The search must stop there
  // after six digests, not wrap round to 0.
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
  // at(0) throws if none of the nonces 5000 to 5099 qualifies, so a model without an early hit
  // fails the test instead of reading past an empty vector.
  const std::string want = lines_of(m, {qualifying(m, 3, 5000, 100).at(0)});
  // Which thread reports first depends on scheduling, so a single run could give the right answer
  // by luck.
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
  // About one nonce in sixteen qualifies, near 187 of 3000. The bound also guarantees the five
  // elements that first5 copies and the shares[0] used below.
  ASSERT_GT(shares.size(), 100u);
  const std::vector<uint32_t> first5(shares.begin(), shares.begin() + 5);
  // --end is inclusive: 100 + 3000 - 1 = 3099 names the same range as --count 3000. Without --all
  // or --max-results just the first share is printed, a limit above the number of shares changes
  // nothing, and a range that ends right before the first share gives none.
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
      // An empty list counts as a miss even with --all, hence status 1.
      EXPECT_EQ(r.status, c.want.empty() ? 1 : 0) << c.range[0] << " " << r.err;
      EXPECT_EQ(r.out, lines_of(m, c.want))
          << c.range[0] << " " << c.range.back() << ", " << threads << " threads";
    }
  }

  const tool_result r = run_tool({"search", path, "--seed", kSeedHex, "--zero-bits", "4", "--start",
                                  "100", "--count", "3000", "--all", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<nlohmann::json> docs = parse_json_lines(r.out);
  // One document for each share, then the summary.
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

  // This is the summary of the --all run, not of the five-result run just checked.
  const nlohmann::json &summary = docs.back();
  EXPECT_EQ(summary["result"], "found");
  EXPECT_EQ(summary["found"], shares.size());
  EXPECT_EQ(summary["tried"], 3000);
  EXPECT_EQ(summary["start"], 100);
  EXPECT_EQ(summary["end"], 3099);
  EXPECT_EQ(summary["max_results"], nullptr);
  // The whole range 100 to 3099 was tried, so the resume point is one past its end, not one past
  // the last share.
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

  // The same range as above, given by its inclusive end. With --json a miss still puts a summary
  // on stdout, while the status stays 1.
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
  // One past 4294967295 is no 32-bit nonce, so there is no resume point to name.
  EXPECT_EQ(summary["resume"], nullptr);
  EXPECT_EQ(summary["end"], 4294967295u);
}

// Stopped with --all, the search has printed exactly the shares below its
// resume point, and tried every nonce below it and none above, but those
// skipped: the skipped ranges above it are named with it, in the form
// --skip takes.
TEST_F(Tool, SearchStopsOnInterruptWithTheResumePoint) {
  const std::string path = gen("m.hlvo", 1, 256, 256, "4");
  const library_model m(path);
  const struct {
    std::string skip;   // --skip, when not empty
    uint32_t below;     // nonces skipped from 1000 on, below the stop
    std::string above;  // the ranges skipped above the stop, as named
  } cases[] = {
      {"", 0, ""},
      {"1000-1099,5000000-5000999,0-10", 100, "5000000-5000999"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"search", path,      "--seed",    kSeedHex,  "--zero-bits",
                                     "6",      "--start", "1000",      "--count", "8388608",
                                     "--all",  "--json",  "--threads", "3"};
    if (!c.skip.empty()) args.insert(args.end(), {"--skip", c.skip});
    // A range of seconds: a search that misses the interrupt ends by itself.
    tool_process p(args);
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
    ASSERT_GT(resume, 1000u + c.below) << r.err;
    ASSERT_LT(resume, 5000000u) << "the stop came too late for the case";
    EXPECT_NE(r.err.find("interrupted after "), std::string::npos) << r.err;
    const std::string at = std::to_string(resume);
    if (c.above.empty()) {
      EXPECT_NE(r.err.find("every nonce below " + at + " was tried: go on with --start " + at),
                std::string::npos)
          << r.err;
      EXPECT_FALSE(summary.contains("skip")) << summary;
    } else {
      EXPECT_NE(r.err.find("every nonce below " + at + " was tried, and those of " + c.above +
                           ": go on with --start " + at + " --skip " + c.above),
                std::string::npos)
          << r.err;
      EXPECT_EQ(summary["skip"], nlohmann::json::parse("[[5000000, 5000999]]"));
    }

    std::vector<uint32_t> want = qualifying(m, 6, 1000 + c.below, resume - 1000 - c.below);
    ASSERT_EQ(docs.size(), want.size() + 1);
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(docs[i]["nonce"], want[i]);
    EXPECT_EQ(summary["found"], want.size());
    EXPECT_EQ(summary["tried"], resume - 1000u - c.below) << "nonces tried above the resume point";
  }
}

// Stopped while its reader does not read, a share list names where to go
// on as an interrupt does: the reader has every qualifying nonce below
// that point, and the hits it was not given count as not tried.
TEST_F(Tool, SearchStoppedWhileItsReaderWaitsNamesWhereToGoOn) {
  const std::string path = gen("m.hlvo", 1, 256, 256, "4");
  const library_model m(path);
  const std::vector<std::vector<std::string>> lists = {
      {"--all", "--threads", "3"},
      {"--max-results", "1000000", "--threads", "2"},
      {"--all", "--json", "--threads", "2", "--skip", "300-310,4000000000-4000000009"},
  };
  for (size_t k = 0; k < lists.size(); k++) {
    std::vector<std::string> args = {"search", path, "--seed", kSeedHex, "--zero-bits", "2"};
    args.insert(args.end(), lists[k].begin(), lists[k].end());
    const std::string name = lists[k][0] + (lists[k].size() > 3 ? " " + lists[k][3] : "");
    const auto [r, text] =
        stop_while_output_waits(args, dir_.file("out" + std::to_string(k)), SIGTERM);
    EXPECT_EQ(r.status, 1) << name << (r.status == -1 ? ": still running" : "") << "\n" << r.err;

    const std::string go_on = "go on with --start ";
    const size_t at = r.err.find(go_on);
    ASSERT_NE(at, std::string::npos) << name << ": " << r.err;
    const uint32_t resume = static_cast<uint32_t>(std::stoul(r.err.substr(at + go_on.size())));
    EXPECT_NE(r.err.find("halvo search: interrupted while the output waited for its reader"),
              std::string::npos)
        << name << ": " << r.err;
    std::vector<uint32_t> want;
    for (uint32_t n : qualifying(m, 2, 0, resume))
      if (k != 2 || n < 300 || n > 310) want.push_back(n);
    if (k == 2) {
      const std::string above =
          resume < 300 ? "300-310,4000000000-4000000009" : "4000000000-4000000009";
      EXPECT_NE(r.err.find(" --skip " + above + "\n"), std::string::npos) << r.err;
      std::vector<nlohmann::json> docs = parse_json_lines(text);
      // The summary, when it could follow.
      if (!docs.empty() && docs.back().contains("result")) {
        EXPECT_EQ(docs.back()["resume"], resume);
        EXPECT_EQ(docs.back()["found"], want.size());
        docs.pop_back();
      }
      ASSERT_EQ(docs.size(), want.size()) << name;
      for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(docs[i]["nonce"], want[i]);
      continue;
    }
    EXPECT_EQ(text, lines_of(m, want)) << name << ": every share below " << resume;
    EXPECT_NE(r.err.find(", " + std::to_string(want.size()) + " found and written;"),
              std::string::npos)
        << r.err;
  }
}

// Digest bit k is state element k's: a model of dim below 256 leaves the
// bits from dim on zero, and one seed has 2^32 nonces.
TEST_F(Tool, SearchTargetsBeyondTheDigestOrTheNonces) {
  const std::string d64 = gen("d64.hlvo", 1, 64, 16, "1");
  const std::string d320 = gen("d320.hlvo", 1, 320, 16, "1");
  // Status 2 is a target the model can never meet, refused as a usage error. The others run and
  // return 1 because three nonces hold no hit; the warning does not change the status. The warning
  // starts between 32 bits, where 2^32 nonces give one hit on average, and 33, where they give
  // half a hit.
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
    // The miss itself is still reported on stderr, so an empty message asks for no warning rather
    // than for an empty stderr.
    if (c.message.empty())
      EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    else
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// A field of /proc/PID/status, in KiB; -1 when missing.
long status_kib(pid_t pid, const std::string &field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// The CPU time a process has used, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Every nonce qualifies and the reader waits: the program must wait with
// it, holding a bounded number of hits, rather than search on and hold
// them all.
TEST_F(Tool, SearchAllWaitsForASlowReader) {
#ifdef HALVO_SANITIZED_ALLOCATOR
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory resident";
#endif
  const std::string path = gen("t.hlvo", 1, 64, 1, "5");
  const std::string fifo = dir_.file("out");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  constexpr uint32_t kCount = 1 << 20;
  tool_process p({"search", path, "--seed", kSeedHex, "--zero-bits", "0", "--all", "--threads", "4",
                  "--count", std::to_string(kCount)},
                 {.stdout_path = fifo, .timeout_seconds = 60});
  const int fd = open(fifo.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Unread, the pipe fills and the program stops: its CPU time stands
  // still, once its threads wait for the writer or, holding everything,
  // have searched the whole range.
  long ticks = cpu_ticks(p.pid());
  for (int still = 0, polls = 0; still < 3 && polls < 200; polls++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long now = cpu_ticks(p.pid());
    still = now == ticks ? still + 1 : 0;
    ticks = now;
  }
  const long peak = status_kib(p.pid(), "VmHWM");

  uint64_t lines = 0;
  bool in_order = true;
  std::string pending;
  char buf[1 << 16];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
    pending.append(buf, static_cast<size_t>(n));
    size_t at = 0;
    for (size_t end; (end = pending.find('\n', at)) != std::string::npos; at = end + 1)
      in_order = in_order && std::stoul(pending.substr(at, end - at)) == lines++;
    pending.erase(0, at);
  }
  close(fd);
  const tool_result r = p.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines, kCount);
  EXPECT_TRUE(in_order);
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 32 * 1024) << "KiB resident at most while the reader waited";
}

}  // namespace
