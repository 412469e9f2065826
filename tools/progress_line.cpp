#include "progress_line.h"

#include <unistd.h>

#include <cstdio>

namespace halvo_tool {

bool stderr_is_terminal() {
  return isatty(STDERR_FILENO) == 1;
}

void progress_line::show(const std::string &text) {
  // \r plus "erase to end of line" keeps a shorter line from leaving debris.
  std::fprintf(stderr, "\r%s\033[K", text.c_str());
  std::fflush(stderr);
  shown_ = true;
}

void progress_line::finish() {
  if (shown_) std::fputs("\n", stderr);
  shown_ = false;
}

}  // namespace halvo_tool
