#include "model_io.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "errors.h"
#include "eval/generator.h"
#include "output.h"
#include "signals.h"

namespace halvo_tool {
namespace {

using halvo::shape_fault;

std::string plural(int64_t n, const char *unit) {
  return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

// "a FIFO", "a character device": what a path names when it is no regular
// file, or nothing.
const char *non_regular_kind(mode_t mode) {
  if (S_ISREG(mode)) return nullptr;
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

std::string not_regular(const std::string &path, const char *kind) {
  return path + " is " + kind + ", not a regular file";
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
  if (expected.fault == shape_fault::size_too_large)
    return path + " has a bad header: a model of " + shape_text(s) +
           " would need 24 + 6*L*N*M bytes, more than 64 bits can count";
  if (expected.fault != shape_fault::none)
    return path + " has a bad header: " + dimension_problem(s, expected.fault);
  if (expected.bytes != size) {
    const uint64_t want = expected.bytes;
    const uint64_t gap = want > size ? want - size : size - want;
    return path + " has the wrong size for " + shape_text(s) + ": expected " +
           std::to_string(want) + " bytes, found " + std::to_string(size) + " (" +
           plural(static_cast<int64_t>(gap), "byte") + (want > size ? " short)" : " too many)");
  }
  return path + " was refused, yet its header and size look right now; was it changed meanwhile?";
}

// The cause of halvo_open's `status` for `path`, as a sentence that starts
// with the path.
std::string open_failure_cause(const std::string &path, int status) {
  descriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return system_message("cannot open " + path, errno);

  struct stat st;
  if (fstat(fd.get(), &st) != 0) return system_message("cannot stat " + path, errno);
  if (const char *kind = non_regular_kind(st.st_mode)) return not_regular(path, kind);
  const auto size = static_cast<uint64_t>(st.st_size);
  if (st.st_size < static_cast<off_t>(halvo::kHeaderSize))
    return path + " is too short to be a model: " + plural(st.st_size, "byte") +
           ", the header alone is 24";

  if (status == HALVO_ERR_MAP) {
    void *p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) return system_message("cannot map " + path, errno);
    munmap(p, size);
    return "cannot map " + path;
  }

  unsigned char header[halvo::kHeaderSize];
  size_t got = 0;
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

std::string directory_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A name beside `out` that nothing has: OUT.<pid>.tmp, then OUT.<pid>-1.tmp
// and so on; `create` makes the entry and returns false when it exists.
template <typename Create>
std::string claim_temporary_name(const std::string &out, Create create) {
  for (int attempt = 0;; attempt++) {
    std::string name = out + '.' + std::to_string(getpid());
    if (attempt > 0) name += '-' + std::to_string(attempt);
    name += ".tmp";
    if (create(name)) return name;
    if (errno != EEXIST || attempt == 100)
      throw failure(system_message("cannot create a temporary file beside " + out, errno));
  }
}

// The file a model is written to before it is put in place: unnamed, so
// that no death of the process leaves it behind, where the file system
// allows; else a name beside `out`, created exclusively and removed unless
// it was moved into place.
class temp_file {
 public:
  explicit temp_file(const std::string &out) : out_(out) {
    fd_ = open(directory_of(out).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      // Linking it into place goes through /proc.
      proc_path_ = "/proc/self/fd/" + std::to_string(fd_);
      if (access(proc_path_.c_str(), F_OK) == 0) return;
      close(fd_);
      proc_path_.clear();
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      throw failure(system_message("cannot create a temporary file beside " + out, errno));
    }
    name_ = claim_temporary_name(out, [&](const std::string &name) {
      fd_ = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      return fd_ >= 0;
    });
  }
  ~temp_file() {
    if (fd_ >= 0) close(fd_);
    if (!name_.empty()) unlink(name_.c_str());
  }
  temp_file(const temp_file &) = delete;
  temp_file &operator=(const temp_file &) = delete;

  int fd() const { return fd_; }
  // For messages about writing it.
  const std::string &label() const { return name_.empty() ? out_ : name_; }

  // Puts the complete, synced file at `out`. Without `replace` a file that
  // appeared there while the model was written is kept.
  void place(bool replace) {
    if (name_.empty()) {
      if (!replace) {
        if (linkat(AT_FDCWD, proc_path_.c_str(), AT_FDCWD, out_.c_str(), AT_SYMLINK_FOLLOW) == 0)
          return finish();
        if (errno == EEXIST) throw appeared();
        throw failure(system_message("cannot link the model into place at " + out_, errno));
      }
      // rename() is what replaces atomically, and it needs a name.
      name_ = claim_temporary_name(out_, [&](const std::string &name) {
        return linkat(AT_FDCWD, proc_path_.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
      });
    } else if (close(std::exchange(fd_, -1)) != 0) {
      throw failure(system_message("cannot write " + name_, errno));
    }
    move_into_place(replace);
    name_.clear();
    finish();
  }

 private:
  failure appeared() const {
    return failure(out_ + " appeared while it was written; left as it is");
  }

  void move_into_place(bool replace) const {
    if (replace) {
      if (rename(name_.c_str(), out_.c_str()) == 0) return;
    } else {
      if (renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, out_.c_str(), RENAME_NOREPLACE) == 0) return;
      // File systems without RENAME_NOREPLACE: link() refuses to replace too.
      if (errno == EINVAL && link(name_.c_str(), out_.c_str()) == 0) {
        unlink(name_.c_str());
        return;
      }
      if (errno == EEXIST) throw appeared();
    }
    throw failure(system_message("cannot rename " + name_ + " to " + out_, errno));
  }

  // The data was synced before; closing can report nothing new.
  void finish() {
    if (fd_ >= 0) close(std::exchange(fd_, -1));
  }

  std::string out_;
  std::string proc_path_;  // of the unnamed file
  std::string name_;       // of the named one, removed unless empty
  int fd_ = -1;
};

// The temporary file of one model and what stops its writing.
struct model_writer {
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
        const int err = errno;
        check_stop();
        if (err == EINTR) continue;
        throw failure(system_message("cannot write " + tmp.label(), err) + "; " + out +
                      " was not written");
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }

  // Reserving the whole size first turns a full disk into an early failure
  // instead of one after most of a large file has been written.
  void reserve(uint64_t size) const {
    if (fallocate(tmp.fd(), 0, 0, static_cast<off_t>(size)) == 0) return;
    if (errno == EOPNOTSUPP || errno == ENOSYS) return;
    throw failure(
        system_message("cannot make room for " + std::to_string(size) + " bytes of " + out, errno));
  }
};

// Only a regular file may be replaced, and only with `replace`.
void check_destination(const std::string &path, const write_options &options) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) throw failure(path + " is a directory");
  if (S_ISLNK(st.st_mode))
    throw failure(path +
                  " is a symbolic link; a model replaces neither a link nor what it points to: "
                  "give the target's own path, or remove the link");
  if (const char *kind = non_regular_kind(st.st_mode))
    throw failure(not_regular(path, kind) + "; only a regular file is replaced");
  if (!options.replace) throw failure(path + " exists; " + options.replace_hint);
}

void sync_directory_of(const std::string &path) {
  const int fd = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

open_model::open_model(const std::string &path) : path_(path), model_() {
  {
    // The library would refuse a FIFO or a device too, but only once it is
    // open; saying what the path is reads better than "too short".
    descriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) throw failure(system_message("cannot open " + path, errno));
    if (fstat(fd.get(), &opened_) != 0) throw failure(system_message("cannot stat " + path, errno));
    if (const char *kind = non_regular_kind(opened_.st_mode))
      throw failure(not_regular(path, kind));
  }
  const auto t0 = std::chrono::steady_clock::now();
  watch_model_open(path);
  const int status = halvo_open(path.c_str(), &model_);
  if (status != HALVO_OK) {
    unwatch_model();
    throw failure(open_failure_cause(path, status));
  }
  watch_model_mapping(model_.base, model_.size);
  // The status taken before the fingerprint pass: a write during the pass
  // moves the change time and is looked for at the first check.
  fingerprinted_ctime_ = opened_.st_ctim;
  opened_at_ = std::chrono::steady_clock::now();
  open_seconds_ = std::chrono::duration<double>(opened_at_ - t0).count();
  // The file looked at above must be the one mapped.
  try {
    check_identity();
  } catch (...) {
    unwatch_model();
    halvo_close(&model_);
    throw;
  }
}

open_model::~open_model() {
  unwatch_model();
  halvo_close(&model_);
}

failure open_model::changed(const std::string &what) const {
  return failure("the model changed while in use: " + path_ + " " + what +
                 "; the result is refused");
}

struct stat open_model::check_identity() const {
  struct stat now;
  if (stat(path_.c_str(), &now) != 0) throw changed(system_message("cannot be found again", errno));
  if (now.st_dev != opened_.st_dev || now.st_ino != opened_.st_ino)
    throw changed("is now another file");
  if (now.st_size != opened_.st_size || model_.size != static_cast<uint64_t>(opened_.st_size))
    throw changed("is now " + std::to_string(now.st_size) + " bytes, " +
                  std::to_string(model_.size) + " when it was opened");
  if (now.st_mtim.tv_sec != opened_.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != opened_.st_mtim.tv_nsec)
    throw changed("was modified");
  return now;
}

void open_model::check_fingerprint_unchanged() const {
  const uint64_t fingerprint = halvo_fnv64(model_.base, model_.size);
  if (fingerprint != model_.fingerprint)
    throw changed("was rewritten: its fingerprint is now " + hex_u64(fingerprint) + ", was " +
                  hex_u64(model_.fingerprint));
}

void open_model::check_current() const {
  const struct stat now = check_identity();
  if (now.st_ctim.tv_sec == fingerprinted_ctime_.tv_sec &&
      now.st_ctim.tv_nsec == fingerprinted_ctime_.tv_nsec)
    return;
  check_fingerprint_unchanged();
  fingerprinted_ctime_ = now.st_ctim;
}

void open_model::check_unchanged() const {
  check_current();
  const double ran =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - opened_at_).count();
  if (model_.size <= (uint64_t{64} << 20) || ran >= 10 * open_seconds_)
    check_fingerprint_unchanged();
}

void open_model::check_fingerprint(uint64_t expected) const {
  if (model_.fingerprint != expected)
    throw failure(path_ + " has fingerprint " + hex_u64(model_.fingerprint) + ", not " +
                  hex_u64(expected) + " as --fingerprint requires");
}

std::string shape_text(const halvo::model_shape &s) {
  return plural(static_cast<int64_t>(s.layers), "layer") + ", dim " + std::to_string(s.dim) +
         ", hidden " + std::to_string(s.hidden);
}

std::optional<std::string> model_size_problem(const halvo::model_shape &s) {
  const halvo::file_size size = halvo::model_file_size(s);
  if (size.fault == shape_fault::size_too_large)
    return "a model of " + shape_text(s) + " needs 24 + 6*L*N*M bytes, more than 64 bits can count";
  if (size.fault != shape_fault::none) return dimension_problem(s, size.fault);
  if (size.bytes > static_cast<uint64_t>(INT64_MAX))
    return "a model of " + shape_text(s) + " needs " + std::to_string(size.bytes) +
           " bytes, more than any file can hold";
  return std::nullopt;
}

uint64_t weight_bytes_per_digest(const halvo::model_shape &s) {
  return halvo::model_file_size(s).bytes - halvo::kHeaderSize;
}

uint64_t multiply_adds_per_digest(const halvo::model_shape &s) {
  return weight_bytes_per_digest(s) / 2;
}

void weight_stream::fill(unsigned char *out, size_t words) {
  for (size_t i = 0; i < words; i++) {
    state_ += 0x9e3779b97f4a7c15u;
    const uint64_t z = halvo::mix(state_);
    for (int b = 0; b < 8; b++) out[8 * i + b] = static_cast<unsigned char>(z >> (8 * b));
  }
}

uint64_t write_model(const std::string &path, const halvo::model_shape &shape, uint64_t seed,
                     const write_options &options) {
  if (auto problem = model_size_problem(shape)) throw failure(*problem);
  const uint64_t size = halvo::model_file_size(shape).bytes;

  check_destination(path, options);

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
    stream.fill(chunk.data(), n / 8);
    w.write_all(chunk.data(), n);
    left -= n;
    if (options.progress) options.progress(size - left, size);
  }

  if (fsync(w.tmp.fd()) != 0)
    throw failure(system_message("cannot write " + w.tmp.label(), errno) + "; " + path +
                  " was not written");
  w.check_stop();
  if (options.before_placing) options.before_placing();
  w.tmp.place(options.replace);
  sync_directory_of(path);
  return size;
}

}  // namespace halvo_tool
