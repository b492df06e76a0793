// Near-miss literals, the worst case of a naive substring search (every
// position compares almost the whole literal):
// - str_replace end to end (read, search, not-found answer) with an old_str
//   of N-1 "a" and one "b" on a 10 MiB file of "a", for N = 64 KiB, 256 KiB
//   and 1 MiB;
// - the built-in rg end to end with a literal of 119,999 "a" and one "b"
//   over L lines of 1,048,000 "a" (L = 1 and 100), plain, with -i and with
//   -C 1;
// each beside memmem alone on the same bytes in memory.
#include "platform/fs.hpp"
#include "tw_dev_mcp/workspace/paths.hpp"
#include "tw_dev_mcp/search/rg.hpp"
#include "tw_dev_mcp/tools/str_replace.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

namespace {

constexpr std::size_t kRgLine = 1'048'000;
constexpr std::size_t kRgLiteral = 120'000;

platform::fs::TempDir& scratch() {
  static platform::fs::TempDir dir = platform::fs::TempDir::create("tw-search-bench-").value();
  return dir;
}

std::string near_miss(std::size_t n) { return std::string(n - 1, 'a') + "b"; }

const std::string& file_of_a() {
  static const std::string text(tw_dev_mcp::paths::kTextFileLimit, 'a');
  return text;
}

// "lines<L>.txt": L lines of kRgLine "a", written once.
std::filesystem::path rg_input(std::size_t lines) {
  std::filesystem::path p = scratch().path() / ("lines" + std::to_string(lines) + ".txt");
  if (!std::filesystem::exists(p)) {
    std::ofstream f(p, std::ios::binary);
    std::string line(kRgLine, 'a');
    line += '\n';
    for (std::size_t i = 0; i < lines; ++i) f << line;
  }
  return p;
}

void BM_StrReplaceNearMiss(benchmark::State& state) {
  const std::filesystem::path file = scratch().path() / "ten.txt";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << file_of_a();
  tw_dev_mcp::str_replace::StrReplaceParams p{file.string(), near_miss(static_cast<std::size_t>(state.range(0))), "x",
                                              false, std::nullopt};
  for (auto _ : state) {
    auto r = tw_dev_mcp::str_replace::run_in(scratch().path(), p);
    if (r) state.SkipWithError("unexpected match");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_StrReplaceNearMiss)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_MemmemNearMissTenMiB(benchmark::State& state) {
  const std::string& text = file_of_a();
  const std::string needle = near_miss(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const void* hit = ::memmem(text.data(), text.size(), needle.data(), needle.size());
    if (hit != nullptr) state.SkipWithError("unexpected match");
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_MemmemNearMissTenMiB)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// range(0): 0 plain, 1 -i, 2 -C 1; range(1): lines.
void BM_RgBuiltinNearMiss(benchmark::State& state) {
  static const char* const kModes[][2] = {{nullptr, nullptr}, {"-i", nullptr}, {"-C", "1"}};
  const auto* mode = kModes[state.range(0)];
  const std::filesystem::path input = rg_input(static_cast<std::size_t>(state.range(1)));
  std::vector<std::string> args;
  for (const char* a : {mode[0], mode[1]})
    if (a != nullptr) args.emplace_back(a);
  args.push_back(near_miss(kRgLiteral));
  args.push_back(input.string());
  std::FILE* null = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    int status = tw_dev_mcp::rg::run_fallback(args, null, null);
    if (status != 1) state.SkipWithError("unexpected status");
  }
  std::fclose(null);
  state.SetLabel(state.range(0) == 0 ? "plain" : state.range(0) == 1 ? "-i" : "-C 1");
}
BENCHMARK(BM_RgBuiltinNearMiss)
    ->ArgsProduct({{0, 1, 2}, {1, 100}})
    ->Unit(benchmark::kMillisecond);

void BM_MemmemRgInput(benchmark::State& state) {
  std::ifstream f(rg_input(static_cast<std::size_t>(state.range(0))), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(f)), {});
  const std::string needle = near_miss(kRgLiteral);
  for (auto _ : state) {
    const void* hit = ::memmem(text.data(), text.size(), needle.data(), needle.size());
    if (hit != nullptr) state.SkipWithError("unexpected match");
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_MemmemRgInput)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
