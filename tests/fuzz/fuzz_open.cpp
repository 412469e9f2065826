// halvo_open on files made from the input: the input's bytes as they are, or
// a header from the input with the file's size made to fit it (exactly, off
// by a byte or two, or the size a wrapped 64-bit product would give), so the
// dimension and size rules are reached and not only the magic. The status is
// predicted from the file format's rules; the record, the descriptors and
// the mapping are checked after every call.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "fuzz_input.h"
#include "halvo.h"
#include "model/model_format.h"
#include "reference.h"

namespace {

__extension__ typedef unsigned __int128 u128;

using halvo::kMagic;
constexpr u128 kMaxFile = 1 << 16;

int32_t field(const std::vector<uint8_t> &f, size_t at) {
  return static_cast<int32_t>(uint32_t{f[at]} | uint32_t{f[at + 1]} << 8 |
                              uint32_t{f[at + 2]} << 16 | uint32_t{f[at + 3]} << 24);
}

int expected_status(const std::vector<uint8_t> &f) {
  if (f.size() < 24) return HALVO_ERR_SIZE;
  const int32_t l = field(f, 8), n = field(f, 12), m = field(f, 16);
  if (std::memcmp(f.data(), kMagic, 8) != 0 || l <= 0 || n <= 0 || m <= 0 || n % 64 != 0)
    return HALVO_ERR_FORMAT;
  return u128{24} + u128{6} * u128(l) * u128(n) * u128(m) == f.size() ? HALVO_OK : HALVO_ERR_FORMAT;
}

std::vector<uint8_t> file_from(halvo_fuzz::input &in) {
  const uint8_t mode = in.byte();
  if ((mode & 1) == 0) return in.rest();

  std::vector<uint8_t> f = in.bytes(24);
  if (mode & 2) std::memcpy(f.data(), kMagic, sizeof kMagic);
  const int64_t l = field(f, 8), n = field(f, 12), m = field(f, 16);
  u128 size;
  if (mode & 4) {
    size = 24 + 6 * static_cast<uint64_t>(l) * static_cast<uint64_t>(n) * static_cast<uint64_t>(m);
  } else {
    if (l <= 0 || n <= 0 || m <= 0) return f;
    size = u128{24} + u128{6} * u128(l) * u128(n) * u128(m);
  }
  size += (mode >> 3 & 3) - 1;
  const std::vector<uint8_t> fill = in.rest();
  if (size < 24 || size > kMaxFile) {
    f.insert(f.end(), fill.begin(), fill.end());
    return f;
  }
  f.resize(static_cast<size_t>(size));
  for (size_t i = 24; i < f.size(); i++) f[i] = fill.empty() ? 0 : fill[(i - 24) % fill.size()];
  return f;
}

struct scratch_file {
  std::string path;
  scratch_file() {
    const char *dir = std::getenv("TMPDIR");
    path = std::string(dir && *dir ? dir : "/tmp") + "/halvo-fuzz-open-XXXXXX";
    const int fd = mkstemp(path.data());
    HALVO_FUZZ_CHECK(fd >= 0);
    close(fd);
  }
  ~scratch_file() { unlink(path.c_str()); }

  void write(const std::vector<uint8_t> &bytes) const {
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    HALVO_FUZZ_CHECK(fd >= 0);
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      HALVO_FUZZ_CHECK(n > 0);
      done += static_cast<size_t>(n);
    }
    close(fd);
  }
};

// The descriptor the next open() gets; it moves up if one is left open.
int lowest_free_descriptor() {
  const int fd = open("/dev/null", O_RDONLY);
  close(fd);
  return fd;
}

bool all_zero(const halvo_model &m) {
  const auto *p = reinterpret_cast<const unsigned char *>(&m);
  for (size_t i = 0; i < sizeof m; i++)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const scratch_file file;

  halvo_fuzz::input in(data, size);
  halvo_model m;
  std::memset(&m, in.byte(), sizeof m);
  const std::vector<uint8_t> bytes = file_from(in);
  file.write(bytes);

  const int free_fd = lowest_free_descriptor();
  const int status = halvo_open(file.path.c_str(), &m);
  HALVO_FUZZ_CHECK(status == HALVO_OK || status == HALVO_ERR_OPEN || status == HALVO_ERR_SIZE ||
                   status == HALVO_ERR_MAP || status == HALVO_ERR_FORMAT);
  HALVO_FUZZ_CHECK(status == expected_status(bytes));
  HALVO_FUZZ_CHECK(lowest_free_descriptor() == free_fd);
  if (status != HALVO_OK) {
    HALVO_FUZZ_CHECK(all_zero(m));
    return 0;
  }

  HALVO_FUZZ_CHECK(m.layers == field(bytes, 8) && m.dim == field(bytes, 12) &&
                   m.hidden == field(bytes, 16));
  HALVO_FUZZ_CHECK(m.size == bytes.size());
  HALVO_FUZZ_CHECK(m.base != nullptr);
  HALVO_FUZZ_CHECK(reinterpret_cast<const unsigned char *>(m.weights) ==
                   static_cast<const unsigned char *>(m.base) + 24);
  HALVO_FUZZ_CHECK(std::memcmp(m.base, bytes.data(), bytes.size()) == 0);
  HALVO_FUZZ_CHECK(m.fingerprint == halvo_fuzz::reference_fnv64(bytes.data(), bytes.size()));
  HALVO_FUZZ_CHECK(m.fingerprint == halvo_fnv64(bytes.data(), bytes.size()));

  void *const base = m.base;
  halvo_close(&m);
  HALVO_FUZZ_CHECK(all_zero(m));
  unsigned char resident;
  HALVO_FUZZ_CHECK(mincore(base, 1, &resident) == -1 && errno == ENOMEM);
  return 0;
}
