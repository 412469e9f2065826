// The choice of level, its batched kernel and its row variant, from raw
// CPUID and XGETBV words, including words no machine here produces; the
// table, each level's kernels and name; and the binding made at load.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "kernels/kernels.h"
#include "kernels/variants.h"

namespace {

using halvo::batch_kernel_entry;
using halvo::cpu_words;
using halvo::kernel_set;
using halvo::level;

constexpr uint32_t bit(int n) {
  return uint32_t{1} << n;
}

// A processor with all of x86-64-v4 and an OS that enables all its state.
constexpr uint32_t kLeaf1 = bit(0) | bit(9) | bit(12) | bit(13) | bit(19) | bit(20) | bit(22) |
                            bit(23) | bit(26) | bit(27) | bit(28) | bit(29);
constexpr uint32_t kLeaf7 =
    bit(3) | bit(5) | bit(8) | bit(16) | bit(17) | bit(28) | bit(30) | bit(31);
constexpr uint32_t kExt1 = bit(0) | bit(5);
constexpr uint64_t kXcr0 = 0xe7;  // x87, SSE, AVX, opmask, ZMM_Hi256, Hi16_ZMM
constexpr cpu_words kFull{kLeaf1, kLeaf7, 0, 0, kExt1, kXcr0};
// The same, without AVX-512: a typical AVX2 processor.
constexpr cpu_words kAvx2{
    kLeaf1, kLeaf7 & ~(bit(16) | bit(17) | bit(28) | bit(30) | bit(31)), 0, 0, kExt1, 0x7};

cpu_words without(cpu_words w, uint32_t leaf1, uint32_t leaf7, uint32_t ext1 = 0,
                  uint64_t xcr0 = 0) {
  w.leaf1_ecx &= ~leaf1;
  w.leaf7_ebx &= ~leaf7;
  w.ext1_ecx &= ~ext1;
  w.xcr0 &= ~xcr0;
  return w;
}

// AVX512_VNNI (CPUID 7.0 ECX bit 11) and AVX-VNNI (7.1 EAX bit 4).
constexpr uint32_t kAvx512Vnni = bit(11), kAvxVnni = bit(4);

cpu_words with_vnni(cpu_words w, uint32_t leaf7_ecx, uint32_t leaf7_1_eax) {
  w.leaf7_ecx |= leaf7_ecx;
  w.leaf7_1_eax |= leaf7_1_eax;
  return w;
}

TEST(SelectVariant, TableOfProcessors) {
  const struct {
    const char *what;
    cpu_words words;
    level want;
  } cases[] = {
      {"full x86-64-v4", kFull, level::x86_64_v4},
      {"v4 without AVX-512F", without(kFull, 0, bit(16)), level::avx2},
      {"v4 without AVX-512BW", without(kFull, 0, bit(30)), level::avx2},
      {"v4 without AVX-512CD", without(kFull, 0, bit(28)), level::avx2},
      {"v4 without AVX-512DQ", without(kFull, 0, bit(17)), level::avx2},
      {"v4 without AVX-512VL", without(kFull, 0, bit(31)), level::avx2},
      {"v4 without FMA (a v3 feature)", without(kFull, bit(12), 0), level::avx2},
      {"v4 without BMI2 (a v3 feature)", without(kFull, 0, bit(8)), level::avx2},
      {"v4 without LZCNT (a v3 feature)", without(kFull, 0, 0, bit(5)), level::avx2},
      {"v4 without CMPXCHG16B (a v2 feature)", without(kFull, bit(13), 0), level::avx2},
      {"v4, OS leaves opmask state off", without(kFull, 0, 0, 0, bit(5)), level::avx2},
      {"v4, OS leaves ZMM_Hi256 off", without(kFull, 0, 0, 0, bit(6)), level::avx2},
      {"v4, OS leaves Hi16_ZMM off", without(kFull, 0, 0, 0, bit(7)), level::avx2},
      {"v4, OS leaves all AVX-512 state off", without(kFull, 0, 0, 0, 0xe0), level::avx2},
      {"AVX2", kAvx2, level::avx2},
      {"AVX2 with AVX-512 state but not the features",
       {kAvx2.leaf1_ecx, kAvx2.leaf7_ebx, 0, 0, kExt1, kXcr0},
       level::avx2},
      {"v4 with both VNNI: the row kernel has no VNNI form",
       with_vnni(kFull, kAvx512Vnni, kAvxVnni), level::x86_64_v4},
      {"AVX2 with AVX-VNNI", with_vnni(kAvx2, 0, kAvxVnni), level::avx2},
      {"AVX2 without OSXSAVE", without(kAvx2, bit(27), 0), level::baseline},
      {"AVX2, OS leaves AVX state off", without(kAvx2, 0, 0, 0, bit(2)), level::baseline},
      {"AVX2, OS leaves SSE state off", without(kAvx2, 0, 0, 0, bit(1)), level::baseline},
      {"AVX2 without the AVX flag", without(kAvx2, bit(28), 0), level::baseline},
      {"AVX2 without SSE4.2", without(kAvx2, bit(20), 0), level::baseline},
      {"full v4 without OSXSAVE", without(kFull, bit(27), 0), level::baseline},
      {"AVX but no AVX2", without(kAvx2, 0, bit(5)), level::baseline},
      {"v4 features, no AVX2", without(kFull, 0, bit(5)), level::baseline},
      {"nothing reported", {0, 0, 0, 0, 0, 0}, level::baseline},
  };
  for (const auto &c : cases) {
    const kernel_set &got =
        halvo::kernel_set_of(halvo::kernel_set_of(halvo::select_level(c.words)).row);
    EXPECT_EQ(got.id, c.want) << c.what << ": got " << got.name;
  }
}

// The VNNI bits count only on top of the level whose instruction set the
// kernel is built with, and only with that set's register state enabled;
// the choice is the last level in the table the processor passes.
TEST(SelectBatchKernel, TableOfProcessors) {
  const cpu_words v4_vnni = with_vnni(kFull, kAvx512Vnni, 0);
  const cpu_words avx2_vnni = with_vnni(kAvx2, 0, kAvxVnni);
  const struct {
    const char *what;
    cpu_words words;
    level want;
  } cases[] = {
      {"v4 with AVX512_VNNI (Ice Lake server)", v4_vnni, level::avx512_vnni},
      {"v4 with both VNNI (Sapphire Rapids)", with_vnni(kFull, kAvx512Vnni, kAvxVnni),
       level::avx512_vnni},
      {"v4 with AVX-VNNI only", with_vnni(kFull, 0, kAvxVnni), level::x86_64_v4},
      {"v4 without VNNI (Skylake server)", kFull, level::x86_64_v4},
      {"AVX2 with AVX-VNNI (Alder Lake)", avx2_vnni, level::avx_vnni},
      {"AVX2 without VNNI (Zen 3)", kAvx2, level::avx2},
      {"AVX512_VNNI, OS leaves all AVX-512 state off", without(v4_vnni, 0, 0, 0, 0xe0),
       level::avx2},
      {"AVX512_VNNI, OS leaves Hi16_ZMM off", without(v4_vnni, 0, 0, 0, bit(7)), level::avx2},
      {"both VNNI, OS leaves AVX-512 state off",
       without(with_vnni(kFull, kAvx512Vnni, kAvxVnni), 0, 0, 0, 0xe0), level::avx_vnni},
      {"AVX512_VNNI without AVX-512BW", without(v4_vnni, 0, bit(30)), level::avx2},
      {"AVX512_VNNI bit without AVX-512 at all", with_vnni(kAvx2, kAvx512Vnni, 0), level::avx2},
      {"AVX-VNNI, OS leaves AVX state off", without(avx2_vnni, 0, 0, 0, bit(2)), level::baseline},
      {"AVX-VNNI without OSXSAVE", without(avx2_vnni, bit(27), 0), level::baseline},
      {"AVX-VNNI bit without AVX2", without(avx2_vnni, 0, bit(5)), level::baseline},
      {"VNNI bits alone", {0, 0, kAvx512Vnni, kAvxVnni, 0, kXcr0}, level::baseline},
      {"nothing reported", {0, 0, 0, 0, 0, 0}, level::baseline},
  };
  for (const auto &c : cases) {
    const level got = halvo::select_level(c.words);
    EXPECT_EQ(got, c.want) << c.what << ": got " << halvo::kernel_set_of(got).name;
    EXPECT_TRUE(halvo::passes(c.words, got)) << c.what;
    for (const kernel_set &k : halvo::kernel_sets())
      if (k.id > got) {
        EXPECT_FALSE(halvo::passes(c.words, k.id)) << c.what << ": " << k.name;
      }
  }
}

// Each level's kernels are its own instruction sets', and a VNNI level's
// row kernel its row variant's: a kernel of another level bound beside the
// right one would still give the right sums, and only be slower or fault on
// older hosts.
template <class Level>
using own = halvo::level_kernels<Level>;

TEST(KernelSetTable, EachLevelHasItsOwnKernelsAndName) {
  namespace levels = halvo::levels;
  const struct {
    level id;
    const char *name;
    level row;
    halvo::matvec_fn matvec;
    batch_kernel_entry batched;
  } want[] = {
      {level::baseline, "baseline", level::baseline, own<levels::baseline>::matvec,
       own<levels::baseline>::batched},
      {level::avx2, "avx2", level::avx2, own<levels::avx2>::matvec, own<levels::avx2>::batched},
      {level::avx_vnni, "avx-vnni", level::avx2, own<levels::avx2>::matvec,
       own<levels::avx_vnni>::batched},
      {level::x86_64_v4, "x86-64-v4", level::x86_64_v4, own<levels::x86_64_v4>::matvec,
       own<levels::x86_64_v4>::batched},
      {level::avx512_vnni, "avx512-vnni", level::x86_64_v4, own<levels::x86_64_v4>::matvec,
       own<levels::avx512_vnni>::batched},
  };
  ASSERT_EQ(halvo::kernel_sets().size(), std::size(want));
  for (size_t i = 0; i < std::size(want); i++) {
    for (const kernel_set &got : {halvo::kernel_sets()[i], halvo::kernel_set_of(want[i].id)}) {
      EXPECT_EQ(got.id, want[i].id) << want[i].name;
      EXPECT_STREQ(got.name, want[i].name);
      EXPECT_EQ(got.row, want[i].row) << want[i].name;
      EXPECT_EQ(got.matvec, want[i].matvec) << want[i].name << ": row kernel";
      EXPECT_EQ(got.batched.kernel, want[i].batched.kernel) << want[i].name;
      EXPECT_EQ(got.batched.gate, want[i].batched.gate) << want[i].name;
      EXPECT_EQ(got.batched.signs, want[i].batched.signs) << want[i].name;
      EXPECT_EQ(got.batched.positives, want[i].batched.positives) << want[i].name;
    }
  }
}

// Both kernels of the choice are bound, and the row variants the tests and
// benchmarks run here are those the processor passes.
TEST(BoundSet, IsTheChoiceForThisProcessor) {
  const cpu_words words = halvo::read_cpu_words();
  const level l = halvo::select_level(words);
  const kernel_set &want = halvo::kernel_set_of(l);
  EXPECT_EQ(halvo::bound_set().id, l);
  EXPECT_EQ(halvo::bound_set().matvec, want.matvec);
  EXPECT_EQ(halvo::bound_batch_kernel().kernel, want.batched.kernel);
  EXPECT_EQ(halvo::bound_batch_kernel().positives, want.batched.positives);
  EXPECT_EQ(halvo::bound_variant().id, want.row);
  EXPECT_STREQ(halvo::variant_name(), halvo::kernel_set_of(want.row).name);
  std::vector<level> host;
  for (const kernel_set &v : halvo::host_variants()) host.push_back(v.id);
  std::vector<level> passed;
  for (level v : {level::baseline, level::avx2, level::x86_64_v4})
    if (halvo::passes(words, v)) passed.push_back(v);
  EXPECT_EQ(host, passed);
  EXPECT_EQ(host.back(), want.row);
  // Where the processor has no VNNI, the batched kernel is the row variant's own.
  const halvo::cpu_features f = halvo::features_of(words);
  if (!f.avx_vnni && !f.avx512_vnni) {
    EXPECT_EQ(halvo::bound_batch_kernel().kernel, halvo::bound_variant().batched.kernel);
  }
  std::printf("bound kernel variant: %s, batched kernel: %s\n", halvo::variant_name(),
              halvo::bound_set().name);
}

// The words read are the processor's own, each from its leaf, sub-leaf and
// register: the cpuid instruction run here, and the kernel's view of the
// features in /proc/cpuinfo.
using registers = halvo::cpuid_registers;

registers cpuid(uint32_t leaf, uint32_t subleaf) {
  registers r;
  __asm__ volatile("cpuid"
                   : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx)
                   : "a"(leaf), "c"(subleaf));
  return r;
}

bool cpuinfo_has(const std::string &flag) {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string w; words >> w;)
      if (w == flag) return true;
    return false;
  }
  return false;
}

TEST(ReadCpuWords, AreTheProcessorsOwn) {
  const cpu_words words = halvo::read_cpu_words();
  const uint32_t max_leaf = cpuid(0, 0).eax;
  ASSERT_GE(max_leaf, 7u);
  EXPECT_EQ(words.leaf1_ecx, cpuid(1, 0).ecx);
  const registers leaf7 = cpuid(7, 0);
  EXPECT_EQ(words.leaf7_ebx, leaf7.ebx);
  EXPECT_EQ(words.leaf7_ecx, leaf7.ecx);
  EXPECT_EQ(words.leaf7_1_eax, leaf7.eax >= 1 ? cpuid(7, 1).eax : 0u);
  EXPECT_EQ(words.ext1_ecx, cpuid(0x80000001, 0).ecx);

  const halvo::cpu_features f = halvo::features_of(words);
  if (!std::ifstream("/proc/cpuinfo")) GTEST_SKIP() << "no /proc/cpuinfo";
  EXPECT_EQ(f.avx2, cpuinfo_has("avx2"));
  EXPECT_EQ(f.avx_vnni, cpuinfo_has("avx_vnni"));
  EXPECT_EQ(f.avx512_vnni, f.x86_64_v4 && cpuinfo_has("avx512_vnni"));
}

// The library's CPUID gives what the instruction gives, on every leaf the
// words come from, reported or not.
TEST(ReadCpuWords, TheLibrarysCpuidIsTheInstruction) {
  const struct {
    uint32_t leaf, subleaf;
  } leaves[] = {{0, 0}, {1, 0}, {7, 0}, {7, 1}, {0x80000000, 0}, {0x80000001, 0}};
  for (const auto &l : leaves) {
    const registers got = halvo::this_processor().cpuid(l.leaf, l.subleaf);
    const registers want = cpuid(l.leaf, l.subleaf);
    const std::string where = "leaf " + std::to_string(l.leaf) + "." + std::to_string(l.subleaf);
    EXPECT_EQ(got.eax, want.eax) << where;
    EXPECT_EQ(got.ebx, want.ebx) << where;
    EXPECT_EQ(got.ecx, want.ecx) << where;
    EXPECT_EQ(got.edx, want.edx) << where;
  }
}

// A processor whose every register of every leaf holds a value of its own,
// so that a word read from another leaf, sub-leaf or register shows
// whatever this host reports; which leaves it reports is the case's.
struct fake_processor {
  uint32_t max_leaf, max_subleaf7, max_ext_leaf;
  bool osxsave;
  int xcr0_reads = 0;
};
fake_processor *fake = nullptr;

constexpr uint32_t kOsxsave = bit(27);
constexpr uint64_t kFakeXcr0 = 0xa5a5'0001'0000'00e7;

uint32_t own_value(uint32_t leaf, uint32_t subleaf, int reg) {
  return (leaf * 0x9e3779b1u + subleaf * 0x85ebca77u + static_cast<uint32_t>(reg) * 0xc2b2ae3du) |
         1u;
}

registers fake_cpuid(uint32_t leaf, uint32_t subleaf) {
  registers r{own_value(leaf, subleaf, 0), own_value(leaf, subleaf, 1), own_value(leaf, subleaf, 2),
              own_value(leaf, subleaf, 3)};
  if (leaf == 0) r.eax = fake->max_leaf;
  if (leaf == 7 && subleaf == 0) r.eax = fake->max_subleaf7;
  if (leaf == 0x80000000) r.eax = fake->max_ext_leaf;
  if (leaf == 1) r.ecx = fake->osxsave ? r.ecx | kOsxsave : r.ecx & ~kOsxsave;
  return r;
}

uint64_t fake_xcr0() {
  fake->xcr0_reads++;
  return kFakeXcr0;
}

TEST(ReadCpuWords, EachWordFromItsLeafSubleafAndRegister) {
  constexpr halvo::cpu_source source{fake_cpuid, fake_xcr0};
  const uint32_t leaf1_ecx = own_value(1, 0, 2) | kOsxsave, leaf7_ebx = own_value(7, 0, 1),
                 leaf7_ecx = own_value(7, 0, 2), leaf7_1_eax = own_value(7, 1, 0),
                 ext1_ecx = own_value(0x80000001, 0, 2);
  const struct {
    const char *what;
    fake_processor processor;
    cpu_words want;
  } cases[] = {
      {"every leaf",
       {0x1f, 1, 0x80000008, true},
       {leaf1_ecx, leaf7_ebx, leaf7_ecx, leaf7_1_eax, ext1_ecx, kFakeXcr0}},
      {"more sub-leaves of 7",
       {0x1f, 2, 0x80000008, true},
       {leaf1_ecx, leaf7_ebx, leaf7_ecx, leaf7_1_eax, ext1_ecx, kFakeXcr0}},
      {"leaf 7 without sub-leaf 1",
       {0x1f, 0, 0x80000008, true},
       {leaf1_ecx, leaf7_ebx, leaf7_ecx, 0, ext1_ecx, kFakeXcr0}},
      {"no leaf 7", {6, 1, 0x80000008, true}, {leaf1_ecx, 0, 0, 0, ext1_ecx, kFakeXcr0}},
      {"no leaf 0x80000001",
       {0x1f, 1, 0x80000000, true},
       {leaf1_ecx, leaf7_ebx, leaf7_ecx, leaf7_1_eax, 0, kFakeXcr0}},
      {"OSXSAVE clear: XGETBV would fault",
       {0x1f, 1, 0x80000008, false},
       {leaf1_ecx & ~kOsxsave, leaf7_ebx, leaf7_ecx, leaf7_1_eax, ext1_ecx, 0}},
      {"leaf 0 alone", {0, 1, 0, true}, {0, 0, 0, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    fake_processor processor = c.processor;
    fake = &processor;
    const cpu_words got = halvo::read_cpu_words(source);
    fake = nullptr;
    EXPECT_EQ(got.leaf1_ecx, c.want.leaf1_ecx) << c.what << ": CPUID 1 ECX";
    EXPECT_EQ(got.leaf7_ebx, c.want.leaf7_ebx) << c.what << ": CPUID 7.0 EBX";
    EXPECT_EQ(got.leaf7_ecx, c.want.leaf7_ecx) << c.what << ": CPUID 7.0 ECX";
    EXPECT_EQ(got.leaf7_1_eax, c.want.leaf7_1_eax) << c.what << ": CPUID 7.1 EAX";
    EXPECT_EQ(got.ext1_ecx, c.want.ext1_ecx) << c.what << ": CPUID 0x80000001 ECX";
    EXPECT_EQ(got.xcr0, c.want.xcr0) << c.what << ": XCR0";
    EXPECT_EQ(processor.xcr0_reads, c.want.xcr0 != 0 ? 1 : 0) << c.what << ": XGETBV runs";
  }
}

}  // namespace
