/*
 * Builds text for printing and drives a progress line on stderr. The formatters keep no state
 * between calls: they take a value and return a new string. Only progress_line remembers
 * something, namely whether a line is still open and needs its newline.
 */
#include "output.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace halvo_tool {

std::string hex_bytes(const unsigned char *bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s(2 * n, '0');
  for (size_t i = 0; i < n; i++) {
    s[2 * i] = digits[bytes[i] >> 4];
    s[2 * i + 1] = digits[bytes[i] & 15];
  }
  return s;
}

std::string hex_u64(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[7];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The limits sit where rounding would add a digit: 999.6 becomes "1.00 k" rather than "1000", and
// 99.96 prints as "100", not "100.0".
std::string si(double v) {
  static const char *prefixes[] = {"", " k", " M", " G", " T", " P", " E"};
  size_t p = 0;
  while (std::fabs(v) >= 999.5 && p + 1 < std::size(prefixes)) {
    v /= 1000;
    p++;
  }
  char buf[32];
  const int decimals = std::fabs(v) >= 99.95 ? 0 : std::fabs(v) >= 9.995 ? 1 : 2;
  std::snprintf(buf, sizeof buf, "%.*f%s", decimals, v, prefixes[p]);
  return buf;
}

// Below 1024 the exact count stands alone; 1536 gives "1536 bytes (1.5 KiB)". EiB suffices as the
// last unit, since 64 bits end at 16 EiB.
std::string byte_count(uint64_t bytes) {
  static const char *units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  std::string s = std::to_string(bytes) + " bytes";
  if (bytes < 1024) return s;
  double v = static_cast<double>(bytes) / 1024;
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    u++;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, " (%.1f %s)", v, units[u]);
  return s + buf;
}

// Units run from largest to smallest and the first that fits wins, so 5400 gives "1.5 h".
std::string duration(double seconds) {
  struct unit {
    double seconds;
    const char *name;
  };
  static const unit units[] = {
      {3600.0 * 24 * 365.25, "years"}, {3600.0 * 24, "days"}, {3600, "h"}, {60, "min"}};
  char buf[48];
  for (const unit &u : units) {
    if (seconds >= u.seconds) {
      std::snprintf(buf, sizeof buf, "%.3g %s", seconds / u.seconds, u.name);
      return buf;
    }
  }
  std::snprintf(buf, sizeof buf, "%.2g s", seconds);
  return buf;
}

// Fills lines greedily and collapses runs of spaces. With width 79 and 75 characters on the line,
// a 3-letter word still fits, while a 4-letter one needs 80 and moves down.
std::string wrap(std::string_view text, size_t width) {
  std::string out;
  size_t line = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\n') {
      out += '\n';
      line = 0;
      i++;
      continue;
    }
    if (text[i] == ' ') {
      i++;
      continue;
    }
    const size_t end = std::min(text.find_first_of(" \n", i), text.size());
    const std::string_view word = text.substr(i, end - i);
    // An empty line takes a word of any length, so one longer than the width stays whole and gets
    // no blank line before it.
    if (line > 0 && line + 1 + word.size() > width) {
      out += '\n';
      line = 0;
    }
    if (line > 0) {
      out += ' ';
      line++;
    }
    out += word;
    line += word.size();
    i = end;
  }
  return out;
}

bool stderr_is_terminal() {
  return isatty(STDERR_FILENO) == 1;
}

void progress_line::show(const std::string &text) {
  // \r plus "erase to end of line" keeps a shorter line from leaving debris.
  std::fprintf(stderr, "\r%s\033[K", text.c_str());
  std::fflush(stderr);
  shown_ = true;
}

// Clearing the flag keeps the destructor from printing a second newline after an explicit call.
void progress_line::finish() {
  if (shown_) std::fputs("\n", stderr);
  shown_ = false;
}

}  // namespace halvo_tool
