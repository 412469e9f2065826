// The --batch line format against the table of cases in
// tests/data/line_format_cases.tsv, which halvo.distributed's port of the format
// is held to as well: every input line of the table, written to one file,
// read back by line_reader and parsed for verify and for hash.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "line_format.h"
#include "test_files.h"

namespace {

using halvo_services::line_kind;

// A table row has no field for the seed or the digest, so a line that evaluates must carry exactly
// these: result_of compares the parsed seed with this one and, for verify, the claim with kDigest.
const std::string kSeed = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kDigest = "ffeeddccbbaa99887766554433221100f0e0d0c0b0a090807060504030201000";

struct line_case {
  int source_line;  // in the table
  std::string input, verify, hash;
};

// Takes two hex digits at a time, so "1f" gives the byte 31.
std::vector<unsigned char> bytes_of(const std::string &hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The table's input field as the bytes of the line.
std::string expand(const std::string &field) {
  std::string out;
  for (size_t i = 0; i < field.size(); i++) {
    const char c = field[i];
    if (c == '\\') {
      // at() throws when a backslash is the field's last character, where there is no escape
      // letter to read.
      const char e = field.at(++i);
      if (e == 't') {
        out += '\t';
      } else if (e == 'r') {
        out += '\r';
      } else if (e == '\\') {
        out += '\\';
      } else if (e == 'x') {
        // For \x41, i stands on the x and the two digits after it give 0x41; i then moves to the
        // last digit, and the loop's own step goes past it.
        out += static_cast<char>(std::stoi(field.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        ADD_FAILURE() << "unknown escape in " << field;
      }
    } else if (c == '$' && field.compare(i, 2, "$S") == 0) {
      out += kSeed, i += 1;
    } else if (c == '$' && field.compare(i, 2, "$D") == 0) {
      out += kDigest, i += 1;
    } else if (c == '$' && field.compare(i, 2, "$_") == 0) {
      // Exactly four decimal digits follow: $_0012 gives 12 spaces, and i ends on the final 2. A
      // dollar sign followed by anything but S, D or _ stays as it is.
      out += std::string(std::stoul(field.substr(i + 2, 4)), ' '), i += 5;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<line_case> read_table() {
  std::ifstream in(HALVO_TEST_DATA_DIR "/line_format_cases.tsv", std::ios::binary);
  std::vector<line_case> cases;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Comment and empty lines count too, so that a failure names the line as an editor shows it.
    number++;
    if (line.empty() || line[0] == '%') continue;
    // With no tab at all, a is npos and a + 1 wraps to 0; the second search is still valid, and
    // the check below rejects the line.
    const size_t a = line.find('\t'), b = line.find('\t', a + 1);
    if (a == std::string::npos || b == std::string::npos ||
        line.find('\t', b + 1) != std::string::npos) {
      ADD_FAILURE() << "table line " << number << " has not three fields";
      continue;
    }
    // Only the input is expanded; the two expected results are compared as written.
    cases.push_back(
        {number, expand(line.substr(0, a)), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return cases;
}

// What the tool makes of a line, in the table's words.
std::string result_of(const halvo_services::line_reader::line &l, line_kind kind) {
  // An overlong line is never parsed, so its result is the same for both kinds.
  if (l.too_long) return "ERROR " + halvo_services::overlong_reason();
  halvo_services::parsed_line p;
  halvo_services::parse_line(l.text, kind, p);
  switch (p.what) {
    case halvo_services::parsed_line::skip:
      return "skip";
    case halvo_services::parsed_line::malformed:
      return "ERROR " + p.reason;
    case halvo_services::parsed_line::evaluate:
      break;
  }
  EXPECT_EQ(std::vector<unsigned char>(p.pair.seed, p.pair.seed + 32), bytes_of(kSeed));
  if (kind == line_kind::verify) {
    EXPECT_EQ(std::vector<unsigned char>(p.claim.begin(), p.claim.end()), bytes_of(kDigest));
  }
  return "evaluate " + std::to_string(p.pair.nonce);
}

TEST(LineFormat, TheSharedTableOfCases) {
  const std::vector<line_case> cases = read_table();
  ASSERT_FALSE(cases.empty()) << "no cases read from " HALVO_TEST_DATA_DIR;
  const halvo_test::temp_dir dir;
  const std::string path = dir.file("lines.txt");
  {
    // The block closes the stream, so that all of it is in the file before the reader opens it.
    std::ofstream out(path, std::ios::binary);
    for (const line_case &c : cases) out << c.input << '\n';
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  halvo_services::line_reader reader(fd, path);
  halvo_services::line_reader::line l;
  for (size_t i = 0; i < cases.size(); i++) {
    ASSERT_TRUE(reader.next(l, nullptr)) << "table line " << cases[i].source_line;
    EXPECT_EQ(l.number, i + 1);
    SCOPED_TRACE("table line " + std::to_string(cases[i].source_line));
    EXPECT_EQ(result_of(l, line_kind::verify), cases[i].verify);
    EXPECT_EQ(result_of(l, line_kind::hash), cases[i].hash);
  }
  // The newline after the last case must not count as one more, empty line.
  EXPECT_FALSE(reader.next(l, nullptr));
  close(fd);
}

}  // namespace
