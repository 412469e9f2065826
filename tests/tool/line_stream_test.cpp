// The --batch stream run directly, where a test can choose the moment of a
// stop request: the chunks already queued are dropped, not evaluated, and
// the counts say what was written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "line_stream.h"
#include "test_files.h"
#include "test_models.h"

namespace {

using namespace halvo_services;

TEST(LineStream, AStopDropsTheChunksQueued) {
  // A chunk takes long enough on one thread that the reader fills the ring
  // with chunks, 16 of them, before the first is written.
  const halvo_test::open_model m(
      1, 2048, 1024,
      halvo_test::recipe_weights(halvo_test::weight_kind::full, 6 * 2048 * 1024 / 2, 1));
  ASSERT_TRUE(m.ok());
  const halvo_test::temp_dir dir;
  const std::string input = dir.file("in.txt"), output = dir.file("out.txt");
  {
    std::string text;
    for (int i = 0; i < 64 * 64; i++) text += std::string(64, '0') + " " + std::to_string(i) + "\n";
    std::FILE *f = std::fopen(input.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  const int in = open(input.c_str(), O_RDONLY),
            out = open(output.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);

  std::atomic<bool> stop{false};
  stream_request req{};
  req.kind = line_kind::hash;
  req.input_fd = in;
  req.input_name = input;
  req.output_fd = out;
  req.threads = 1;
  req.stop = &stop;
  // The stop comes as the first chunk is about to be written.
  req.before_write = [&] { stop.store(true); };
  const stream_result r = run_stream(m.get(), req);
  close(in);
  close(out);

  EXPECT_TRUE(r.interrupted);
  // The first chunk and the one being evaluated at the stop, with room for
  // a writer slow to wake; not the 16 the ring held.
  EXPECT_LE(r.computed, 8u * 64) << r.computed;
  EXPECT_GE(r.evaluated, 64u);
  EXPECT_EQ(r.evaluated, r.last_line);
  std::FILE *f = std::fopen(output.c_str(), "r");
  ASSERT_NE(f, nullptr);
  size_t lines = 0;
  for (int c; (c = std::fgetc(f)) != EOF;) lines += c == '\n';
  std::fclose(f);
  EXPECT_EQ(lines, r.evaluated);
}

}  // namespace
