// The encrypted payloads the harness and tw read back: observer frames
// (NIP-44 JSON between agent and owner) and agent memory records. The input
// is the plaintext a peer could have written: an observer frame carrying it
// decrypts to exactly what the strict JSON reader makes of it, and a memory
// body that reads is written back and sealed into a record that opens to
// the same body. The input as ciphertext is refused without a crash.
#include "fuzz.hpp"
#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/utf8.hpp"
#include "tw_core/engram.hpp"
#include "tw_core/observer.hpp"

#include <nlohmann/json.hpp>

namespace {

const nostr::SecretKey& agent() {
  static const auto k = *nostr::SecretKey::parse("0000000000000000000000000000000000000000000000000000000000000003");
  return k;
}
const nostr::SecretKey& owner() {
  static const auto k = *nostr::SecretKey::parse("0000000000000000000000000000000000000000000000000000000000000007");
  return k;
}

void observer_frame(std::string_view text) {
  namespace ob = tw_core::observer;
  nostr::Event frame;
  frame.pubkey = agent().public_key_hex();
  frame.content = std::string(text);
  (void)ob::decrypt_observer_payload(owner(), frame);  // mostly not a ciphertext at all

  // NIP-44 carries 1 to 65535 bytes.
  if (text.empty() || text.size() > ob::kMaxObserverPlaintext) return;
  auto sealed = ob::encrypt_observer_json(agent(), owner().public_key(), text);
  TW_FUZZ_CHECK(sealed.has_value(), "a short plaintext does not encrypt");
  frame.content = *sealed;
  auto opened = ob::decrypt_observer_payload(owner(), frame);
  auto direct = platform::json::parse(text);
  const bool utf8 = platform::utf8::is_valid(text);
  TW_FUZZ_CHECK(opened.has_value() == (utf8 && direct.has_value()), "frame and reader disagree on the plaintext");
  if (opened) TW_FUZZ_CHECK(*opened == *direct, "frame decrypts to another value");
}

void memory_record(std::string_view text) {
  namespace en = tw_core::engram;
  auto body = en::Body::from_json_bytes(text);
  if (!body) return;
  const std::string written = body->to_json_bytes();
  auto again = en::Body::from_json_bytes(written);
  TW_FUZZ_CHECK(again && *again == *body, "memory body changes through writing: " + written);
  auto record = en::build_event(agent(), owner().public_key(), *body, 1700000000);
  if (!record) {
    TW_FUZZ_CHECK(record.error().kind() == en::EngramError::Kind::BodyTooLarge, "build_event: " + record.error().message());
    return;
  }
  auto opened = en::validate_and_decrypt(*record, agent().public_key(), owner().public_key(), owner(),
                                         agent().public_key());
  TW_FUZZ_CHECK(opened && *opened == *body, "memory record opens to another body");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tw_fuzz::as_text(data, size);
  observer_frame(text);
  memory_record(text);
  return 0;
}
