// Output the halvo program cannot write: a full disk, a pipe whose reader
// has gone, with SIGPIPE at its default or ignored. Every command fails the
// same way, with a message and exit status 1, never by a signal.
#include <string>
#include <vector>

#include "tool_fixture.h"

namespace {

using namespace halvo_test;

TEST_F(Tool, OutputThatCannotBeWrittenFailsInEveryCommand) {
  const std::string model = gen("m.hlvo", 1, 256, 256, "4");
  const std::string zeros(64, '0');
  std::string hash_lines, verify_lines;
  for (int i = 0; i < 3000; i++) {
    hash_lines += kSeedHex + " " + std::to_string(i) + "\n";
    verify_lines += kSeedHex + " " + std::to_string(i) + " " + zeros + "\n";
  }
  const std::string hash_input = dir_.file("hash.txt"), verify_input = dir_.file("verify.txt");
  write_file(hash_input, {hash_lines.begin(), hash_lines.end()});
  write_file(verify_input, {verify_lines.begin(), verify_lines.end()});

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
      {"hash", model, "--batch", hash_input, "--threads", "2"},
      {"verify", model, "--batch", verify_input, "--threads", "2"},
      {"verify", model, "--seed", kSeedHex, "--nonce", "1", "--digest", zeros},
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

}  // namespace
