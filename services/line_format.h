// The line format of verify --batch and hash --batch: reading the input a
// line at a time in constant memory, parsing a line into a seed, a nonce and
// (for verify) a claimed digest, and writing the result line of each.
//
// Input: one evaluation a line, `SEED NONCE DIGEST` for verify and
// `SEED NONCE` for hash, the fields read as the options --seed, --nonce and
// --digest are and separated by spaces or tabs, blanks before and after
// allowed. A line end is LF or CR LF; a last line without one counts. Blank
// lines and lines whose first field starts with '#' are skipped. A line
// longer than kMaxLineBytes (without its line end), a comment too, is
// malformed, and so is a line with the wrong number of fields or a field the
// option would refuse.
//
// Output, one line per line that is not skipped, numbered as the input's
// lines are counted (from 1, skipped lines included):
//   verify  `LINE OK`, `LINE MISMATCH` or `LINE ERROR reason`, and, for a
//           right digest with fewer zero bits than asked, `LINE
//           TOO_FEW_ZERO_BITS N` with its count
//   hash    `DIGEST` or `LINE ERROR reason`
// or, with JSON, one object a line:
//   verify  {"line": 3, "result": "ok"}
//           {"line": 4, "result": "mismatch", "digest": "<the digest computed>"}
//           {"line": 5, "result": "error", "error": "<reason>"}
//           {"line": 6, "result": "too_few_zero_bits", "zero_bits": 13}
//   hash    {"line": 3, "digest": "..."}
//           {"line": 5, "error": "<reason>"}
#ifndef HALVO_SERVICES_LINE_FORMAT_H
#define HALVO_SERVICES_LINE_FORMAT_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "eval/eval.h"

namespace halvo_services {

enum class line_kind {
  verify,  // SEED NONCE DIGEST
  hash,    // SEED NONCE
};

// Long enough for any well-formed line with generous blanks; the bound keeps
// the reader's memory constant however long a line is.
inline constexpr size_t kMaxLineBytes = 1024;

// A reason longer than this is cut, so that every output line stays shorter
// than PIPE_BUF.
inline constexpr size_t kMaxReasonBytes = 200;

struct parsed_line {
  enum { skip, evaluate, malformed } what;
  halvo::seed_nonce pair;               // when evaluate
  std::array<unsigned char, 32> claim;  // when evaluate, for verify
  std::string reason;                   // when malformed: printable ASCII only
};

// One line without its LF (a CR before it is allowed and dropped).
void parse_line(std::string_view text, line_kind kind, parsed_line &out);

// The reason for a line over kMaxLineBytes.
std::string overlong_reason();

// Lines of a file descriptor, read in blocks into a buffer of fixed size.
// A UTF-8 byte-order mark that starts the input, as some editors write, is
// skipped; anywhere else it is part of its line.
class line_reader {
 public:
  // `name` is for messages ("standard input", a path); `stop`, where set,
  // is a request to stop that a signal breaking a wait is checked against.
  line_reader(int fd, std::string name, const std::atomic<bool> *stop = nullptr);

  struct line {
    uint64_t number;        // from 1
    std::string_view text;  // without LF; empty when too_long
    bool too_long;          // more than kMaxLineBytes, CR not counted
  };

  // The next line, valid until the next call; false at the end of the input
  // or when a signal broke a wait with `stop` set. Before a read
  // that would wait for input, calls `before_wait`, so that what is pending
  // can go out first. Throws failure when the input cannot be read.
  bool next(line &out, const std::function<void()> &before_wait);

 private:
  bool input_waiting() const;

  int fd_;
  std::string name_;
  const std::atomic<bool> *stop_;
  std::vector<char> buffer_;
  size_t begin_ = 0, end_ = 0;  // the bytes not yet returned
  bool at_end_ = false;
  bool at_start_ = true;  // a byte-order mark may still come
  uint64_t number_ = 0;
};

// What one line gave, for its output line.
struct line_result {
  uint64_t line;
  enum { ok, mismatch, hashed, malformed, too_few_zero_bits } what;
  const unsigned char *digest;  // the digest computed; for mismatch and hashed
  std::string_view reason;      // for malformed
  int zero_bits = 0;            // the digest's, for too_few_zero_bits
};

// Appends the output line of `r`, LF included.
void append_result(std::string &out, const line_result &r, line_kind kind, bool json);

}  // namespace halvo_services

#endif
