/*
 * Turns option text into bytes, integers, thread counts and seconds, or throws with a message that
 * quotes the text. The hex and integer parsers scan every character before they look at length or
 * range, so a stray character is reported first and the conversion after it can rely on valid
 * digits. Thread counts and fingerprints add their own rules, then pass the text to the general
 * integer parsers. Seconds are converted first and checked afterwards.
 */
#include "values.h"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "cores.h"

namespace halvo_services {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Control bytes as \xNN: a message goes to a terminal, and one that held a
// NUL would end there once it is read back as a C string (what()).
std::string quoted(std::string_view text) {
  std::string s(1, '\'');
  for (const char c : text) {
    // Unsigned first: where char is signed, a byte from 0x80 up would be negative and pass for a
    // control byte. Such bytes are copied unchanged; a newline becomes \x0a.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      static const char digits[] = "0123456789abcdef";
      s += "\\x";
      s += digits[byte >> 4];
      s += digits[byte & 15];
    } else {
      s += c;
    }
  }
  s += '\'';
  return s;
}

// The index i counts from 0 in the whole text, any prefix included; the message counts from 1.
[[noreturn]] void bad_hex_digit(std::string_view option, std::string_view text, size_t i) {
  throw usage_error(std::string(option) + ": " + quoted(text) + " is not hex: " +
                    quoted(text.substr(i, 1)) + " at position " + std::to_string(i + 1));
}

// A bare "0x" is not a prefix, so its x is then refused as a digit.
bool has_hex_prefix(std::string_view text) {
  return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

}  // namespace

template <size_t N>
std::array<unsigned char, N> parse_hex_bytes(std::string_view option, std::string_view text) {
  for (size_t i = 0; i < text.size(); i++)
    if (hex_value(text[i]) < 0) bad_hex_digit(option, text, i);
  if (text.size() != 2 * N)
    throw usage_error(std::string(option) + " must be " + std::to_string(2 * N) + " hex digits (" +
                      std::to_string(N) + " bytes), got " + std::to_string(text.size()));
  std::array<unsigned char, N> out{};
  // The first digit of a pair is the high half: "a7" gives 10 << 4 | 7 = 167.
  for (size_t i = 0; i < N; i++)
    out[i] = static_cast<unsigned char>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
  return out;
}

// The template's body is visible only here, so other sources can link to this size alone; a new
// size needs its own line.
template std::array<unsigned char, 32> parse_hex_bytes<32>(std::string_view, std::string_view);

uint64_t parse_unsigned(std::string_view option, std::string_view text, uint64_t min,
                        uint64_t max) {
  const std::string range = " (" + std::to_string(min) + " to " + std::to_string(max) + ")";
  const bool hex = has_hex_prefix(text);
  const std::string_view digits = hex ? text.substr(2) : text;
  const int base = hex ? 16 : 10;
  for (size_t i = 0; i < digits.size(); i++)
    if (hex ? hex_value(digits[i]) < 0 : (digits[i] < '0' || digits[i] > '9'))
      throw usage_error(std::string(option) + ": " + quoted(text) + " is not a number" + range);
  if (digits.empty())
    throw usage_error(std::string(option) + ": " + quoted(text) + " is not a number" + range);
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // On overflow from_chars leaves value at 0, which would pass for a minimum of 0, so the error
  // code is tested too.
  if (ec == std::errc::result_out_of_range || value < min || value > max)
    throw usage_error(std::string(option) + ": " + std::string(text) + " is out of range" + range);
  (void)end;
  return value;
}

uint64_t parse_hex_u64(std::string_view option, std::string_view text) {
  const size_t skip = has_hex_prefix(text) ? 2 : 0;
  const std::string_view digits = text.substr(skip);
  for (size_t i = 0; i < digits.size(); i++)
    if (hex_value(digits[i]) < 0) bad_hex_digit(option, text, skip + i);
  // Leading zeros count towards the 16, a prefix does not. At four bits a digit, the shifts below
  // then lose nothing.
  if (digits.empty() || digits.size() > 16)
    throw usage_error(std::string(option) + " must be 1 to 16 hex digits (a 64-bit value), got " +
                      std::to_string(digits.size()));
  uint64_t value = 0;
  for (char c : digits) value = value << 4 | static_cast<uint64_t>(hex_value(c));
  return value;
}

int parse_threads(std::string_view text) {
  return text.empty() ? available_cores()
                      : static_cast<int>(parse_unsigned("--threads", text, 1, kMaxThreads));
}

std::optional<uint64_t> parse_fingerprint(const std::optional<std::string> &text) {
  if (!text) return std::nullopt;
  const std::string_view digits = *text;
  // This also refuses a "0x" prefix, at its x, before parse_hex_u64 could skip it.
  for (size_t i = 0; i < digits.size(); i++)
    if (hex_value(digits[i]) < 0) bad_hex_digit("--fingerprint", digits, i);
  if (digits.size() != 16)
    throw usage_error("--fingerprint must be 16 hex digits, as info prints it, got " +
                      std::to_string(digits.size()));
  return parse_hex_u64("--fingerprint", digits);
}

double parse_seconds(std::string_view option, std::string_view text, double max) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "5s" is caught by the end pointer;
  // it also reads "inf" and "nan", which isfinite turns away.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    throw usage_error(std::string(option) + ": " + quoted(text) + " is not a number of seconds");
  if (value <= 0 || value > max)
    throw usage_error(std::string(option) + ": " + std::string(text) +
                      " is out of range (more than 0, at most " + std::to_string(int(max)) + ")");
  return value;
}

}  // namespace halvo_services
