// Checking digests in bulk, in one run so that the ratios hold under the
// same conditions: verify --batch's streaming run over a file of triples with
// distinct random seeds on every core, beside the same run calling
// halvo_eval per triple and beside halvo_eval per pair alone; then the bare
// evaluators over the same pairs in memory (halvo_eval per pair, the batched
// evaluator over the list, and over consecutive nonces of one seed as search
// calls it), on one thread and on all. A model in cache (4 layers, 256,
// 1024) and one that is not (4 layers, 1024, 4096: 96 MiB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_model.h"
#include "cores.h"
#include "eval/eval.h"
#include "halvo.h"
#include "line_stream.h"
#include "output.h"

namespace {

struct workload {
  bench_shape shape;
  size_t triples;  // about a second of halvo_eval on every core
};

constexpr workload kWorkloads[] = {
    {{"default", 4, 256, 1024}, 100000},
    {{"large", 4, 1024, 4096}, 2000},
};

struct prepared {
  halvo_model model;
  std::vector<halvo::seed_nonce> pairs;
  std::string input_path;  // the triples, one a line, with their digests
};

const prepared &prepare(int which) {
  static prepared made[std::size(kWorkloads)];
  static std::once_flag once[std::size(kWorkloads)];
  std::call_once(once[which], [which] {
    prepared &p = made[which];
    p.model = make_bench_model(kWorkloads[which].shape);
    std::mt19937_64 random(which + 1);
    p.pairs.resize(kWorkloads[which].triples);
    for (halvo::seed_nonce &s : p.pairs) {
      for (unsigned char &b : s.seed) b = static_cast<unsigned char>(random());
      s.nonce = static_cast<uint32_t>(random());
    }
    std::vector<unsigned char> digests(32 * p.pairs.size());
    std::vector<std::thread> threads;
    const size_t parts = static_cast<size_t>(halvo_services::available_cores());
    for (size_t t = 0; t < parts; t++) {
      threads.emplace_back([&, t] {
        const size_t a = p.pairs.size() * t / parts, b = p.pairs.size() * (t + 1) / parts;
        halvo::workspace ws(p.model, halvo::batch_size);
        halvo::batched_eval(p.model, p.pairs.data() + a, b - a, digests.data() + 32 * a, ws);
      });
    }
    for (std::thread &t : threads) t.join();
    char path[] = "/tmp/halvo-verify-bench-XXXXXX";
    const int fd = mkstemp(path);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (f == nullptr) std::abort();
    for (size_t i = 0; i < p.pairs.size(); i++)
      std::fprintf(f, "%s %u %s\n", halvo_services::hex_bytes(p.pairs[i].seed, 32).c_str(),
                   p.pairs[i].nonce,
                   halvo_services::hex_bytes(digests.data() + 32 * i, 32).c_str());
    if (std::fclose(f) != 0) std::abort();
    p.input_path = path;
    std::atexit([] {
      for (const prepared &q : made)
        if (!q.input_path.empty()) unlink(q.input_path.c_str());
    });
  });
  return made[which];
}

void set_rate(benchmark::State &state, double digests) {
  state.counters["digests/s"] = benchmark::Counter(digests, benchmark::Counter::kIsRate);
}

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// The whole file through verify --batch's run, its output to /dev/null.
double verify_file(const prepared &p, int threads, halvo_services::evaluator how) {
  const int in = open(p.input_path.c_str(), O_RDONLY), out = open("/dev/null", O_WRONLY);
  halvo_services::stream_request req{};
  req.kind = halvo_services::line_kind::verify;
  req.input_fd = in;
  req.input_name = p.input_path;
  req.output_fd = out;
  req.threads = threads;
  req.how = how;
  const auto t0 = clock_type::now();
  const halvo_services::stream_result r = halvo_services::run_stream(p.model, req);
  const double seconds = seconds_since(t0);
  close(in);
  close(out);
  if (r.mismatched != 0 || r.malformed != 0 || r.evaluated != p.pairs.size()) std::abort();
  return seconds;
}

// The pairs in memory, the threads taking batches in turn: halvo_eval on
// each, or the batched evaluator on each batch.
double evaluate_all(const prepared &p, int threads, halvo_services::evaluator how) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  const auto t0 = clock_type::now();
  for (int t = 0; t < threads; t++) {
    workers.emplace_back([&] {
      unsigned char digests[32 * halvo::batch_size];
      halvo::workspace ws(p.model, halvo::batch_size);
      for (size_t at; (at = next.fetch_add(halvo::batch_size)) < p.pairs.size();) {
        const size_t n = std::min<size_t>(halvo::batch_size, p.pairs.size() - at);
        if (how == halvo_services::evaluator::batched) {
          halvo::batched_eval(p.model, p.pairs.data() + at, n, digests, ws);
        } else {
          for (size_t i = 0; i < n; i++)
            halvo_eval(&p.model, p.pairs[at + i].seed, p.pairs[at + i].nonce, digests + 32 * i);
        }
      }
    });
  }
  for (std::thread &w : workers) w.join();
  return seconds_since(t0);
}

// Four ways of checking the file, in turn within each iteration so that a
// change in the machine's load meets them alike: verify --batch as it runs
// (tool), the same run calling halvo_eval per triple (tool_single), and
// without the tool's reading and writing, halvo_eval per pair (eval) and
// the batched evaluator over the pairs (batched). Rates in digests per
// second, and each against the tool's.
void BM_verify_batch(benchmark::State &state, int which) {
  using halvo_services::evaluator;
  const prepared &p = prepare(which);
  const int threads = halvo_services::available_cores();
  double tool = 0, tool_single = 0, eval = 0, batched = 0;
  for (auto _ : state) {
    tool += verify_file(p, threads, evaluator::batched);
    tool_single += verify_file(p, threads, evaluator::single);
    eval += evaluate_all(p, threads, evaluator::single);
    batched += evaluate_all(p, threads, evaluator::batched);
  }
  const double digests = static_cast<double>(p.pairs.size() * state.iterations());
  state.counters["threads"] = threads;
  state.counters["tool/s"] = digests / tool;
  state.counters["tool_single/s"] = digests / tool_single;
  state.counters["eval/s"] = digests / eval;
  state.counters["batched/s"] = digests / batched;
  state.counters["tool:tool_single"] = tool_single / tool;
  state.counters["tool:eval"] = eval / tool;
  state.counters["tool:batched"] = batched / tool;
}

// Each thread takes its share of the pairs, a batch at a time.
template <class Evaluate>
void run_pairs(benchmark::State &state, int which, Evaluate evaluate) {
  const prepared &p = prepare(which);
  const size_t k = halvo::batch_size, t = static_cast<size_t>(state.thread_index());
  const size_t share = p.pairs.size() / static_cast<size_t>(state.threads());
  unsigned char digests[32 * halvo::batch_size];
  halvo::workspace ws(p.model, halvo::batch_size);
  size_t at = 0;
  for (auto _ : state) {
    evaluate(p, p.pairs.data() + t * share + at, digests, ws);
    at = at + 2 * k <= share ? at + k : 0;
    benchmark::DoNotOptimize(digests);
  }
  set_rate(state, static_cast<double>(state.iterations() * k));
}

void BM_halvo_eval(benchmark::State &state, int which) {
  run_pairs(state, which,
            [](const prepared &p, const halvo::seed_nonce *pairs, unsigned char *digests,
               halvo::workspace &) {
              for (size_t i = 0; i < halvo::batch_size; i++)
                halvo_eval(&p.model, pairs[i].seed, pairs[i].nonce, digests + 32 * i);
            });
}

void BM_pairs(benchmark::State &state, int which) {
  run_pairs(state, which,
            [](const prepared &p, const halvo::seed_nonce *pairs, unsigned char *digests,
               halvo::workspace &ws) {
              halvo::batched_eval(p.model, pairs, halvo::batch_size, digests, ws);
            });
}

void BM_consecutive(benchmark::State &state, int which) {
  run_pairs(state, which,
            [](const prepared &p, const halvo::seed_nonce *pairs, unsigned char *digests,
               halvo::workspace &ws) {
              halvo::batched_eval(p.model, pairs->seed, pairs->nonce, halvo::batch_size, digests,
                                  ws);
            });
}

int register_all() {
  const int all = halvo_services::available_cores();
  for (int i = 0; i < static_cast<int>(std::size(kWorkloads)); i++) {
    const std::string name = kWorkloads[i].shape.name;
    benchmark::RegisterBenchmark(("verify_batch/" + name).c_str(), BM_verify_batch, i)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    for (auto *b :
         {benchmark::RegisterBenchmark(("halvo_eval/" + name).c_str(), BM_halvo_eval, i),
          benchmark::RegisterBenchmark(("pairs/" + name).c_str(), BM_pairs, i),
          benchmark::RegisterBenchmark(("consecutive/" + name).c_str(), BM_consecutive, i)}) {
      b->Threads(1);
      if (all > 1) b->Threads(all);
      b->UseRealTime()->MinTime(1);
    }
  }
  return 0;
}

[[maybe_unused]] const int registered = register_all();

}  // namespace
