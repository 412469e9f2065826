// Records over time: threads evaluating for a while beside a thread that
// keeps opening and closing other records, with every digest checked and
// the descriptors, mappings and resident memory back at their level after;
// and an open record whose file is replaced by rename, or removed, under it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "halvo.h"
#include "reference_eval.h"
#include "sanitizers.h"
#include "test_files.h"
#include "test_models.h"

namespace {

using halvo_test::digest_bytes;
using halvo_test::mappings_under;
using halvo_test::temp_dir;
using halvo_test::weight_kind;

struct model_spec {
  int32_t layers, dim, hidden;
  weight_kind kind;
};

// A model file on disk with the digests the reference evaluator gives for
// the first kNonces nonces under one seed.
constexpr uint32_t kNonces = 16;
const unsigned char kSeed[32] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
                                 2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};

struct model_on_disk {
  std::string path;
  uint64_t fingerprint;
  std::vector<digest_bytes> digests;
};

model_on_disk write_model(const std::string &path, const model_spec &s, uint64_t salt) {
  const auto weights =
      halvo_test::recipe_weights(s.kind, size_t{3} * s.layers * s.dim * s.hidden, salt);
  const auto bytes = halvo_test::model_file(s.layers, s.dim, s.hidden, weights);
  halvo_test::write_file(path, bytes);
  model_on_disk m{path, halvo_fnv64(bytes.data(), bytes.size()), {}};
  for (uint32_t n = 0; n < kNonces; n++)
    m.digests.push_back(
        halvo_test::reference_digest(s.layers, s.dim, s.hidden, weights.data(), kSeed, n));
  return m;
}

digest_bytes eval(const halvo_model &m, uint32_t nonce) {
  digest_bytes d;
  d.fill(0xa5);
  halvo_eval(&m, kSeed, nonce, d.data());
  return d;
}

long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

struct soak_counts {
  long evaluations = 0, opens = 0, wrong = 0;
};

// Evaluators on the open `records` and one thread cycling `churn` through
// open, evaluate and close (plus a file that must be refused), for `time`.
soak_counts soak(const std::vector<halvo_model> &records, const std::vector<model_on_disk> &held,
                 const std::vector<model_on_disk> &churn, const std::string &refused,
                 std::chrono::milliseconds time) {
  constexpr int kEvaluators = 4;
  std::atomic<bool> stop{false};
  std::atomic<long> evaluations{0}, opens{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kEvaluators; t++) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; !stop.load(std::memory_order_relaxed); i++) {
        const size_t which = (t + i / kNonces) % records.size();
        const uint32_t nonce = (i * 7 + t) % kNonces;
        if (eval(records[which], nonce) != held[which].digests[nonce]) wrong++;
        evaluations++;
      }
    });
  }
  threads.emplace_back([&] {
    for (uint32_t i = 0; !stop.load(std::memory_order_relaxed); i++) {
      const model_on_disk &c = churn[i % churn.size()];
      halvo_model m;
      if (halvo_open(c.path.c_str(), &m) != HALVO_OK || m.fingerprint != c.fingerprint ||
          eval(m, i % kNonces) != c.digests[i % kNonces])
        wrong++;
      halvo_close(&m);
      if (halvo_open(refused.c_str(), &m) != HALVO_ERR_FORMAT) wrong++;
      halvo_close(&m);
      opens++;
    }
  });
  std::this_thread::sleep_for(time);
  stop = true;
  for (auto &th : threads) th.join();
  return {evaluations.load(), opens.load(), wrong.load()};
}

TEST(Soak, EvaluatorsBesideOpenAndCloseKeepDigestsAndResources) {
  temp_dir dir;
  const model_spec held_specs[] = {{2, 256, 100, weight_kind::full},
                                   {1, 64, 7, weight_kind::ternary},
                                   {3, 320, 17, weight_kind::extreme}};
  // Megabytes each, so that one left mapped or copied shows in the resident
  // size as well as in the mappings.
  const model_spec churn_specs[] = {{4, 512, 512, weight_kind::full},
                                    {1, 64, 1, weight_kind::sparse},
                                    {2, 1024, 300, weight_kind::ternary}};
  std::vector<model_on_disk> held, churn;
  for (const auto &s : held_specs)
    held.push_back(write_model(dir.file("held" + std::to_string(held.size())), s, held.size()));
  for (const auto &s : churn_specs)
    churn.push_back(
        write_model(dir.file("churn" + std::to_string(churn.size())), s, 10 + churn.size()));
  const std::string refused = dir.file("refused");
  halvo_test::write_file(refused, halvo_test::model_header(1, 64, 1));

  std::vector<halvo_model> records(held.size());
  for (size_t i = 0; i < held.size(); i++)
    ASSERT_EQ(halvo_open(held[i].path.c_str(), &records[i]), HALVO_OK);

  // A first, short round brings the threads' heaps and the page cache to
  // their working size; the levels are taken after it.
  const soak_counts warm = soak(records, held, churn, refused, std::chrono::milliseconds(300));
  EXPECT_EQ(warm.wrong, 0);
  const int fds = halvo_test::open_descriptor_count();
  const int maps = mappings_under(dir.path());
  [[maybe_unused]] const long resident = resident_bytes();

  const soak_counts run = soak(records, held, churn, refused, std::chrono::seconds(2));
  EXPECT_EQ(run.wrong, 0);
  EXPECT_GT(run.evaluations, 0);
  EXPECT_GT(run.opens, 0);
  EXPECT_EQ(halvo_test::open_descriptor_count(), fds);
  EXPECT_EQ(mappings_under(dir.path()), maps);
#ifndef HALVO_SANITIZED_ALLOCATOR
  // The sanitizers hold freed memory back on purpose, so only an
  // uninstrumented build can compare resident sizes.
  EXPECT_LT(resident_bytes() - resident, long{1} << 20);
#endif
  std::printf("%ld evaluations, %ld opens and closes\n", run.evaluations, run.opens);

  for (auto &r : records) halvo_close(&r);
  EXPECT_EQ(mappings_under(dir.path()), 0);
}

TEST(ModelReplace, OpenRecordKeepsItsDigestsWhenItsFileIsReplacedOrRemoved) {
  temp_dir dir;
  const std::string path = dir.file("model.hlvo");
  const model_spec shape{2, 128, 40, weight_kind::full};
  const model_on_disk before = write_model(path, shape, 1);
  halvo_model m;
  ASSERT_EQ(halvo_open(path.c_str(), &m), HALVO_OK);

  // The safe update: a new file written beside the old one and renamed
  // over it.
  const model_on_disk after = write_model(dir.file("model.hlvo.new"), shape, 2);
  ASSERT_EQ(std::rename(after.path.c_str(), path.c_str()), 0);
  for (uint32_t n = 0; n < kNonces; n++) EXPECT_EQ(eval(m, n), before.digests[n]) << n;
  EXPECT_EQ(m.fingerprint, before.fingerprint);
  EXPECT_EQ(halvo_fnv64(m.base, m.size), before.fingerprint);

  // The path now opens the new model, while the old record is unchanged.
  halvo_model fresh;
  ASSERT_EQ(halvo_open(path.c_str(), &fresh), HALVO_OK);
  EXPECT_EQ(fresh.fingerprint, after.fingerprint);
  for (uint32_t n = 0; n < kNonces; n++) EXPECT_EQ(eval(fresh, n), after.digests[n]) << n;
  halvo_close(&fresh);

  ASSERT_EQ(unlink(path.c_str()), 0);
  for (uint32_t n = 0; n < kNonces; n++) EXPECT_EQ(eval(m, n), before.digests[n]) << n;
  halvo_close(&m);
}

}  // namespace
