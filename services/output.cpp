#include "output.h"

#include <limits.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "errors.h"

namespace halvo_services {
namespace {

// Lines collect up to this many bytes before they are written.
constexpr size_t kOutputBlock = size_t{1} << 16;

// The gate of standard output: idle, a write in progress, or sealed for
// good by a handler that ends the process.
enum gate_state { kIdle, kWriting, kSealed };
std::atomic<int> output_gate{kIdle};
// seal_output runs in signal handlers, where an atomic that used a lock could deadlock.
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

void line_output::put(std::string_view text) {
  pending_ += text;
  if (pending_.size() >= kOutputBlock) {
    const size_t last = pending_.rfind('\n');
    if (last != std::string::npos) write_lines(last + 1);
  }
}

void line_output::flush() {
  const size_t last = pending_.rfind('\n');
  if (last != std::string::npos) write_lines(last + 1);
}

namespace {

// How long a write waiting on a full pipe sleeps between looks at its
// stop request: the signal that sets it goes to another thread.
constexpr int kStopPollMs = 20;

// Waits until `fd` takes a write: false when the stop request is set
// while it would not. Output that flows goes on after a stop, so that a
// run's last lines and summary still leave.
bool wait_writable(int fd, const std::atomic<bool> &give_up) {
  for (;;) {
    pollfd p = {fd, POLLOUT, 0};
    const int n = poll(&p, 1, kStopPollMs);
    // Ready, or a descriptor poll cannot wait on: the write says what it is.
    if (n > 0 || (n < 0 && errno != EINTR)) return true;
    if (give_up.load(std::memory_order_relaxed)) return false;
  }
}

}  // namespace

int write_whole_lines(int fd, std::string_view text, const std::atomic<bool> *give_up,
                      size_t *written) {
  size_t done = 0;
  int err = 0;
  bool holding = false;
  while (done < text.size()) {
    // Pieces of at most PIPE_BUF bytes that end at a line end: a pipe takes
    // each whole or not at all, even when the process is killed mid-write,
    // and one that polls writable takes a piece without blocking.
    const std::string_view rest = text.substr(done);
    size_t piece = rest.size();
    if (piece > PIPE_BUF) {
      // The last line end within PIPE_BUF, else the first one after it.
      size_t lf = rest.substr(0, PIPE_BUF).rfind('\n');
      if (lf == std::string_view::npos) lf = rest.find('\n');
      if (lf != std::string_view::npos) piece = lf + 1;
    }
    if (give_up != nullptr && !holding && !wait_writable(fd, *give_up)) {
      err = EINTR;
      break;
    }
    // The gate is held from a line end to a line end: between two pieces
    // written whole, a handler ending the process may seal the output.
    int idle = kIdle;
    if (!holding && !output_gate.compare_exchange_strong(idle, kWriting)) {
      // Sealed: the process is ending on another thread.
      for (;;) pause();
    }
    holding = true;
    const ssize_t w = write(fd, text.data() + done, piece);
    const int write_errno = errno;
    if (w > 0) done += static_cast<size_t>(w);
    if (done > 0 && text[done - 1] == '\n') {
      output_gate.store(kIdle);
      holding = false;
    }
    if (w < 0 && write_errno == EINTR &&
        (give_up == nullptr || !give_up->load(std::memory_order_relaxed)))
      continue;
    if (w < 0) {
      err = write_errno;
      break;
    }
  }
  if (holding) output_gate.store(kIdle);
  if (written != nullptr) *written = done;
  return err;
}

void line_output::write_lines(size_t n) {
  if (before_write_) before_write_();
  size_t done = 0;
  const int err =
      write_whole_lines(STDOUT_FILENO, std::string_view(pending_).substr(0, n), stop_, &done);
  pending_.erase(0, done);
  if (err == EINTR && stop_ != nullptr && stop_->load(std::memory_order_relaxed))
    throw output_stopped();
  if (err != 0) throw failure(system_message("cannot write the output", err));
}

line_output &standard_output() {
  static line_output out;
  return out;
}

std::string format(const char *fmt, ...) {
  va_list args, again;
  va_start(args, fmt);
  // The measuring pass uses up args, so the second pass needs its own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  std::vsnprintf(s.data(), s.size() + 1, fmt, again);
  va_end(again);
  return s;
}

void seal_output() {
  for (;;) {
    int idle = kIdle;
    // A failed exchange stores the state it found in idle, so an already sealed gate counts as
    // success.
    if (output_gate.compare_exchange_strong(idle, kSealed) || idle == kSealed) return;
    const timespec pause_for = {0, 1000000};
    nanosleep(&pause_for, nullptr);
  }
}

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

std::string si(double v) {
  static const char *prefixes[] = {"", " k", " M", " G", " T", " P", " E"};
  size_t p = 0;
  // The limit is 999.5 because 999.7 would round to "1000"; it becomes "1.00 k" instead.
  while (std::fabs(v) >= 999.5 && p + 1 < std::size(prefixes)) {
    v /= 1000;
    p++;
  }
  char buf[32];
  // The limits sit where rounding adds a digit: 9.996 gives "10.0", not "10.00".
  const int decimals = std::fabs(v) >= 99.95 ? 0 : std::fabs(v) >= 9.995 ? 1 : 2;
  std::snprintf(buf, sizeof buf, "%.*f%s", decimals, v, prefixes[p]);
  return buf;
}

std::string binary_amount(uint64_t bytes) {
  static const char *units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(bytes) / 1024;
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    u++;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", v, units[u]);
  return text;
}

std::string byte_count(uint64_t bytes) {
  const std::string s = std::to_string(bytes) + " bytes";
  return bytes < 1024 ? s : s + " (" + binary_amount(bytes) + ")";
}

std::string duration(double seconds) {
  struct unit {
    double seconds;
    const char *name;
  };
  static const unit units[] = {
      {3600.0 * 24 * 365.25, "years"}, {3600.0 * 24, "days"}, {3600, "h"}, {60, "min"}};
  char buf[48];
  // Largest unit first, so 5400 seconds skips years and days and gives "1.5 h".
  for (const unit &u : units) {
    if (seconds >= u.seconds) {
      std::snprintf(buf, sizeof buf, "%.3g %s", seconds / u.seconds, u.name);
      return buf;
    }
  }
  std::snprintf(buf, sizeof buf, "%.2g s", seconds);
  return buf;
}

// Runs of spaces collapse and newlines are kept; a word longer than width stays whole on its own
// line.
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
    // The 1 is the joining space: at width 10, a 5-character line takes a 4-character word but not
    // a 5-character one.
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

}  // namespace halvo_services
