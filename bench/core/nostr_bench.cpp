// Event verification and NIP-44 throughput, next to a bare libsecp256k1
// Schnorr verification as the floor.
#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <optional>
#include <string>
#include <vector>

#include "nostr/event.hpp"
#include "nostr/nip44.hpp"
#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/hex.hpp"

namespace {

// One random key per process, made at first use. The events below are signed with it and the bare
// benchmarks check against its public key, so both must take it from here.
const nostr::SecretKey& key() {
  static const auto k = nostr::SecretKey::generate();
  return k;
}

// About 1 KB of serialised event: content with some escapes plus typical tags.
const nostr::Event& kilobyte_event() {
  // Built and signed once, at the first call. Callers take the reference before their timed loop,
  // so signing is never part of a figure.
  static const nostr::Event e = [] {
    nostr::UnsignedEvent u;
    u.created_at = 1'700'000'000;
    u.kind = 9;
    u.tags = {{"h", "c0ffee00-0000-4000-8000-000000000000"},
              {"p", std::string(64, 'b')},
              {"e", std::string(64, 'a'), "", "reply"}};
    // Each line is 46 bytes, so the loop stops at ten lines, 460 bytes. The two quotes and the
    // newline in each must be escaped when the event is serialised, which makes the id cost
    // realistic.
    std::string content;
    while (content.size() < 420) content += "Line of chat text with \"quotes\" and a newline\n";
    u.content = content;
    auto signed_event = nostr::sign_event(u, key());
    return signed_event;
  }();
  return e;
}

void BM_BareSchnorrVerify(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the context is made once and kept until the process ends.
  static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  const auto& e = kilobyte_event();
  // Hex decoding stays outside the loop, so that only the verification is timed. The 32 bytes of
  // the id are the signed message.
  auto id = *platform::hex::decode(e.id);
  auto sig = *platform::hex::decode(e.sig);
  secp256k1_xonly_pubkey pub;
  // An error set before the loop keeps the loop from running, so an unparsed key is never used.
  if (!secp256k1_xonly_pubkey_parse(ctx, &pub, key().public_key().bytes().data())) state.SkipWithError("bad key");
  for (auto _ : state) {
    benchmark::DoNotOptimize(secp256k1_schnorrsig_verify(ctx, sig.data(), id.data(), 32, &pub));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSchnorrVerify);

// The same with the public key parsed each time, as an event verifier must.
void BM_BareParseAndSchnorrVerify(benchmark::State& state) {
  static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  const auto& e = kilobyte_event();
  auto id = *platform::hex::decode(e.id);
  auto sig = *platform::hex::decode(e.sig);
  for (auto _ : state) {
    // Declared inside the loop so that no parsed key carries over from one iteration to the next.
    secp256k1_xonly_pubkey pub;
    benchmark::DoNotOptimize(secp256k1_xonly_pubkey_parse(ctx, &pub, key().public_key().bytes().data()));
    benchmark::DoNotOptimize(secp256k1_schnorrsig_verify(ctx, sig.data(), id.data(), 32, &pub));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareParseAndSchnorrVerify);

void BM_VerifyEvent1KB(benchmark::State& state) {
  const auto& e = kilobyte_event();
  // The real serialised size, reported beside the time because the 1 KB in the name is only
  // approximate.
  state.counters["json_bytes"] = static_cast<double>(nostr::to_json(e).size());
  for (auto _ : state) {
    auto ok = nostr::verify_event(e);  // id recomputed, pubkey parsed, signature checked
    if (!ok) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyEvent1KB);

void BM_ComputeId1KB(benchmark::State& state) {
  const auto& e = kilobyte_event();
  // The id alone, to show how much of a full verification goes into serialising and hashing.
  for (auto _ : state) benchmark::DoNotOptimize(nostr::compute_id(e));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ComputeId1KB);

void BM_Nip44EncryptDecrypt(benchmark::State& state) {
  auto peer = nostr::SecretKey::generate();
  // Derived once, outside the loop; BM_Nip44ConversationKey measures that step separately.
  auto ck = nostr::nip44::conversation_key(key(), peer.public_key());
  const std::string plaintext(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto payload = nostr::nip44::encrypt(ck, plaintext);
    auto back = nostr::nip44::decrypt(ck, *payload);
    // Only the length is compared, which keeps the check cheap inside the timed loop. One item is
    // a whole round trip, an encryption and a decryption.
    if (!back || back->size() != plaintext.size()) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
}
// 65535 is the largest length a two-byte prefix can express.
BENCHMARK(BM_Nip44EncryptDecrypt)->Arg(32)->Arg(1024)->Arg(65535);

// The codec of a 1 KB message's payload (1091 bytes) on each path: 0 scalar,
// 1 vector (skipped where the processor has no AVX2).
namespace b64 = platform::base64;
// 1091 is 1 version byte, 32 of nonce, 2 of length, 1024 of text and 32 of MAC. The fill is
// deterministic, so both paths see the same input: 7, 158, then 309 mod 256 = 53. As 151 is odd,
// all 256 values occur before the sequence repeats.
std::vector<std::uint8_t> payload_bytes() {
  std::vector<std::uint8_t> bytes(1091);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 151 + 7);
  return bytes;
}
// An empty result means the vector path was asked for but cannot run here; callers must skip
// before dereferencing it.
std::optional<b64::detail::Path> base64_path(benchmark::State& state) {
  if (state.range(0) == 0) return b64::detail::Path::Scalar;
  if (!b64::detail::simd_available()) return std::nullopt;
  return b64::detail::Path::Simd;
}

void BM_Base64EncodePayload(benchmark::State& state) {
  const auto path = base64_path(state);
  if (!path) return state.SkipWithError("no AVX2");
  const auto bytes = payload_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(b64::detail::encode(bytes, false, *path));
  // The rate counts raw bytes going in, whereas the decoder's counts base64 characters, about a
  // third more for the same payload. Compare paths within one benchmark, not encoding with
  // decoding.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Base64EncodePayload)->Arg(0)->Arg(1);

void BM_Base64DecodePayload(benchmark::State& state) {
  const auto path = base64_path(state);
  if (!path) return state.SkipWithError("no AVX2");
  // Encoded once by the ordinary entry point, so both decoding paths read the same text.
  const std::string text = b64::encode(payload_bytes());
  for (auto _ : state) benchmark::DoNotOptimize(b64::detail::decode(text, false, *path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64DecodePayload)->Arg(0)->Arg(1);

void BM_Nip44ConversationKey(benchmark::State& state) {
  // The peer's key pair is made before the loop, leaving only the derivation to be timed.
  auto peer = nostr::SecretKey::generate().public_key();
  for (auto _ : state) benchmark::DoNotOptimize(nostr::nip44::conversation_key(key(), peer));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Nip44ConversationKey);

}  // namespace

BENCHMARK_MAIN();
