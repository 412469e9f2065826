// Output shared by the commands: standard output in whole lines, hex and
// rates with SI prefixes. JSON is json_writer.h's; the tool's progress
// display is its own.
#ifndef HALVO_SERVICES_OUTPUT_H
#define HALVO_SERVICES_OUTPUT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "errors.h"

namespace halvo_services {

// Standard output as whole lines: text is collected and written with
// write(2) only up to its last newline, so a reader of the output never
// sees half a line, even when the process ends abruptly (seal_output).
// One thread writes at a time.
class line_output {
 public:
  // Appends text; writes the complete lines once enough have collected.
  void put(std::string_view text);
  // Writes every complete line collected, for a reader waiting on a pipe.
  // Throws failure "cannot write the output: ..." on an error.
  void flush();

  // Called before each write of lines, when set; a failure it throws (a
  // model that changed) leaves the lines unwritten. See output_check.
  void set_before_write(std::function<void()> check) { before_write_ = std::move(check); }

  // Forgets the lines collected and not yet written: results refused.
  void discard() { pending_.clear(); }
  // The bytes put and not yet written: the last ones put.
  size_t unwritten() const { return pending_.size(); }

  // Where set, a request to stop (the tool's interrupt): a write waiting
  // on a reader gives up once it is set, with output_stopped.
  void set_stop(const std::atomic<bool> *stop) { stop_ = stop; }

 private:
  void write_lines(size_t n);
  std::string pending_;
  std::function<void()> before_write_;
  const std::atomic<bool> *stop_ = nullptr;
};

// A write given up on the stop request; the lines not written are kept.
class output_stopped : public failure {
 public:
  output_stopped() : failure("interrupted while the output waited for its reader") {}
};

// The process's standard output; every command writes through it.
line_output &standard_output();

// While it lives, standard output runs `check` before each write of lines,
// so that streamed results of a model that changed do not leave.
class output_check {
 public:
  explicit output_check(std::function<void()> check) {
    standard_output().set_before_write(std::move(check));
  }
  ~output_check() { standard_output().set_before_write(nullptr); }
  output_check(const output_check &) = delete;
  output_check &operator=(const output_check &) = delete;
};

// printf into a std::string.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// For a signal handler about to end the process: waits for a write of
// whole lines in progress (standard_output()'s or write_whole_lines') to
// end and keeps any other from starting, so that the output stops at a line
// boundary. Async-signal-safe.
void seal_output();

// Writes `text`, which ends at a line end, to `fd` in pieces that each end
// at a line end, while holding what seal_output waits on, so that a process
// ending on another thread never leaves a line half written. Where `give_up` is given, each
// piece waits for the descriptor to take it, looking at `give_up` every few milliseconds, and a
// write a signal broke is retried only while it is not set; a reader that does not read then
// holds up no thread past the stop. Returns 0, EINTR for a write given up, or the errno of the
// failure; `written`, when given, receives the bytes written.
int write_whole_lines(int fd, std::string_view text, const std::atomic<bool> *give_up = nullptr,
                      size_t *written = nullptr);

// Lower-case hex, byte 0 first.
std::string hex_bytes(const unsigned char *bytes, size_t n);

// Sixteen lower-case hex digits, most significant first.
std::string hex_u64(uint64_t v);

// "12.3 M", "456 k", "7.89 G": three significant digits and an SI prefix.
std::string si(double v);

// "6.0 MiB": an amount of bytes, to a tenth of its binary unit.
std::string binary_amount(uint64_t bytes);

// "6291480 bytes (6.0 MiB)".
std::string byte_count(uint64_t bytes);

// "1.2 s", "3 min", "4.5 h", "2.1 years": a rough duration for estimates.
std::string duration(double seconds);

// Breaks `text` into lines of at most `width` characters at spaces; blank
// lines separate paragraphs.
std::string wrap(std::string_view text, size_t width = 79);

}  // namespace halvo_services

#endif
