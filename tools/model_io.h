// Models in and out: opening a model for a command (and saying in words why
// a refused file was refused), the shape rules as messages, and writing a
// generated model. The writer needs nothing of the command line, so other
// front ends can link it from halvo_tool_core.
#ifndef HALVO_TOOLS_MODEL_IO_H
#define HALVO_TOOLS_MODEL_IO_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cli.h"  // failure, which every refusal throws
#include "halvo.h"
#include "model/model_format.h"

namespace halvo_tool {

// An open model for the length of a command, closed on every way out.
class open_model {
 public:
  // Throws failure naming the cause when the library refuses the file: the
  // library reports only a status, so the file itself is looked at to name
  // the rule that failed.
  explicit open_model(const std::string &path);
  ~open_model() { halvo_close(&model_); }
  open_model(const open_model &) = delete;
  open_model &operator=(const open_model &) = delete;

  const halvo_model &get() const { return model_; }
  halvo::model_shape shape() const { return {model_.layers, model_.dim, model_.hidden}; }

 private:
  halvo_model model_;
};

// "4 layers, dim 256, hidden 1024".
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
  bool replace = false;  // replace an existing file at the path
  // How the caller's user asks for `replace`, for the failure that refuses
  // an existing file: "PATH exists; " and this.
  std::string replace_hint = "pass replace to overwrite it";
  // Called after each chunk with the bytes written so far and the total.
  std::function<void(uint64_t written, uint64_t total)> progress;
  // Polled between chunks and after failed writes; true abandons the model
  // with the failure "interrupted; PATH was not written".
  std::function<bool()> stop;
};

// Writes the model of this shape whose weights are weight_stream(seed) to
// `path` and returns its size in bytes. The header goes first, then the
// weights in chunks of 1 MiB, into PATH.<pid>.tmp beside it, which is synced
// and renamed into place only when complete; without `replace` a file that
// appears at `path` meanwhile is kept. Throws failure naming the cause (a
// shape model_size_problem refuses, an existing file, a full disk, a stop)
// with the temporary file removed and `path` untouched. A process under a
// file-size limit should ignore SIGXFSZ, so that passing it is a failure
// rather than death with the temporary file left behind.
uint64_t write_model(const std::string &path, const halvo::model_shape &shape, uint64_t seed,
                     const write_options &options = {});

}  // namespace halvo_tool

#endif
