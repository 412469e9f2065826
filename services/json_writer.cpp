/*
 * Builds JSON text by appending to one growing string, so members come out in call order and a key
 * added twice appears twice. The add overloads turn their value into JSON text and end in raw,
 * which alone places separators and keys. Keys and string values both pass through json_string,
 * where utf8_length decides which bytes are copied.
 */
#include "json_writer.h"

#include <cstdio>

#include "output.h"

namespace halvo_services {
namespace {

// The length of the sequence at s[i] when it is well-formed UTF-8 (no
// overlong form, no surrogate, nothing above U+10FFFF), else 0.
size_t utf8_length(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t n;
  // After e0, a second byte under a0 would encode less than U+0800, which fits two bytes; after
  // ed, one over 9f would give a surrogate.
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (i + n > s.size() || byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; k++)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
  return n;
}

}  // namespace

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = utf8_length(s, i);
    // Steps one byte, so a valid character right after a bad byte survives: input ending in e2 82
    // gives two replacements.
    if (n == 0) {
      out += "\\ufffd";
      i++;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      i++;
    } else if (c < 0x20 || c == 0x7f) {
      out += format("\\u%04x", c);
      i++;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out + "\"";
}

json_object &json_object::raw(std::string_view key, std::string_view json) {
  // A separator set by break_line serves one member; before the first member it is dropped unused.
  if (!first_) text_ += separator_;
  first_ = false;
  separator_ = ", ";
  text_ += json_string(key);
  text_ += ": ";
  text_ += json;
  return *this;
}

json_object &json_object::add(std::string_view key, std::string_view value) {
  return raw(key, json_string(value));
}

json_object &json_object::add(std::string_view key, double value, const char *number_format) {
  char buf[64];
  std::snprintf(buf, sizeof buf, number_format, value);
  return raw(key, buf);
}

json_object &json_object::add(std::string_view key, const std::optional<uint64_t> &value) {
  return value ? raw(key, std::to_string(*value)) : null(key);
}

json_object &json_object::add(std::string_view key, const std::optional<std::string> &value) {
  return value ? add(key, std::string_view(*value)) : null(key);
}

json_object &json_object::break_line(std::string_view indent) {
  separator_ = ",\n";
  separator_ += indent;
  return *this;
}

}  // namespace halvo_services
