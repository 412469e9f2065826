// The pages of the model's mapping: what info says of them, --no-huge-pages
// on every command that opens a model, and a model where the kernel cannot
// collapse its mapping.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "huge_pages.h"
#include "tool_fixture.h"

namespace {

using namespace halvo_test;

constexpr int kMadvCollapse = 25;
constexpr uint64_t kMiB = uint64_t{1} << 20;

// "pages        X" of info's text, or "" when there is none.
std::string pages_line(const std::string &out) {
  const size_t at = out.find("\npages        ");
  if (at == std::string::npos) return "";
  const size_t from = at + 14;
  return out.substr(from, out.find('\n', from) - from);
}

// The pages a mapping of the test's own gets of the file's page cache, all
// of it read; `collapse`: asked to collapse first, and false where the
// kernel refused.
std::optional<halvo_services::mapping_pages> own_pages(const std::string &path,
                                                       bool collapse = false) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const off_t size = lseek(fd, 0, SEEK_END);
  void *p = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return std::nullopt;
  volatile unsigned char sink = 0;
  for (off_t i = 0; i < size; i += 4096) sink = sink + static_cast<const unsigned char *>(p)[i];
  halvo_model m{};
  m.base = p;
  m.size = static_cast<uint64_t>(size);
  const bool refused =
      collapse && madvise(p, static_cast<size_t>((size + 4095) / 4096 * 4096), kMadvCollapse) != 0;
  const auto pages = halvo_services::pages_of(m);
  munmap(p, static_cast<size_t>(size));
  if (refused) return std::nullopt;
  return pages;
}

TEST_F(Tool, InfoSaysThePagesOfTheMapping) {
  const std::string path = gen("m.hlvo", 4, 256, 1024, "0");
  const auto cache = own_pages(path);
  ASSERT_TRUE(cache.has_value());
  const tool_result left = run_tool({"info", path, "--no-huge-pages", "--json"});
  ASSERT_EQ(left.status, 0) << left.err;
  EXPECT_EQ(parse_json(left.out)["page_size"], halvo_services::page_size_name(*cache)) << left.out;
  EXPECT_EQ(parse_json(left.out)["huge_page_bytes"], cache->huge_bytes);
  if (cache->huge_bytes > 0)
    std::printf("note: the page cache is in huge pages already: --no-huge-pages is not seen\n");

  const tool_result text = run_tool({"info", path});
  ASSERT_EQ(text.status, 0) << text.err;
  const tool_result json = run_tool({"info", path, "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json doc = parse_json(json.out);
  const std::string shown = pages_line(text.out);
  if (shown == "4 KiB") {
    EXPECT_EQ(doc["page_size"], "4 KiB");
    EXPECT_EQ(doc["huge_page_bytes"], 0);
    const auto collapsed = own_pages(path, true);
    EXPECT_FALSE(collapsed && collapsed->huge_bytes > 0)
        << "info left a mapping the kernel collapses";
    GTEST_SKIP() << "the kernel collapses no mapping of " << path;
  }
  // Every 2 MiB of the 6 MiB and 24 bytes, the last page apart.
  EXPECT_EQ(shown, "2 MiB") << text.out;
  EXPECT_EQ(doc["page_size"], "2 MiB");
  EXPECT_EQ(doc["huge_page_bytes"], 6 * kMiB);
  // The page cache now holds huge pages, which a mapping left as it is has
  // too.
  const tool_result after = run_tool({"info", path, "--no-huge-pages"});
  EXPECT_EQ(pages_line(after.out), "2 MiB") << after.out;

  // A model without room for a huge page.
  const std::string small = gen("small.hlvo", 1, 64, 8, "1");
  const tool_result s = run_tool({"info", small, "--json"});
  EXPECT_EQ(parse_json(s.out)["page_size"], "4 KiB") << s.out;
}

// The option changes the pages, never a result: the same output with it
// and without, on every command that opens a model, whose help names it.
TEST_F(Tool, NoHugePagesOnEveryCommandThatOpensAModel) {
  const std::string model = gen("m.hlvo", 2, 128, 24, "3");
  const std::string lines = dir_.file("lines.txt");
  const std::string hash_line = kSeedHex + " 7\n";
  write_file(lines, {hash_line.begin(), hash_line.end()});
  const std::string zeros(64, '0');
  const std::vector<std::vector<std::string>> commands = {
      {"info", model},
      {"info", model, "--json"},
      {"hash", model, "--seed", kSeedHex, "--nonce", "5", "--count", "3"},
      {"hash", model, "--batch", lines, "--threads", "2"},
      {"verify", model, "--seed", kSeedHex, "--nonce", "5", "--digest", zeros},
      {"verify", model, "--batch", lines},
      {"search", model, "--seed", kSeedHex, "--zero-bits", "4", "--threads", "2"},
  };
  for (std::vector<std::string> args : commands) {
    SCOPED_TRACE(args[0] + " " + args.back());
    const tool_result plain = run_tool(args);
    args.push_back("--no-huge-pages");
    const tool_result left = run_tool(args);
    EXPECT_EQ(left.status, plain.status) << left.err;
    EXPECT_EQ(left.out, plain.out);
  }
  const tool_result bench =
      run_tool({"bench", model, "--threads", "1", "--seconds", "0.05", "--no-huge-pages"});
  EXPECT_EQ(bench.status, 0) << bench.err;
  EXPECT_NE(bench.out.find("; pages 4 KiB\n"), std::string::npos) << bench.out;

  for (const char *command : {"info", "hash", "verify", "search", "bench"}) {
    const tool_result help = run_tool({command, "--help"});
    EXPECT_NE(help.out.find("--no-huge-pages"), std::string::npos) << command;
  }
  const tool_result gen_help = run_tool({"gen", "--help"});
  EXPECT_EQ(gen_help.out.find("--no-huge-pages"), std::string::npos);
  const tool_result refused = run_tool({"gen", dir_.file("g.hlvo"), "--layers", "1", "--dim", "64",
                                        "--hidden", "1", "--no-huge-pages"});
  EXPECT_EQ(refused.status, 2);
}

// A tmpfs mounted without huge pages (/dev/shm as a rule) cannot collapse
// the mapping: every command runs all the same, on 4 KiB pages.
TEST_F(Tool, WhereTheKernelCannotCollapseNothingFails) {
  if (!shm_never_huge()) GTEST_SKIP() << "/dev/shm is no tmpfs without huge pages here";
  const std::string path = "/dev/shm/halvo-tool-pages-" + std::to_string(getpid()) + ".hlvo";
  const struct removed {
    const std::string &path;
    ~removed() { unlink(path.c_str()); }
  } file{path};
  const std::vector<unsigned char> bytes = read_file(gen("m.hlvo", 4, 256, 1024, "0"));
  write_file(path, bytes);

  const tool_result info = run_tool({"info", path});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(pages_line(info.out), "4 KiB") << info.out;
  const library_model m(path);
  const tool_result hash = run_tool({"hash", path, "--seed", kSeedHex, "--nonce", "9"});
  EXPECT_EQ(hash.status, 0) << hash.err;
  EXPECT_EQ(hash.out, "9 " + hex(m.digest(seed_bytes().data(), 9).data(), 32) + "\n");
}

}  // namespace
