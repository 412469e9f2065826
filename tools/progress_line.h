// A one-line progress display on a terminal's stderr, and the time left
// that the search's line shows.
#ifndef HALVO_TOOL_PROGRESS_LINE_H
#define HALVO_TOOL_PROGRESS_LINE_H

#include <cstdint>
#include <string>

namespace halvo_tool {

bool stderr_is_terminal();

// The time a search for `zero_bits` zero bits takes, at `rate` tries a
// second, from `tried` tries to the 2^zero_bits expected for a hit, as the
// progress line says it: ", 2^K expected, about T left"; ", past the 2^K
// expected" once the tries are there; nothing while the rate is unknown.
std::string expected_left(uint64_t tried, int zero_bits, double rate);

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
