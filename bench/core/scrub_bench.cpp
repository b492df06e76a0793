// The secret scrub on the hot path: a log line or an observer frame of tool
// output (shell output, JSON with ids and hex digests) scanned for the
// agent's key in its two forms (hex, nsec). Reported as bytes per second;
// the cost per KB is 1024 / rate.
#include <benchmark/benchmark.h>

#include <string>

#include "nostr/keys.hpp"
#include "nostr/nip19.hpp"
#include "platform/hex.hpp"
#include "platform/scrub.hpp"

namespace {

const nostr::SecretKey& key() {
  static const auto k = nostr::SecretKey::generate();
  return k;
}

// Text like what tools print and what the wire carries: words, paths, JSON
// punctuation and 64-digit hex ids that are not the key.
std::string sample(std::size_t size) {
  const std::string other_id = platform::hex::encode(std::string_view("0123456789abcdef0123456789abcdef"));
  const std::string chunk =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"tool_call_update",)"
      R"("content":[{"type":"text","text":"HOME=/home/agent\nPATH=/usr/local/bin:/usr/bin:/bin\n)"
      "event " + other_id + R"( accepted\nnpub1 and nsec-like words: necessary, nonsense\n"}]}}})" "\n";
  std::string out;
  while (out.size() < size) out += chunk;
  out.resize(size);
  return out;
}

void register_key() {
  platform::scrub::clear_secrets();
  nostr::nip19::scrub_secret_key(key());
}

void BM_ScrubNoSecretInText(benchmark::State& state) {
  register_key();
  const std::string text = sample(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(platform::scrub::contains_secret(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ScrubNoSecretInText)->Arg(1024)->Arg(64 << 10)->Arg(1 << 20);

// The whole call as the log writer makes it: scan, and rewrite when a secret
// is found (one key near the middle).
void BM_ScrubOneSecretInText(benchmark::State& state) {
  register_key();
  std::string text = sample(static_cast<std::size_t>(state.range(0)));
  const std::string hex = platform::hex::encode(std::span<const std::uint8_t>(key().bytes()));
  text.replace(text.size() / 2, hex.size(), hex);
  for (auto _ : state) {
    std::string copy = text;
    benchmark::DoNotOptimize(platform::scrub::scrub(copy));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ScrubOneSecretInText)->Arg(1024)->Arg(64 << 10)->Arg(1 << 20);

// The worst case: nothing but hex digits (a dump of digests), every byte of
// which could be in the key, so nothing is skipped.
void BM_ScrubHexOnlyText(benchmark::State& state) {
  register_key();
  std::string text;
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  while (text.size() < static_cast<std::size_t>(state.range(0))) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    text += "0123456789abcdef"[x & 15];
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(platform::scrub::contains_secret(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ScrubHexOnlyText)->Arg(1024)->Arg(64 << 10);

std::string hex_only(std::size_t size) {
  std::string text;
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  while (text.size() < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    text += "0123456789abcdef"[x & 15];
  }
  return text;
}

// 64 KiB of streamed text in chunks of range(0) bytes, through one stream
// scrubber (range(1): 0 the ordinary sample, 1 hex digits only, where most
// chunk ends could begin the key and are held back).
void BM_StreamScrubChunks(benchmark::State& state) {
  register_key();
  const std::string text = state.range(1) == 0 ? sample(64 << 10) : hex_only(64 << 10);
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    platform::scrub::StreamScrubber stream;
    for (std::size_t at = 0; at < text.size(); at += size) {
      benchmark::DoNotOptimize(stream.push(std::string_view(text).substr(at, size)));
    }
    benchmark::DoNotOptimize(stream.release());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_StreamScrubChunks)->ArgsProduct({{3, 16, 256, 4096}, {0, 1}});

// The same chunks scrubbed one by one, each alone (which misses a key split
// between them): the cost the stream form is measured against.
void BM_ChunkByChunkScrub(benchmark::State& state) {
  register_key();
  const std::string text = state.range(1) == 0 ? sample(64 << 10) : hex_only(64 << 10);
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    for (std::size_t at = 0; at < text.size(); at += size) {
      benchmark::DoNotOptimize(platform::scrub::scrubbed(std::string_view(text).substr(at, size)));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ChunkByChunkScrub)->ArgsProduct({{3, 16, 256, 4096}, {0, 1}});

// The floor: copying the text, which the rewrite above includes.
void BM_CopyText(benchmark::State& state) {
  const std::string text = sample(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string copy = text;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CopyText)->Arg(1024)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
