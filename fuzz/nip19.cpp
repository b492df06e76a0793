// NIP-19: whatever decodes encodes back to the same text (in lower case),
// and an address pointer survives encoding and decoding.
#include "fuzz.hpp"
#include "nostr/keys.hpp"
#include "nostr/nip19.hpp"
#include "platform/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace n = nostr::nip19;
  const std::string_view text = tw_fuzz::as_text(data, size);
  // Bech32 may be written all in upper case, while the encoders write lower case, so the results
  // are compared with the lowered input rather than the input itself.
  const std::string lower = platform::utf8::to_ascii_lower(text);
  if (auto b = n::bech32_decode(text)) {
    TW_FUZZ_CHECK(n::bech32_encode(b->hrp, b->data) == lower, "bech32 does not re-encode to its input");
  }
  if (auto pk = n::decode_npub(text)) {
    TW_FUZZ_CHECK(n::encode_npub(*pk) == lower, "npub does not re-encode to its input");
  }
  if (auto id = n::decode_note(text)) {
    TW_FUZZ_CHECK(n::encode_note(*id) == lower, "note does not re-encode to its input");
  }
  if (auto sk = n::decode_nsec(text)) {
    TW_FUZZ_CHECK(n::encode_nsec(*sk) == lower, "nsec does not re-encode to its input");
  }
  if (auto addr = n::decode_naddr(text)) {
    // Unlike the forms above, the address is compared as a decoded pointer and not as text, so an
    // input laid out differently from the encoder's output still passes. What must hold is that
    // encoding succeeds and loses no field.
    auto encoded = n::encode_naddr(*addr);
    TW_FUZZ_CHECK(encoded.has_value(), "decoded naddr cannot be encoded");
    auto again = n::decode_naddr(*encoded);
    TW_FUZZ_CHECK(again && *again == *addr, "naddr changed through encoding");
  }
  (void)nostr::PublicKey::parse(text);
  return 0;
}
