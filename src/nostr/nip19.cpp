/*
 * Converts keys, event ids and addresses to and from checksummed bech32 text. Decoding works in
 * layers: bech32_decode checks characters, case and checksum and regroups the data into bytes,
 * decode_expect compares the prefix, and decode_32 fixes the length for the entities that hold one
 * 32-byte value. The key decoders then let the key classes judge the bytes, while naddr carries a
 * list of type-length-value records. Encoding runs the other way through bech32_encode.
 */
#include "nostr/nip19.hpp"

#include <array>

#include "platform/crypto.hpp"
#include "platform/hex.hpp"
#include "platform/scrub.hpp"

namespace nostr::nip19 {
namespace {

// The position of a character is its 5-bit value: 'q' is 0, 'p' is 1 and 'l' is 31. The digit '1'
// is absent, which lets the decoder take the last '1' as the separator.
constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Inverse of kCharset for ASCII, built at compile time, with -1 for characters outside it. Only
// lower-case letters have entries, so a lookup must lower its character first.
constexpr std::array<std::int8_t, 128> make_reverse() {
  std::array<std::int8_t, 128> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 32; ++i) t[static_cast<unsigned char>(kCharset[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kReverse = make_reverse();

// Computes the bech32 checksum state, a 30-bit remainder, over values that must be below 32. Each
// step shifts in one value, and the five bits pushed out at the top choose which generator
// constants are xored in. Starting from 1, a first value of 3 gives (1 << 5) ^ 3 = 35.
std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
  static constexpr std::uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    std::uint8_t top = static_cast<std::uint8_t>(chk >> 25);
    // Masking to 25 bits before the shift keeps the state within 30 bits; the removed bits are
    // already saved in top.
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

// Spreads the prefix into 5-bit values so that the checksum covers it too: the high bits of each
// character, a zero, then the low five bits. "npub" becomes 3 3 3 3 0 14 16 21 2.
std::vector<std::uint8_t> hrp_expand(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
  return out;
}

// Regroups bytes into 5-bit values, high bits first. A 32-byte key has 256 bits, which makes 51
// full groups and one leftover bit, so 52 values.
std::vector<std::uint8_t> to_5bit(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  out.reserve(data.size() * 8 / 5 + 1);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    // Bits already written may run off the top of acc unharmed, since at most 12 low bits (4 left
    // over and 8 new) are still needed.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 31));
    }
  }
  // Fills the last group with zero bits on the right: the byte 0xff gives 31, then its remaining
  // 111 becomes 11100, which is 28.
  if (bits > 0) out.push_back(static_cast<std::uint8_t>((acc << (5 - bits)) & 31));
  return out;
}

std::expected<std::vector<std::uint8_t>, Nip19Error> to_8bit(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  out.reserve(data.size() * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t v : data) {
    // At most 7 bits wait from earlier values and 5 are added, so 12 bits are enough. The values
    // 31 and 28 make 1020: its upper eight bits are 255 and the two left over are zero. With 31
    // and 29 a leftover bit is set and the input is rejected.
    acc = ((acc << 5) | v) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be fewer than 5 and all zero.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) {
    return std::unexpected(Nip19Error{Nip19Error::Kind::InvalidData});
  }
  return out;
}

std::string_view strip_uri(std::string_view text) {
  constexpr std::string_view kScheme = "nostr:";
  // The scheme is matched in either case and removed once, before the mixed-case check, so an
  // upper-case scheme may precede a lower-case entity. The npub and nsec decoders do not call
  // this; there the scheme would count as part of the prefix and upset the checksum.
  if (text.size() >= kScheme.size()) {
    bool match = true;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = match && c == kScheme[i];
    }
    if (match) text.remove_prefix(kScheme.size());
  }
  return text;
}

std::expected<std::vector<std::uint8_t>, Nip19Error> decode_expect(std::string_view text, std::string_view hrp) {
  auto decoded = bech32_decode(text);
  if (!decoded) return std::unexpected(decoded.error());
  // hrp must be lower case, because bech32_decode lowers the prefix it returns. The checksum has
  // passed by now, so InvalidPrefix means an intact text of another entity; a mistyped prefix
  // normally shows up as InvalidChecksum.
  if (decoded->hrp != hrp) return std::unexpected(Nip19Error{Nip19Error::Kind::InvalidPrefix});
  return std::move(decoded->data);
}

std::expected<std::array<std::uint8_t, 32>, Nip19Error> decode_32(std::string_view text, std::string_view hrp) {
  auto data = decode_expect(text, hrp);
  if (!data) return std::unexpected(data.error());
  std::array<std::uint8_t, 32> out{};
  // The size must be tested before the copy into the fixed array. The buffer may hold a secret
  // key, so both exits wipe it.
  if (data->size() != 32) {
    platform::crypto::secure_wipe(*data);
    return std::unexpected(Nip19Error{Nip19Error::Kind::InvalidLength});
  }
  std::copy(data->begin(), data->end(), out.begin());
  platform::crypto::secure_wipe(*data);
  return out;
}

}  // namespace

std::string Nip19Error::message() const {
  switch (kind) {
    case Kind::InvalidLength: return "invalid NIP-19 data length";
    case Kind::InvalidCharacter: return "invalid character in NIP-19 text";
    case Kind::MixedCase: return "mixed case in NIP-19 text";
    case Kind::InvalidChecksum: return "invalid NIP-19 checksum";
    case Kind::InvalidPrefix: return "unexpected NIP-19 prefix";
    case Kind::InvalidData: return "invalid NIP-19 data";
  }
  return "invalid NIP-19 text";
}

std::string bech32_encode(std::string_view hrp, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> values = to_5bit(data);
  std::vector<std::uint8_t> check = hrp_expand(hrp);
  check.insert(check.end(), values.begin(), values.end());
  // Six zero values stand where the checksum will go. The xor with 1 below makes polymod over the
  // finished text come out as 1, which is what bech32_decode tests for.
  check.insert(check.end(), 6, 0);
  std::uint32_t mod = polymod(check) ^ 1;
  std::string out(hrp);
  out.reserve(hrp.size() + 1 + values.size() + 6);
  out.push_back('1');
  for (std::uint8_t v : values) out.push_back(kCharset[v]);
  // Cuts the 30-bit checksum into six characters, highest bits first: the shift runs from 25 down
  // to 0.
  for (int i = 0; i < 6; ++i) out.push_back(kCharset[(mod >> (5 * (5 - i))) & 31]);
  return out;
}

std::expected<Bech32Data, Nip19Error> bech32_decode(std::string_view text) {
  bool lower = false, upper = false;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Limits the text to printable ASCII without the space, which also keeps later table lookups
    // in range.
    if (u < 33 || u > 126) return std::unexpected(Nip19Error{Nip19Error::Kind::InvalidCharacter});
    lower = lower || (c >= 'a' && c <= 'z');
    upper = upper || (c >= 'A' && c <= 'Z');
  }
  if (lower && upper) return std::unexpected(Nip19Error{Nip19Error::Kind::MixedCase});
  // The data alphabet has no '1', so an earlier '1' belongs to the prefix. The prefix must not be
  // empty and six checksum characters must follow; exactly six means empty data.
  auto sep = text.rfind('1');
  if (sep == std::string_view::npos || sep == 0 || text.size() - sep - 1 < 6) {
    return std::unexpected(Nip19Error{Nip19Error::Kind::InvalidLength});
  }
  Bech32Data result;
  result.hrp.reserve(sep);
  for (std::size_t i = 0; i < sep; ++i) {
    char c = text[i];
    // The checksum is defined over the lower-case form, so an upper-case text must be lowered
    // before polymod sees it.
    result.hrp.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  std::vector<std::uint8_t> values;
  values.reserve(text.size() - sep - 1);
  for (std::size_t i = sep + 1; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::int8_t v = kReverse[static_cast<unsigned char>(c) & 0x7f];
    if (v < 0) return std::unexpected(Nip19Error{Nip19Error::Kind::InvalidCharacter});
    values.push_back(static_cast<std::uint8_t>(v));
  }
  std::vector<std::uint8_t> check = hrp_expand(result.hrp);
  check.insert(check.end(), values.begin(), values.end());
  if (polymod(check) != 1) {
    platform::crypto::secure_wipe(values);
    platform::crypto::secure_wipe(check);
    return std::unexpected(Nip19Error{Nip19Error::Kind::InvalidChecksum});
  }
  // The last six values are the checksum and carry no data. The subtraction cannot wrap, because
  // shorter texts were refused at the separator check.
  auto bytes = to_8bit(std::span(values).first(values.size() - 6));
  // Wiping comes before the padding error is returned, so that path leaves no key material in
  // these buffers either.
  platform::crypto::secure_wipe(values);
  platform::crypto::secure_wipe(check);
  if (!bytes) return std::unexpected(bytes.error());
  result.data = std::move(*bytes);
  return result;
}

std::string encode_npub(const PublicKey& key) { return bech32_encode("npub", key.bytes()); }

std::string encode_nsec(const SecretKey& key) { return bech32_encode("nsec", key.bytes()); }

void scrub_secret_key(const SecretKey& key) {
  std::string hex = platform::hex::encode(std::span<const std::uint8_t>(key.bytes()));
  std::string nsec = encode_nsec(key);
  // Registration has to come before the wipes below, which clear the very strings passed here.
  platform::scrub::add_secret(hex);
  platform::scrub::add_secret(nsec);
  platform::crypto::secure_wipe(hex);
  platform::crypto::secure_wipe(nsec);
}

bool scrub_secret_key_text(std::string_view hex_or_nsec) {
  auto key = SecretKey::parse(hex_or_nsec);
  if (!key) return false;
  scrub_secret_key(*key);
  return true;
}

std::string encode_note(std::string_view event_id_hex) {
  std::array<std::uint8_t, 32> id{};
  if (event_id_hex.size() != 64 || !platform::hex::decode_into(event_id_hex, id)) return {};
  return bech32_encode("note", id);
}

std::expected<PublicKey, Nip19Error> decode_npub(std::string_view text) {
  auto raw = decode_32(text, "npub");
  if (!raw) return std::unexpected(raw.error());
  auto key = PublicKey::from_bytes(*raw);
  // A correct checksum does not make the bytes a curve point, so this can still fail;
  // PublicKey::parse turns the InvalidData into InvalidKey.
  if (!key) return std::unexpected(Nip19Error{Nip19Error::Kind::InvalidData});
  return *key;
}

std::expected<SecretKey, Nip19Error> decode_nsec(std::string_view text) {
  auto raw = decode_32(text, "nsec");
  if (!raw) return std::unexpected(raw.error());
  auto key = SecretKey::from_bytes(*raw);
  // Wiped before the key is tested, so a rejected value is cleared as well.
  platform::crypto::secure_wipe(*raw);
  if (!key) return std::unexpected(Nip19Error{Nip19Error::Kind::InvalidData});
  return std::move(*key);
}

std::expected<std::string, Nip19Error> decode_note(std::string_view text) {
  // An event id is a plain 32-byte value, so beyond prefix, checksum and length nothing is
  // checked.
  auto raw = decode_32(strip_uri(text), "note");
  if (!raw) return std::unexpected(raw.error());
  return platform::hex::encode(*raw);
}

std::expected<std::string, Nip19Error> encode_naddr(const AddressPointer& addr) {
  std::array<std::uint8_t, 32> author{};
  if (addr.pubkey.size() != 64 || !platform::hex::decode_into(addr.pubkey, author)) {
    return std::unexpected(Nip19Error{Nip19Error::Kind::InvalidData});
  }
  std::vector<std::uint8_t> tlv;
  // Appends one record: a type byte, a length byte and the value. The length is cut to one byte,
  // so the 255-byte limits are enforced before the first call.
  auto put = [&tlv](std::uint8_t type, std::span<const std::uint8_t> value) {
    tlv.push_back(type);
    tlv.push_back(static_cast<std::uint8_t>(value.size()));
    tlv.insert(tlv.end(), value.begin(), value.end());
  };
  auto as_bytes = [](std::string_view s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  if (addr.identifier.size() > 255) return std::unexpected(Nip19Error{Nip19Error::Kind::InvalidData});
  for (const auto& relay : addr.relays) {
    if (relay.size() > 255) return std::unexpected(Nip19Error{Nip19Error::Kind::InvalidData});
  }
  // Record order is free; this one (kind, author, relays, identifier) gives the
  // same text as the common JavaScript implementation.
  const std::uint8_t kind[4] = {static_cast<std::uint8_t>(addr.kind >> 24), static_cast<std::uint8_t>(addr.kind >> 16),
                                static_cast<std::uint8_t>(addr.kind >> 8), static_cast<std::uint8_t>(addr.kind)};
  // The kind is written as four bytes, highest first: 30023 gives the record 3, 4, 0, 0, 117, 71.
  put(3, kind);
  put(2, author);
  for (const auto& relay : addr.relays) put(1, as_bytes(relay));
  put(0, as_bytes(addr.identifier));
  return bech32_encode("naddr", tlv);
}

std::expected<AddressPointer, Nip19Error> decode_naddr(std::string_view text) {
  auto data = decode_expect(strip_uri(text), "naddr");
  if (!data) return std::unexpected(data.error());
  const auto& tlv = *data;
  AddressPointer addr;
  bool have_identifier = false, have_author = false, have_kind = false;
  std::size_t pos = 0;
  while (pos < tlv.size()) {
    // A record needs both header bytes, and the check after them keeps the value inside the
    // buffer. A list that ends in the middle of a record fails as a whole.
    if (pos + 2 > tlv.size()) return std::unexpected(Nip19Error{Nip19Error::Kind::InvalidData});
    std::uint8_t type = tlv[pos];
    std::size_t len = tlv[pos + 1];
    pos += 2;
    if (pos + len > tlv.size()) return std::unexpected(Nip19Error{Nip19Error::Kind::InvalidData});
    const std::uint8_t* value = tlv.data() + pos;
    // Stepping past the value before the switch lets unknown types be skipped by their length
    // alone.
    pos += len;
    switch (type) {
      case 0:
        // For identifier, author and kind the first record wins and later ones are ignored, though
        // a repeated author or kind must still have the right length. Relays add up in the order
        // they appear.
        if (!have_identifier) addr.identifier.assign(reinterpret_cast<const char*>(value), len);
        have_identifier = true;
        break;
      case 1:
        addr.relays.emplace_back(reinterpret_cast<const char*>(value), len);
        break;
      case 2:
        if (len != 32) return std::unexpected(Nip19Error{Nip19Error::Kind::InvalidData});
        if (!have_author) addr.pubkey = platform::hex::encode(std::span(value, 32));
        have_author = true;
        break;
      case 3:
        if (len != 4) return std::unexpected(Nip19Error{Nip19Error::Kind::InvalidData});
        if (!have_kind) {
          // Each byte is widened before its shift, because a plain byte would become a signed int
          // and a value of 128 or more shifted by 24 would not fit.
          addr.kind = (std::uint32_t{value[0]} << 24) | (std::uint32_t{value[1]} << 16) |
                      (std::uint32_t{value[2]} << 8) | value[3];
        }
        have_kind = true;
        break;
      default:
        break;  // unknown TLV types are skipped
    }
  }
  // The flags are needed because an empty identifier and kind 0 are valid values, so the fields
  // alone cannot show that a record was absent.
  if (!have_identifier || !have_author || !have_kind) {
    return std::unexpected(Nip19Error{Nip19Error::Kind::InvalidData});
  }
  return addr;
}

}  // namespace nostr::nip19
