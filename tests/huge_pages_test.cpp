// Huge pages for a model's mapping: how smaps is read, and what opening a
// model through the services does to its pages, collapsed, left, or where
// the kernel cannot.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "huge_pages.h"
#include "model_io.h"
#include "shared_model.h"
#include "test_files.h"
#include "test_models.h"

namespace {

using halvo_services::huge_pages;
using halvo_services::mapping_pages;
using halvo_services::page_size_name;
using halvo_services::page_size_text;
using halvo_services::pages_in_smaps;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kHuge = 2 * kMiB;
constexpr int kMadvCollapse = 25;

// One mapping of smaps text: its range, then its fields.
std::string vma(uint64_t begin, uint64_t end, const std::string &fields,
                const std::string &path = "/m/model.hlvo") {
  char head[128];
  std::snprintf(head, sizeof head, "%012llx-%012llx r--s 00000000 fe:00 1234",
                (unsigned long long)begin, (unsigned long long)end);
  return std::string(head) + "                   " + path + "\n" + fields;
}

std::string fields(uint64_t size_kb, uint64_t pmd_kb, uint64_t page_kb = 4) {
  return "Size:           " + std::to_string(size_kb) +
         " kB\nKernelPageSize:     " + std::to_string(page_kb) +
         " kB\nMMUPageSize:        " + std::to_string(page_kb) +
         " kB\nRss:            " + std::to_string(size_kb) +
         " kB\nAnonHugePages:         0 kB\nShmemPmdMapped:        0 kB\nFilePmdMapped:  " +
         std::to_string(pmd_kb) + " kB\nVmFlags: rd sh mr mw me ms sd\n";
}

TEST(HugePages, SmapsOfTheModelsRange) {
  const uint64_t at = 0x7f0000000000;  // 2 MiB aligned
  const uint64_t model = 6 * kMiB + 4096;
  const std::string before = vma(at - 8192, at, fields(8, 0), "[stack]");
  const std::string after = vma(at + model, at + model + 4096, fields(4, 0), "");
  struct smaps_case {
    const char *what;
    std::string text;
    uint64_t begin, end;
    std::optional<mapping_pages> pages;  // bytes, huge_bytes, huge_room, huge_page_size
    const char *name, *text_form;
  } cases[] = {
      {"every 2 MiB of it huge, the last page not",
       before + vma(at, at + model, fields(6148, 6144)) + after, at, at + model,
       mapping_pages{model, 6 * kMiB, 6 * kMiB, kHuge}, "2 MiB", "2 MiB"},
      {"none huge", before + vma(at, at + model, fields(6148, 0)) + after, at, at + model,
       mapping_pages{model, 0, 6 * kMiB, kHuge}, "4 KiB", "4 KiB"},
      {"a third huge", vma(at, at + model, fields(6148, 2048)), at, at + model,
       mapping_pages{model, 2 * kMiB, 6 * kMiB, kHuge}, "mixed",
       "2 MiB for 2.0 MiB of 6.0 MiB, 4 KiB for the rest"},
      // After a cut the lost part is an anonymous mapping of its own.
      {"cut: the file's part huge, the zero pages not",
       vma(at, at + 4 * kMiB, fields(4096, 4096)) +
           vma(at + 4 * kMiB, at + model, fields(2052, 0), ""),
       at, at + model, mapping_pages{model, 4 * kMiB, 6 * kMiB, kHuge}, "mixed",
       "2 MiB for 4.0 MiB of 6.0 MiB, 4 KiB for the rest"},
      {"not 2 MiB aligned: room for two huge pages of three",
       vma(at + 4096, at + 4096 + model, fields(6148, 4096)), at + 4096, at + 4096 + model,
       mapping_pages{model, 4 * kMiB, 4 * kMiB, kHuge}, "2 MiB", "2 MiB"},
      {"shorter than a huge page", vma(at, at + 8192, fields(8, 0)), at, at + 8192,
       mapping_pages{8192, 0, 0, kHuge}, "4 KiB", "4 KiB"},
      {"hugetlbfs: its pages are its kernel page size",
       vma(at, at + 8 * kMiB, fields(8192, 0, 2048)), at, at + 8 * kMiB,
       mapping_pages{8 * kMiB, 8 * kMiB, 8 * kMiB, kHuge}, "2 MiB", "2 MiB"},
      {"hugetlbfs of 1 GiB pages", vma(at, at + 1024 * kMiB, fields(1 << 20, 0, 1 << 20)), at,
       at + 1024 * kMiB, mapping_pages{1024 * kMiB, 1024 * kMiB, 1024 * kMiB, 1024 * kMiB}, "1 GiB",
       "1 GiB"},
      {"the range in no mapping", before + after, at, at + model, std::nullopt, "", ""},
      {"no text", "", at, at + model, std::nullopt, "", ""},
  };
  for (const smaps_case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<mapping_pages> p = pages_in_smaps(c.text, c.begin, c.end);
    ASSERT_EQ(p.has_value(), c.pages.has_value());
    if (!p) continue;
    EXPECT_EQ(p->bytes, c.pages->bytes);
    EXPECT_EQ(p->huge_bytes, c.pages->huge_bytes);
    EXPECT_EQ(p->huge_room, c.pages->huge_room);
    EXPECT_EQ(p->huge_page_size, c.pages->huge_page_size);
    EXPECT_EQ(page_size_name(*p), c.name);
    EXPECT_EQ(page_size_text(*p), c.text_form);
  }
}

// A model of 6 MiB and a page, written to a new file 64 KiB at a time: a
// file system with large folios fills the page cache with folios the size
// of the writes, and huge ones only for writes of 2 MiB or more.
std::string write_model(const std::string &path) {
  const std::vector<unsigned char> bytes = halvo_test::model_file(
      4, 256, 1024,
      halvo_test::recipe_weights(halvo_test::weight_kind::full, size_t{3} * 4 * 256 * 1024, 7));
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + at, std::min<size_t>(65536, bytes.size() - at));
    EXPECT_GT(n, 0) << std::strerror(errno);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  close(fd);
  return path;
}

// The pages a new mapping of the file gets, every page read, the page cache
// as it is (the test's own mapping; a collapse, when asked, of it).
mapping_pages file_pages(const std::string &path, bool collapse = false) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  const off_t size = lseek(fd, 0, SEEK_END);
  void *p = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  EXPECT_NE(p, MAP_FAILED);
  halvo_model m{};
  m.base = p;
  m.size = static_cast<uint64_t>(size);
  volatile unsigned char sink = 0;
  for (off_t i = 0; i < size; i += 4096) sink = sink + static_cast<const unsigned char *>(p)[i];
  if (collapse) madvise(p, static_cast<size_t>((size + 4095) / 4096 * 4096), kMadvCollapse);
  const std::optional<mapping_pages> pages = halvo_services::pages_of(m);
  munmap(p, static_cast<size_t>(size));
  EXPECT_TRUE(pages.has_value());
  return pages.value_or(mapping_pages{});
}

class HugePagesOpen : public ::testing::Test {
 protected:
  // Whether this host collapses a model's mapping in this directory, asked
  // of a file of its own.
  bool host_collapses() {
    const mapping_pages p = file_pages(write_model(dir_.file("probe.hlvo")), true);
    return p.huge_bytes > 0;
  }
  halvo_test::temp_dir dir_;
};

TEST_F(HugePagesOpen, CollapsedUnlessLeft) {
  const bool can = host_collapses();
  if (!can) std::printf("note: this host collapses no mapping under %s\n", dir_.path().c_str());

  // Left: the mapping has the pages the page cache gives any mapping.
  const std::string left = write_model(dir_.file("left.hlvo"));
  const mapping_pages cache = file_pages(left);
  {
    const halvo_services::open_model m(left, huge_pages::leave);
    EXPECT_EQ(halvo_services::pages_of(m.get()).value().huge_bytes, cache.huge_bytes);
  }
  {
    const auto shared = std::make_shared<halvo_services::shared_model>(left, huge_pages::leave);
    const halvo_services::shared_model::reader r(shared);
    EXPECT_EQ(halvo_services::pages_of(r.model()).value().huge_bytes, cache.huge_bytes);
  }
  if (!can) return;
  // Collapsed, through either way of opening.
  const std::string tool = write_model(dir_.file("tool.hlvo"));
  const std::string bound = write_model(dir_.file("bound.hlvo"));
  if (file_pages(tool).huge_bytes > 0 || file_pages(bound).huge_bytes > 0)
    std::printf("note: the page cache is in huge pages already: no collapse is seen\n");
  {
    const halvo_services::open_model m(tool);
    const mapping_pages p = halvo_services::pages_of(m.get()).value();
    // All its room: 6 MiB where the mapping is 2 MiB aligned, as the
    // kernel places it (valgrind places mappings itself).
    EXPECT_GE(p.huge_room, 4 * kMiB);
    EXPECT_EQ(p.huge_bytes, p.huge_room) << page_size_text(p);
    EXPECT_EQ(page_size_name(p), "2 MiB");
  }
  {
    const auto shared = std::make_shared<halvo_services::shared_model>(bound);
    const halvo_services::shared_model::reader r(shared);
    const mapping_pages p = halvo_services::pages_of(r.model()).value();
    EXPECT_GE(p.huge_room, 4 * kMiB);
    EXPECT_EQ(p.huge_bytes, p.huge_room) << page_size_text(p);
  }
}

// A tmpfs mounted without huge pages (/dev/shm as a rule) cannot collapse
// anything: the model opens all the same, in 4 KiB pages.
TEST_F(HugePagesOpen, WhereTheKernelCannotTheModelOpensAllTheSame) {
  if (!halvo_test::shm_never_huge()) GTEST_SKIP() << "/dev/shm is no tmpfs without huge pages here";
  const std::string path = "/dev/shm/halvo-huge-pages-" + std::to_string(getpid()) + ".hlvo";
  const struct removed {
    const std::string &path;
    ~removed() { unlink(path.c_str()); }
  } file{path};
  write_model(path);
  {
    const halvo_services::open_model m(path);
    const mapping_pages p = halvo_services::pages_of(m.get()).value();
    EXPECT_EQ(p.huge_bytes, 0u);
    EXPECT_EQ(page_size_text(p), "4 KiB");
    EXPECT_EQ(m.get().fingerprint, halvo_fnv64(m.get().base, m.get().size));
  }
  EXPECT_NO_THROW(halvo_services::shared_model{path});
}

}  // namespace
