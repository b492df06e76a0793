#pragma once
// NIP-19 bech32 entities: npub, nsec, note, naddr.
// Decoding accepts an all-upper-case string as well as lower case (never mixed)
// and has no overall length limit (naddr can be long). Errors never quote the
// input, which may be a secret.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/keys.hpp"

namespace nostr::nip19 {

struct Nip19Error {
  enum class Kind { InvalidLength, InvalidCharacter, MixedCase, InvalidChecksum, InvalidPrefix, InvalidData };
  Kind kind;
  std::string message() const;
};

std::string encode_npub(const PublicKey&);
std::string encode_nsec(const SecretKey&);
// `event_id_hex`: 64 hex characters; anything else yields an empty string.
std::string encode_note(std::string_view event_id_hex);

// Registers every form the key is written in (hex, nsec; either case) with
// platform::scrub, so that no log line or telemetry frame carries it.
void scrub_secret_key(const SecretKey& key);
// The same for a key given as text (hex or nsec, as in TW_PRIVATE_KEY);
// false when the text is no key.
bool scrub_secret_key_text(std::string_view hex_or_nsec);

std::expected<PublicKey, Nip19Error> decode_npub(std::string_view text);
std::expected<SecretKey, Nip19Error> decode_nsec(std::string_view text);
// Accepts "note1..." or "nostr:note1..."; returns the id as 64 lower-case hex.
std::expected<std::string, Nip19Error> decode_note(std::string_view text);

// Address of a replaceable/addressable event (kind:pubkey:d).
struct AddressPointer {
  std::string identifier;           // d tag value (may be empty)
  std::string pubkey;               // 64 lower-case hex
  std::uint32_t kind = 0;
  std::vector<std::string> relays;  // optional hints
  bool operator==(const AddressPointer&) const = default;
};
// Fails (InvalidData) when pubkey is not 64 hex or a TLV value exceeds 255 bytes.
std::expected<std::string, Nip19Error> encode_naddr(const AddressPointer&);
// Accepts "naddr1..." or "nostr:naddr1...".
std::expected<AddressPointer, Nip19Error> decode_naddr(std::string_view text);

// Generic bech32 (BIP-173 checksum) used by the above.
struct Bech32Data {
  std::string hrp;                 // lower case
  std::vector<std::uint8_t> data;  // 8-bit bytes
};
std::string bech32_encode(std::string_view hrp, std::span<const std::uint8_t> data);
std::expected<Bech32Data, Nip19Error> bech32_decode(std::string_view text);

}  // namespace nostr::nip19
