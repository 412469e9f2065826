#include "model_writer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "errors.h"
#include "eval/generator.h"
#include "model_io.h"

namespace halvo_services {
namespace {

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

}  // namespace halvo_services
