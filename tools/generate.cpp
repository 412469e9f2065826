/*
 * Writes a model file so that the target name changes only after the whole content has been
 * written and synced. generate_model checks the target, creates a temp_file beside it, reserves
 * the space, writes the header and then the weights chunk by chunk, and finally syncs, closes and
 * renames. Failures are thrown, and unwinding runs the temp_file destructor, which deletes the
 * partial file. The interrupt flag is polled before each chunk, after a failed write and once more
 * before the rename.
 */
#include "generate.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "errors.h"
#include "interrupt.h"
#include "model/model_format.h"
#include "output.h"
#include "weights.h"

namespace halvo_tool {
namespace {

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
      fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0) return;
      // Only a name already taken is worth another try: process 42 tries out.42.tmp, then
      // out.42-1.tmp, and gives up after out.42-100.tmp.
      if (errno != EEXIST || attempt == 100)
        throw failure(system_message("cannot create a temporary file beside " + out, errno));
    }
  }
  ~temp_file() {
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
  }
  temp_file(const temp_file &) = delete;
  temp_file &operator=(const temp_file &) = delete;

  int fd() const { return fd_; }
  const std::string &path() const { return path_; }

  void close_file() {
    const int fd = fd_;
    // Cleared before close, so that the destructor does not close the descriptor a second time if
    // this throws; path_ stays set, so the file is still removed.
    fd_ = -1;
    if (close(fd) != 0) throw failure(system_message("cannot write " + path_, errno));
  }
  // After a successful rename there is nothing left to remove.
  void release() { path_.clear(); }

 private:
  std::string path_;
  int fd_ = -1;
};

void check_interrupt(const std::string &out) {
  if (interrupted()) throw failure("interrupted; " + out + " was not written");
}

void write_all(const temp_file &tmp, const std::string &out, const unsigned char *p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(tmp.fd(), p, n);
    if (w < 0) {
      // A stop signal can itself make write fail with EINTR, so the flag is looked at before the
      // retry.
      check_interrupt(out);
      if (errno == EINTR) continue;
      throw failure(system_message("cannot write " + tmp.path(), errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

std::vector<unsigned char> header(const dimensions &d) {
  std::vector<unsigned char> h(halvo::kMagic, halvo::kMagic + sizeof halvo::kMagic);
  // Each field is a little-endian 32-bit value, so 256 becomes 00 01 00 00. The 8 magic bytes and
  // four fields, the last zero, make 24 bytes.
  for (int64_t v : {d.layers, d.dim, d.hidden, int64_t{0}})
    for (int b = 0; b < 4; b++) h.push_back(static_cast<unsigned char>(v >> (8 * b)));
  return h;
}

// Reserving the whole size first turns a full disk into an early failure
// instead of one after most of a large file has been written.
void reserve(const temp_file &tmp, const std::string &out, uint64_t size) {
  if (fallocate(tmp.fd(), 0, 0, static_cast<off_t>(size)) == 0) return;
  // Where space cannot be reserved this way the writing goes on, and a full disk shows up in
  // write_all instead.
  if (errno == EOPNOTSUPP || errno == ENOSYS) return;
  throw failure(
      system_message("cannot make room for " + std::to_string(size) + " bytes of " + out, errno));
}

// Without --force the rename must not replace a file that appeared while
// the model was written.
void move_into_place(const std::string &from, const std::string &to, bool force) {
  if (force) {
    if (rename(from.c_str(), to.c_str()) == 0) return;
  } else {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    // File systems without RENAME_NOREPLACE: link() refuses to replace too.
    if (errno == EINVAL && link(from.c_str(), to.c_str()) == 0) {
      unlink(from.c_str());
      return;
    }
    // errno comes from renameat2, or from link if that was tried, so both routes recognise a
    // target that appeared meanwhile.
    if (errno == EEXIST) throw failure(to + " appeared while it was written; left as it is");
  }
  throw failure(system_message("cannot rename " + from + " to " + to, errno));
}

void sync_directory_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The model is already in place by now, so trouble with the directory is not reported as a
  // failure.
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

void generate_model(const generate_request &req) {
  const uint64_t size = *model_file_size(req.dims);

  struct stat st;
  // lstat does not follow a symbolic link, so even a dangling link counts as an existing target.
  if (lstat(req.out.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw failure(req.out + " is a directory");
    if (!req.force) throw failure(req.out + " exists; use --force to replace it");
  }

  // Past a file-size limit, write must fail with EFBIG rather than kill the
  // process with the temporary file still there.
  signal(SIGXFSZ, SIG_IGN);

  temp_file tmp(req.out);
  reserve(tmp, req.out, size);
  const std::vector<unsigned char> head = header(req.dims);
  write_all(tmp, req.out, head.data(), head.size());

  weight_stream stream(req.seed);
  std::vector<unsigned char> chunk(kChunkBytes);
  progress_line progress;
  auto last_shown = std::chrono::steady_clock::now();
  for (uint64_t left = size - head.size(); left > 0;) {
    check_interrupt(req.out);
    const size_t n = left < chunk.size() ? static_cast<size_t>(left) : chunk.size();
    // n is a multiple of 8, so no bytes are left unfilled: the chunk size is 2^20, and the weight
    // size 6*L*N*M has dim, a multiple of 64, as a factor.
    stream.fill(chunk.data(), n / 8);
    write_all(tmp, req.out, chunk.data(), n);
    left -= n;
    const auto now = std::chrono::steady_clock::now();
    if (req.show_progress && now - last_shown > std::chrono::milliseconds(250)) {
      last_shown = now;
      const uint64_t done = size - left;
      progress.show("writing " + req.out + ": " + std::to_string(done >> 20) + " of " +
                    std::to_string(size >> 20) + " MiB (" +
                    std::to_string(static_cast<int>(100.0 * static_cast<double>(done) /
                                                    static_cast<double>(size))) +
                    "%)");
    }
  }
  progress.finish();

  // Synced before the rename, so that a crash does not leave the target name on data that never
  // reached the disk.
  if (fsync(tmp.fd()) != 0) throw failure(system_message("cannot write " + tmp.path(), errno));
  tmp.close_file();
  check_interrupt(req.out);
  move_into_place(tmp.path(), req.out, req.force);
  tmp.release();
  sync_directory_of(req.out);
}

}  // namespace halvo_tool
