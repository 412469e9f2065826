// Output the halvo program cannot write: a full disk, a pipe whose reader
// has gone, with SIGPIPE at its default or ignored. Every command fails the
// same way, with a message and exit status 1, never by a signal. And a
// reader that does not read holds up no stop request.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tool_fixture.h"

namespace {

using namespace halvo_test;

// A digest of 64 zero hex digits.
const std::string kZeroDigest(64, '0');

// Input files in `dir` for hash --batch and verify --batch: the test seed
// with nonces 0 to `lines` - 1, each with a zero digest for verify.
struct batch_inputs {
  std::string hash, verify;
};
batch_inputs write_batch_inputs(const temp_dir &dir, int lines) {
  std::string hash_lines, verify_lines;
  for (int i = 0; i < lines; i++) {
    hash_lines += kSeedHex + " " + std::to_string(i) + "\n";
    verify_lines += kSeedHex + " " + std::to_string(i) + " " + kZeroDigest + "\n";
  }
  const batch_inputs files{dir.file("hash.txt"), dir.file("verify.txt")};
  write_file(files.hash, {hash_lines.begin(), hash_lines.end()});
  write_file(files.verify, {verify_lines.begin(), verify_lines.end()});
  return files;
}

TEST_F(Tool, OutputThatCannotBeWrittenFailsInEveryCommand) {
  const std::string model = gen("m.hlvo", 1, 256, 256, "4");
  const batch_inputs input = write_batch_inputs(dir_, 3000);
  const std::vector<std::vector<std::string>> commands = {
      // Share lists flush while the search threads run, over ranges of
      // seconds that a search which goes on writing ends by itself.
      {"search", model, "--seed", kSeedHex, "--zero-bits", "6", "--all", "--threads", "2",
       "--count", "1048576"},
      {"search", model, "--seed", kSeedHex, "--zero-bits", "6", "--max-results", "5000",
       "--threads", "2", "--count", "1048576"},
      {"search", model, "--seed", kSeedHex, "--zero-bits", "6", "--all", "--json", "--count",
       "1048576"},
      {"search", model, "--seed", kSeedHex, "--zero-bits", "1"},
      {"hash", model, "--seed", kSeedHex, "--count", "100000"},
      {"hash", model, "--batch", input.hash, "--threads", "2"},
      {"verify", model, "--batch", input.verify, "--threads", "2"},
      {"verify", model, "--seed", kSeedHex, "--nonce", "1", "--digest", kZeroDigest},
      {"info", model},
      {"bench", model, "--seconds", "0.05", "--threads", "1"},
      {"gen", dir_.file("new.hlvo"), "--layers", "1", "--dim", "64", "--hidden", "1"},
  };
  const struct {
    const char *name;
    tool_setup setup;
    std::string message;
  } outputs[] = {
      {"full disk", {.stdout_path = "/dev/full"}, "No space left on device"},
      {"closed pipe", {.broken_pipe = true}, "Broken pipe"},
      {"closed pipe, SIGPIPE ignored",
       {.broken_pipe = true, .ignore_sigpipe = true},
       "Broken pipe"},
  };
  for (const auto &output : outputs) {
    for (const auto &args : commands) {
      const tool_result r = run_tool(args, output.setup);
      std::string line;
      for (const std::string &a : args) line += a + " ";
      EXPECT_EQ(r.status, 1) << output.name << ": " << line
                             << (r.status == -1 ? "died by a signal" : "") << "\n"
                             << r.err;
      EXPECT_NE(r.err.find("halvo " + args[0] + ": cannot write the output: " + output.message),
                std::string::npos)
          << output.name << ": " << line << "\n"
          << r.err;
      EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
    }
  }
  EXPECT_TRUE(entries(dir_.path()).size() == 3) << "gen left a model behind";
}

// SIGTERM or SIGINT while the output waits on a reader that does not read:
// a supervisor's stop ends the run as an interrupt does, with whole lines
// written, instead of waiting for the reader.
TEST_F(Tool, AStopEndsARunWhoseReaderDoesNotRead) {
  const std::string model = gen("m.hlvo", 1, 256, 256, "4");
  const batch_inputs input = write_batch_inputs(dir_, 20000);
  const std::vector<std::vector<std::string>> commands = {
      {"hash", model, "--batch", input.hash, "--threads", "2"},
      {"verify", model, "--batch", input.verify, "--threads", "2"},
      {"search", model, "--seed", kSeedHex, "--zero-bits", "2", "--all", "--threads", "2"},
      {"search", model, "--seed", kSeedHex, "--zero-bits", "2", "--max-results", "1000000"},
  };
  for (size_t k = 0; k < commands.size(); k++) {
    const std::vector<std::string> &args = commands[k];
    for (int sig : {SIGTERM, SIGINT}) {
      const std::string name = args[0] + " " + args[2] + " " + std::to_string(sig);
      const auto [r, text] = stop_while_output_waits(
          args, dir_.file("out" + std::to_string(k) + "-" + std::to_string(sig)), sig);
      EXPECT_EQ(r.status, 1) << name << (r.status == -1 ? ": still running" : "") << "\n" << r.err;
      ASSERT_FALSE(text.empty()) << name;
      EXPECT_EQ(text.back(), '\n') << name;
      if (args[0] == "search") {
        EXPECT_NE(r.err.find("halvo search: interrupted"), std::string::npos) << name << r.err;
        continue;
      }
      size_t lines = 0;
      for (char c : text) lines += c == '\n';
      EXPECT_NE(r.err.find("halvo " + args[0] +
                           ": interrupted; the output holds the results of the lines up to line " +
                           std::to_string(lines) + "\n"),
                std::string::npos)
          << name << ": " << r.err;
    }
  }
}

}  // namespace
