// What the tests of the halvo program share: the test seed, hex, files and
// directories, the library's own digests to compare with, JSON parsing of
// the program's output, watching a running program, and the fixture that
// writes models with the program itself.
#ifndef HALVO_TEST_TOOL_FIXTURE_H
#define HALVO_TEST_TOOL_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "halvo.h"
#include "run_tool.h"
#include "test_files.h"

namespace halvo_test {

// Bytes 0 to 31, as 64 hex digits and as bytes.
extern const std::string kSeedHex;
std::array<unsigned char, 32> seed_bytes();

std::string hex(const unsigned char *p, size_t n);
std::string hex64(uint64_t v);

std::vector<unsigned char> read_file(const std::string &path);
// The names in a directory, "." and ".." left out.
std::vector<std::string> entries(const std::string &dir);

// The library's digests, for comparison with the program's.
class library_model {
 public:
  explicit library_model(const std::string &path) { status_ = halvo_open(path.c_str(), &m_); }
  ~library_model() { halvo_close(&m_); }
  library_model(const library_model &) = delete;
  library_model &operator=(const library_model &) = delete;
  int status() const { return status_; }
  const halvo_model &get() const { return m_; }
  std::array<unsigned char, 32> digest(const unsigned char *seed, uint32_t nonce) const;

 private:
  halvo_model m_;
  int status_;
};

bool low_bits_zero(const std::array<unsigned char, 32> &d, int k);

// The JSON document `text`; a parse error fails the test and gives null.
nlohmann::json parse_json(const std::string &text);
// Each line of `text` as a JSON document.
std::vector<nlohmann::json> parse_json_lines(const std::string &text);

// Wait up to 20 s until process `pid` maps `path`, or holds a descriptor
// of a file in `dir`; false if it never did.
bool wait_until_mapped(pid_t pid, const std::string &path);
bool wait_until_writing_in(pid_t pid, const std::string &dir);
// Wait up to 20 s until process `pid` runs at least `n` threads (a command
// starts its workers only once its model is open); false if it never did.
bool wait_until_threads(pid_t pid, int n);
// Wait up to 20 s until the file at `path` is not empty.
bool wait_until_written(const std::string &path);

// The program run with `args`, its stdout a FIFO at `fifo` of one page that
// nothing reads, so that the first lines fill it and the output waits;
// `sig` sent once lines are there. Its result, and what the FIFO then holds.
struct stopped_run {
  tool_result result;
  std::string out;
};
stopped_run stop_while_output_waits(const std::vector<std::string> &args, const std::string &fifo,
                                    int sig);

class Tool : public ::testing::Test {
 protected:
  // A model written by the program itself.
  std::string gen(const std::string &name, int layers, int dim, int hidden,
                  const std::string &seed);

  temp_dir dir_;
};

}  // namespace halvo_test

#endif
