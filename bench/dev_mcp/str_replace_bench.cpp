// A replacement on every line of an 80,000-line file (1.0 MB): the
// str_replace tool's work (read, replace, atomic write, unified diff) next
// to `sed -i` making the same change to the same file. Each iteration
// starts from the original file; writing it is not timed.
#include "platform/fs.hpp"
#include "platform/rt/process.hpp"
#include "tw_dev_mcp/tools/str_replace.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

namespace {

std::string original() {
  std::string text;
  for (int i = 0; i < 80000; ++i) text += "line " + std::to_string(i) + " a\n";
  return text;
}

struct Workspace {
  platform::fs::TempDir dir = platform::fs::TempDir::create("tw-bench-").value();
  std::filesystem::path file = dir.path() / "big.txt";
  std::string text = original();
  void reset() {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }
};

void BM_StrReplaceAllEveryLine(benchmark::State& state) {
  Workspace w;
  tw_dev_mcp::str_replace::StrReplaceParams p{w.file.string(), " a\n", " b\n", true, std::nullopt};
  for (auto _ : state) {
    state.PauseTiming();
    w.reset();
    state.ResumeTiming();
    auto r = tw_dev_mcp::str_replace::run_in(w.dir.path(), p);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_StrReplaceAllEveryLine)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SedSameReplacement(benchmark::State& state) {
  Workspace w;
  for (auto _ : state) {
    state.PauseTiming();
    w.reset();
    state.ResumeTiming();
    platform::process::Command cmd;
    cmd.program = "sed";
    cmd.args = {"-i", "s/ a$/ b/", w.file.string()};
    cmd.stdout_mode = platform::process::Stdio::Null;
    auto c = platform::process::Child::spawn(cmd);
    if (!c) {
      state.SkipWithError("spawn sed");
      break;
    }
    auto status = c->wait_blocking();
    if (!status || !status->success()) state.SkipWithError("sed failed");
  }
}
BENCHMARK(BM_SedSameReplacement)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
