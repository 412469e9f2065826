// Models in and out: opening a model for a command (and saying in words why
// a refused file was refused), the shape rules as messages, and writing a
// generated model. The writer needs nothing of the command line, so other
// front ends can link it from halvo_tool_core.
#ifndef HALVO_SERVICES_MODEL_IO_H
#define HALVO_SERVICES_MODEL_IO_H

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "errors.h"  // failure, which every refusal throws
#include "halvo.h"
#include "model/model_format.h"

namespace halvo_tool {

// An open model for the length of a command, closed on every way out.
class open_model {
 public:
  // Throws failure naming the cause when the path is not a regular file
  // (a FIFO, a device: refused without blocking) or the library refuses
  // the file: the library reports only a status, so the file itself is
  // looked at to name the rule that failed. While open, the model is
  // watched for a SIGBUS (watch_model_mapping).
  explicit open_model(const std::string &path);
  ~open_model();
  open_model(const open_model &) = delete;
  open_model &operator=(const open_model &) = delete;

  const halvo_model &get() const { return model_; }
  halvo::model_shape shape() const { return {model_.layers, model_.dim, model_.hidden}; }
  const std::string &path() const { return path_; }

  // Throws failure "the model changed while in use: ..." unless the path
  // still names the file that was opened, with its size and modification
  // time, and its fingerprint where its status change time moved (a write
  // with the modification time put back) or where that is cheap: a file of
  // at most 64 MiB, or a command that has run ten times as long as the
  // opening (whose one pass over the file is the cost of another). Every
  // command that evaluates calls it before it reports its result.
  void check_unchanged() const;

  // The check for streamed output, before each piece leaves: the same, but
  // the fingerprint only where the status change time moved since the last
  // check, so that a piece costs a stat. One thread at a time.
  void check_current() const;

  // Throws failure unless the fingerprint is `expected` (--fingerprint).
  void check_fingerprint(uint64_t expected) const;

 private:
  failure changed(const std::string &what) const;
  // The path, the size and the modification time, without the fingerprint;
  // returns the file's status now.
  struct stat check_identity() const;
  void check_fingerprint_unchanged() const;

  std::string path_;
  halvo_model model_;
  struct stat opened_;
  // The status change time the fingerprint was last found right for.
  mutable struct timespec fingerprinted_ctime_;
  double open_seconds_;
  std::chrono::steady_clock::time_point opened_at_;
};

// "1 layer, dim 64, hidden 1" or "4 layers, dim 256, hidden 1024".
std::string shape_text(const halvo::model_shape &s);

// Why no model file of this shape can be written, or nothing: a dimension
// rule it breaks, or a size beyond 64 bits or beyond what a file can hold.
std::optional<std::string> model_size_problem(const halvo::model_shape &s);

// 6*L*N*M and 3*L*N*M: what one digest reads and multiplies. The shape must
// have a size (model_file_size without fault).
uint64_t weight_bytes_per_digest(const halvo::model_shape &s);
uint64_t multiply_adds_per_digest(const halvo::model_shape &s);

// The weights of a generated model: the byte stream of splitmix64 started
// from a 64-bit seed. Each step adds 0x9e3779b97f4a7c15 to the state and
// mixes the new state (halvo::mix); each output goes to the file as 8
// little-endian bytes, so output k holds int16 weights 4k to 4k+3, least
// significant 16 bits first.
class weight_stream {
 public:
  explicit weight_stream(uint64_t seed) : state_(seed) {}

  // Writes the next `words` outputs as 8 * words bytes.
  void fill(unsigned char *out, size_t words);

 private:
  uint64_t state_;
};

struct write_options {
  bool replace = false;  // replace an existing regular file at the path
  // How the caller's user asks for `replace`, for the failure that refuses
  // an existing file: "PATH exists; " and this.
  std::string replace_hint = "pass replace to overwrite it";
  // Called after each chunk with the bytes written so far and the total.
  std::function<void(uint64_t written, uint64_t total)> progress;
  // Polled between chunks and after failed writes; true abandons the model
  // with the failure "interrupted; PATH was not written".
  std::function<bool()> stop;
  // Called once the model is complete and synced, just before it is moved
  // into place; a failure it throws abandons the model, so that a report
  // that cannot be given leaves no model behind.
  std::function<void()> before_placing;
};

// Writes the model of this shape whose weights are weight_stream(seed) to
// `path` and returns its size in bytes. The header goes first, then the
// weights in chunks of 1 MiB, into an unnamed file in the directory of
// `path` (O_TMPFILE), which is synced and linked into place only when
// complete, so that nothing is left behind whatever ends the process;
// where the file system has no unnamed files, into PATH.<pid>.tmp, which
// only SIGKILL can leave. Only a regular file is replaced, never a
// directory, a device, a FIFO or a symbolic link (nor the link's target),
// and only with `replace`; without it a file that appears at `path`
// meanwhile is kept. Throws failure naming the cause (a shape
// model_size_problem refuses, an existing file, a full disk, a stop) with
// the temporary file removed and `path` untouched. A process under a
// file-size limit should ignore SIGXFSZ, so that passing it is a failure
// rather than death with the temporary file left behind.
uint64_t write_model(const std::string &path, const halvo::model_shape &shape, uint64_t seed,
                     const write_options &options = {});

}  // namespace halvo_tool

#endif
