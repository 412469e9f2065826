// Test memory fenced by unreadable pages, for the rule that no kernel reads
// past either end of its arrays.
#ifndef HALVO_TEST_GUARDED_H
#define HALVO_TEST_GUARDED_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace halvo_test {

// Pages of readable memory between two PROT_NONE pages, so that a read one
// element before or after an array placed against either end faults.
class guarded {
 public:
  explicit guarded(size_t bytes) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    inner_ = (bytes + 64 + page_ - 1) / page_ * page_;
    void *p = mmap(nullptr, inner_ + 2 * page_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    base_ = static_cast<unsigned char *>(p);
    if (mprotect(base_ + page_, inner_, PROT_READ | PROT_WRITE) != 0) std::abort();
  }
  ~guarded() { munmap(base_, inner_ + 2 * page_); }
  guarded(const guarded &) = delete;
  guarded &operator=(const guarded &) = delete;

  // A copy of v whose last element ends where the trailing guard starts.
  template <class T>
  const T *at_end(const std::vector<T> &v) {
    return place(v, inner_ - v.size() * sizeof(T));
  }
  // A copy of v starting `offset` bytes after the leading guard.
  template <class T>
  const T *at_start(const std::vector<T> &v, size_t offset) {
    return place(v, offset);
  }
  const void *unreadable() const { return base_; }

 private:
  template <class T>
  const T *place(const std::vector<T> &v, size_t offset) {
    unsigned char *p = base_ + page_ + offset;
    if (!v.empty()) std::memcpy(p, v.data(), v.size() * sizeof(T));
    return reinterpret_cast<const T *>(p);
  }
  size_t page_ = 0, inner_ = 0;
  unsigned char *base_ = nullptr;
};

}  // namespace halvo_test

#endif
