// Run under an emulated processor: prints the CPUID and XGETBV words read
// while loading and the features they hold, and the kernel variant and the
// batched kernel bound; fails unless those are the two named first on the
// command line and every feature named after them is present (+name) or
// absent (-name), and
// checks the bound kernels against a scalar sum. The feature bits are
// written out here from the processor manuals, apart from the library's
// own table.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernels/kernels.h"
#include "kernels/variants.h"

namespace {

struct feature {
  const char *name;
  // 0: CPUID 1 ECX, 1: CPUID 7.0 EBX, 2: CPUID 0x80000001 ECX, 3: XCR0,
  // 4: CPUID 7.0 ECX, 5: CPUID 7.1 EAX
  int word;
  int bit;
};

constexpr feature features[] = {
    {"sse3", 0, 0},        {"ssse3", 0, 9},          {"fma", 0, 12},          {"cx16", 0, 13},
    {"sse4.1", 0, 19},     {"sse4.2", 0, 20},        {"movbe", 0, 22},        {"popcnt", 0, 23},
    {"xsave", 0, 26},      {"osxsave", 0, 27},       {"avx", 0, 28},          {"f16c", 0, 29},
    {"bmi1", 1, 3},        {"avx2", 1, 5},           {"bmi2", 1, 8},          {"avx512f", 1, 16},
    {"avx512dq", 1, 17},   {"avx512cd", 1, 28},      {"avx512bw", 1, 30},     {"avx512vl", 1, 31},
    {"lahf", 2, 0},        {"lzcnt", 2, 5},          {"xcr0.sse", 3, 1},      {"xcr0.avx", 3, 2},
    {"xcr0.opmask", 3, 5}, {"xcr0.zmm_hi256", 3, 6}, {"xcr0.hi16_zmm", 3, 7}, {"avx512vnni", 4, 11},
    {"avxvnni", 5, 4},
};

bool has(const halvo::cpu_words &w, const feature &f) {
  const uint64_t words[] = {w.leaf1_ecx, w.leaf7_ebx, w.ext1_ecx,
                            w.xcr0,      w.leaf7_ecx, w.leaf7_1_eax};
  return (words[f.word] >> f.bit & 1) != 0;
}

// Fails on a feature that is not as the command line says.
bool check_features(const halvo::cpu_words &w, int count, char **names) {
  std::printf("cpu words: leaf 1 ecx %08x, leaf 7 ebx %08x, leaf 0x80000001 ecx %08x, xcr0 %llx\n",
              w.leaf1_ecx, w.leaf7_ebx, w.ext1_ecx, static_cast<unsigned long long>(w.xcr0));
  std::printf("features:");
  for (const feature &f : features)
    if (has(w, f)) std::printf(" %s", f.name);
  std::printf("\n");
  bool ok = true;
  for (int i = 0; i < count; i++) {
    const char *name = names[i] + 1;
    const auto f = std::find_if(std::begin(features), std::end(features),
                                [&](const feature &e) { return std::strcmp(e.name, name) == 0; });
    if ((names[i][0] != '+' && names[i][0] != '-') || f == std::end(features)) {
      std::printf("not a +feature or -feature: %s\n", names[i]);
      ok = false;
    } else if (has(w, *f) != (names[i][0] == '+')) {
      std::printf("expected %s\n", names[i]);
      ok = false;
    }
  }
  return ok;
}

bool check_sums() {
  uint32_t state = 12345;
  for (int cols : {1, 7, 17, 64, 129, 1000}) {
    for (int rows : {1, 9, 33}) {
      std::vector<int16_t> w(static_cast<size_t>(rows) * cols), x(cols);
      for (auto &v : w) v = static_cast<int16_t>((state = state * 1103515245 + 12345) >> 16);
      for (auto &v : x) v = static_cast<int16_t>((state = state * 1103515245 + 12345) >> 16);
      std::vector<int32_t> y(rows);
      halvo::matvec(w.data(), x.data(), y.data(), rows, cols);
      for (int r = 0; r < rows; r++) {
        uint32_t s = 0;
        for (int c = 0; c < cols; c++)
          s += static_cast<uint32_t>(w[static_cast<size_t>(r) * cols + c] * x[c]);
        if (y[r] != static_cast<int32_t>(s)) {
          std::printf("wrong sum: row %d of %dx%d\n", r, rows, cols);
          return false;
        }
      }
      // The batched kernel, bound by the same decision, on sixteen copies
      // of x in its pair-interleaved layout.
      const int width = halvo::kBatchQuantum;
      std::vector<int32_t> lanes(static_cast<size_t>((cols + 1) / 2 * width));
      for (int c = 0; c < cols; c += 2) {
        const uint32_t lo = static_cast<uint16_t>(x[c]);
        const uint32_t hi = c + 1 < cols ? static_cast<uint16_t>(x[c + 1]) : 0;
        for (int i = 0; i < width; i++)
          lanes[static_cast<size_t>(c / 2 * width + i)] = static_cast<int32_t>(lo | hi << 16);
      }
      std::vector<int32_t> ys(static_cast<size_t>(width) * rows);
      halvo::batch_matvec(w.data(), lanes.data(), ys.data(), rows, cols, width);
      for (int r = 0; r < rows; r++)
        for (int i = 0; i < width; i++)
          if (ys[static_cast<size_t>(r * width + i)] != y[r]) {
            std::printf("wrong batched sum: input %d of %dx%d\n", i, rows, cols);
            return false;
          }
    }
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  const char *bound = halvo::variant_name(), *batched = halvo::bound_set().name;
  std::printf("bound kernel variant: %s, batched kernel: %s\n", bound, batched);
  bool ok = check_features(halvo::read_cpu_words(), argc > 3 ? argc - 3 : 0, argv + 3);
  if (argc < 3 || std::strcmp(argv[1], bound) != 0 || std::strcmp(argv[2], batched) != 0) {
    std::printf("expected: %s, %s\n", argc >= 3 ? argv[1] : "(none given)",
                argc >= 3 ? argv[2] : "(none given)");
    ok = false;
  }
  return ok && check_sums() ? 0 : 1;
}
