// halvo_expand throughput in elements per second, at the counts of a small
// state, a medium one and a large one.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "halvo.h"

namespace {

void BM_expand(benchmark::State &state) {
  const auto count = static_cast<int32_t>(state.range(0));
  std::vector<int16_t> out(count);
  unsigned char seed[32];
  for (int i = 0; i < 32; i++) seed[i] = static_cast<unsigned char>(i * 29 + 1);
  uint32_t nonce = 0;
  for (auto _ : state) {
    halvo_expand(seed, nonce++, out.data(), count);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(BM_expand)->Arg(64)->Arg(256)->Arg(4096);

}  // namespace
