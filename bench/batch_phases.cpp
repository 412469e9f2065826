// Where a batched evaluation's time goes: the evaluator runs as it is, with
// a kernel entry whose functions time each call of the bound ones, so that
// every layer's kernel calls (the two hidden matrices and the output one),
// the gates and the new state are timed apart, and the rest (expansion,
// padding, fold, the loop) is the batch's time less theirs. Each round
// also runs, on every thread, the bound kernel alone over whole matrices
// (as batch_bench's batched_kernel), the fastest multiply-add probe and the
// best read of one layer's weights, so that each phase's rate stands beside
// the peak and the read limit met in the same round.
//
// Usage: batch_phases [medium|large] [rounds] [threads] [leave|collapse];
// the threads are the affinity mask's by default, the model's mapping left
// with the pages it has unless collapsed into huge pages as the services do.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench_model.h"
#include "cores.h"
#include "eval/eval.h"
#include "huge_pages.h"
#include "madd_probe.h"
#include "read_probe.h"

namespace {

// The thread's own processor time: on a shared host another program takes
// turns on the same core, which a long batch meets and the probe's short
// runs mostly do not; wall time as well for the batch, the kernel alone and
// the probe.
struct clock_type {
  struct time_point {
    double cpu, wall;
  };
  static time_point now() {
    timespec c{}, w{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c);
    clock_gettime(CLOCK_MONOTONIC, &w);
    return {static_cast<double>(c.tv_sec) + 1e-9 * static_cast<double>(c.tv_nsec),
            static_cast<double>(w.tv_sec) + 1e-9 * static_cast<double>(w.tv_nsec)};
  }
};

double seconds_since(clock_type::time_point t) {
  return clock_type::now().cpu - t.cpu;
}

double wall_since(clock_type::time_point t) {
  return clock_type::now().wall - t.wall;
}

// Phases of one layer, and the counts that make up a pass.
enum phase { k_w1, k_w2, k_w3, k_gate, k_state, k_phases };
constexpr const char *kPhaseNames[k_phases] = {"W1", "W2", "W3", "gate", "state"};
constexpr int kMostLayers = 16;

struct totals {
  double phase[kMostLayers][k_phases] = {};
  double batch = 0, alone = 0, probe = 0, read = 0;
  double batch_wall = 0, alone_wall = 0, probe_wall = 0;
  // The kernel on layer 0's W1 and W3 over and over, as many multiply-adds
  // as a layer's matrix: whole (in L3 where a matrix fits), and its first
  // rows only (in L2), inputs as in the evaluator.
  double w1_l3 = 0, w3_l3 = 0, w1_l2 = 0, w3_l2 = 0;
  uint64_t probe_adds = 0, read_bytes = 0;
};

// What the timing entry calls and where it adds its time; one per thread.
const halvo::batch_kernel_entry *bound = nullptr;
const halvo_model *timed_model = nullptr;
thread_local totals *mine = nullptr;
thread_local int gate_layer = 0;

void timed_kernel(const int16_t *w, const int32_t *x, int32_t *y, int32_t rows, int32_t cols,
                  int32_t width) {
  const auto t = clock_type::now();
  bound->kernel(w, x, y, rows, cols, width);
  const double s = seconds_since(t);
  const size_t matrix = static_cast<size_t>(timed_model->dim) * timed_model->hidden;
  const auto at = static_cast<size_t>(w - timed_model->weights) / matrix;
  const size_t layer = std::min<size_t>(at / 3, kMostLayers - 1);
  mine->phase[layer][at % 3] += s;
  gate_layer = static_cast<int>(layer);
}

void timed_gate(const int32_t *y1, const int32_t *y2, int32_t *out, int32_t rows, int32_t width) {
  const auto t = clock_type::now();
  bound->gate(y1, y2, out, rows, width);
  mine->phase[gate_layer][k_gate] += seconds_since(t);
}

void timed_signs(const int32_t *y, int32_t *out, int32_t rows, int32_t width) {
  const auto t = clock_type::now();
  bound->signs(y, out, rows, width);
  mine->phase[gate_layer][k_state] += seconds_since(t);
}

void timed_positives(const int32_t *y, uint64_t *bits, int32_t rows, int32_t width) {
  const auto t = clock_type::now();
  bound->positives(y, bits, rows, width);
  mine->phase[gate_layer][k_state] += seconds_since(t);
}

constexpr halvo::batch_kernel_entry kTimed{timed_kernel, timed_gate, timed_signs, timed_positives};

void run_thread(const halvo_model &m, int rounds, int index, const madd_probe &probe,
                const read_probe &reader, totals &out) {
  mine = &out;
  const int32_t width = halvo::batch_size;
  const unsigned char seed[32] = {1, 2, 3};
  std::vector<unsigned char> digests(32 * static_cast<size_t>(width));
  halvo::workspace ws(m, width);
  const size_t n = m.dim, h = m.hidden, matrix = n * h;
  std::vector<int32_t> y(std::max(n, h) * static_cast<size_t>(width));
  uint32_t nonce = static_cast<uint32_t>(index) << 24;
  uint64_t keep = 0;
  // One unmeasured batch: the workspace's pages and the caches settle.
  halvo::batched_eval(m, seed, nonce, static_cast<uint32_t>(width), digests.data(), *bound, width,
                      ws);
  for (int r = 0; r < rounds; r++) {
    nonce += static_cast<uint32_t>(width);
    auto t = clock_type::now();
    halvo::batched_eval(m, seed, nonce, static_cast<uint32_t>(width), digests.data(), kTimed, width,
                        ws);
    out.batch += seconds_since(t);
    out.batch_wall += wall_since(t);

    // The kernel alone over whole matrices, on the evaluator's last inputs.
    t = clock_type::now();
    for (int32_t l = 0; l < m.layers; l++) {
      const int16_t *w = m.weights + 3 * matrix * static_cast<size_t>(l);
      bound->kernel(w, ws.x, y.data(), m.hidden, m.dim, width);
      bound->kernel(w + matrix, ws.x, y.data(), m.hidden, m.dim, width);
      bound->kernel(w + 2 * matrix, ws.z, y.data(), m.dim, m.hidden, width);
    }
    out.alone += seconds_since(t);
    out.alone_wall += wall_since(t);
    keep += static_cast<uint64_t>(y[static_cast<size_t>(r) % y.size()]);

    const auto again = [&](const int16_t *w, const int32_t *in, int32_t rows, int32_t cols,
                           int32_t all) {
      const auto t0 = clock_type::now();
      for (int32_t done = 0; done < all; done += rows)
        bound->kernel(w, in, y.data(), rows, cols, width);
      return seconds_since(t0);
    };
    const int16_t *w0 = m.weights;
    const int32_t l2_bytes = 120 << 10;
    out.w1_l3 += again(w0, ws.x, m.hidden, m.dim, 8 * m.hidden);
    out.w3_l3 += again(w0 + 2 * matrix, ws.z, m.dim, m.hidden, 8 * m.dim);
    out.w1_l2 += again(w0, ws.x, std::min(m.hidden, l2_bytes / (2 * m.dim)), m.dim, 8 * m.hidden);
    out.w3_l2 += again(w0 + 2 * matrix, ws.z, std::min(m.dim, l2_bytes / (2 * m.hidden)), m.hidden,
                       8 * m.dim);

    t = clock_type::now();
    keep += probe.run(1 << 16, &out.probe_adds);
    out.probe += seconds_since(t);
    out.probe_wall += wall_since(t);

    // One layer's weights, a different one each round, as the kernel finds
    // them: not in the caches where the model is larger than they are.
    const int16_t *w = m.weights + 3 * matrix * static_cast<size_t>((r + index) % m.layers);
    t = clock_type::now();
    keep += reader.read(w, 3 * matrix * sizeof(int16_t));
    out.read += seconds_since(t);
    out.read_bytes += 3 * matrix * sizeof(int16_t);
  }
  if (keep == 0x5eed) std::printf(" ");
}

}  // namespace

int main(int argc, char **argv) {
  const bench_shape shapes[] = {{"medium", 4, 256, 1024}, {"large", 8, 1024, 4096}};
  const std::string which = argc > 1 ? argv[1] : "large";
  const bench_shape *shape = nullptr;
  for (const bench_shape &s : shapes)
    if (which == s.name) shape = &s;
  if (shape == nullptr) {
    std::fprintf(stderr,
                 "usage: batch_phases [medium|large] [rounds] [threads] [leave|collapse]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
  const int threads =
      argc > 3 ? std::max(1, std::atoi(argv[3])) : halvo_services::available_cores();
  const std::string pages = argc > 4 ? argv[4] : "leave";
  static const halvo_model m = make_bench_model(*shape);
  if (pages == "collapse") halvo_services::collapse_to_huge_pages(m);
  const auto mapped = halvo_services::pages_of(m);
  timed_model = &m;
  bound = &halvo::bound_batch_kernel();
  const madd_probe &probe = fastest_probe(0.05);
  // The fastest read probe on one layer's weights, picked once.
  const size_t layer_bytes = 3 * sizeof(int16_t) * static_cast<size_t>(m.dim) * m.hidden;
  const read_probe *reader = nullptr;
  double best = 0;
  for (const read_probe &p : read_probes()) {
    double s = 1e9;
    for (int i = 0; i < 3; i++) {
      const auto t = clock_type::now();
      if (p.read(m.weights + layer_bytes / 2 * static_cast<size_t>(i % m.layers), layer_bytes) ==
          0x5eed)
        std::printf(" ");
      s = std::min(s, seconds_since(t));
    }
    if (reader == nullptr || s < best) reader = &p, best = s;
  }

  std::vector<totals> per(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; i++)
    pool.emplace_back(run_thread, std::cref(m), rounds, i, std::cref(probe), std::cref(*reader),
                      std::ref(per[static_cast<size_t>(i)]));
  for (std::thread &t : pool) t.join();

  totals sum;
  for (const totals &t : per) {
    for (int l = 0; l < kMostLayers; l++)
      for (int p = 0; p < k_phases; p++) sum.phase[l][p] += t.phase[l][p];
    sum.batch += t.batch, sum.alone += t.alone, sum.probe += t.probe, sum.read += t.read;
    sum.w1_l3 += t.w1_l3, sum.w3_l3 += t.w3_l3, sum.w1_l2 += t.w1_l2, sum.w3_l2 += t.w3_l2;
    sum.batch_wall += t.batch_wall, sum.alone_wall += t.alone_wall, sum.probe_wall += t.probe_wall;
    sum.probe_adds += t.probe_adds, sum.read_bytes += t.read_bytes;
  }
  // Rates a thread: every time below is summed over the threads.
  const double tr = static_cast<double>(threads) * rounds;
  const double per_matrix = static_cast<double>(halvo::batch_size) * m.dim * m.hidden;
  const double matrix_bytes = 2.0 * m.dim * m.hidden;
  const double peak = static_cast<double>(sum.probe_adds) / sum.probe;
  const double read = static_cast<double>(sum.read_bytes) / sum.read;
  const double all_adds = 3.0 * m.layers * per_matrix;
  std::printf("model %s (%d x %d x %d), %d threads, %d rounds, probe %s, read %s\n", shape->name,
              m.layers, m.dim, m.hidden, threads, rounds, probe.name, reader->name);
  std::printf("pages (%s): %s\n", pages.c_str(),
              mapped ? halvo_services::page_size_text(*mapped).c_str() : "unknown");
  const double peak_wall = static_cast<double>(sum.probe_adds) / sum.probe_wall;
  std::printf("wall time: peak %.1f G, batch %.2f ms: of_peak %.3f; kernel alone of_peak %.3f\n",
              peak_wall / 1e9, 1e3 * sum.batch_wall / tr,
              all_adds * tr / sum.batch_wall / peak_wall,
              all_adds * tr / sum.alone_wall / peak_wall);
  std::printf(
      "processor time below; a thread: peak %.1f G madd/s, best read of a layer %.2f GB/s\n",
      peak / 1e9, read / 1e9);
  std::printf("batch %.2f ms: of_peak %.3f; kernel alone %.2f ms: of_peak %.3f\n",
              1e3 * sum.batch / tr, all_adds * tr / sum.batch / peak, 1e3 * sum.alone / tr,
              all_adds * tr / sum.alone / peak);
  // Each hot run does about 8 matrices' multiply-adds (whole bands).
  std::printf(
      "hot kernel of_peak: W1 whole %.3f, W1 first rows %.3f, W3 whole %.3f, W3 first rows "
      "%.3f\n",
      8 * per_matrix * tr / sum.w1_l3 / peak, 8 * per_matrix * tr / sum.w1_l2 / peak,
      8 * per_matrix * tr / sum.w3_l3 / peak, 8 * per_matrix * tr / sum.w3_l2 / peak);
  std::printf("%-6s %-6s %9s %7s %9s %8s %8s\n", "layer", "phase", "ms", "share", "G madd/s",
              "of_peak", "W GB/s");
  double phases = 0;
  for (int l = 0; l < m.layers && l < kMostLayers; l++)
    for (int p = 0; p < k_phases; p++) {
      const double s = sum.phase[l][p];
      phases += s;
      if (p <= k_w3)
        std::printf("%-6d %-6s %9.3f %7.4f %9.1f %8.3f %8.2f\n", l, kPhaseNames[p], 1e3 * s / tr,
                    s / sum.batch, per_matrix * tr / s / 1e9, per_matrix * tr / s / peak,
                    matrix_bytes * tr / s / 1e9);
      else
        std::printf("%-6d %-6s %9.3f %7.4f\n", l, kPhaseNames[p], 1e3 * s / tr, s / sum.batch);
    }
  double by[k_phases] = {};
  for (int l = 0; l < m.layers && l < kMostLayers; l++)
    for (int p = 0; p < k_phases; p++) by[p] += sum.phase[l][p];
  std::printf("all layers:");
  for (int p = 0; p < k_phases; p++) std::printf(" %s %.4f", kPhaseNames[p], by[p] / sum.batch);
  std::printf(" rest %.4f\n", (sum.batch - phases) / sum.batch);
  std::printf("kernel in the evaluator: of_peak %.3f\n",
              all_adds * tr / (by[k_w1] + by[k_w2] + by[k_w3]) / peak);
  return 0;
}
