// The halvo program end to end: each test runs the built binary on small
// generated models and checks its output, its exit status and the files it
// leaves, against the library where there is something to compare.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "eval/variants.h"
#include "halvo.h"
#include "model_io.h"
#include "reference_eval.h"
#include "run_tool.h"
#include "runs.h"
#include "test_files.h"

namespace {

using halvo_test::run_tool;
using halvo_test::temp_dir;
using halvo_test::tool_process;
using halvo_test::tool_result;

const std::string kSeedHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

std::array<unsigned char, 32> seed_bytes() {
  std::array<unsigned char, 32> s{};
  for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<unsigned char>(i);
  return s;
}

std::string hex(const unsigned char *p, size_t n) {
  std::string s;
  char buf[3];
  for (size_t i = 0; i < n; i++) {
    std::snprintf(buf, sizeof buf, "%02x", p[i]);
    s += buf;
  }
  return s;
}

std::string hex64(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::vector<unsigned char> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

// The library's digest, for comparison with the program's.
class library_model {
 public:
  explicit library_model(const std::string &path) { status_ = halvo_open(path.c_str(), &m_); }
  ~library_model() { halvo_close(&m_); }
  library_model(const library_model &) = delete;
  library_model &operator=(const library_model &) = delete;
  int status() const { return status_; }
  const halvo_model &get() const { return m_; }
  std::array<unsigned char, 32> digest(const unsigned char *seed, uint32_t nonce) const {
    std::array<unsigned char, 32> d{};
    halvo_eval(&m_, seed, nonce, d.data());
    return d;
  }

 private:
  halvo_model m_;
  int status_;
};

bool low_bits_zero(const std::array<unsigned char, 32> &d, int k) {
  for (int b = 0; b < k; b++)
    if ((d[static_cast<size_t>(b / 8)] >> (b % 8)) & 1) return false;
  return true;
}

class Tool : public ::testing::Test {
 protected:
  // A model written by the program itself.
  std::string gen(const std::string &name, int layers, int dim, int hidden,
                  const std::string &seed) {
    const std::string path = dir_.file(name);
    const tool_result r =
        run_tool({"gen", path, "--layers", std::to_string(layers), "--dim", std::to_string(dim),
                  "--hidden", std::to_string(hidden), "--seed", seed});
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
  }

  temp_dir dir_;
};

TEST_F(Tool, GenIsAFunctionOfTheSeed) {
  const std::string a = gen("a.hlvo", 2, 128, 48, "7");
  const std::string b = gen("b.hlvo", 2, 128, 48, "7");
  const std::string c = gen("c.hlvo", 2, 128, 48, "8");
  EXPECT_EQ(read_file(a), read_file(b));
  const library_model ma(a), mc(c);
  ASSERT_EQ(ma.status(), HALVO_OK);
  ASSERT_EQ(mc.status(), HALVO_OK);
  EXPECT_NE(ma.get().fingerprint, mc.get().fingerprint);
}

// Others must be able to rebuild a model from the help text alone.
TEST_F(Tool, GenWritesTheDocumentedHeaderAndSplitmix64Stream) {
  const uint64_t seed = 0x0123456789abcdefu;
  const std::string path = gen("m.hlvo", 2, 64, 3, "0x0123456789ABCDEF");
  std::vector<unsigned char> want = halvo_test::model_header(2, 64, 3);
  uint64_t state = seed;
  while (want.size() < 24 + 6 * 2 * 64 * 3) {
    state += 0x9e3779b97f4a7c15u;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    z ^= z >> 31;
    for (int b = 0; b < 8; b++) want.push_back(static_cast<unsigned char>(z >> (8 * b)));
  }
  EXPECT_EQ(read_file(path), want);
}

TEST_F(Tool, GenReplacesAFileOnlyWithForce) {
  const std::string path = dir_.file("keep.hlvo");
  halvo_test::write_file(path, {'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'});
  const std::vector<std::string> args = {"gen",   path, "--layers", "1",
                                         "--dim", "64", "--hidden", "1"};
  tool_result r = run_tool(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("exists; use --force"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(path).size(), 8u);

  std::vector<std::string> forced = args;
  forced.push_back("--force");
  r = run_tool(forced);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(library_model(path).status(), HALVO_OK);
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"keep.hlvo"});

  r = run_tool({"gen", dir_.path(), "--layers", "1", "--dim", "64", "--hidden", "1", "--force"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is a directory"), std::string::npos) << r.err;
}

TEST_F(Tool, GenRefusesDimensionsTheLibraryRefuses) {
  const struct {
    const char *layers, *dim, *hidden, *message;
  } cases[] = {
      {"0", "64", "1", "--layers: 0 is out of range (1 to 2147483647)"},
      {"1", "0", "1", "--dim: 0 is out of range"},
      {"1", "64", "-1", "--hidden: '-1' is not a number"},
      {"1", "96", "1", "dim is 96, must be a multiple of 64"},
      {"2147483648", "64", "1", "--layers: 2147483648 is out of range"},
      {"1", "64", "1x", "--hidden: '1x' is not a number"},
      // 6*L*N*M needs more than 64 bits.
      {"2147483647", "2147483584", "2147483647", "more than 64 bits can count"},
      // Fits in 64 bits, but not in a file's signed 64-bit size.
      {"1073741824", "1073741824", "2", "more than any file can hold"},
  };
  for (const auto &c : cases) {
    const tool_result r = run_tool(
        {"gen", dir_.file("m.hlvo"), "--layers", c.layers, "--dim", c.dim, "--hidden", c.hidden});
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_TRUE(entries(dir_.path()).empty());
}

TEST_F(Tool, FailingGenLeavesNoFile) {
  const struct {
    const char *layers, *dim, *hidden;
    uint64_t file_size_limit;
    const char *message;
  } cases[] = {
      {"1", "1024", "1024", uint64_t{1} << 20, "File too large"},
      // Some 6 PB: no disk holds it. The limit keeps a file system without
      // fallocate from trying.
      {"1000000", "1024", "1000000", uint64_t{1} << 30, "cannot make room"},
  };
  for (const auto &c : cases) {
    const tool_result r = run_tool(
        {"gen", dir_.file("m.hlvo"), "--layers", c.layers, "--dim", c.dim, "--hidden", c.hidden},
        {c.file_size_limit, ""});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(entries(dir_.path()).empty());
  }

  const tool_result r = run_tool(
      {"gen", dir_.file("no/such/m.hlvo"), "--layers", "1", "--dim", "64", "--hidden", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot create a temporary file beside"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
}

TEST_F(Tool, GenIntoAnUnwritableDirectoryFails) {
  const std::string sub = dir_.file("ro");
  ASSERT_EQ(mkdir(sub.c_str(), 0555), 0);
  if (access(sub.c_str(), W_OK) == 0) GTEST_SKIP() << "this user can write to any directory";
  const tool_result r =
      run_tool({"gen", sub + "/m.hlvo", "--layers", "1", "--dim", "64", "--hidden", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
  EXPECT_TRUE(entries(sub).empty());
}

TEST_F(Tool, SignalDuringGenRemovesTheTemporaryFile) {
  for (int sig : {SIGINT, SIGTERM}) {
    // About 126 MB: long enough to be caught while writing.
    tool_process p(
        {"gen", dir_.file("big.hlvo"), "--layers", "1", "--dim", "4096", "--hidden", "5120"});
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < give_up) {
      for (const std::string &name : entries(dir_.path())) seen = seen || name.ends_with(".tmp");
      if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(seen) << "no temporary file appeared";
    kill(p.pid(), sig);
    const tool_result r = p.wait();
    EXPECT_EQ(r.status, 1) << "signal " << sig << " came too late? " << r.err;
    EXPECT_NE(r.err.find("interrupted; "), std::string::npos) << r.err;
    EXPECT_TRUE(entries(dir_.path()).empty());
  }
}

// The writer as other front ends call it: the progress and stop callbacks
// that gen drives only on a terminal or from a signal, and its refusals.
TEST_F(Tool, ModelWriterReportsProgressAndStopsWithoutAFile) {
  using halvo_tool::write_model;
  using halvo_tool::write_options;
  const std::string path = dir_.file("w.hlvo");
  const halvo::model_shape shape{2, 1024, 1024};  // 12 MiB of weights: 12 chunks
  std::vector<uint64_t> written;
  write_options o;
  o.progress = [&](uint64_t done, uint64_t total) {
    EXPECT_EQ(total, 24 + 6u * 2 * 1024 * 1024);
    written.push_back(done);
  };
  EXPECT_EQ(write_model(path, shape, 7, o), 24 + 6u * 2 * 1024 * 1024);
  EXPECT_EQ(written.size(), 12u);
  EXPECT_TRUE(std::is_sorted(written.begin(), written.end()));
  EXPECT_EQ(written.back(), 24 + 6u * 2 * 1024 * 1024);
  EXPECT_EQ(read_file(path), read_file(gen("g.hlvo", 2, 1024, 1024, "7")));

  const auto refusal = [&](const std::string &out, const halvo::model_shape &s,
                           const write_options &opts) -> std::string {
    try {
      write_model(out, s, 7, opts);
    } catch (const halvo_tool::failure &e) {
      return e.what();
    }
    return "written";
  };
  write_options stop_after_one;
  stop_after_one.replace = true;
  stop_after_one.progress = [&](uint64_t, uint64_t) { written.clear(); };
  stop_after_one.stop = [&] { return written.empty(); };
  written = {1};
  EXPECT_EQ(refusal(path, shape, stop_after_one), "interrupted; " + path + " was not written");
  EXPECT_EQ(refusal(path, shape, {}), path + " exists; pass replace to overwrite it");
  EXPECT_EQ(refusal(dir_.file("d96.hlvo"), {1, 96, 1}, {}), "dim is 96, must be a multiple of 64");
  std::vector<std::string> left = entries(dir_.path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"g.hlvo", "w.hlvo"}));
}

TEST_F(Tool, InfoShowsWhatTheLibrarySees) {
  const std::string path = gen("m.hlvo", 3, 192, 40, "5");
  const library_model m(path);
  ASSERT_EQ(m.status(), HALVO_OK);
  const tool_result r = run_tool({"info", path});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const std::string &line :
       {std::string("layers       3\n"), std::string("dim          192\n"),
        std::string("hidden       40\n"), "size         " + std::to_string(m.get().size) + " bytes",
        "fingerprint  " + hex64(m.get().fingerprint) + "\n",
        "per digest   " + std::to_string(6 * 3 * 192 * 40) + " bytes",
        std::to_string(3 * 3 * 192 * 40) + " multiply-adds\n",
        "variant      " + std::string(halvo::variant_name()) + "\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
}

TEST_F(Tool, HashPrintsTheLibrarysDigests) {
  const std::string path = gen("m.hlvo", 2, 128, 24, "1");
  const library_model m(path);
  const auto seed = seed_bytes();
  std::string lines;
  std::vector<std::string> objects;
  for (uint32_t nonce = 4294967291u; nonce != 0; nonce++) {
    const std::string d = hex(m.digest(seed.data(), nonce).data(), 32);
    lines += std::to_string(nonce) + " " + d + "\n";
    objects.push_back("{\"nonce\": " + std::to_string(nonce) + ", \"digest\": \"" + d + "\"}");
  }
  tool_result r =
      run_tool({"hash", path, "--seed", kSeedHex, "--nonce", "4294967291", "--count", "5"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, lines);

  r = run_tool(
      {"hash", path, "--seed", kSeedHex, "--nonce", "0xfffffffb", "--count", "5", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"fingerprint\": \"" + hex64(m.get().fingerprint) + "\""),
            std::string::npos)
      << r.out;
  for (const std::string &o : objects) EXPECT_NE(r.out.find(o), std::string::npos) << o;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '{'), 6);
}

TEST_F(Tool, VerifyAcceptsTheRightDigestOnly) {
  const std::string path = gen("m.hlvo", 1, 64, 8, "2");
  const auto seed = seed_bytes();
  auto d = library_model(path).digest(seed.data(), 99);
  std::string good = hex(d.data(), d.size());
  for (char &ch : good) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  tool_result r = run_tool({"verify", path, "--seed", kSeedHex, "--nonce", "99", "--digest", good});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("OK: nonce 99 gives digest ", 0), 0u) << r.out;

  d[31] ^= 0x80;
  r = run_tool(
      {"verify", path, "--seed", kSeedHex, "--nonce", "99", "--digest", hex(d.data(), d.size())});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("MISMATCH: nonce 99 gives digest ", 0), 0u) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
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

TEST_F(Tool, SearchStopsOnInterruptWithTheCount) {
  const std::string path = gen("m.hlvo", 1, 64, 4, "4");
  tool_process p({"search", path, "--seed", kSeedHex, "--zero-bits", "256", "--threads", "2"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(p.pid(), SIGINT);
  const tool_result r = p.wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("interrupted after "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("interrupted after 0 digests"), std::string::npos) << r.err;
}

// The committed reference is the library's own XOR over the check range,
// and the library agrees with the plain evaluator on that model.
TEST_F(Tool, BenchReferenceIsTheDefaultModelsXor) {
  const std::string path = gen("default.hlvo", 4, 256, 1024, "0");
  const library_model m(path);
  ASSERT_EQ(m.status(), HALVO_OK);
  EXPECT_EQ(m.get().fingerprint, halvo_tool::kDefaultModelFingerprint);
  const unsigned char zero[32] = {};
  std::array<unsigned char, 32> x{};
  for (uint32_t n = 0; n < 1024; n++) {
    const auto d = m.digest(zero, n);
    for (size_t i = 0; i < 32; i++) x[i] ^= d[i];
  }
  EXPECT_EQ(hex(x.data(), x.size()), halvo_tool::kDefaultModelCheckXor);
  for (uint32_t n : {0u, 1u, 1023u})
    EXPECT_EQ(m.digest(zero, n),
              halvo_test::reference_digest(4, 256, 1024, m.get().weights, zero, n));
}

TEST_F(Tool, BenchSelfChecks) {
  const std::string def = gen("default.hlvo", 4, 256, 1024, "0");
  const std::string ok = "\"result\": \"OK\"";
  const std::string xor_field = std::string("\"xor\": \"") + halvo_tool::kDefaultModelCheckXor;
  for (const char *threads : {"1", "3"}) {
    const tool_result r =
        run_tool({"bench", def, "--threads", threads, "--seconds", "0.1", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(ok), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(xor_field), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"batch_size\": " + std::to_string(halvo_tool::kBatch)),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"evaluators_agree\": true"), std::string::npos) << r.out;
  }
  tool_result r = run_tool({"bench", def, "--threads", "2", "--seconds", "0.1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("OK: matches the reference for the default model"), std::string::npos)
      << r.out;

  const std::string other = gen("other.hlvo", 1, 64, 8, "1");
  r = run_tool({"bench", other, "--threads", "2", "--seconds", "0.1", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"result\": \"none\""), std::string::npos) << r.out;
  const size_t at = r.out.find("\"xor\": \"");
  ASSERT_NE(at, std::string::npos);
  const std::string other_xor = r.out.substr(at + 8, 64);

  r = run_tool({"bench", other, "--seconds", "0.1", "--expect", other_xor});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("OK: matches the expected value"), std::string::npos) << r.out;

  std::string wrong = other_xor;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  r = run_tool({"bench", other, "--seconds", "0.1", "--expect", wrong});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("MISMATCH: expected " + wrong), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("MISMATCH"), std::string::npos) << r.err;
}

TEST_F(Tool, ErrorsNameTheCauseAndExitStatus) {
  const std::string good = gen("good.hlvo", 1, 64, 1, "0");
  const auto header_file = [&](const std::string &name, int32_t l, int32_t n, int32_t m,
                               size_t size) {
    std::vector<unsigned char> bytes = halvo_test::model_header(l, n, m);
    bytes.resize(size);
    halvo_test::write_file(dir_.file(name), bytes);
    return dir_.file(name);
  };
  std::vector<unsigned char> magic = halvo_test::model_header(1, 64, 1);
  magic[4] = '2';
  magic.resize(408);
  halvo_test::write_file(dir_.file("magic.hlvo"), magic);
  halvo_test::write_file(dir_.file("empty.hlvo"), {});
  halvo_test::write_file(dir_.file("short.hlvo"), std::vector<unsigned char>(10));

  const std::string zeros(64, '0');
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      // Usage errors.
      {{}, 2, "A subcommand is required"},
      {{"frob"}, 2, "unknown command 'frob'"},
      {{"info", good, "--bogus"}, 2, "--bogus"},
      {{"hash", good}, 2, "--seed is required"},
      {{"hash", good, "--seed", "zz" + zeros.substr(2)}, 2, "--seed: 'zz0000"},
      {{"hash", good, "--seed", "0123"}, 2, "--seed must be 64 hex digits (32 bytes), got 4"},
      {{"hash", good, "--seed", zeros, "--nonce", "4294967296"},
       2,
       "--nonce: 4294967296 is out of range (0 to 4294967295)"},
      {{"hash", good, "--seed", zeros, "--nonce", "99999999999999999999999"}, 2, "out of range"},
      {{"hash", good, "--seed", zeros, "--nonce", "-1"}, 2, "--nonce"},
      {{"hash", good, "--seed", zeros, "--nonce", "0x"}, 2, "--nonce: '0x' is not a number"},
      {{"hash", good, "--seed", zeros, "--nonce", "4294967295", "--count", "2"},
       2,
       "--count: 2 is out of range (1 to 1)"},
      {{"hash", good, "--seed", zeros, "--count", "0"}, 2, "--count: 0 is out of range"},
      {{"verify", good, "--seed", zeros, "--nonce", "1", "--digest", zeros + "00"},
       2,
       "--digest must be 64 hex digits (32 bytes), got 66"},
      {{"search", good, "--seed", zeros, "--zero-bits", "257"},
       2,
       "--zero-bits: 257 is out of range"},
      {{"search", good, "--seed", zeros, "--zero-bits", "1", "--threads", "0"},
       2,
       "--threads: 0 is out of range"},
      {{"bench", good, "--seconds", "0"}, 2, "--seconds: 0 is out of range"},
      {{"bench", good, "--seconds", "soon"}, 2, "--seconds: 'soon' is not a number"},
      {{"gen", dir_.file("x.hlvo"), "--layers", "1", "--dim", "64", "--hidden", "1", "--seed",
        "12345678901234567"},
       2,
       "--seed must be 1 to 16 hex digits (a 64-bit value), got 17"},
      // Files that cannot be used.
      {{"info", dir_.file("missing.hlvo")},
       1,
       "cannot open " + dir_.file("missing.hlvo") + ": No such file or directory"},
      {{"info", dir_.path()}, 1, "is a directory"},
      {{"info", dir_.file("empty.hlvo")}, 1, "too short to be a model: 0 bytes"},
      {{"info", dir_.file("short.hlvo")}, 1, "too short to be a model: 10 bytes"},
      {{"info", dir_.file("magic.hlvo")}, 1, "its magic is 484c564f32000000"},
      {{"info", header_file("l0.hlvo", 0, 64, 1, 408)}, 1, "bad header: layers is 0"},
      {{"info", header_file("d32.hlvo", 1, 32, 1, 408)},
       1,
       "bad header: dim is 32, must be a multiple of 64"},
      {{"info", header_file("hneg.hlvo", 1, 64, -1, 408)}, 1, "bad header: hidden is -1"},
      {{"info", header_file("huge.hlvo", 1 << 30, 1 << 30, 8, 24)},
       1,
       "more than 64 bits can count"},
      {{"info", header_file("long.hlvo", 1, 64, 1, 409)},
       1,
       "wrong size for 1 layers, dim 64, hidden 1: expected 408 bytes, found 409 (1 byte too "
       "many)"},
      {{"hash", header_file("cut.hlvo", 2, 64, 1, 408), "--seed", zeros},
       1,
       "expected 792 bytes, found 408 (384 bytes short)"},
  };
  for (const auto &c : cases) {
    const tool_result r = run_tool(c.args);
    std::string line;
    for (const std::string &a : c.args) line += a + " ";
    EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << line << "\n" << r.err;
    EXPECT_EQ(r.out, "") << line;
  }

  tool_result r = run_tool({"hash", good, "--seed", zeros}, {0, "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write the output: No space left on device"), std::string::npos)
      << r.err;

  r = run_tool({"hash", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("--seed"), std::string::npos);
  r = run_tool({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.out.empty());
}

}  // namespace
