/*
 * Turns a refused model file into a sentence naming the cause, by repeating the checks on the file
 * itself. open_failure_cause opens the path, rules out directories and files shorter than a
 * header, retries the mapping if that was the reported failure, and otherwise reads the header and
 * hands it to header_cause with the size from fstat. The first fault found is the one reported, so
 * later steps rely on what earlier ones ruled out.
 */
#include "diagnose.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dimensions.h"
#include "errors.h"
#include "halvo.h"
#include "model/model_format.h"
#include "output.h"

namespace halvo_tool {
namespace {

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

std::string plural(uint64_t n, const char *unit) {
  return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

std::string header_cause(const std::string &path, const unsigned char *header, uint64_t size) {
  // The magic is compared first because the dimension fields mean nothing in a file of another
  // kind.
  if (std::memcmp(header, halvo::kMagic, sizeof halvo::kMagic) != 0)
    return path + " is not a model: its magic is " + hex_bytes(header, sizeof halvo::kMagic) +
           ", a model starts with 484c564f31000000 (\"HLVO1\" and three zero bytes)";
  const halvo::model_header h = halvo::read_header(header);
  const dimensions d{h.layers, h.dim, h.hidden};
  if (auto problem = dimension_problem(d)) return path + " has a bad header: " + *problem;
  const std::string shape = std::to_string(d.layers) + " layers, dim " + std::to_string(d.dim) +
                            ", hidden " + std::to_string(d.hidden);
  const std::optional<uint64_t> expected = model_file_size(d);
  if (!expected)
    return path + " has a bad header: a model of " + shape +
           " would need 24 + 6*L*N*M bytes, more than 64 bits can count";
  if (*expected != size) {
    // The larger minus the smaller, since the unsigned difference could otherwise wrap: 6291480
    // expected and 6291479 found gives "(1 byte short)".
    const uint64_t gap = *expected > size ? *expected - size : size - *expected;
    return path + " has the wrong size for " + shape + ": expected " + std::to_string(*expected) +
           " bytes, found " + std::to_string(size) + " (" + plural(gap, "byte") +
           (*expected > size ? " short)" : " too many)");
  }
  return path + " was refused, yet its header and size look right now; was it changed meanwhile?";
}

}  // namespace

std::string open_failure_cause(const std::string &path, int status) {
  descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return system_message("cannot open " + path, errno);

  struct stat st;
  if (fstat(fd.get(), &st) != 0) return system_message("cannot stat " + path, errno);
  if (S_ISDIR(st.st_mode)) return path + " is a directory, not a model file";
  const auto size = static_cast<uint64_t>(st.st_size);
  // This also keeps a length of zero, which mmap refuses, from reaching the mapping below.
  if (st.st_size < static_cast<off_t>(halvo::kHeaderSize))
    return path + " is too short to be a model: " + plural(size, "byte") +
           ", the header alone is 24";

  // The status carries no errno, so the mapping is tried again to obtain one; if it succeeds this
  // time, no reason can be given.
  if (status == HALVO_ERR_MAP) {
    void *p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) return system_message("cannot map " + path, errno);
    munmap(p, size);
    return "cannot map " + path;
  }

  unsigned char header[halvo::kHeaderSize];
  size_t got = 0;
  while (got < sizeof header) {
    // pread may return less than asked: after 10 bytes the next call asks for 14 at offset 10.
    const ssize_t n = pread(fd.get(), header + got, sizeof header - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_message("cannot read " + path, errno);
    if (n == 0) return path + " is too short to be a model: it ended while its header was read";
    got += static_cast<size_t>(n);
  }
  return header_cause(path, header, size);
}

}  // namespace halvo_tool
