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
#include "model_watch.h"
#include "output.h"

namespace halvo_services {
namespace {

using halvo::shape_fault;

std::string plural(int64_t n, const char *unit) {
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
    // Neither value blames a single dimension, so the whole shape is returned instead. With no
    // default label, the compiler can warn about a fault added later.
    case shape_fault::none:
    case shape_fault::size_too_large:
      break;
  }
  return shape_text(s);
}

// Opening a model

class descriptor {
 public:
  // Takes ownership of fd. A negative one, from a failed open, may be held and is not closed.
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

// The header must hold kHeaderSize bytes, and size is the file's. The magic is tested first, since
// the dimensions of a foreign file mean nothing. With 2 layers, dim 64 and hidden 128 the size
// must be 24 + 6*2*64*128 = 98328, so a file of 98327 is reported as "1 byte short".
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
    // Subtracted the larger way round, because an unsigned difference would wrap.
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
  // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer.
  descriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return system_message("cannot open " + path, errno);

  struct stat st;
  if (fstat(fd.get(), &st) != 0) return system_message("cannot stat " + path, errno);
  if (const char *kind = non_regular_kind(st.st_mode)) return not_regular(path, kind);
  const auto size = static_cast<uint64_t>(st.st_size);
  if (st.st_size < static_cast<off_t>(halvo::kHeaderSize))
    return path + " is too short to be a model: " + plural(st.st_size, "byte") +
           ", the header alone is 24";

  // The status carries no errno, so the mapping is tried again to obtain one. If it now succeeds,
  // only the general sentence is left.
  if (status == HALVO_ERR_MAP) {
    void *p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) return system_message("cannot map " + path, errno);
    munmap(p, size);
    return "cannot map " + path;
  }

  unsigned char header[halvo::kHeaderSize];
  size_t got = 0;
  // A read may return fewer bytes than asked for, so it resumes at offset got. Zero bytes here
  // means the file shrank after fstat.
  while (got < sizeof header) {
    const ssize_t n = pread(fd.get(), header + got, sizeof header - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_message("cannot read " + path, errno);
    if (n == 0) return path + " is too short to be a model: it ended while its header was read";
    got += static_cast<size_t>(n);
  }
  return header_cause(path, header, size);
}

}  // namespace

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

open_model::open_model(const std::string &path, huge_pages pages) : path_(path), model_() {
  // The library would refuse a FIFO or a device too, but only once it is
  // open; saying what the path is reads better than "too short". The
  // descriptor stays open: the checks look at the file mapped through it,
  // whatever the path names later.
  fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw failure(system_message("cannot open " + path, errno));
  try {
    if (fstat(fd_, &opened_) != 0) throw failure(system_message("cannot stat " + path, errno));
    if (const char *kind = non_regular_kind(opened_.st_mode))
      throw failure(not_regular(path, kind));
  } catch (...) {
    close(fd_);
    throw;
  }
  const auto t0 = std::chrono::steady_clock::now();
  bool cut_while_opening = false;
  const int status = open_watched(path, &model_, &cut_while_opening);
  const auto give_up = [&](bool opened) {
    if (opened) halvo_close(&model_);
    close(fd_);
  };
  // open_watched has released the mapping of a file cut while it opened.
  if (cut_while_opening) {
    give_up(false);
    throw failure(cut_short_message(path));
  }
  if (status != HALVO_OK) {
    give_up(false);
    throw failure(open_failure_cause(path, status));
  }
  try {
    watch_.emplace(model_.base, model_.size, path, &cut_);
  } catch (...) {
    give_up(true);
    throw;
  }
  // The times taken before the fingerprint pass: a write during the pass
  // moves the change time and is looked for at the first check.
  fingerprinted_ = opened_;
  opened_at_ = std::chrono::steady_clock::now();
  open_seconds_ = std::chrono::duration<double>(opened_at_ - t0).count();
  // The file the descriptor holds must be the one the library mapped: the
  // path named it before the opening and still does.
  try {
    struct stat now;
    if (stat(path_.c_str(), &now) != 0)
      throw changed(system_message("cannot be found again", errno));
    if (now.st_dev != opened_.st_dev || now.st_ino != opened_.st_ino)
      throw changed("is now another file");
    check_size();
  } catch (...) {
    watch_.reset();
    give_up(true);
    throw;
  }
  if (pages == huge_pages::collapse) collapse_to_huge_pages(model_);
}

open_model::~open_model() {
  watch_.reset();
  halvo_close(&model_);
  close(fd_);
}

// Only builds the failure; callers throw it. The text in what continues a sentence whose subject
// is the path.
failure open_model::changed(const std::string &what) const {
  return failure("the model changed while in use: " + path_ + " " + what +
                 "; the result is refused");
}

struct stat open_model::check_size() const {
  struct stat now;
  if (fstat(fd_, &now) != 0) throw changed(system_message("cannot be looked at", errno));
  if (now.st_size != opened_.st_size || model_.size != static_cast<uint64_t>(opened_.st_size))
    throw changed("is now " + std::to_string(now.st_size) + " bytes, " +
                  std::to_string(model_.size) + " when it was opened");
  return now;
}

void open_model::check_fingerprint_unchanged() const {
  const uint64_t fingerprint = halvo_fnv64(model_.base, model_.size);
  if (fingerprint != model_.fingerprint)
    throw changed("was rewritten: its fingerprint is now " + hex_u64(fingerprint) + ", was " +
                  hex_u64(model_.fingerprint));
}

namespace {

bool same_time(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool open_model::check_times() const {
  const struct stat now = check_size();
  if (same_time(now.st_mtim, fingerprinted_.st_mtim) &&
      same_time(now.st_ctim, fingerprinted_.st_ctim))
    return false;
  // Times alone prove nothing: a touch, a rename over the path, a second
  // link moved, a write of the same bytes. The weights decide.
  check_fingerprint_unchanged();
  fingerprinted_ = now;
  return true;
}

void open_model::check_current() const {
  check_times();
}

void open_model::check_unchanged() const {
  if (check_times()) return;
  const double ran =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - opened_at_).count();
  if (model_.size <= (uint64_t{64} << 20) || ran >= 10 * open_seconds_)
    check_fingerprint_unchanged();
}

// Compares the fingerprint stored at opening and reads no weights.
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
  // Sizes from 2^63 up fit uint64_t but not a signed file offset.
  if (size.bytes > static_cast<uint64_t>(INT64_MAX))
    return "a model of " + shape_text(s) + " needs " + std::to_string(size.bytes) +
           " bytes, more than any file can hold";
  return std::nullopt;
}

// The shape must be one without fault. The example of 98328 bytes gives 98304.
uint64_t weight_bytes_per_digest(const halvo::model_shape &s) {
  return halvo::model_file_size(s).bytes - halvo::kHeaderSize;
}

// Two bytes of weights count as one multiply-add, so 98304 bytes give 49152.
uint64_t multiply_adds_per_digest(const halvo::model_shape &s) {
  return weight_bytes_per_digest(s) / 2;
}

}  // namespace halvo_services
