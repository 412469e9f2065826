#include "huge_pages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <iterator>

#include "output.h"

namespace halvo_services {
namespace {

// The C library's headers may predate it; the kernel's value.
#ifndef MADV_COLLAPSE
constexpr int MADV_COLLAPSE = 25;
#endif

constexpr uint64_t kPageSize = 4096;
constexpr uint64_t kPmdSize = uint64_t{2} << 20;

uint64_t round_down(uint64_t v, uint64_t unit) {
  return v / unit * unit;
}
uint64_t round_up(uint64_t v, uint64_t unit) {
  return round_down(v + unit - 1, unit);
}

// One mapping of the smaps text, its fields as far as they were read.
struct vma {
  uint64_t begin = 0, end = 0;
  uint64_t pmd_mapped = 0;   // kB
  uint64_t kernel_page = 4;  // kB
};

// "Name:   123 kB": true and the number when the line is that field.
bool field(std::string_view line, std::string_view name, uint64_t *kb) {
  if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':')
    return false;
  const std::string rest(line.substr(name.size() + 1));
  return std::sscanf(rest.c_str(), "%" SCNu64, kb) == 1;
}

void add_vma(const vma &v, uint64_t begin, uint64_t end, mapping_pages *p) {
  const uint64_t lo = std::max(v.begin, begin), hi = std::min(v.end, end);
  if (lo >= hi) return;
  const uint64_t bytes = hi - lo;
  p->bytes += bytes;
  if (v.kernel_page * 1024 > kPageSize) {
    p->huge_bytes += bytes;
    p->huge_room += bytes;
    p->huge_page_size = std::max(p->huge_page_size, v.kernel_page * 1024);
    return;
  }
  const uint64_t room_lo = round_up(lo, kPmdSize), room_hi = round_down(hi, kPmdSize);
  const uint64_t room = room_hi > room_lo ? room_hi - room_lo : 0;
  p->huge_room += room;
  // The count is the whole mapping's: a range that covers a mapping in part
  // (never a model's) is given what its room allows.
  p->huge_bytes += std::min(v.pmd_mapped * 1024, room);
  p->huge_page_size = std::max(p->huge_page_size, kPmdSize);
}

// "2 MiB", "1 GiB", "4 KiB": a page size, a power of two.
std::string page_text(uint64_t bytes) {
  if (bytes >= (uint64_t{1} << 30)) return std::to_string(bytes >> 30) + " GiB";
  if (bytes >= (uint64_t{1} << 20)) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes >> 10) + " KiB";
}

}  // namespace

void collapse_to_huge_pages(const halvo_model &m) {
  if (m.base == nullptr || m.size < kPmdSize) return;
  // A failure leaves the mapping as it was, which is all that matters.
  (void)madvise(m.base, round_up(m.size, kPageSize), MADV_COLLAPSE);
}

std::optional<mapping_pages> pages_in_smaps(std::string_view smaps, uintptr_t begin,
                                            uintptr_t end) {
  mapping_pages p;
  bool met = false;
  std::optional<vma> current;
  const auto finish = [&] {
    if (!current) return;
    if (current->begin < end && begin < current->end) met = true;
    add_vma(*current, begin, end, &p);
    current.reset();
  };
  while (!smaps.empty()) {
    const size_t eol = smaps.find('\n');
    const std::string_view line = smaps.substr(0, eol);
    smaps = eol == std::string_view::npos ? std::string_view() : smaps.substr(eol + 1);
    const std::string_view first = line.substr(0, line.find(' '));
    if (first.empty()) continue;
    if (first.back() != ':') {
      // A mapping's first line: "begin-end perms offset dev inode path".
      finish();
      const std::string range(first);
      uint64_t lo, hi;
      char tail;
      if (std::sscanf(range.c_str(), "%" SCNx64 "-%" SCNx64 "%c", &lo, &hi, &tail) == 2 && lo < hi)
        current = vma{lo, hi};
      continue;
    }
    if (!current) continue;
    uint64_t kb;
    if (field(line, "FilePmdMapped", &kb) || field(line, "ShmemPmdMapped", &kb) ||
        field(line, "AnonHugePages", &kb))
      current->pmd_mapped += kb;
    else if (field(line, "KernelPageSize", &kb))
      current->kernel_page = kb;
  }
  finish();
  if (!met) return std::nullopt;
  return p;
}

std::optional<mapping_pages> pages_of(const halvo_model &m) {
  if (m.base == nullptr) return std::nullopt;
  const int fd = open("/proc/self/smaps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (n < 0) return std::nullopt;
  const auto begin = reinterpret_cast<uintptr_t>(m.base);
  return pages_in_smaps(text, begin, begin + round_up(m.size, kPageSize));
}

std::string page_size_name(const mapping_pages &p) {
  if (p.huge_bytes == 0) return page_text(kPageSize);
  if (p.huge_bytes >= p.huge_room) return page_text(p.huge_page_size);
  return "mixed";
}

std::string page_size_text(const mapping_pages &p) {
  if (p.huge_bytes == 0 || p.huge_bytes >= p.huge_room) return page_size_name(p);
  return page_text(p.huge_page_size) + " for " + binary_amount(p.huge_bytes) + " of " +
         binary_amount(p.bytes) + ", " + page_text(kPageSize) + " for the rest";
}

}  // namespace halvo_services
