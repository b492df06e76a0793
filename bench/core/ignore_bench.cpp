// One match of a rule of N "**/" and a name that is not there, against a
// path of D directories: the case where the matcher used to try every split
// of the path for every "**/".
#include "platform/ignore.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void BM_StarStarRun(benchmark::State& state) {
  std::string pattern;
  for (int i = 0; i < state.range(0); ++i) pattern += "**/";
  pattern += "x";
  std::string path;
  for (int i = 0; i < state.range(1); ++i) path += "d" + std::to_string(i) + "/";
  path += "file.txt";
  for (auto _ : state) benchmark::DoNotOptimize(platform::ignore::wildmatch(pattern, path, true));
}
BENCHMARK(BM_StarStarRun)->Args({40, 7})->Args({40, 10})->Args({60, 8})->Args({60, 10})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
