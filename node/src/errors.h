// The failures the addon reports, as C++ exceptions that the entry points
// turn into JavaScript errors: a HalvoError for what concerns a model file,
// a TypeError or RangeError for an argument.
#ifndef HALVO_NODE_ERRORS_H
#define HALVO_NODE_ERRORS_H

#include <optional>
#include <stdexcept>
#include <string>

namespace halvo_node {

// A HalvoError: `code` is 'HALVO_ERR_SIZE' and the like for a file that
// halvo_open refused (then `status` is its status), 'HALVO_ERR_CLOSED',
// 'HALVO_ERR_CHANGED' or 'HALVO_ERR_WRITE' otherwise. The shared model's
// failures (shared_model.h) become HalvoErrors too.
class halvo_error : public std::runtime_error {
 public:
  halvo_error(std::string code, const std::string &message, std::string path,
              std::optional<int> status = std::nullopt)
      : std::runtime_error(message),
        code_(std::move(code)),
        path_(std::move(path)),
        status_(status) {}
  const std::string &code() const { return code_; }
  const std::string &path() const { return path_; }
  std::optional<int> status() const { return status_; }

 private:
  std::string code_;
  std::string path_;
  std::optional<int> status_;
};

class type_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class range_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A Node-API call failed; the JavaScript exception it left pending, if
// any, is the one to report.
class napi_failed : public std::exception {
 public:
  const char *what() const noexcept override { return "a Node-API call failed"; }
};

}  // namespace halvo_node

#endif
