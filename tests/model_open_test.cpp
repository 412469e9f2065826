// halvo_open / halvo_close: every status of the failure table, the size rule
// at its edges, the record's two forms, and no descriptor or mapping left
// behind on any path.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "halvo.h"
#include "model/model_format.h"
#include "test_files.h"

namespace {

using halvo_test::model_file;
using halvo_test::model_header;
using halvo_test::temp_dir;
using halvo_test::write_file;

bool all_zero(const halvo_model &m) {
  const auto *p = reinterpret_cast<const unsigned char *>(&m);
  for (size_t i = 0; i < sizeof m; i++)
    if (p[i] != 0) return false;
  return true;
}

halvo_model garbage_record() {
  halvo_model m;
  std::memset(&m, 0xa5, sizeof m);
  return m;
}

std::vector<unsigned char> padded(std::vector<unsigned char> bytes, size_t size) {
  bytes.resize(size, 0x5a);
  return bytes;
}

std::vector<unsigned char> with_byte(std::vector<unsigned char> bytes, size_t at, unsigned char v) {
  bytes[at] = v;
  return bytes;
}

// The size rule's formula, applied to any dimensions: the files a rule
// other than the size refuses need it too.
size_t model_size(int32_t l, int32_t n, int32_t m) {
  return 24 + size_t{6} * l * n * m;
}

struct bad_file {
  const char *name;
  std::vector<unsigned char> bytes;
  int status;
};

std::vector<bad_file> bad_files() {
  const auto good = padded(model_header(1, 64, 1), 408);
  std::vector<bad_file> v = {
      {"empty", {}, HALVO_ERR_SIZE},
      {"one byte", {'H'}, HALVO_ERR_SIZE},
      {"header less one byte", std::vector<unsigned char>(good.begin(), good.begin() + 23),
       HALVO_ERR_SIZE},
      {"header only", model_header(1, 64, 1), HALVO_ERR_FORMAT},
      {"one byte short", padded(model_header(1, 64, 1), 407), HALVO_ERR_FORMAT},
      {"one byte long", padded(model_header(1, 64, 1), 409), HALVO_ERR_FORMAT},
      {"one weight long", padded(model_header(1, 64, 1), 410), HALVO_ERR_FORMAT},
      {"size of another shape", padded(model_header(2, 64, 1), 408), HALVO_ERR_FORMAT},
      {"magic HLVO2", with_byte(good, 4, '2'), HALVO_ERR_FORMAT},
      {"magic lower case", with_byte(good, 0, 'h'), HALVO_ERR_FORMAT},
      {"magic byte 5 set", with_byte(good, 5, 1), HALVO_ERR_FORMAT},
      {"magic byte 7 set", with_byte(good, 7, 0x80), HALVO_ERR_FORMAT},
      {"layers 0", padded(model_header(0, 64, 1), 408), HALVO_ERR_FORMAT},
      {"dim 0", padded(model_header(1, 0, 1), 408), HALVO_ERR_FORMAT},
      {"hidden 0", padded(model_header(1, 64, 0), 408), HALVO_ERR_FORMAT},
      {"dim 32", padded(model_header(1, 32, 2), 408), HALVO_ERR_FORMAT},
      {"dim 96", padded(model_header(1, 96, 1), model_size(1, 96, 1)), HALVO_ERR_FORMAT},
      // Negative values whose product would match the size if taken as signed.
      {"layers and dim negative", padded(model_header(-1, -64, 1), 408), HALVO_ERR_FORMAT},
      {"dim and hidden negative", padded(model_header(1, -64, -1), 408), HALVO_ERR_FORMAT},
      {"layers and hidden negative", padded(model_header(-1, 64, -1), 408), HALVO_ERR_FORMAT},
      {"layers INT32_MIN", padded(model_header(INT32_MIN, 64, 1), 408), HALVO_ERR_FORMAT},
      // 6 * 2^30 * 2^30 * 8 = 3 * 2^64: wraps to 0, so a 24-byte file would
      // match a 64-bit rule.
      {"size wraps to header", model_header(1 << 30, 1 << 30, 8), HALVO_ERR_FORMAT},
      // 6 * 174763 * 328896 * 160465489 = 3 * 2^64 + 384: wraps to a 408-byte file.
      {"size wraps to 408", padded(model_header(174763, 328896, 160465489), 408), HALVO_ERR_FORMAT},
      {"largest dimensions", padded(model_header(INT32_MAX, INT32_MAX - 63, INT32_MAX), 408),
       HALVO_ERR_FORMAT},
  };
  return v;
}

// The header every test file and the tool's gen start with, byte for byte:
// reader and writer share the layout, so only fixed bytes catch a fault in
// both.
TEST(ModelFormat, HeaderBytesAreTheDocumentedLayout) {
  const halvo::model_shape shape{1, 0x0140, 0x0102};
  unsigned char h[halvo::kHeaderSize];
  halvo::write_header(h, shape, 0xdeadbeef);
  const unsigned char want[] = {'H',  'L', 'V', 'O', '1', 0, 0, 0, 1,    0,    0,    0,
                                0x40, 1,   0,   0,   2,   1, 0, 0, 0xef, 0xbe, 0xad, 0xde};
  static_assert(sizeof want == halvo::kHeaderSize);
  EXPECT_EQ(std::memcmp(h, want, sizeof want), 0);
  const halvo::model_shape back = halvo::read_header(h);
  EXPECT_EQ(back.layers, 1);
  EXPECT_EQ(back.dim, 320);
  EXPECT_EQ(back.hidden, 258);
  EXPECT_EQ(halvo::read_header(model_header(-1, INT32_MIN, INT32_MAX).data()).dim, INT32_MIN);
}

// The tool names the broken rule from this, so each shape must get the
// first rule it breaks, in the documented order.
TEST(ModelFormat, FileSizeIsExactOrNamesTheFirstBrokenRule) {
  using halvo::shape_fault;
  const struct {
    halvo::model_shape shape;
    shape_fault fault;
    uint64_t bytes;
  } cases[] = {
      {{1, 64, 1}, shape_fault::none, 408},
      {{4, 256, 1024}, shape_fault::none, 6291480},
      {{INT32_MAX, 64, 1}, shape_fault::none, 24 + uint64_t{384} * INT32_MAX},
      {{0, 64, 1}, shape_fault::layers_not_positive, 0},
      {{INT32_MIN, 32, 0}, shape_fault::layers_not_positive, 0},
      {{1, 0, 1}, shape_fault::dim_not_positive, 0},
      {{1, -64, -1}, shape_fault::dim_not_positive, 0},
      {{1, 32, -1}, shape_fault::hidden_not_positive, 0},
      {{1, 96, 1}, shape_fault::dim_not_multiple_of_64, 0},
      {{1 << 30, 1 << 30, 8}, shape_fault::size_too_large, 0},
      {{174763, 328896, 160465489}, shape_fault::size_too_large, 0},
      {{INT32_MAX, INT32_MAX - 63, INT32_MAX}, shape_fault::size_too_large, 0},
  };
  for (const auto &c : cases) {
    const halvo::file_size size = halvo::model_file_size(c.shape);
    EXPECT_EQ(size.fault, c.fault) << c.shape.layers << "," << c.shape.dim << "," << c.shape.hidden;
    EXPECT_EQ(size.bytes, c.bytes) << c.shape.layers << "," << c.shape.dim << "," << c.shape.hidden;
  }
}

TEST(ModelOpen, BadFilesGetTheirStatusAndAZeroRecord) {
  temp_dir dir;
  const int fds = halvo_test::open_descriptor_count();
  const int maps = halvo_test::mappings_under(dir.path());
  for (const auto &c : bad_files()) {
    const std::string path = dir.file("bad.hlvo");
    write_file(path, c.bytes);
    halvo_model m = garbage_record();
    EXPECT_EQ(halvo_open(path.c_str(), &m), c.status) << c.name;
    EXPECT_TRUE(all_zero(m)) << c.name;
    halvo_close(&m);
    EXPECT_TRUE(all_zero(m)) << c.name;
  }
  EXPECT_EQ(halvo_test::open_descriptor_count(), fds);
  EXPECT_EQ(halvo_test::mappings_under(dir.path()), maps);
}

TEST(ModelOpen, PathsThatCannotBeOpenedOrMapped) {
  temp_dir dir;
  struct {
    std::string path;
    std::vector<int> statuses;
  } cases[] = {
      {dir.file("missing.hlvo"), {HALVO_ERR_OPEN}},
      {dir.file("missing/dir/model.hlvo"), {HALVO_ERR_OPEN}},
      {"", {HALVO_ERR_OPEN}},
      // A directory opens read-only; it fails on its size or on mmap
      // depending on the file system.
      {dir.path(), {HALVO_ERR_SIZE, HALVO_ERR_MAP}},
      {"/dev/null", {HALVO_ERR_SIZE}},
      {"/dev/zero", {HALVO_ERR_SIZE}},
      // Opened without waiting for a writer, a FIFO fails the size rule.
      {dir.file("fifo"), {HALVO_ERR_SIZE}},
  };
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // A hang is a failure: the alarm ends the test program.
  alarm(30);
  for (const auto &c : cases) {
    halvo_model m = garbage_record();
    const int status = halvo_open(c.path.c_str(), &m);
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), status), c.statuses.end())
        << c.path << " gave " << status;
    EXPECT_TRUE(all_zero(m)) << c.path;
  }
  alarm(0);
}

// Runs in a child, as an unprivileged user when the test runs as root, who
// reads a file whatever its mode: 0 when the readable copy opens and the
// unreadable one is an open error with a zero record.
int open_by_mode(const std::string &readable, const std::string &locked) {
  if (!halvo_test::drop_root()) return 3;
  halvo_model m = garbage_record();
  if (halvo_open(readable.c_str(), &m) != HALVO_OK) return 4;
  halvo_close(&m);
  m = garbage_record();
  return halvo_open(locked.c_str(), &m) == HALVO_ERR_OPEN && all_zero(m) ? 0 : 5;
}

TEST(ModelOpen, UnreadableFileIsAnOpenError) {
  temp_dir dir;
  // Searchable by the unprivileged user, not listable.
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
  const std::string readable = dir.file("open.hlvo"), locked = dir.file("locked.hlvo");
  write_file(readable, padded(model_header(1, 64, 1), 408));
  write_file(locked, padded(model_header(1, 64, 1), 408));
  ASSERT_EQ(chmod(readable.c_str(), 0444), 0);
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(open_by_mode(readable, locked));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: cannot drop root, 4: the readable file failed, "
                                       "5: the unreadable file was not an open error";
}

// Runs in a death-test child: opens `path` under a 1 GiB address-space limit.
void open_under_address_limit(const std::string &path) {
  const int fds = halvo_test::open_descriptor_count();
  const struct rlimit lim = {size_t{1} << 30, size_t{1} << 30};
  if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
  halvo_model m = garbage_record();
  const int status = halvo_open(path.c_str(), &m);
  const bool clean = all_zero(m) && halvo_test::open_descriptor_count() == fds;
  _exit(status == HALVO_ERR_MAP && clean ? 0 : 1);
}

TEST(ModelOpen, MmapFailureIsAMapError) {
  // A sparse file far larger than the address space the child allows itself.
  temp_dir dir;
  const std::string path = dir.file("huge.hlvo");
  write_file(path, model_header(1, 64, 1));
  ASSERT_EQ(truncate(path.c_str(), off_t{8} << 30), 0);
  EXPECT_EXIT(open_under_address_limit(path), testing::ExitedWithCode(0), "");
}

TEST(ModelOpen, SmallestModelOpens) {
  temp_dir dir;
  const std::string path = dir.file("tiny.hlvo");
  std::vector<int16_t> weights(192);
  for (size_t i = 0; i < weights.size(); i++) weights[i] = static_cast<int16_t>(i * 331 - 30000);
  const auto bytes = model_file(1, 64, 1, weights);
  ASSERT_EQ(bytes.size(), 408u);
  write_file(path, bytes);

  halvo_model m = garbage_record();
  ASSERT_EQ(halvo_open(path.c_str(), &m), HALVO_OK);
  EXPECT_EQ(m.layers, 1);
  EXPECT_EQ(m.dim, 64);
  EXPECT_EQ(m.hidden, 1);
  EXPECT_EQ(m.size, 408u);
  ASSERT_NE(m.base, nullptr);
  EXPECT_EQ(reinterpret_cast<const unsigned char *>(m.weights),
            static_cast<const unsigned char *>(m.base) + 24);
  EXPECT_EQ(m.fingerprint, halvo_fnv64(bytes.data(), bytes.size()));
  EXPECT_EQ(std::memcmp(m.base, bytes.data(), bytes.size()), 0);
  for (size_t i = 0; i < weights.size(); i++) ASSERT_EQ(m.weights[i], weights[i]) << i;

  halvo_close(&m);
  EXPECT_TRUE(all_zero(m));
  halvo_close(&m);
  EXPECT_TRUE(all_zero(m));
}

TEST(ModelOpen, ShapesOpenWithTheirDimensions) {
  temp_dir dir;
  const struct {
    int32_t l, n, m;
  } shapes[] = {{1, 64, 1}, {3, 64, 7}, {2, 128, 3}, {1, 320, 17}, {4, 256, 64}};
  for (const auto &s : shapes) {
    const std::string path = dir.file("shape.hlvo");
    const auto bytes = padded(model_header(s.l, s.n, s.m, 0xdeadbeef), model_size(s.l, s.n, s.m));
    write_file(path, bytes);
    halvo_model m;
    ASSERT_EQ(halvo_open(path.c_str(), &m), HALVO_OK) << s.l << "," << s.n << "," << s.m;
    EXPECT_EQ(m.layers, s.l);
    EXPECT_EQ(m.dim, s.n);
    EXPECT_EQ(m.hidden, s.m);
    EXPECT_EQ(m.size, bytes.size());
    EXPECT_EQ(m.fingerprint, halvo_fnv64(bytes.data(), bytes.size()));
    halvo_close(&m);
  }
}

TEST(ModelOpen, ReservedBytesAreAcceptedAndFingerprinted) {
  temp_dir dir;
  const std::string a = dir.file("a.hlvo"), b = dir.file("b.hlvo");
  write_file(a, padded(model_header(1, 64, 1, 0), 408));
  write_file(b, padded(model_header(1, 64, 1, 0xffffffff), 408));
  halvo_model ma, mb;
  ASSERT_EQ(halvo_open(a.c_str(), &ma), HALVO_OK);
  ASSERT_EQ(halvo_open(b.c_str(), &mb), HALVO_OK);
  EXPECT_EQ(ma.layers, mb.layers);
  EXPECT_EQ(ma.dim, mb.dim);
  EXPECT_EQ(ma.hidden, mb.hidden);
  EXPECT_NE(ma.fingerprint, mb.fingerprint);
  halvo_close(&ma);
  halvo_close(&mb);
}

TEST(ModelOpen, HeaderReadsDoNotDependOnTheHostOrder) {
  // Dimensions whose four bytes all differ, so a byte-swapped read fails.
  temp_dir dir;
  const std::string path = dir.file("order.hlvo");
  const int32_t l = 1, n = 0x0140, m = 0x0102;  // 320 and 258
  write_file(path, padded(model_header(l, n, m), model_size(l, n, m)));
  halvo_model rec;
  ASSERT_EQ(halvo_open(path.c_str(), &rec), HALVO_OK);
  EXPECT_EQ(rec.dim, 320);
  EXPECT_EQ(rec.hidden, 258);
  halvo_close(&rec);
}

TEST(ModelOpen, ReopenAfterCloseAndNoLeaksOverManyOpens) {
  temp_dir dir;
  const std::string good = dir.file("good.hlvo"), bad = dir.file("bad.hlvo");
  write_file(good, padded(model_header(2, 64, 3), model_size(2, 64, 3)));
  write_file(bad, padded(model_header(2, 64, 3), model_size(2, 64, 3) - 2));
  const int fds = halvo_test::open_descriptor_count();
  const int maps = halvo_test::mappings_under(dir.path());
  halvo_model m = garbage_record();
  for (int i = 0; i < 500; i++) {
    ASSERT_EQ(halvo_open(good.c_str(), &m), HALVO_OK);
    halvo_close(&m);
    ASSERT_EQ(halvo_open(bad.c_str(), &m), HALVO_ERR_FORMAT);
    ASSERT_EQ(halvo_open(dir.file("none").c_str(), &m), HALVO_ERR_OPEN);
  }
  EXPECT_EQ(halvo_test::open_descriptor_count(), fds);
  EXPECT_EQ(halvo_test::mappings_under(dir.path()), maps);

  // An open record holds a mapping and no descriptor.
  ASSERT_EQ(halvo_open(good.c_str(), &m), HALVO_OK);
  EXPECT_EQ(halvo_test::open_descriptor_count(), fds);
  EXPECT_GT(halvo_test::mappings_under(dir.path()), maps);
  halvo_close(&m);
  EXPECT_EQ(halvo_test::mappings_under(dir.path()), maps);
}

TEST(ModelOpen, OpenRecordSurvivesTheFileBeingReplacedByRename) {
  temp_dir dir;
  const std::string path = dir.file("m.hlvo"), next = dir.file("m.hlvo.new");
  std::vector<int16_t> w(192, 7);
  write_file(path, model_file(1, 64, 1, w));
  halvo_model m;
  ASSERT_EQ(halvo_open(path.c_str(), &m), HALVO_OK);
  const uint64_t fp = m.fingerprint;
  write_file(next, model_file(1, 64, 1, std::vector<int16_t>(192, -7)));
  ASSERT_EQ(rename(next.c_str(), path.c_str()), 0);
  EXPECT_EQ(halvo_fnv64(m.base, m.size), fp);
  EXPECT_EQ(m.weights[191], 7);
  halvo_close(&m);
}

}  // namespace
