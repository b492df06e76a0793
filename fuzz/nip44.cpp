// NIP-44 v2 payloads. The first byte picks what the rest is:
//   even: a payload text, decrypted with a fixed conversation key (that of
//         the published vectors the seeds come from);
//   odd:  the padded plaintext itself, sealed here with a valid MAC so that
//         the length and padding rules are reached, and checked against
//         them (the padding bytes need not be zero).
// Whatever decrypts encrypts again with the same nonce to a payload that
// decrypts to the same plaintext.
#include "fuzz.hpp"
#include "nostr/nip44.hpp"
#include "platform/base64.hpp"
#include "platform/crypto.hpp"

#include <array>
#include <optional>
#include <vector>

namespace {

const nostr::nip44::ConversationKey kKey = {0xc4, 0x1c, 0x77, 0x53, 0x56, 0xfd, 0x92, 0xea, 0xdc, 0x63, 0xff,
                                            0x5a, 0x0d, 0xc1, 0xda, 0x21, 0x1b, 0x26, 0x8c, 0xbe, 0xa2, 0x23,
                                            0x16, 0x76, 0x70, 0x95, 0xb2, 0x87, 0x1e, 0xa1, 0x41, 0x2d};
const std::array<std::uint8_t, 32> kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

std::string seal(std::vector<std::uint8_t> padded) {
  auto keys = nostr::nip44::message_keys(kKey, kNonce);
  TW_FUZZ_CHECK(keys.has_value(), "message keys");
  TW_FUZZ_CHECK(platform::crypto::chacha20(keys->chacha_key, keys->chacha_nonce, 0, padded, padded).has_value(),
                "chacha20");
  auto mac = platform::crypto::hmac_sha256(keys->hmac_key, kNonce, padded);
  TW_FUZZ_CHECK(mac.has_value(), "hmac");
  std::vector<std::uint8_t> data{2};
  data.insert(data.end(), kNonce.begin(), kNonce.end());
  data.insert(data.end(), padded.begin(), padded.end());
  data.insert(data.end(), mac->begin(), mac->end());
  return platform::base64::encode(data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace n44 = nostr::nip44;
  if (size == 0) return 0;
  std::string payload;
  std::optional<std::string> expected;  // what the padding rules say, for sealed inputs
  if (data[0] % 2 == 0) {
    payload.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    std::vector<std::uint8_t> padded(data + 1, data + size);
    payload = seal(padded);
    if (padded.size() >= 2) {
      const std::size_t len = std::size_t{padded[0]} << 8 | padded[1];
      if (len >= n44::kMinPlaintext && padded.size() == 2 + n44::padded_length(len)) {
        expected = std::string(reinterpret_cast<const char*>(padded.data() + 2), len);
      }
    }
  }
  auto plain = n44::decrypt(kKey, payload);
  if (data[0] % 2 == 1) {
    TW_FUZZ_CHECK(plain.has_value() == expected.has_value(), "sealed payload: decrypt disagrees with the padding rules");
    if (plain) TW_FUZZ_CHECK(*plain == *expected, "sealed payload: wrong plaintext");
  }
  if (!plain) return 0;
  TW_FUZZ_CHECK(plain->size() >= n44::kMinPlaintext && plain->size() <= n44::kMaxPlaintext, "plaintext length");
  auto again = n44::encrypt(kKey, *plain, kNonce);
  TW_FUZZ_CHECK(again.has_value(), "decrypted plaintext does not encrypt");
  auto back = n44::decrypt(kKey, *again);
  TW_FUZZ_CHECK(back && *back == *plain, "re-encrypted payload does not decrypt to the plaintext");
  return 0;
}
