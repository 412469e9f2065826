// Formatting shared by the commands: hex, JSON strings, rates with SI
// prefixes, and a one-line progress display on a terminal.
#ifndef HALVO_TOOLS_OUTPUT_H
#define HALVO_TOOLS_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvo_tool {

// Lower-case hex, byte 0 first.
std::string hex_bytes(const unsigned char *bytes, size_t n);

// Sixteen lower-case hex digits, most significant first.
std::string hex_u64(uint64_t v);

// A double-quoted JSON string.
std::string json_string(std::string_view s);

// "12.3 M", "456 k", "7.89 G": three significant digits and an SI prefix.
std::string si(double v);

// "6291480 bytes (6.0 MiB)".
std::string byte_count(uint64_t bytes);

// "1.2 s", "3 min", "4.5 h", "2.1 years": a rough duration for estimates.
std::string duration(double seconds);

// Breaks `text` into lines of at most `width` characters at spaces; blank
// lines separate paragraphs.
std::string wrap(std::string_view text, size_t width = 79);

bool stderr_is_terminal();

// Rewrites the current stderr line; finish() ends it.
class progress_line {
 public:
  progress_line() = default;
  ~progress_line() { finish(); }
  progress_line(const progress_line &) = delete;
  progress_line &operator=(const progress_line &) = delete;

  void show(const std::string &text);
  void finish();

 private:
  bool shown_ = false;
};

}  // namespace halvo_tool

#endif
