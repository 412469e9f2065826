/*
 * Opens models, explains refusals and writes generated models. When halvo_open refuses a file,
 * open_model calls open_failure_cause, which examines the file again and ends in header_cause.
 * write_model checks the shape and the target, then drives a model_writer: reserve, header,
 * weights from weight_stream, sync, close, rename. Every refusal is thrown as failure, and
 * unwinding removes the temporary file. Both directions take their shape rules from
 * halvo::model_file_size and their wording from dimension_problem and shape_text.
 */
#include "model_io.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "cli.h"
#include "eval/generator.h"
#include "output.h"

namespace halvo_tool {
namespace {

using halvo::shape_fault;

std::string plural(uint64_t n, const char *unit) {
  return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

// The broken dimension rule in words. A size beyond 64 bits is worded by
// each caller, and a shape without fault has no problem to name.
std::string dimension_problem(const halvo::model_shape &s, shape_fault fault) {
  const auto positive = [](const char *name, int32_t value) {
    return std::string(name) + " is " + std::to_string(value) + ", must be from 1 to 2147483647";
  };
  switch (fault) {
    case shape_fault::layers_not_positive:
      return positive("layers", s.layers);
    case shape_fault::dim_not_positive:
      return positive("dim", s.dim);
    case shape_fault::hidden_not_positive:
      return positive("hidden", s.hidden);
    case shape_fault::dim_not_multiple_of_64:
      return "dim is " + std::to_string(s.dim) + ", must be a multiple of 64";
    case shape_fault::none:
    case shape_fault::size_too_large:
      break;
  }
  // Reached only for the two faults without a dimension to blame; header_cause and
  // model_size_problem both deal with those before calling.
  return shape_text(s);
}

// Opening a model

class descriptor {
 public:
  explicit descriptor(int fd) : fd_(fd) {}
  ~descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  descriptor(const descriptor &) = delete;
  descriptor &operator=(const descriptor &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string header_cause(const std::string &path, const unsigned char *header, uint64_t size) {
  if (std::memcmp(header, halvo::kMagic, sizeof halvo::kMagic) != 0)
    return path + " is not a model: its magic is " + hex_bytes(header, sizeof halvo::kMagic) +
           ", a model starts with 484c564f31000000 (\"HLVO1\" and three zero bytes)";
  const halvo::model_shape s = halvo::read_header(header);
  const halvo::file_size expected = halvo::model_file_size(s);
  // expected.bytes is used only after both fault checks, since a shape with a fault has no size to
  // compare.
  if (expected.fault == shape_fault::size_too_large)
    return path + " has a bad header: a model of " + shape_text(s) +
           " would need 24 + 6*L*N*M bytes, more than 64 bits can count";
  if (expected.fault != shape_fault::none)
    return path + " has a bad header: " + dimension_problem(s, expected.fault);
  if (expected.bytes != size) {
    const uint64_t want = expected.bytes;
    // Subtracts the smaller from the larger because the values are unsigned: 6291480 wanted and
    // 6291580 found gives "(100 bytes too many)".
    const uint64_t gap = want > size ? want - size : size - want;
    return path + " has the wrong size for " + shape_text(s) + ": expected " +
           std::to_string(want) + " bytes, found " + std::to_string(size) + " (" +
           plural(gap, "byte") + (want > size ? " short)" : " too many)");
  }
  return path + " was refused, yet its header and size look right now; was it changed meanwhile?";
}

// The cause of halvo_open's `status` for `path`, as a sentence that starts
// with the path.
std::string open_failure_cause(const std::string &path, int status) {
  descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return system_message("cannot open " + path, errno);

  struct stat st;
  if (fstat(fd.get(), &st) != 0) return system_message("cannot stat " + path, errno);
  // A directory can be opened read-only, so it gets this far and has to be told apart before its
  // size is judged.
  if (S_ISDIR(st.st_mode)) return path + " is a directory, not a model file";
  const auto size = static_cast<uint64_t>(st.st_size);
  // Past this check the size is at least the header's, so the mapping below is not asked for zero
  // bytes, which mmap refuses.
  if (st.st_size < static_cast<off_t>(halvo::kHeaderSize))
    return path + " is too short to be a model: " + plural(size, "byte") +
           ", the header alone is 24";

  // The library's status has no errno with it. Mapping again may reproduce the failure and give
  // the reason; if it succeeds, the sentence stays without one.
  if (status == HALVO_ERR_MAP) {
    void *p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) return system_message("cannot map " + path, errno);
    munmap(p, size);
    return "cannot map " + path;
  }

  unsigned char header[halvo::kHeaderSize];
  size_t got = 0;
  // Continues at offset got after a short read. A read of 0 means the file ended before the header
  // was complete, although fstat had found it long enough.
  while (got < sizeof header) {
    const ssize_t n = pread(fd.get(), header + got, sizeof header - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_message("cannot read " + path, errno);
    if (n == 0) return path + " is too short to be a model: it ended while its header was read";
    got += static_cast<size_t>(n);
  }
  return header_cause(path, header, size);
}

// Writing a model

constexpr size_t kChunkBytes = size_t{1} << 20;

// The temporary file: created exclusively, removed unless renamed into
// place.
class temp_file {
 public:
  explicit temp_file(const std::string &out) {
    for (int attempt = 0;; attempt++) {
      path_ = out;
      path_ += '.';
      path_ += std::to_string(getpid());
      if (attempt > 0) {
        path_ += '-';
        path_ += std::to_string(attempt);
      }
      path_ += ".tmp";
      // O_EXCL makes open fail on an existing name, so another file is never overwritten; the loop
      // then moves on from PATH.42.tmp to PATH.42-1.tmp.
      fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0) return;
      if (errno != EEXIST || attempt == 100)
        throw failure(system_message("cannot create a temporary file beside " + out, errno));
    }
  }
  ~temp_file() {
    if (fd_ >= 0) close(fd_);
    // An empty path_ means release() was called; otherwise the partial file is deleted here,
    // whichever step threw.
    if (!path_.empty()) unlink(path_.c_str());
  }
  temp_file(const temp_file &) = delete;
  temp_file &operator=(const temp_file &) = delete;

  int fd() const { return fd_; }
  const std::string &path() const { return path_; }

  void close_file() {
    const int fd = fd_;
    // The descriptor is given up even if close fails, so the destructor does not close it twice;
    // path_ is kept so that it still deletes the file.
    fd_ = -1;
    if (close(fd) != 0) throw failure(system_message("cannot write " + path_, errno));
  }
  // After a successful rename there is nothing left to remove.
  void release() { path_.clear(); }

 private:
  std::string path_;
  int fd_ = -1;
};

// The temporary file of one model and what stops its writing.
struct model_writer {
  // Both references must outlive the writer; in write_model they are the caller's arguments.
  const std::string &out;
  const write_options &options;
  temp_file tmp;

  void check_stop() const {
    if (options.stop && options.stop()) throw failure("interrupted; " + out + " was not written");
  }

  void write_all(const unsigned char *p, size_t n) const {
    while (n > 0) {
      const ssize_t w = write(tmp.fd(), p, n);
      if (w < 0) {
        // Saved first because the stop callback is the caller's code and may change errno.
        const int err = errno;
        check_stop();
        if (err == EINTR) continue;
        throw failure(system_message("cannot write " + tmp.path(), err));
      }
      // write may take only part of the data, for instance when a signal arrives midway; the loop
      // goes on with the rest.
      p += w;
      n -= static_cast<size_t>(w);
    }
  }

  // Reserving the whole size first turns a full disk into an early failure
  // instead of one after most of a large file has been written.
  void reserve(uint64_t size) const {
    if (fallocate(tmp.fd(), 0, 0, static_cast<off_t>(size)) == 0) return;
    // These two mean that space cannot be reserved here, not that it is lacking, so writing goes
    // on without a reservation.
    if (errno == EOPNOTSUPP || errno == ENOSYS) return;
    throw failure(
        system_message("cannot make room for " + std::to_string(size) + " bytes of " + out, errno));
  }
};

// Without `replace` the rename must not replace a file that appeared while
// the model was written.
void move_into_place(const std::string &from, const std::string &to, bool replace) {
  if (replace) {
    if (rename(from.c_str(), to.c_str()) == 0) return;
  } else {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    // File systems without RENAME_NOREPLACE: link() refuses to replace too.
    if (errno == EINVAL && link(from.c_str(), to.c_str()) == 0) {
      // After link both names refer to the same file, so removing the temporary name completes the
      // move.
      unlink(from.c_str());
      return;
    }
    // If link was tried, errno is now its own, so a target that appeared is recognised on either
    // route.
    if (errno == EEXIST) throw failure(to + " appeared while it was written; left as it is");
  }
  throw failure(system_message("cannot rename " + from + " to " + to, errno));
}

void sync_directory_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  // The directory holding the entry: "a/b/m" gives "a/b", "m" gives "." and "/m" gives "/", where
  // substr would give an empty string.
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The rename has already happened, so an error here is ignored instead of reporting a model that
  // is in place as not written.
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

open_model::open_model(const std::string &path) {
  const int status = halvo_open(path.c_str(), &model_);
  // Throwing from the constructor means that the destructor does not run, so halvo_close is not
  // called on a model that failed to open.
  if (status != HALVO_OK) throw failure(open_failure_cause(path, status));
}

std::string shape_text(const halvo::model_shape &s) {
  return std::to_string(s.layers) + " layers, dim " + std::to_string(s.dim) + ", hidden " +
         std::to_string(s.hidden);
}

std::optional<std::string> model_size_problem(const halvo::model_shape &s) {
  const halvo::file_size size = halvo::model_file_size(s);
  if (size.fault == shape_fault::size_too_large)
    return "a model of " + shape_text(s) + " needs 24 + 6*L*N*M bytes, more than 64 bits can count";
  if (size.fault != shape_fault::none) return dimension_problem(s, size.fault);
  // File offsets are signed 64-bit values; this limit also keeps the off_t conversion in reserve
  // from turning negative.
  if (size.bytes > static_cast<uint64_t>(INT64_MAX))
    return "a model of " + shape_text(s) + " needs " + std::to_string(size.bytes) +
           " bytes, more than any file can hold";
  return std::nullopt;
}

uint64_t weight_bytes_per_digest(const halvo::model_shape &s) {
  // The subtraction relies on a shape without fault. For 4 layers, dim 256 and hidden 1024 it is
  // 6291480 - 24 = 6291456.
  return halvo::model_file_size(s).bytes - halvo::kHeaderSize;
}

uint64_t multiply_adds_per_digest(const halvo::model_shape &s) {
  return weight_bytes_per_digest(s) / 2;
}

void weight_stream::fill(unsigned char *out, size_t words) {
  for (size_t i = 0; i < words; i++) {
    // The addition wraps modulo 2^64. The state lasts between calls, so the bytes do not depend on
    // how the stream is cut into chunks.
    state_ += 0x9e3779b97f4a7c15u;
    const uint64_t z = halvo::mix(state_);
    for (int b = 0; b < 8; b++) out[8 * i + b] = static_cast<unsigned char>(z >> (8 * b));
  }
}

uint64_t write_model(const std::string &path, const halvo::model_shape &shape, uint64_t seed,
                     const write_options &options) {
  if (auto problem = model_size_problem(shape)) throw failure(*problem);
  const uint64_t size = halvo::model_file_size(shape).bytes;

  struct stat st;
  // lstat looks at the link itself, so a symbolic link counts as existing even when its target is
  // missing.
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw failure(path + " is a directory");
    if (!options.replace) throw failure(path + " exists; " + options.replace_hint);
  }

  // temp_file cannot be copied; the temporary initialises the member directly, so one object owns
  // the file.
  model_writer w{path, options, temp_file(path)};
  w.reserve(size);
  unsigned char head[halvo::kHeaderSize];
  halvo::write_header(head, shape);
  w.write_all(head, sizeof head);

  weight_stream stream(seed);
  std::vector<unsigned char> chunk(kChunkBytes);
  for (uint64_t left = size - sizeof head; left > 0;) {
    w.check_stop();
    const size_t n = left < chunk.size() ? static_cast<size_t>(left) : chunk.size();
    // The chunk size and the weight size are both multiples of 8, the latter because dim is a
    // multiple of 64, so n / 8 words fill exactly n bytes.
    stream.fill(chunk.data(), n / 8);
    w.write_all(chunk.data(), n);
    left -= n;
    // The header is included in the count, so the last call reports written equal to total.
    if (options.progress) options.progress(size - left, size);
  }

  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete model.
  if (fsync(w.tmp.fd()) != 0) throw failure(system_message("cannot write " + w.tmp.path(), errno));
  w.tmp.close_file();
  // The last point at which a stop still leaves the target untouched.
  w.check_stop();
  move_into_place(w.tmp.path(), path, options.replace);
  // Called only after the move succeeded; until then the destructor must still know the name to
  // delete.
  w.tmp.release();
  sync_directory_of(path);
  return size;
}

}  // namespace halvo_tool
