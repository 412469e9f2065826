// JSON as every front end prints it, written in one place: an object's
// members in the order they are added, as {"key": value, "key": value}, on
// one line unless a member is put on a line of its own.
#ifndef HALVO_SERVICES_JSON_WRITER_H
#define HALVO_SERVICES_JSON_WRITER_H

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvo_services {

// A double-quoted JSON string. Bytes that are not part of valid UTF-8 (a
// path need not be) become \ufffd, the replacement character, so that every
// line parses.
std::string json_string(std::string_view s);

class json_object {
 public:
  // A string, escaped.
  json_object &add(std::string_view key, std::string_view value);
  json_object &add(std::string_view key, const char *value) {
    return add(key, std::string_view(value));
  }
  json_object &add(std::string_view key, const std::string &value) {
    return add(key, std::string_view(value));
  }
  template <std::integral T>
  requires(!std::same_as<T, bool>) json_object &add(std::string_view key, T value) {
    return raw(key, std::to_string(value));
  }
  json_object &add(std::string_view key, bool value) { return raw(key, value ? "true" : "false"); }
  // A number written with a printf format for one double, such as "%.3f".
  json_object &add(std::string_view key, double value, const char *format);
  // null when empty.
  json_object &add(std::string_view key, const std::optional<uint64_t> &value);
  json_object &add(std::string_view key, const std::optional<std::string> &value);
  json_object &null(std::string_view key) { return raw(key, "null"); }
  // A value already written as JSON, such as another object's text().
  json_object &raw(std::string_view key, std::string_view json);
  // The next member starts a line of its own, after `indent`.
  json_object &break_line(std::string_view indent = " ");

  // The object, closed.
  std::string text() const { return text_ + "}"; }
  // The object, closed, and a line end.
  std::string line() const { return text_ + "}\n"; }
  // The members so far without the closing brace, for an object whose last
  // member a command streams (hash's list of digests).
  const std::string &open_text() const { return text_; }

 private:
  std::string text_ = "{";
  bool first_ = true;
  std::string separator_ = ", ";
};

}  // namespace halvo_services

#endif
