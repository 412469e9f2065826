// The halvo program given files that are not what they seem or that change
// under it: paths that would block, a model cut short while it is read (no
// death by SIGBUS, no half line), a model rewritten or replaced during a
// run (the result refused), the check of a pinned fingerprint, and a legal
// model whose evaluation needs more memory than the program may have.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "model_io.h"
#include "sanitizers.h"
#include "tool_fixture.h"
#include "values.h"

namespace {

using namespace halvo_test;

// Writes `bytes` over the start of `path` in place, without truncating it,
// as a careless copy over a model in use does.
void overwrite(const std::string &path, const std::vector<unsigned char> &bytes) {
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// The weights of `other` written over `path` in place; with `before`, the
// times put back as they were.
void rewrite(const std::string &path, const std::string &other, const struct stat *before) {
  overwrite(path, read_file(other));
  if (before) {
    const timespec times[2] = {before->st_atim, before->st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
}

// A model that a run opens, one of its shape with other weights to change
// it to, and the digests of the first for the test seed.
struct model_and_other {
  model_and_other(const std::string &original_path, const std::string &other_path)
      : original(original_path), other(other_path), reference(original) {}
  // The digest of `nonce` in hex.
  std::string digest_hex(uint32_t nonce) const {
    const auto d = reference.digest(seed.data(), nonce);
    return hex(d.data(), d.size());
  }
  // Whether `line` is "NONCE DIGEST" with the digest of the first model.
  testing::AssertionResult is_digest_line(const std::string &line) const {
    const size_t space = line.find(' ');
    if (space == std::string::npos)
      return testing::AssertionFailure() << "not a digest line: " << line;
    const auto n = static_cast<uint32_t>(std::stoul(line.substr(0, space)));
    if (line.substr(space + 1) != digest_hex(n))
      return testing::AssertionFailure() << "not the digest of nonce " << n << ": " << line;
    return testing::AssertionSuccess();
  }

  const std::string original, other;
  const library_model reference;
  const std::array<unsigned char, 32> seed = seed_bytes();
};

TEST_F(Tool, NonRegularModelsAreRefusedWithoutBlocking) {
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string zeros(64, '0');
  const std::vector<std::vector<std::string>> commands = {
      {"info", fifo},
      {"hash", fifo, "--seed", zeros},
      {"verify", fifo, "--seed", zeros, "--nonce", "1", "--digest", zeros},
      {"search", fifo, "--seed", zeros, "--zero-bits", "1"},
      {"bench", fifo, "--seconds", "0.1"},
  };
  for (const auto &args : commands) {
    const tool_result r = run_tool(args, {.timeout_seconds = 20});
    EXPECT_EQ(r.status, 1) << args[0] << (r.status == -1 ? " hung" : "");
    EXPECT_NE(r.err.find(fifo + " is a FIFO, not a regular file"), std::string::npos) << r.err;
  }
}

// Truncated under a run, the model's lost pages raise SIGBUS. Each command
// says why it stops, exits with status 1, and what it wrote are whole lines,
// each a digest the original model gives.
TEST_F(Tool, ModelCutShortWhileInUse) {
  const std::string zeros(64, '0');
  // Ranges of seconds, far past the cut: a run that misses it ends by
  // itself and fails the test.
  const std::vector<std::vector<std::string>> commands = {
      {"hash", "--seed", kSeedHex, "--count", "262144"},
      {"search", "--seed", kSeedHex, "--zero-bits", "256", "--threads", "3", "--count", "1048576"},
      {"search", "--seed", kSeedHex, "--zero-bits", "256", "--threads", "3", "--count", "1048576",
       "--json"},
      {"bench", "--seconds", "10", "--threads", "2"},
  };
  const std::string original = gen("original.hlvo", 2, 256, 512, "6");
  const library_model reference(original);
  const auto seed = seed_bytes();
  for (const auto &command : commands) {
    const bool json = command.back() == "--json";
    const std::string path = gen(command[0] + (json ? "-json" : "") + ".hlvo", 2, 256, 512, "6");
    const std::string out = dir_.file("out");
    write_file(out, {});
    std::vector<std::string> args = {command[0], path};
    args.insert(args.end(), command.begin() + 1, command.end());
    tool_process p(args, {.stdout_path = out});
    ASSERT_TRUE(wait_until_mapped(p.pid(), path)) << command[0];
    // Lines first, where there are any; they go out in blocks.
    if (command[0] == "hash") {
      struct stat st = {};
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while ((stat(out.c_str(), &st) != 0 || st.st_size == 0) &&
             std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      // Past the opening: the workers start after it (a search's first
      // worker is the main thread).
      ASSERT_TRUE(wait_until_threads(p.pid(), command[0] == "search" ? 3 : 2)) << command[0];
    }
    ASSERT_EQ(truncate(path.c_str(), 1000), 0);
    const tool_result r = p.wait();
    EXPECT_EQ(r.status, 1) << command[0] << ": " << r.err;
    const std::string message =
        "the model changed while in use: " + path + " was cut short while it was read";
    EXPECT_NE(r.err.find("halvo " + command[0] + ": " + message), std::string::npos) << r.err;
    // Said once, however many threads met the cut.
    EXPECT_EQ(r.err.find(message), r.err.rfind(message)) << r.err;

    const std::string text(reinterpret_cast<const char *>(read_file(out).data()),
                           read_file(out).size());
    if (json) {
      // The last line a reader of the JSON lines waits for says what happened.
      const nlohmann::json summary = parse_json(text);
      EXPECT_EQ(summary["result"], "failed") << text;
      EXPECT_EQ(summary["error"], message) << text;
      EXPECT_EQ(summary["fingerprint"], hex64(reference.get().fingerprint)) << text;
      continue;
    }
    if (command[0] != "hash") {
      EXPECT_EQ(text, "") << command[0];
      continue;
    }
    ASSERT_FALSE(text.empty()) << "no line before the cut";
    EXPECT_EQ(text.back(), '\n');
    std::istringstream lines(text);
    uint32_t nonce = 0;
    for (std::string line; std::getline(lines, line); nonce++) {
      const auto d = reference.digest(seed.data(), nonce);
      ASSERT_EQ(line, std::to_string(nonce) + " " + hex(d.data(), d.size()));
    }
  }
}

// Rewritten in place during a search, with or without its modification time
// put back, the model's result is refused.
TEST_F(Tool, ModelRewrittenWhileInUseIsRefused) {
  const std::string other = gen("other.hlvo", 2, 256, 512, "8");
  for (bool keep_time : {false, true}) {
    const std::string path = gen(keep_time ? "kept.hlvo" : "m.hlvo", 2, 256, 512, "7");
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    tool_process p({"search", path, "--seed", kSeedHex, "--zero-bits", "256", "--threads", "2",
                    "--count", "1048576"});
    // Past the opening, whose fingerprint pass would otherwise read the
    // new weights and fingerprint them: the second worker starts only
    // after it.
    ASSERT_TRUE(wait_until_threads(p.pid(), 2));
    rewrite(path, other, keep_time ? &before : nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(p.pid(), SIGINT);
    const tool_result r = p.wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("the model changed while in use: " + path +
                         " was rewritten: its fingerprint is now"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("; the result is refused"), std::string::npos) << r.err;
  }
}

// Streamed output holds results of the model opened only: rewritten in
// place (same size, other weights), with or without its modification time
// put back, the model is seen before the next piece of output leaves, and
// the command stops there with status 1.
TEST_F(Tool, StreamedOutputStopsAtAModelRewrittenInPlace) {
  const model_and_other models(gen("original.hlvo", 1, 256, 256, "7"),
                               gen("other.hlvo", 1, 256, 256, "8"));
  // The test writes to a program that may have stopped reading.
  signal(SIGPIPE, SIG_IGN);
  const auto batch_lines = [&](uint32_t first, uint32_t n) {
    std::string text;
    for (uint32_t i = first; i < first + n; i++)
      text += kSeedHex + " " + std::to_string(i) + " " + models.digest_hex(i) + "\n";
    return text;
  };
  const std::vector<std::vector<std::string>> commands = {
      {"search", "--seed", kSeedHex, "--zero-bits", "4", "--count", "3000000", "--all", "--threads",
       "2"},
      {"search", "--seed", kSeedHex, "--zero-bits", "4", "--count", "3000000", "--max-results",
       "1000000", "--threads", "2"},
      {"search", "--seed", kSeedHex, "--zero-bits", "4", "--count", "3000000", "--all", "--json"},
      {"hash", "--seed", kSeedHex, "--count", "1000000"},
      {"verify", "--batch", "FIFO", "--threads", "2"},
  };
  for (size_t k = 0; k < commands.size(); k++) {
    const std::vector<std::string> &command = commands[k];
    const bool json = command.back() == "--json";
    for (bool keep_time : {false, true}) {
      const std::string name = std::to_string(k) + command[0] + (keep_time ? "-kept" : "");
      const std::string path = dir_.file(name + ".hlvo");
      write_file(path, read_file(models.original));
      struct stat before;
      ASSERT_EQ(stat(path.c_str(), &before), 0);
      const std::string out = dir_.file(name + ".out"), fifo = dir_.file(name + ".fifo");
      write_file(out, {});
      std::vector<std::string> args = {command[0], path};
      for (size_t i = 1; i < command.size(); i++)
        args.push_back(command[i] == "FIFO" ? fifo : command[i]);
      const bool batch = command[1] == "--batch";
      if (batch) {
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      }
      tool_process p(args, {.stdout_path = out, .timeout_seconds = 60});
      int input = -1;
      if (batch) {
        input = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(input, 0);
        const std::string first = batch_lines(0, 100);
        ASSERT_EQ(write(input, first.data(), first.size()), static_cast<ssize_t>(first.size()));
      }
      ASSERT_TRUE(wait_until_written(out)) << name;
      // Stopped meanwhile, the program sees the rewrite whole, the time
      // already put back.
      kill(p.pid(), SIGSTOP);
      rewrite(path, models.other, keep_time ? &before : nullptr);
      kill(p.pid(), SIGCONT);
      if (batch) {
        const std::string more = batch_lines(100, 1000);
        (void)!write(input, more.data(), more.size());
        close(input);
      }
      const tool_result r = p.wait();
      EXPECT_EQ(r.status, 1) << name << ": " << r.err;
      EXPECT_NE(r.err.find("halvo " + command[0] + ": the model changed while in use: " + path +
                           " was rewritten: its fingerprint is now"),
                std::string::npos)
          << name << ": " << r.err;

      const std::vector<unsigned char> bytes = read_file(out);
      const std::string text(bytes.begin(), bytes.end());
      std::istringstream lines(text);
      size_t count = 0;
      if (json) {
        // Each share's line, then the last, which says the search failed.
        const std::vector<nlohmann::json> docs = parse_json_lines(text);
        ASSERT_GE(docs.size(), 2u) << name;
        for (size_t i = 0; i + 1 < docs.size(); i++)
          ASSERT_EQ(docs[i]["digest"], models.digest_hex(docs[i]["nonce"].get<uint32_t>())) << name;
        EXPECT_EQ(docs.back()["result"], "failed") << name;
        EXPECT_NE(docs.back()["error"].get<std::string>().find("the model changed while in use"),
                  std::string::npos)
            << name;
        continue;
      }
      for (std::string line; std::getline(lines, line); count++) {
        if (batch)
          ASSERT_EQ(line, std::to_string(std::stoul(line)) + " OK") << name;
        else
          ASSERT_TRUE(models.is_digest_line(line)) << name;
      }
      EXPECT_GT(count, 0u) << name;
      if (batch) {
        EXPECT_LT(count, 1100u) << name;
      }
    }
  }
}

// A command whose output streams, its arguments after the model ("BATCH"
// standing for a file of 50000 lines of the test seed), and the lines it
// writes (0: the qualifying nonces of the range).
struct streamed_command {
  std::string name;
  std::vector<std::string> args;
  uint32_t lines;
};

std::vector<streamed_command> streamed_commands() {
  return {
      {"search_all",
       {"search", "--seed", kSeedHex, "--zero-bits", "4", "--count", "100000", "--all", "--threads",
        "2"},
       0},
      {"hash_count", {"hash", "--seed", kSeedHex, "--count", "40000"}, 40000},
      {"hash_batch", {"hash", "--batch", "BATCH", "--threads", "2"}, 50000},
  };
}

// A change to the model at a path that leaves the file a command opened
// as it was.
struct model_change {
  std::string name;
  void (*change)(const std::string &path, const std::string &other);
};

std::vector<model_change> file_kept_changes() {
  return {
      {"renamed_over",
       [](const std::string &path, const std::string &o) {
         write_file(path + ".new", read_file(o));
         ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
       }},
      {"touched",
       [](const std::string &path, const std::string &) {
         const timespec later[2] = {{0, UTIME_NOW}, {4000000000, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
       }},
  };
}

void PrintTo(const streamed_command &c, std::ostream *os) {
  *os << c.name;
}
void PrintTo(const model_change &c, std::ostream *os) {
  *os << c.name;
}

// Each command with each change as a test of its own: under the sanitizers
// a run takes many seconds.
class ToolStreamed
    : public Tool,
      public testing::WithParamInterface<std::tuple<streamed_command, model_change>> {};

// A command keeps the file it opened: a new file renamed over the path, or
// a touch that moves the times alone, leaves the mapping as it was, and the
// streamed output goes on to its end, every line of the model opened.
TEST_P(ToolStreamed, OutputGoesOnPastARenameOrATouch) {
  const auto &[command, change] = GetParam();
  const model_and_other models(gen("original.hlvo", 1, 256, 256, "7"),
                               gen("other.hlvo", 1, 256, 256, "8"));
  const std::string batch = dir_.file("batch.txt");
  {
    std::string text;
    for (uint32_t i = 0; i < 50000; i++) text += kSeedHex + " " + std::to_string(i) + "\n";
    write_file(batch, {text.begin(), text.end()});
  }
  const std::string path = dir_.file("m.hlvo"), out = dir_.file("out");
  write_file(path, read_file(models.original));
  write_file(out, {});
  std::vector<std::string> args = {command.args[0], path};
  for (size_t i = 1; i < command.args.size(); i++)
    args.push_back(command.args[i] == "BATCH" ? batch : command.args[i]);
  tool_process p(args, {.stdout_path = out, .timeout_seconds = 60});
  ASSERT_TRUE(wait_until_written(out));
  kill(p.pid(), SIGSTOP);
  change.change(path, models.other);
  kill(p.pid(), SIGCONT);
  const tool_result r = p.wait();
  EXPECT_EQ(r.status, 0) << r.err;

  const std::vector<unsigned char> bytes = read_file(out);
  std::istringstream lines(std::string(bytes.begin(), bytes.end()));
  uint32_t count = 0;
  for (std::string line; std::getline(lines, line); count++) {
    if (command.args[1] == "--batch")
      ASSERT_EQ(line, models.digest_hex(count)) << "line " << count + 1;
    else
      ASSERT_TRUE(models.is_digest_line(line));
  }
  if (command.lines != 0) {
    EXPECT_EQ(count, command.lines);
  } else {
    EXPECT_GT(count, 1000u);
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, ToolStreamed,
                         testing::Combine(testing::ValuesIn(streamed_commands()),
                                          testing::ValuesIn(file_kept_changes())),
                         [](const testing::TestParamInfo<ToolStreamed::ParamType> &info) {
                           return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

// Changes at points no test could time from outside, made by a preloaded
// library: a cut during the opening's fingerprint pass, which the SIGBUS
// watch covers from before the opening on, and a rewrite just before the end
// check of a single evaluation, which refuses the result: with the times
// moved, and with them as they were, as a coarse clock leaves them, where
// only the end check's own pass over a model of a few MiB sees it.
TEST_F(Tool, CutOrRewriteAtAKnownPointIsCaught) {
  // Several pages, so that a cut leaves pages that fault.
  const std::string other = gen("other.hlvo", 1, 64, 64, "3");
  const std::string original = gen("original.hlvo", 1, 64, 64, "2");
  // Big enough that the opening takes longer than a tenth of the run.
  const std::string big = gen("big.hlvo", 1, 1024, 1024, "2");
  const std::string big_other = dir_.file("big-other-start");
  {
    // Other weights over the start of the big model.
    std::vector<unsigned char> start = read_file(gen("big-other.hlvo", 1, 1024, 1024, "3"));
    start.resize(4096);
    write_file(big_other, start);
  }
  const library_model reference(original), big_reference(big);
  const auto d = reference.digest(seed_bytes().data(), 5);
  const std::string digest = hex(d.data(), d.size());
  const auto big_d = big_reference.digest(seed_bytes().data(), 5);
  // The opening looks at the file three times (the program's descriptor,
  // the library's, the path); the fourth look is the end check.
  const std::vector<std::pair<std::string, std::string>> rewrite = {
      {"HALVO_SHIM_REWRITE_ON_STAT", "4"}, {"HALVO_SHIM_OTHER", other}};
  std::vector<std::pair<std::string, std::string>> rewrite_big = {
      {"HALVO_SHIM_REWRITE_ON_STAT", "4"},
      {"HALVO_SHIM_OTHER", big_other},
      {"HALVO_SHIM_KEEP_TIMES", "1"}};
  const struct {
    std::string model;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> change;
    std::string message;
  } cases[] = {
      {original,
       {"hash", "--seed", kSeedHex, "--nonce", "5"},
       {{"HALVO_SHIM_CUT_ON_MAP", "1"}},
       "was cut short while it was read"},
      {original,
       {"verify", "--seed", kSeedHex, "--nonce", "5", "--digest", digest},
       {{"HALVO_SHIM_CUT_ON_MAP", "1"}},
       "was cut short while it was read"},
      {original,
       {"verify", "--seed", kSeedHex, "--nonce", "5", "--digest", digest},
       rewrite,
       "was rewritten: its fingerprint is now"},
      {original,
       {"hash", "--seed", kSeedHex, "--nonce", "5"},
       rewrite,
       "was rewritten: its fingerprint is now"},
      {big,
       {"verify", "--seed", kSeedHex, "--nonce", "5", "--digest", hex(big_d.data(), 32)},
       rewrite_big,
       "was rewritten: its fingerprint is now"},
      {big,
       {"hash", "--seed", kSeedHex, "--nonce", "5"},
       rewrite_big,
       "was rewritten: its fingerprint is now"},
  };
  for (const auto &c : cases) {
    const std::string path = dir_.file("m.hlvo");
    write_file(path, read_file(c.model));
    std::vector<std::string> args = {c.args[0], path};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    tool_setup setup{.preload = HALVO_MODEL_CHANGE_SHIM, .environment = c.change};
    setup.environment.push_back({"HALVO_SHIM_MODEL", path});
    const tool_result r = run_tool(args, setup);
    EXPECT_EQ(r.status, 1) << args[0] << " " << c.message << (r.status == -1 ? ": killed" : "")
                           << "\n"
                           << r.err;
    EXPECT_EQ(r.out, "") << args[0] << " " << c.message;
    EXPECT_NE(r.err.find("halvo " + args[0] + ": the model changed while in use: " + path + " " +
                         c.message),
              std::string::npos)
        << r.err;
  }
}

// The end-of-run check as a command calls it: each way the file opened can
// change, and the changes to the path and the times alone, which leave the
// mapping as it was.
TEST_F(Tool, ModelChangesAreSeenAtTheEndOfARun) {
  const std::string other = gen("other.hlvo", 1, 64, 8, "2");
  const struct {
    const char *name;
    void (*change)(const std::string &path, const std::string &other);
    std::string message;
  } cases[] = {
      {"unchanged", [](const std::string &, const std::string &) {}, ""},
      {"replaced",
       [](const std::string &path, const std::string &o) {
         write_file(path + ".new", read_file(o));
         rename((path + ".new").c_str(), path.c_str());
       },
       ""},
      {"removed", [](const std::string &path, const std::string &) { unlink(path.c_str()); }, ""},
      {"touched",
       [](const std::string &path, const std::string &) {
         const timespec later[2] = {{0, UTIME_NOW}, {4000000000, 0}};
         utimensat(AT_FDCWD, path.c_str(), later, 0);
       },
       ""},
      {"replaced, then the old file rewritten",
       [](const std::string &path, const std::string &o) {
         const int fd = open(path.c_str(), O_WRONLY);
         write_file(path + ".new", read_file(o));
         rename((path + ".new").c_str(), path.c_str());
         const std::vector<unsigned char> bytes = read_file(o);
         (void)!pwrite(fd, bytes.data(), bytes.size(), 0);
         close(fd);
       },
       "was rewritten: its fingerprint is now"},
      {"grown",
       [](const std::string &path, const std::string &) {
         const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
         (void)!write(fd, "x", 1);
         close(fd);
       },
       "is now 3097 bytes, 3096 when it was opened"},
      {"rewritten",
       [](const std::string &path, const std::string &o) {
         struct stat st;
         stat(path.c_str(), &st);
         overwrite(path, read_file(o));
         const timespec times[2] = {st.st_atim, st.st_mtim};
         utimensat(AT_FDCWD, path.c_str(), times, 0);
       },
       "was rewritten: its fingerprint is now"},
  };
  for (const auto &c : cases) {
    const std::string path = gen("m.hlvo", 1, 64, 8, "1");
    const halvo_services::open_model m(path);
    c.change(path, other);
    std::string got;
    try {
      m.check_unchanged();
    } catch (const halvo_services::failure &e) {
      got = e.what();
    }
    if (c.message.empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      EXPECT_EQ(got.find("the model changed while in use: " + path + " " + c.message), 0u)
          << c.name << ": " << got;
      EXPECT_TRUE(got.ends_with("; the result is refused")) << got;
    }
    unlink(path.c_str());
  }
}

// Miner and pool prove they use the same file; a pin is exactly the 16
// digits info prints, and one that could pin nothing is a usage error.
TEST_F(Tool, FingerprintPinsTheModel) {
  const std::string path = gen("m.hlvo", 1, 64, 8, "2");
  const library_model m(path);
  const std::string right = hex64(m.get().fingerprint);
  const std::string wrong = hex64(m.get().fingerprint ^ 1);
  const auto d = m.digest(seed_bytes().data(), 5);
  const std::string batch = dir_.file("batch.txt");
  const std::string line = kSeedHex + " 5";
  write_file(batch, {line.begin(), line.end()});
  const std::vector<std::vector<std::string>> commands = {
      {"hash", path, "--seed", kSeedHex, "--nonce", "5"},
      {"verify", path, "--seed", kSeedHex, "--nonce", "5", "--digest", hex(d.data(), d.size())},
      {"search", path, "--seed", kSeedHex, "--zero-bits", "1", "--threads", "2"},
      {"hash", path, "--batch", batch},
  };
  const struct {
    std::string pin, message;
  } refused[] = {
      {"xyz", "--fingerprint: 'xyz' is not hex"},
      {"", "--fingerprint must be 16 hex digits, as info prints it, got 0"},
      {right.substr(1), "--fingerprint must be 16 hex digits, as info prints it, got 15"},
      {"0x" + right.substr(2), "--fingerprint: '0x" + right.substr(2) + "' is not hex"},
      {right + "0", "--fingerprint must be 16 hex digits, as info prints it, got 17"},
  };
  for (auto args : commands) {
    args.push_back("--fingerprint");
    args.push_back(right);
    tool_result r = run_tool(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    EXPECT_NE(r.out, "") << args[0];

    args.back() = wrong;
    r = run_tool(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_NE(r.err.find(path + " has fingerprint " + right + ", not " + wrong +
                         " as --fingerprint requires"),
              std::string::npos)
        << r.err;

    for (const auto &c : refused) {
      args.back() = c.pin;
      r = run_tool(args);
      EXPECT_EQ(r.status, 2) << args[0] << " '" << c.pin << "'";
      EXPECT_EQ(r.out, "") << args[0] << " '" << c.pin << "'";
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
  }
}

// A legal model, its file sparse, whose single evaluation needs as much
// memory again as its 768 MiB (a state of 2^27 elements), under an
// address-space limit that leaves room for the mapping alone: every command
// that evaluates says so and exits with status 1, its evaluating threads
// included, rather than dying by SIGABRT.
TEST_F(Tool, EvaluationBeyondTheMemoryLimitIsAnError) {
#ifdef HALVO_SANITIZED_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator reserves more address space than the limit allows";
#endif
  const int32_t dim = 1 << 27;
  const std::string path = dir_.file("wide.hlvo");
  std::vector<unsigned char> header = {'H', 'L', 'V', 'O', '1', 0, 0, 0};
  for (int32_t v : {1, dim, 1})
    for (int b = 0; b < 4; b++) header.push_back(static_cast<unsigned char>(v >> (8 * b)));
  header.resize(24, 0);
  write_file(path, header);
  const off_t size = 24 + off_t{6} * dim;
  ASSERT_EQ(truncate(path.c_str(), size), 0);
  const std::string zeros(64, '0');
  const auto text = [](const std::string &t) {
    return std::vector<unsigned char>(t.begin(), t.end());
  };
  const std::string hashes = dir_.file("hashes.txt"), claims = dir_.file("claims.txt");
  write_file(hashes, text(std::string(kSeedHex) + " 0\n" + kSeedHex + " 1\n"));
  write_file(claims, text(std::string(kSeedHex) + " 0 " + zeros + "\n"));
  const std::vector<std::vector<std::string>> commands = {
      {"search", path, "--seed", kSeedHex, "--zero-bits", "1", "--count", "64", "--threads", "3"},
      {"hash", path, "--batch", hashes, "--threads", "3"},
      {"verify", path, "--batch", claims, "--threads", "3"},
      {"hash", path, "--seed", kSeedHex},
      {"verify", path, "--seed", kSeedHex, "--nonce", "0", "--digest", zeros},
      {"bench", path, "--seconds", "0.1", "--threads", "3"},
  };
  const uint64_t limit = static_cast<uint64_t>(size) + (uint64_t{320} << 20);
  for (const auto &args : commands) {
    const tool_result r = run_tool(args, {.timeout_seconds = 60, .address_limit = limit});
    const std::string what = args[0] + " " + args[2];
    EXPECT_EQ(r.status, 1) << what << (r.status == -1 ? ": ended by a signal" : "") << "\n"
                           << r.err;
    EXPECT_NE(r.err.find("halvo " + args[0] + ": out of memory"), std::string::npos)
        << what << ": " << r.err;
    EXPECT_EQ(r.out, "") << what;
  }
}

}  // namespace
