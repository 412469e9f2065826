#include "progress_line.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "output.h"

namespace halvo_tool {

bool stderr_is_terminal() {
  return isatty(STDERR_FILENO) == 1;
}

std::string expected_left(uint64_t tried, int zero_bits, double rate) {
  if (!(rate > 0)) return "";
  const double expected = std::ldexp(1.0, zero_bits);
  const std::string tries = "2^" + std::to_string(zero_bits) + " expected";
  const double left = expected - static_cast<double>(tried);
  if (left <= 0) return ", past the " + tries;
  const double seconds = left / rate;
  if (seconds < 1) return ", " + tries + ", under a second left";
  return ", " + tries + ", about " + halvo_services::duration(seconds) + " left";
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
