/*
 * Provides scratch directories, model file bytes and probes of the process and system for tests. A
 * model's bytes start with the header, gain the weights and then go to disk through write_file.
 * The descriptor and mapping counts are levels, so a leak shows as a difference between two calls.
 */
#include "test_files.h"

#include <dirent.h>
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "model/model_format.h"

namespace halvo_test {

temp_dir::temp_dir() {
  const char *base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/halvo-test-XXXXXX";
  // mkdtemp replaces the trailing X's in place, so the pattern must be a writable string and holds
  // the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  // The error_code overload reports a failed removal here instead of throwing from a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<unsigned char> model_header(int32_t layers, int32_t dim, int32_t hidden,
                                        uint32_t reserved) {
  std::vector<unsigned char> h(halvo::kHeaderSize);
  halvo::write_header(h.data(), {layers, dim, hidden}, reserved);
  return h;
}

std::vector<unsigned char> model_file(int32_t layers, int32_t dim, int32_t hidden,
                                      const std::vector<int16_t> &weights) {
  std::vector<unsigned char> f = model_header(layers, dim, hidden);
  f.reserve(f.size() + 2 * weights.size());
  for (int16_t w : weights) {
    // Low byte first: -2 is 0xfffe and is stored as fe, ff.
    f.push_back(static_cast<unsigned char>(static_cast<uint16_t>(w)));
    f.push_back(static_cast<unsigned char>(static_cast<uint16_t>(w) >> 8));
  }
  return f;
}

void write_file(const std::string &path, const std::vector<unsigned char> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool drop_root() {
  if (geteuid() != 0) return true;
  constexpr uid_t kNobody = 65534;
  // Groups go first and the user last, since giving up uid 0 takes away the right to change the
  // others.
  return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0 &&
         geteuid() == kNobody;
}

int open_descriptor_count() {
  int n = 0;
  // The count includes the descriptor this iteration itself holds open.
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    n++;
  }
  return n;
}

int mappings_under(const std::string &dir) {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);)
    if (line.find(dir + "/") != std::string::npos) n++;
  return n;
}

bool shm_never_huge() {
  std::ifstream mounts("/proc/mounts");
  bool never = false;
  for (std::string dev, dir, type, options, rest; mounts >> dev >> dir >> type >> options;) {
    std::getline(mounts, rest);
    // The last mount listed on /dev/shm decides; tmpfs without a huge= option defaults to never.
    if (dir == "/dev/shm")
      never = type == "tmpfs" && (options.find("huge=") == std::string::npos ||
                                  options.find("huge=never") != std::string::npos);
  }
  std::ifstream shmem("/sys/kernel/mm/transparent_hugepage/shmem_enabled");
  const std::string setting((std::istreambuf_iterator<char>(shmem)),
                            std::istreambuf_iterator<char>());
  // Brackets mark the active setting, and force overrides the mount option.
  return never && setting.find("[force]") == std::string::npos;
}

}  // namespace halvo_test
