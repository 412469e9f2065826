/*
 * Turns a byte stream into numbered lines, lines into evaluations, and results into output text.
 * line_reader::next hands out a view into its own buffer, which parse_line must read before the
 * next call moves the bytes. parse_line reports bad input through its out parameter instead of
 * throwing, so one bad line does not end a batch. append_result keeps no state and only appends,
 * so separate threads can call it on separate strings.
 */
#include "line_format.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "json_writer.h"
#include "output.h"
#include "values.h"

namespace halvo_services {
namespace {

// Large enough that a regular file costs few reads; it always has room for
// a line at its limit with its CR.
constexpr size_t kBufferBytes = size_t{1} << 16;
static_assert(kBufferBytes > kMaxLineBytes + 1);

bool blank(char c) {
  return c == ' ' || c == '\t';
}

// Bytes outside printable ASCII as \xNN, so that a reason can go into a
// terminal or a JSON string as it is; cut at kMaxReasonBytes.
std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // Tested before each byte, so the text can pass the limit a little: 199 characters plus a
    // four-character escape make 203, and the dots bring it to 206.
    if (out.size() >= kMaxReasonBytes) {
      out += "...";
      break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

void malformed(parsed_line &out, std::string_view reason) {
  out.what = parsed_line::malformed;
  out.reason = printable(reason);
}

}  // namespace

void parse_line(std::string_view text, line_kind kind, parsed_line &out) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  const size_t want = kind == line_kind::verify ? 3 : 2;
  std::string_view fields[4];
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    if (blank(text[i])) {
      i++;
      continue;
    }
    size_t end = i;
    while (end < text.size() && !blank(text[end])) end++;
    // Fields past the fourth are counted but not stored, so the message can give the true number
    // without writing outside the array.
    if (count < std::size(fields)) fields[count] = text.substr(i, end - i);
    count++;
    i = end;
  }
  // Comes before the count check, so a comment may have any number of words. The fields are never
  // empty, which makes front() valid here.
  if (count == 0 || fields[0].front() == '#') {
    out.what = parsed_line::skip;
    return;
  }
  if (count != want) {
    const char *shape = kind == line_kind::verify ? "SEED NONCE DIGEST" : "SEED NONCE";
    return malformed(out, std::string("expected ") + std::to_string(want) + " fields, " + shape +
                              ", found " + std::to_string(count));
  }
  // The parsers report a bad field by throwing usage_error, which becomes this line's reason. The
  // pair may be half filled by then, so it counts only once `what` is set to evaluate.
  try {
    const auto seed = parse_hex_bytes<32>("seed", fields[0]);
    std::memcpy(out.pair.seed, seed.data(), seed.size());
    out.pair.nonce = static_cast<uint32_t>(parse_unsigned("nonce", fields[1], 0, UINT32_MAX));
    if (kind == line_kind::verify) out.claim = parse_hex_bytes<32>("digest", fields[2]);
  } catch (const usage_error &e) {
    return malformed(out, e.what());
  }
  out.what = parsed_line::evaluate;
}

std::string overlong_reason() {
  return "line longer than " + std::to_string(kMaxLineBytes) + " bytes";
}

line_reader::line_reader(int fd, std::string name, const std::atomic<bool> *stop)
    : fd_(fd), name_(std::move(name)), stop_(stop), buffer_(kBufferBytes) {}

bool line_reader::input_waiting() const {
  // With a zero timeout poll returns at once, and 0 means nothing is ready. End of input and
  // errors count as ready, since a read would not block on them.
  pollfd p = {fd_, POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

bool line_reader::next(line &out, const std::function<void()> &before_wait) {
  bool too_long = false;
  for (;;) {
    if (at_start_) {
      // Decided once three bytes are in, or fewer that cannot begin a mark;
      // until then the bytes held hold no line end, so the reading goes on.
      static const char bom[] = "\xef\xbb\xbf";
      const size_t held = end_ - begin_;
      // With no bytes held this compares nothing and is true, so the decision waits. A first byte
      // of 'S' settles it at once, while ef bb needs one more byte.
      const bool mark_so_far =
          std::memcmp(buffer_.data() + begin_, bom, std::min<size_t>(held, 3)) == 0;
      if (!mark_so_far || held >= 3 || at_end_) {
        if (mark_so_far && held >= 3) begin_ += 3;
        at_start_ = false;
      }
    }
    const char *start = buffer_.data() + begin_;
    const size_t held = end_ - begin_;
    const auto *lf = static_cast<const char *>(std::memchr(start, '\n', held));
    // At the end of the input, an overlong line whose bytes were all dropped is still returned, so
    // that it gets its number and its error.
    if (lf != nullptr || (at_end_ && (held > 0 || too_long))) {
      size_t length = lf != nullptr ? static_cast<size_t>(lf - start) : held;
      begin_ += lf != nullptr ? length + 1 : length;
      // 1024 bytes and a CR count as 1024 and pass; 1025 bytes without a CR do not. A too_long set
      // in an earlier round stays set, however short the tail is.
      const size_t counted = length > 0 && start[length - 1] == '\r' ? length - 1 : length;
      too_long = too_long || counted > kMaxLineBytes;
      out = {++number_, too_long ? std::string_view() : std::string_view(start, length), too_long};
      return true;
    }
    if (at_end_) return false;
    // Without its LF, a line at its limit holds kMaxLineBytes and a CR; past
    // that its bytes are of no use.
    if (held > kMaxLineBytes + 1) {
      too_long = true;
      begin_ = end_;
    }
    // At most kMaxLineBytes + 1 bytes are left to move, so the read below has room. A read of zero
    // bytes would return 0 and be taken for the end of the input.
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (before_wait && input_waiting()) before_wait();
    const ssize_t n = read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
    } else if (n == 0) {
      at_end_ = true;
    } else if (errno != EINTR) {
      // A signal without a stop request just goes round the loop and reads again.
      throw failure(system_message("cannot read " + name_, errno));
    } else if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) {
      return false;
    }
  }
}

void append_result(std::string &out, const line_result &r, line_kind kind, bool json) {
  const std::string line = std::to_string(r.line);
  const bool verify = kind == line_kind::verify;
  if (json) {
    json_object o;
    o.add("line", r.line);
    // Each case reads only the fields its outcome fills in; digest may be null for a malformed
    // line.
    switch (r.what) {
      case line_result::ok:
        o.add("result", "ok");
        break;
      case line_result::mismatch:
        o.add("result", "mismatch").add("digest", hex_bytes(r.digest, 32));
        break;
      case line_result::hashed:
        o.add("digest", hex_bytes(r.digest, 32));
        break;
      case line_result::malformed:
        if (verify) o.add("result", "error");
        o.add("error", r.reason);
        break;
      case line_result::too_few_zero_bits:
        o.add("result", "too_few_zero_bits").add("zero_bits", r.zero_bits);
        break;
    }
    out += o.line();
    return;
  }
  switch (r.what) {
    case line_result::ok:
      out += line + " OK\n";
      break;
    case line_result::mismatch:
      out += line + " MISMATCH\n";
      break;
    case line_result::hashed:
      out += hex_bytes(r.digest, 32) + "\n";
      break;
    case line_result::malformed:
      out += line + " ERROR " + std::string(r.reason) + "\n";
      break;
    case line_result::too_few_zero_bits:
      out += line + " TOO_FEW_ZERO_BITS " + std::to_string(r.zero_bits) + "\n";
      break;
  }
}

}  // namespace halvo_services
