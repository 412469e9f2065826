// A one-line progress display on a terminal's stderr.
#ifndef HALVO_TOOL_PROGRESS_LINE_H
#define HALVO_TOOL_PROGRESS_LINE_H

#include <string>

namespace halvo_tool {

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
