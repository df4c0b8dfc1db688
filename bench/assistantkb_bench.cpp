// One prompt's documents search and the whole knowledge item (both bases, formatted), over the
// embedded documents. The documents are parsed once per process; the first call pays for it
// before the timing starts.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "docs/assistantkb.h"
#include "plugins/assistantkb.h"

namespace {

constexpr const char* kPrompt = "What is the readyz endpoint for and how do I debug a proxy?";

void BM_DocsSearch(benchmark::State& state) {
  benchmark::DoNotOptimize(grellix::docs::Search(kPrompt, 3));
  for (auto _ : state) benchmark::DoNotOptimize(grellix::docs::Search(kPrompt, 3));
}
BENCHMARK(BM_DocsSearch)->Unit(benchmark::kMicrosecond);

void BM_KnowledgeItem(benchmark::State& state) {
  benchmark::DoNotOptimize(grellix::plugins::BuildQuarnKnowledgeItem(kPrompt));
  for (auto _ : state) {
    benchmark::DoNotOptimize(grellix::plugins::BuildQuarnKnowledgeItem(kPrompt));
  }
}
BENCHMARK(BM_KnowledgeItem)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
