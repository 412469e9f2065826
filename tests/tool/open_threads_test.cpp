// Models opened and refused on several threads at once, as the bindings do
// without a lock: each refusal names its own file and its own cause, and
// under TSan no opening writes state another one reads.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "model_io.h"
#include "shared_model.h"
#include "test_files.h"

namespace {

using halvo_test::temp_dir;

struct refused_file {
  const char *name;
  std::vector<unsigned char> bytes;
  const char *cause;  // what the explanation says after the path
};

std::vector<refused_file> refused_files() {
  std::vector<unsigned char> bad_magic = halvo_test::model_header(1, 64, 1);
  bad_magic[0] = 'X';
  bad_magic.resize(24 + 6 * 64);
  return {
      {"short.hlvo", {1, 2, 3}, " is too short to be a model: 3 bytes, the header alone is 24"},
      {"magic.hlvo", bad_magic, " is not a model: its magic is "},
      {"size.hlvo", halvo_test::model_header(1, 64, 1),
       " has the wrong size for 1 layer, dim 64, hidden 1: expected 408 bytes, found 24"},
  };
}

// Each thread opens its own refused file over and over; every refusal must
// be its own file's.
template <class Open>
void open_refused_on_threads(Open open) {
  const temp_dir dir;
  const std::vector<refused_file> files = refused_files();
  for (const refused_file &f : files) halvo_test::write_file(dir.file(f.name), f.bytes);
  constexpr int kOpens = 300;
  std::vector<std::string> wrong(files.size());
  std::vector<std::thread> threads;
  for (size_t t = 0; t < files.size(); t++)
    threads.emplace_back([&, t] {
      const std::string path = dir.file(files[t].name);
      const std::string expected = path + files[t].cause;
      for (int i = 0; i < kOpens && wrong[t].empty(); i++) {
        const std::string got = open(path);
        if (got.compare(0, expected.size(), expected) != 0) wrong[t] = got;
      }
    });
  for (std::thread &t : threads) t.join();
  for (size_t t = 0; t < files.size(); t++) EXPECT_EQ(wrong[t], "") << files[t].name;
}

TEST(OpenOnThreads, RefusalsOfTheToolsOpenAreEachTheirOwn) {
  open_refused_on_threads([](const std::string &path) -> std::string {
    try {
      const halvo_services::open_model m(path);
    } catch (const halvo_services::failure &e) {
      return e.what();
    }
    return "opened";
  });
}

TEST(OpenOnThreads, RefusalsOfTheSharedModelAreEachTheirOwn) {
  open_refused_on_threads([](const std::string &path) -> std::string {
    try {
      const halvo_services::shared_model m(path);
    } catch (const halvo_services::model_refused &e) {
      return e.path() == path ? e.what() : "refused with the path " + e.path();
    }
    return "opened";
  });
}

}  // namespace
