// Huge pages for a model's mapping. The library maps a model with the pages
// the file's page cache happens to hold, 4 KiB ones as a rule; a kernel
// that streams the weights then misses the TLB every 4 KiB. The services
// ask the kernel to collapse the mapping into 2 MiB pages once it is open,
// and read back how it is mapped. The record names the mapping: halvo_open
// maps the whole file at `base`, so it spans `size` bytes rounded up to
// whole pages.
#ifndef HALVO_SERVICES_HUGE_PAGES_H
#define HALVO_SERVICES_HUGE_PAGES_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "halvo.h"

namespace halvo_services {

// What opening a model does with its mapping: collapse it into huge pages
// where the kernel can, or leave it with the pages it has.
enum class huge_pages { collapse, leave };

// madvise(MADV_COLLAPSE) over the model's mapping. Where the kernel cannot
// (before Linux 6.1, a file system or a tmpfs without huge pages, the file
// open for writing, no memory to spare) the mapping stays as it was and
// nothing is reported: the pages change the speed, never the digests.
void collapse_to_huge_pages(const halvo_model &m);

// How the pages of a range of the address space are mapped.
struct mapping_pages {
  uint64_t bytes = 0;       // the whole pages of the range that are mapped
  uint64_t huge_bytes = 0;  // of those, the ones mapped by huge pages
  // What the range could hold in huge pages: its whole huge pages at their
  // alignment (a hugetlbfs mapping is made of them alone).
  uint64_t huge_room = 0;
  uint64_t huge_page_size = 0;  // 2 MiB, or a hugetlbfs mapping's page size
};

// The pages of [begin, end) as the text of /proc/PID/smaps describes them:
// PMD-mapped file, shmem and anonymous pages, and every page of a mapping
// whose kernel page size is above 4 KiB, are huge. Nothing when no mapping
// of the text meets the range.
std::optional<mapping_pages> pages_in_smaps(std::string_view smaps, uintptr_t begin, uintptr_t end);

// The pages of an open model's mapping, from /proc/self/smaps; nothing when
// it cannot be read.
std::optional<mapping_pages> pages_of(const halvo_model &m);

// "2 MiB" when every huge page the range has room for is one, "4 KiB" when
// none is, else "2 MiB for 4.0 MiB of 6.0 MiB, 4 KiB for the rest".
std::string page_size_text(const mapping_pages &p);
// "2 MiB", "4 KiB" or "mixed", as above.
std::string page_size_name(const mapping_pages &p);

}  // namespace halvo_services

#endif
