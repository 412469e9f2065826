// The kernels a test runs, from the library's table: each row variant, and
// each level's batched kernel, whether or not
// this processor has it; the sources for newer instruction sets built again
// on emulated intrinsics, which run anywhere; and those bound at load; either
// kernel kind as a test parameter; the scalar sums they are checked against
// and the random inputs their tests share. For programs that link the
// emulated builds.
#ifndef HALVO_TEST_KERNELS_UNDER_TEST_H
#define HALVO_TEST_KERNELS_UNDER_TEST_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "guarded.h"
#include "kernels/kernels.h"
#include "kernels/variants.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

namespace halvo_test {

struct variant_under_test {
  std::string name;         // a test-name word: letters, digits and underscores
  halvo::matvec_fn matvec;  // null for a batched kernel without a row kernel of its own
  halvo::batch_matvec_fn batch_matvec;
  bool runs;  // on this processor
  bool bound;
  bool emulated;
  // The batched kernel with the evaluator's passes of the same build.
  halvo::batch_kernel_entry batch;
};

inline void PrintTo(const variant_under_test &v, std::ostream *os) {
  *os << v.name;
}

// The emulated builds' kernels, by the level they stand for; the row
// kernel only where the level has its own.
struct emulated_set {
  halvo::level of;
  halvo::matvec_fn matvec;
  halvo::batch_kernel_entry batched;
};
template <class Level>
using emulated = halvo::level_kernels<Level, true>;
inline const emulated_set kEmulatedSets[] = {
    {halvo::level::avx_vnni, nullptr, emulated<halvo::levels::avx_vnni>::batched},
    {halvo::level::x86_64_v4, emulated<halvo::levels::x86_64_v4>::matvec,
     emulated<halvo::levels::x86_64_v4>::batched},
    {halvo::level::avx512_vnni, nullptr, emulated<halvo::levels::avx512_vnni>::batched},
};

inline const emulated_set *emulated_twin(halvo::level l) {
  for (const auto &e : kEmulatedSets)
    if (e.of == l) return &e;
  return nullptr;
}

inline std::string test_name(const char *name) {
  std::string s = name;
  std::replace(s.begin(), s.end(), '-', '_');
  return s;
}

// Why a variant that this process cannot run is left out. Valgrind runs no
// AVX-512 code and hides it from the programs it runs, whatever the
// processor has.
inline std::string left_out_because() {
  const char *why = ": this processor lacks the instruction set";
#if __has_include(<valgrind/valgrind.h>)
  if (RUNNING_ON_VALGRIND) why = ": valgrind runs no AVX-512 code and reports none to this process";
#endif
  return std::string(why) + "; the emulated build of the same source runs instead";
}

// The row variants, each with its emulated twin where there is one
// ("_native" and "_emulated"), then the bound one.
inline std::vector<variant_under_test> variants_under_test() {
  const halvo::cpu_words words = halvo::read_cpu_words();
  std::vector<variant_under_test> all;
  for (const halvo::kernel_set &v : halvo::kernel_sets()) {
    if (v.row != v.id) continue;
    const std::string name = test_name(v.name);
    const bool native = halvo::passes(words, v.id);
    const emulated_set *twin = emulated_twin(v.id);
    if (!twin || !twin->matvec) {
      all.push_back({name, v.matvec, v.batched.kernel, native, false, false, v.batched});
    } else {
      all.push_back(
          {name + "_native", v.matvec, v.batched.kernel, native, false, false, v.batched});
      all.push_back({name + "_emulated", twin->matvec, twin->batched.kernel, true, false, true,
                     twin->batched});
    }
  }
  all.push_back({"bound", halvo::matvec, halvo::batch_matvec, true, true, false,
                 halvo::bound_batch_kernel()});
  return all;
}

// The batched kernels the same way, every level's, with the level's row
// kernel where it is its own.
inline std::vector<variant_under_test> batch_kernels_under_test() {
  const halvo::cpu_words words = halvo::read_cpu_words();
  std::vector<variant_under_test> all;
  for (const halvo::kernel_set &k : halvo::kernel_sets()) {
    const std::string name = test_name(k.name);
    const halvo::matvec_fn row = k.row == k.id ? k.matvec : nullptr;
    const bool native = halvo::passes(words, k.id);
    const emulated_set *twin = emulated_twin(k.id);
    if (!twin) {
      all.push_back({name, row, k.batched.kernel, native, false, false, k.batched});
    } else {
      all.push_back({name + "_native", row, k.batched.kernel, native, false, false, k.batched});
      all.push_back(
          {name + "_emulated", nullptr, twin->batched.kernel, true, false, true, twin->batched});
    }
  }
  all.push_back({"bound", halvo::matvec, halvo::batch_matvec, true, true, false,
                 halvo::bound_batch_kernel()});
  return all;
}

// What an evaluator test runs of a list: what this processor has and the
// emulated builds. Says which it runs and which it leaves out, and why.
inline std::vector<variant_under_test> runnable(const std::vector<variant_under_test> &all) {
  std::vector<variant_under_test> v;
  std::string ran;
  for (const variant_under_test &u : all) {
    if (u.bound) continue;
    if (u.runs) {
      v.push_back(u);
      ran += " " + u.name;
    } else {
      std::printf("%s left out%s\n", u.name.c_str(), left_out_because().c_str());
    }
  }
  std::printf("variants run:%s\n", ran.c_str());
  return v;
}

// The row kernels' variants, and the batched kernels.
inline std::vector<variant_under_test> runnable_variants() {
  return runnable(variants_under_test());
}
inline std::vector<variant_under_test> runnable_batch_kernels() {
  return runnable(batch_kernels_under_test());
}

enum class kernel_kind { row, batched };

// `count` inputs of `cols` elements one after another, in the batched
// kernel's pair-interleaved layout for `width` evaluations (kernels.h); the
// lanes past `count`, and the high half of a last odd column, hold `fill`.
inline std::vector<int32_t> interleaved(const int16_t *x, size_t cols, size_t count, size_t width,
                                        int32_t fill) {
  const size_t runs = (cols + 1) / 2;
  std::vector<int32_t> out(runs * width, fill);
  for (size_t s = 0; s < count; s++)
    for (size_t c = 0; c < cols; c++) {
      auto &lane = reinterpret_cast<uint32_t &>(out[c / 2 * width + s]);
      const int shift = c % 2 ? 16 : 0;
      const uint32_t bits = static_cast<uint16_t>(x[s * cols + c]);
      if (c % 2 == 0 && c + 1 == cols)
        lane = (lane & 0xffff0000u) | bits;
      else
        lane = (lane & ~(0xffffu << shift)) | bits << shift;
    }
  return out;
}

// One kernel of a variant, as a test parameter. Both kinds are called with
// one contract: `count` inputs one after another, their sums likewise; the
// row kernel runs once per input, and the batched kernel's inputs are laid
// out for it (in rising widths from `count` on, their last lane against an
// unreadable page, so that no load past the layout goes unnoticed) and its
// sums turned back.
struct kernel_under_test {
  kernel_kind kind;
  variant_under_test variant;

  std::string name() const { return (batched() ? "batched_" : "row_") + variant.name; }
  bool batched() const { return kind == kernel_kind::batched; }
  void operator()(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols,
                  int32_t count) const {
    const auto x_step = static_cast<size_t>(std::max(cols, 0));
    const auto y_step = static_cast<size_t>(std::max(rows, 0));
    if (batched()) {
      if (rows <= 0 || count <= 0) {
        // Nothing to read: the kernel must read nothing and write nothing.
        variant.batch_matvec(w, nullptr, y, rows, cols, count <= 0 ? count : halvo::kBatchQuantum);
        return;
      }
      const size_t q = halvo::kBatchQuantum;
      const auto k = static_cast<size_t>(count);
      const size_t width = (k + q - 1) / q * q;
      const std::vector<int32_t> lanes = interleaved(x, x_step, k, width, 0x7fff8000);
      guarded g(lanes.size() * sizeof(int32_t));
      const int32_t *in = lanes.empty() ? nullptr : g.at_end(lanes);
      std::vector<int32_t> sums(y_step * width, 0x5a5a5a5a);
      variant.batch_matvec(w, in, sums.data(), rows, cols, static_cast<int32_t>(width));
      for (size_t s = 0; s < k; s++)
        for (size_t r = 0; r < y_step; r++) y[s * y_step + r] = sums[r * width + s];
      return;
    }
    for (int32_t s = 0; s < count; s++)
      variant.matvec(w, x + s * x_step, y + s * y_step, rows, cols);
  }
};

inline void PrintTo(const kernel_under_test &k, std::ostream *os) {
  *os << k.name();
}

inline std::vector<kernel_under_test> kernels_under_test() {
  std::vector<kernel_under_test> all;
  for (const variant_under_test &v : variants_under_test()) all.push_back({kernel_kind::row, v});
  for (const variant_under_test &v : batch_kernels_under_test())
    all.push_back({kernel_kind::batched, v});
  return all;
}

// Input s is x[s * cols ...], its sums go to y[s * rows ...]: plain 64-bit
// sums, wrapped to 32 bits at the end.
inline std::vector<int32_t> reference_sums(const int16_t *w, const int16_t *x, size_t rows,
                                           size_t cols, size_t count) {
  std::vector<int32_t> y(rows * count);
  for (size_t s = 0; s < count; s++) {
    for (size_t r = 0; r < rows; r++) {
      int64_t sum = 0;
      for (size_t c = 0; c < cols; c++) sum += int64_t{w[r * cols + c]} * x[s * cols + c];
      y[s * rows + r] = static_cast<int32_t>(static_cast<uint32_t>(sum));
    }
  }
  return y;
}

inline std::vector<int16_t> random_values(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<int16_t> v(n);
  for (auto &e : v) e = static_cast<int16_t>(gen());
  return v;
}

}  // namespace halvo_test

#endif
