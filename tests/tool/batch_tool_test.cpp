// verify --batch and hash --batch end to end: every output line against
// halvo_eval on its input line, in input order, over mixed and repeated
// seeds and batches of every fill; each kind of malformed line; the exit
// statuses; JSON that parses; answers through a pipe while the input is
// still open; and output that cannot be written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "halvo.h"
#include "line_format.h"
#include "model_io.h"
#include "model_writer.h"
#include "run_tool.h"
#include "test_files.h"
#include "tool_fixture.h"

namespace {

using halvo_test::hex;
using halvo_test::run_tool;
using halvo_test::temp_dir;
using halvo_test::tool_result;
using digest = std::array<unsigned char, 32>;

digest seed_of(unsigned salt) {
  digest s;
  for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<unsigned char>(i * 29 + salt * 113 + 1);
  return s;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

void write_text(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// One input line for each command and the output line it must give, empty
// when the line is skipped: "OK", "MISMATCH" or "ERROR reason" after the
// line number, or for hash a bare digest.
struct case_line {
  std::string verify_text, verify, hash_text, hash;
};

case_line skipped(const std::string &text) {
  return {text, "", text, ""};
}

class BatchTool : public ::testing::Test {
 protected:
  void SetUp() override {
    model_path_ = dir_.file("m.hlvo");
    halvo_services::write_model(model_path_, {2, 128, 40}, 11);
    ASSERT_EQ(halvo_open(model_path_.c_str(), &model_), HALVO_OK);
  }
  void TearDown() override { halvo_close(&model_); }

  std::string digest_hex(unsigned salt, uint32_t nonce) const {
    digest d;
    halvo_eval(&model_, seed_of(salt).data(), nonce, d.data());
    return hex(d.data(), d.size());
  }

  // The lines of a pair whose claimed digest is halvo_eval's, or that digest
  // with bit `flip` turned over.
  case_line triple(unsigned salt, uint32_t nonce, const std::string &nonce_text, int flip = -1,
                   const std::string &sep = " ") const {
    const std::string computed = digest_hex(salt, nonce);
    std::string claim = computed;
    if (flip >= 0) {
      const size_t at = 2 * static_cast<size_t>(flip / 8) + (flip % 8 < 4 ? 1 : 0);
      const int nibble = std::stoi(claim.substr(at, 1), nullptr, 16) ^ (1 << flip % 4);
      claim[at] = "0123456789abcdef"[nibble];
    }
    const std::string pair = hex(seed_of(salt).data(), 32) + sep + nonce_text;
    return {pair + sep + claim, flip >= 0 ? "MISMATCH" : "OK", pair, computed};
  }

  std::string input(const std::string &name, const std::string &text) const {
    const std::string path = dir_.file(name);
    write_text(path, text);
    return path;
  }

  temp_dir dir_;
  std::string model_path_;
  halvo_model model_{};
};

// The line numbers are those of the input, skipped lines counted.
std::string expected(const std::vector<case_line> &lines, bool verify) {
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string &want = verify ? lines[i].verify : lines[i].hash;
    if (want.empty()) continue;
    const bool numbered = verify || want.rfind("ERROR ", 0) == 0;
    out += (numbered ? std::to_string(i + 1) + " " : "") + want + "\n";
  }
  return out;
}

TEST_F(BatchTool, EveryLineAnsweredInInputOrder) {
  const std::string s1 = hex(seed_of(1).data(), 32), d1 = digest_hex(1, 9);
  std::vector<case_line> lines;
  // Seeds of their own, one seed for many nonces, and pairs met before,
  // over three full batches and a short one; the digests one bit off are
  // spread over the digest's bytes and bits.
  for (unsigned i = 0; i < 101; i++) {
    const unsigned salt = i % 3 == 0 ? 1 : i;
    const bool hex_nonce = i % 5 == 0;
    const uint32_t nonce = hex_nonce ? 0xfedc : i % 7 == 0 ? 0xffffffffu - i % 2 : 1000 + i % 40;
    case_line l =
        triple(salt, nonce, hex_nonce ? "0xFEdc" : std::to_string(nonce),
               i % 9 == 4 ? static_cast<int>(i * 37 % 256) : -1, i % 4 == 1 ? " \t " : " ");
    const auto decorate = [&](const std::string &before, const std::string &after) {
      l.verify_text = before + l.verify_text + after;
      l.hash_text = before + l.hash_text + after;
    };
    if (i % 19 == 7) decorate("\t ", " \t");
    if (i % 6 == 2) decorate("", "\r");
    lines.push_back(l);
    if (i % 11 == 3) lines.push_back(skipped(""));
    if (i % 13 == 5) lines.push_back(skipped("  # " + l.verify_text));
    if (i % 23 == 8) lines.push_back(skipped(" \t\r"));
  }
  const std::string bad_seed = s1.substr(0, 10) + "g" + s1.substr(11);
  const std::string not_hex = "ERROR seed: '" + bad_seed + "' is not hex: 'g' at position 11";
  const std::string short_seed = "ERROR seed must be 64 hex digits (32 bytes), got 62";
  const std::string too_big = "ERROR nonce: 4294967296 is out of range (0 to 4294967295)";
  const std::string negative = "ERROR nonce: '-1' is not a number (0 to 4294967295)";
  const std::string hash_fields = "ERROR expected 2 fields, SEED NONCE, found ";
  const std::string verify_fields = "ERROR expected 3 fields, SEED NONCE DIGEST, found ";
  const std::vector<case_line> malformed = {
      {bad_seed + " 9 " + d1, not_hex, bad_seed + " 9", not_hex},
      {s1.substr(2) + " 9 " + d1, short_seed, s1.substr(2) + " 9", short_seed},
      {s1 + " 4294967296 " + d1, too_big, s1 + " 4294967296", too_big},
      {s1 + " -1 " + d1, negative, s1 + " -1", negative},
      {s1 + " 9 " + d1 + "0", "ERROR digest must be 64 hex digits (32 bytes), got 65", s1 + " 9",
       d1},
      {s1 + " 9 " + d1.substr(0, 63) + "\x01",
       "ERROR digest: '" + d1.substr(0, 63) + "\\x01' is not hex: '\\x01' at position 64",
       s1 + " 9 x", hash_fields + "3"},
      // A NUL byte is escaped like any other, not where the reason ends.
      {s1 + " 9 " + d1.substr(0, 62) + std::string(1, '\0') + "f",
       "ERROR digest: '" + d1.substr(0, 62) + "\\x00f' is not hex: '\\x00' at position 63",
       s1 + std::string(" 0x1\0", 5), "ERROR nonce: '0x1\\x00' is not a number (0 to 4294967295)"},
      {s1 + " 9", verify_fields + "2", s1, hash_fields + "1"},
      {s1 + " 9 " + d1 + " extra", verify_fields + "4", s1 + " 9 " + d1, hash_fields + "3"},
  };
  for (size_t i = 0; i < malformed.size(); i++)
    lines.insert(lines.begin() + static_cast<ptrdiff_t>(7 + 13 * i), malformed[i]);

  std::string verify_in, hash_in;
  for (const case_line &l : lines) {
    verify_in += l.verify_text + "\n";
    hash_in += l.hash_text + "\n";
  }
  const std::string verify_path = input("v.txt", verify_in), hash_path = input("h.txt", hash_in);
  for (const char *threads : {"1", "4"}) {
    const tool_result v =
        run_tool({"verify", model_path_, "--batch", verify_path, "--threads", threads});
    EXPECT_EQ(v.status, 2) << v.err;
    EXPECT_EQ(v.out, expected(lines, true)) << threads << " threads";
    const tool_result h =
        run_tool({"hash", model_path_, "--batch", hash_path, "--threads", threads});
    EXPECT_EQ(h.status, 2) << h.err;
    EXPECT_EQ(h.out, expected(lines, false)) << threads << " threads";
  }
}

// Thousands of lines over many batches on several threads, whose batches
// finish out of order, come out in input order, as on one thread.
TEST_F(BatchTool, ManyBatchesOnManyThreadsKeepInputOrder) {
  std::string text, want;
  for (uint32_t i = 0; i < 6000; i++) {
    const unsigned salt = i % 17;
    text += hex(seed_of(salt).data(), 32) + " " + std::to_string(i) + "\n";
    want += digest_hex(salt, i) + "\n";
  }
  const std::string path = input("many.txt", text);
  for (const char *threads : {"1", "8"}) {
    const tool_result r = run_tool({"hash", model_path_, "--batch", path, "--threads", threads});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == want) << threads << " threads: the output differs";
  }
}

TEST_F(BatchTool, JsonLinesParse) {
  const case_line ok = triple(2, 5, "5"), off = triple(3, 6, "6", 255);
  const std::string path = input(
      "in.txt", ok.verify_text + "\n" + off.verify_text + "\n# x\n\"q\x01\" 1 " + ok.hash + "\n");
  const tool_result v = run_tool({"verify", model_path_, "--batch", path, "--json"});
  EXPECT_EQ(v.status, 2) << v.err;
  const std::vector<std::string> got = lines_of(v.out);
  ASSERT_EQ(got.size(), 3u) << v.out;
  const nlohmann::json a = nlohmann::json::parse(got[0]), b = nlohmann::json::parse(got[1]),
                       c = nlohmann::json::parse(got[2]);
  EXPECT_EQ(a, nlohmann::json::parse(R"({"line": 1, "result": "ok"})"));
  EXPECT_EQ(b["line"], 2);
  EXPECT_EQ(b["result"], "mismatch");
  EXPECT_EQ(b["digest"], off.hash);
  EXPECT_EQ(c["line"], 4);
  EXPECT_EQ(c["result"], "error");
  EXPECT_EQ(c["error"], R"(seed: '"q\x01"' is not hex: '"' at position 1)");
  const tool_result nul = run_tool(
      {"verify", model_path_, "--batch", input("nul.txt", std::string("a\0b 1 2\n", 8)), "--json"});
  EXPECT_EQ(nlohmann::json::parse(nul.out)["error"],
            R"(seed: 'a\x00b' is not hex: '\x00' at position 2)");

  const std::string hash_path = input("h.txt", ok.hash_text + "\nnot \"hex\"\n");
  const tool_result h = run_tool({"hash", model_path_, "--batch", hash_path, "--json"});
  EXPECT_EQ(h.status, 2) << h.err;
  const std::vector<std::string> hashed = lines_of(h.out);
  ASSERT_EQ(hashed.size(), 2u) << h.out;
  EXPECT_EQ(nlohmann::json::parse(hashed[0]), nlohmann::json({{"line", 1}, {"digest", ok.hash}}));
  EXPECT_EQ(nlohmann::json::parse(hashed[1]),
            nlohmann::json({{"line", 2}, {"error", "seed: 'not' is not hex: 'n' at position 1"}}));
}

// A byte-order mark that an editor put at the start of the input is not
// part of the first line; one anywhere else is.
TEST_F(BatchTool, AByteOrderMarkStartingTheInputIsSkipped) {
  const std::string bom = "\xef\xbb\xbf";
  const case_line ok = triple(5, 3, "3");
  const std::string in =
      input("bom.txt", bom + ok.verify_text + "\r\n" + bom + ok.verify_text + "\n");
  const tool_result v = run_tool({"verify", model_path_, "--batch", in});
  EXPECT_EQ(v.status, 2) << v.err;
  const std::vector<std::string> got = lines_of(v.out);
  ASSERT_EQ(got.size(), 2u) << v.out;
  EXPECT_EQ(got[0], "1 OK");
  EXPECT_EQ(got[1].rfind("2 ERROR seed: '\\xef\\xbb\\xbf", 0), 0u) << got[1];

  const tool_result only = run_tool({"hash", model_path_, "--batch", input("b.txt", bom)});
  EXPECT_EQ(only.status, 0) << only.err;
  EXPECT_EQ(only.out, "");
  const tool_result blank = run_tool({"hash", model_path_, "--batch", input("n.txt", bom + "\n")});
  EXPECT_EQ(blank.status, 0) << blank.err;
  EXPECT_EQ(blank.out, "");
}

TEST_F(BatchTool, ExitStatusAndSummary) {
  const std::string ok = triple(4, 1, "1").verify_text, off = triple(4, 2, "2", 0).verify_text;
  struct exit_case {
    const char *name;
    std::string text;
    int status;
    std::string summary;
  };
  const std::vector<exit_case> cases = {
      {"empty input", "", 0, "checked 0 digests"},
      {"only blanks and comments", "\n  \n#" + ok + "\r\n", 0, "0 OK, 0 MISMATCH, 0 malformed"},
      {"all verify", ok + "\n" + ok, 0, "2 OK, 0 MISMATCH, 0 malformed lines"},
      {"one line", ok, 0, "checked 1 digest in"},
      {"a digest one bit off", ok + "\n" + off + "\n", 1, "1 OK, 1 MISMATCH"},
      {"a malformed line", ok + "\nx\n", 2, "1 OK, 0 MISMATCH, 1 malformed line"},
      {"malformed and mismatched", off + "\nx\n", 2, "0 OK, 1 MISMATCH, 1 malformed line"},
  };
  for (const exit_case &c : cases) {
    const tool_result r = run_tool({"verify", model_path_, "--batch", input("in.txt", c.text)});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.summary), std::string::npos) << c.name << ": " << r.err;
  }
  const tool_result empty = run_tool({"hash", model_path_, "--batch", input("e.txt", "")});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
}

// The zero bits of a digest, bit k being bit k % 8 of byte k / 8.
int zero_bits_of(const std::string &digest_hex) {
  for (int byte = 0; byte < 32; byte++) {
    const int v = std::stoi(digest_hex.substr(2 * static_cast<size_t>(byte), 2), nullptr, 16);
    for (int bit = 0; bit < 8; bit++)
      if ((v >> bit) & 1) return 8 * byte + bit;
  }
  return 256;
}

// With --zero-bits each share gets its own verdict: OK, MISMATCH, ERROR or
// TOO_FEW_ZERO_BITS with its count; any share that is not OK fails the run.
TEST_F(BatchTool, ZeroBitsGiveEachShareItsVerdict) {
  constexpr int kMin = 4;
  // Nonces of seed 6 whose digests have at least kMin zero bits, and fewer.
  uint32_t rich = 0, poor = 0;
  while (zero_bits_of(digest_hex(6, rich)) < kMin) rich++;
  while (zero_bits_of(digest_hex(6, poor)) >= kMin) poor++;
  const case_line good = triple(6, rich, std::to_string(rich)),
                  easy = triple(6, poor, std::to_string(poor)),
                  wrong = triple(6, rich, std::to_string(rich), 7);
  const int easy_bits = zero_bits_of(easy.hash);
  const std::string easy_line = "TOO_FEW_ZERO_BITS " + std::to_string(easy_bits);
  const std::string text =
      good.verify_text + "\n" + easy.verify_text + "\n#\n" + wrong.verify_text + "\nx y z\n";
  const std::string path = input("in.txt", text);
  const std::string k = std::to_string(kMin);

  tool_result r = run_tool({"verify", model_path_, "--batch", path, "--zero-bits", k});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "1 OK\n2 " + easy_line + "\n4 MISMATCH\n5 ERROR seed: 'x' is not hex: 'x' " +
                       "at position 1\n")
      << r.out;
  EXPECT_NE(r.err.find(": 1 OK, 1 MISMATCH, 1 TOO_FEW_ZERO_BITS, 1 malformed line"),
            std::string::npos)
      << r.err;

  r = run_tool({"verify", model_path_, "--batch", path, "--zero-bits", k, "--json"});
  const std::vector<nlohmann::json> got = halvo_test::parse_json_lines(r.out);
  ASSERT_EQ(got.size(), 4u) << r.out;
  EXPECT_EQ(got[0], nlohmann::json::parse(R"({"line": 1, "result": "ok"})"));
  EXPECT_EQ(got[1], nlohmann::json(
                        {{"line", 2}, {"result", "too_few_zero_bits"}, {"zero_bits", easy_bits}}));
  EXPECT_EQ(got[2]["result"], "mismatch");
  EXPECT_EQ(got[3]["result"], "error");

  const struct {
    std::string text, zero_bits;
    int status;
  } statuses[] = {
      {good.verify_text, k, 0},
      {good.verify_text + "\n" + easy.verify_text, k, 1},
      {good.verify_text + "\n" + easy.verify_text, "0", 0},
      {easy.verify_text, std::to_string(easy_bits), 0},
      {easy.verify_text, std::to_string(easy_bits + 1), 1},
  };
  for (const auto &c : statuses) {
    r = run_tool(
        {"verify", model_path_, "--batch", input("s.txt", c.text), "--zero-bits", c.zero_bits});
    EXPECT_EQ(r.status, c.status) << c.text << " " << c.zero_bits << ": " << r.err;
  }
  // Without the option an easy share is OK, as it always was.
  r = run_tool({"verify", model_path_, "--batch", path});
  EXPECT_EQ(r.out, "1 OK\n2 OK\n4 MISMATCH\n5 ERROR seed: 'x' is not hex: 'x' at position 1\n");
  EXPECT_NE(r.err.find(": 2 OK, 1 MISMATCH, 1 malformed line"), std::string::npos) << r.err;
  // hash has no such option.
  EXPECT_EQ(run_tool({"hash", model_path_, "--batch", path, "--zero-bits", k}).status, 2);
}

// A line at the limit counts; one byte more is refused, a comment too, and
// however long the line, the reader keeps only what the limit needs and
// goes on with the next line.
TEST_F(BatchTool, OverlongLines) {
  const size_t limit = halvo_services::kMaxLineBytes;
  const std::string ok = triple(5, 3, "3").verify_text;
  const std::string at_limit = ok + std::string(limit - ok.size(), ' ');
  const std::string text = at_limit + "\r\n" + at_limit + " \n#" + std::string(limit, 'c') + "\n" +
                           std::string(300000, '7') + "\r\n" + ok;
  const tool_result r = run_tool({"verify", model_path_, "--batch", input("in.txt", text)});
  EXPECT_EQ(r.status, 2) << r.err;
  const std::string too_long = " ERROR line longer than " + std::to_string(limit) + " bytes\n";
  EXPECT_EQ(r.out, "1 OK\n2" + too_long + "3" + too_long + "4" + too_long + "5 OK\n");
}

// The program with its standard input and output on pipes.
class piped_tool {
 public:
  explicit piped_tool(const std::vector<std::string> &args, const std::string &err_path) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> copies = args;
    std::vector<char *> argv;
    std::string program = HALVO_TOOL;
    argv.push_back(program.data());
    for (std::string &a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The test writes to programs that may have ended; the program itself
    // must cope with a closed pipe without inheriting that.
    signal(SIGPIPE, SIG_IGN);
    pid_ = fork();
    if (pid_ == 0) {
      signal(SIGPIPE, SIG_DFL);
      const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err, 2);
      close(in[1]);
      close(out[0]);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~piped_tool() {
    close_input();
    close_output();
    if (pid_ > 0) wait();
  }
  piped_tool(const piped_tool &) = delete;
  piped_tool &operator=(const piped_tool &) = delete;

  void send(const std::string &text) {
    ASSERT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  void close_output() {
    if (out_ >= 0) close(out_);
    out_ = -1;
  }
  // What arrives on the output within `ms` milliseconds, up to a line end.
  std::string line_within(int ms) {
    std::string got;
    char c;
    pollfd p = {out_, POLLIN, 0};
    while (poll(&p, 1, ms) == 1 && read(out_, &c, 1) == 1) {
      got += c;
      if (c == '\n') break;
    }
    return got;
  }
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A pool feeds shares as they come: each answer must arrive while the
// input is still open, not when a batch fills or the input ends.
TEST_F(BatchTool, AnswersThroughAPipeWhileTheInputWaits) {
  const std::string a = triple(6, 1, "1").verify_text, b = triple(7, 2, "2", 100).verify_text;
  piped_tool t({"verify", model_path_, "--batch", "-", "--threads", "2"}, dir_.file("err"));
  // A byte-order mark is skipped even when it arrives in pieces.
  t.send("\xef\xbb");
  EXPECT_EQ(t.line_within(300), "");
  t.send("\xbf" + a + "\n");
  EXPECT_EQ(t.line_within(20000), "1 OK\n");
  // A line that arrives in pieces is answered once whole.
  t.send(b.substr(0, 70));
  EXPECT_EQ(t.line_within(300), "");
  t.send(b.substr(70) + "\r\n");
  EXPECT_EQ(t.line_within(20000), "2 MISMATCH\n");
  t.close_input();
  EXPECT_EQ(t.line_within(20000), "");
  EXPECT_EQ(t.wait(), 1);
  EXPECT_NE(slurp(dir_.file("err")).find("1 OK, 1 MISMATCH"), std::string::npos);
}

// Output lost to a full disk or a closed pipe is a failure, never a silent
// success, and the message says how far the output got.
TEST_F(BatchTool, OutputThatCannotBeWrittenFails) {
  std::string text;
  const std::string line = triple(8, 0, "0").verify_text + "\n";
  for (int i = 0; i < 3000; i++) text += line;
  const std::string path = input("in.txt", text);

  halvo_test::tool_setup full;
  full.stdout_path = "/dev/full";
  const tool_result r = run_tool({"verify", model_path_, "--batch", path}, full);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("cannot write the output: No space left on device"), std::string::npos)
      << r.err;
  // The digests were computed; what failed is their writing.
  EXPECT_NE(r.err.find("the results of 0 written"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("computed 0 digests"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("checked"), std::string::npos) << r.err;

  piped_tool t({"verify", model_path_, "--batch", path}, dir_.file("err"));
  t.close_output();
  EXPECT_EQ(t.wait(), 1);
  EXPECT_NE(slurp(dir_.file("err")).find("cannot write the output: Broken pipe"), std::string::npos)
      << slurp(dir_.file("err"));
}

TEST_F(BatchTool, CommandLine) {
  const std::string path = input("in.txt", "");
  const std::string seed(64, '0');
  struct usage_case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<usage_case> cases = {
      {{"verify", model_path_}, 2, "--seed is required"},
      {{"verify", model_path_, "--seed", seed, "--nonce", "1"}, 2, "--digest is required"},
      {{"verify", model_path_, "--batch", path, "--seed", seed}, 2, "--seed excludes --batch"},
      {{"hash", model_path_, "--batch", path, "--count", "2"}, 2, "--count excludes --batch"},
      {{"hash", model_path_, "--seed", seed, "--threads", "2"}, 2, "--threads requires --batch"},
      {{"verify", model_path_, "--batch", path, "--threads", "0"}, 2, "--threads"},
      {{"verify", model_path_, "--batch", dir_.file("none")}, 1, "cannot open"},
      {{"verify", model_path_, "--batch", dir_.path()}, 1, "Is a directory"},
      {{"verify", dir_.file("none"), "--batch", path}, 1, "none"},
  };
  for (const usage_case &c : cases) {
    const tool_result r = run_tool(c.args);
    std::string joined;
    for (const std::string &a : c.args) joined += a + " ";
    EXPECT_EQ(r.status, c.status) << joined << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << joined << r.err;
  }
}

}  // namespace
