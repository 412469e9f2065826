// Fixtures shared by the tests: a private temporary directory, model files
// built byte by byte, and counts of the process's descriptors and mappings.
#ifndef HALVO_TEST_FILES_H
#define HALVO_TEST_FILES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace halvo_test {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The 24-byte header: magic, three little-endian int32 dimensions, and the
// four reserved bytes.
std::vector<unsigned char> model_header(int32_t layers, int32_t dim, int32_t hidden,
                                        uint32_t reserved = 0);

// A whole model file: header followed by `weights` as little-endian int16.
std::vector<unsigned char> model_file(int32_t layers, int32_t dim, int32_t hidden,
                                      const std::vector<int16_t> &weights);

void write_file(const std::string &path, const std::vector<unsigned char> &bytes);

// For tests of what an ordinary user may not do, which root may: when the
// process runs as root, it becomes the unprivileged user nobody (uid and
// gid 65534) for good, so it must be a child of the test. True when the
// process is (now) unprivileged.
bool drop_root();

// Entries in /proc/self/fd.
int open_descriptor_count();

// Mappings of files under `dir`. Counting only these keeps the figure
// steady under sanitizers and valgrind, whose allocators map and unmap
// memory of their own.
int mappings_under(const std::string &dir);

// True when /dev/shm is a tmpfs whose files are never in huge pages (a
// tmpfs without huge=, or with huge=never, and shmem_enabled not forcing
// them), so that a collapse of a mapping of one of them cannot succeed.
bool shm_never_huge();

}  // namespace halvo_test

#endif
