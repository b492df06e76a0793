#include "platform/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

namespace platform::crypto {
namespace {

std::string openssl_reason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return {};
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

CryptoError fail(std::string_view what) {
  std::string reason = openssl_reason();
  std::string detail(what);
  if (!reason.empty()) detail += ": " + reason;
  return CryptoError{std::move(detail)};
}

// Fetched once; OpenSSL's implicit fetch on every call is measurably slower.
const EVP_MD* sha256_md() {
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? static_cast<const EVP_MD*>(fetched) : EVP_sha256();
  }();
  return md;
}

const EVP_CIPHER* chacha20_cipher() {
  static const EVP_CIPHER* cipher = [] {
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    return fetched ? static_cast<const EVP_CIPHER*>(fetched) : EVP_chacha20();
  }();
  return cipher;
}

EVP_MD_CTX* as_ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

std::string CryptoError::message() const { return "crypto error: " + detail; }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(as_ctx(ctx_), sha256_md(), nullptr) != 1) {
    EVP_MD_CTX_free(as_ctx(ctx_));
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(as_ctx(ctx_)); }

Sha256::Sha256(Sha256&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(as_ctx(ctx_));
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

void Sha256::update(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(as_ctx(ctx_), data.data(), data.size()) != 1) throw std::bad_alloc();
}

void Sha256::update(std::string_view data) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(as_ctx(ctx_), out.data(), &len) != 1 ||
      EVP_DigestInit_ex(as_ctx(ctx_), sha256_md(), nullptr) != 1) {
    throw std::bad_alloc();
  }
  return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_md(), nullptr) != 1) {
    throw std::bad_alloc();
  }
  return out;
}

Sha256Digest sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string sha256_hex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  Sha256Digest d = sha256(data);
  std::string out(64, '0');
  for (std::size_t i = 0; i < d.size(); ++i) {
    out[2 * i] = kDigits[d[i] >> 4];
    out[2 * i + 1] = kDigits[d[i] & 0xf];
  }
  return out;
}

std::expected<Sha256Digest, CryptoError> hmac_sha256(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> data) {
  return hmac_sha256(key, data, {});
}

std::expected<Sha256Digest, CryptoError> hmac_sha256(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> part1,
                                                     std::span<const std::uint8_t> part2) {
  // RFC 2104 on the streaming digest: cheaper than an EVP_MAC fetch per call.
  std::uint8_t block[64];
  std::memset(block, 0, sizeof block);
  if (key.size() > sizeof block) {
    Sha256Digest hashed = sha256(key);
    std::memcpy(block, hashed.data(), hashed.size());
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  std::uint8_t pad[64];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return std::unexpected(fail("HMAC context allocation failed"));
  Sha256Digest inner{};
  Sha256Digest out{};
  unsigned int len = 0;
  bool ok = true;
  for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
  ok = ok && EVP_DigestInit_ex(ctx, sha256_md(), nullptr) == 1 &&
       EVP_DigestUpdate(ctx, pad, sizeof pad) == 1 &&
       (part1.empty() || EVP_DigestUpdate(ctx, part1.data(), part1.size()) == 1) &&
       (part2.empty() || EVP_DigestUpdate(ctx, part2.data(), part2.size()) == 1) &&
       EVP_DigestFinal_ex(ctx, inner.data(), &len) == 1;
  for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5c;
  ok = ok && EVP_DigestInit_ex(ctx, sha256_md(), nullptr) == 1 &&
       EVP_DigestUpdate(ctx, pad, sizeof pad) == 1 &&
       EVP_DigestUpdate(ctx, inner.data(), inner.size()) == 1 &&
       EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner.data(), inner.size());
  if (!ok) return std::unexpected(fail("HMAC-SHA256 failed"));
  return out;
}

std::expected<Sha256Digest, CryptoError> hkdf_extract(std::span<const std::uint8_t> salt,
                                                      std::span<const std::uint8_t> ikm) {
  return hmac_sha256(salt, ikm);
}

std::expected<void, CryptoError> hkdf_expand(std::span<const std::uint8_t> prk,
                                             std::span<const std::uint8_t> info,
                                             std::span<std::uint8_t> out) {
  if (out.size() > 255 * 32) return std::unexpected(CryptoError{"HKDF output too long"});
  // T(i) = HMAC(PRK, T(i-1) | info | i)
  std::vector<std::uint8_t> msg;
  msg.reserve(32 + info.size() + 1);
  Sha256Digest t{};
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    msg.clear();
    if (counter > 1) msg.insert(msg.end(), t.begin(), t.end());
    msg.insert(msg.end(), info.begin(), info.end());
    msg.push_back(counter);
    auto block = hmac_sha256(prk, msg);
    if (!block) return std::unexpected(block.error());
    t = *block;
    std::size_t n = std::min<std::size_t>(32, out.size() - done);
    std::memcpy(out.data() + done, t.data(), n);
    done += n;
  }
  OPENSSL_cleanse(t.data(), t.size());
  if (!msg.empty()) OPENSSL_cleanse(msg.data(), msg.size());
  return {};
}

std::expected<void, CryptoError> chacha20(std::span<const std::uint8_t, 32> key,
                                          std::span<const std::uint8_t, 12> nonce,
                                          std::uint32_t counter,
                                          std::span<const std::uint8_t> in,
                                          std::span<std::uint8_t> out) {
  if (out.size() != in.size()) return std::unexpected(CryptoError{"ChaCha20 buffer sizes differ"});
  // OpenSSL's 16-byte IV is the little-endian block counter followed by the nonce.
  std::uint8_t iv[16];
  iv[0] = static_cast<std::uint8_t>(counter);
  iv[1] = static_cast<std::uint8_t>(counter >> 8);
  iv[2] = static_cast<std::uint8_t>(counter >> 16);
  iv[3] = static_cast<std::uint8_t>(counter >> 24);
  std::memcpy(iv + 4, nonce.data(), 12);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return std::unexpected(fail("cipher context allocation failed"));
  bool ok = EVP_EncryptInit_ex(ctx, chacha20_cipher(), nullptr, key.data(), iv) == 1;
  std::size_t done = 0;
  while (ok && done < in.size()) {
    int chunk = static_cast<int>(std::min<std::size_t>(in.size() - done, INT_MAX / 2));
    int written = 0;
    ok = EVP_EncryptUpdate(ctx, out.data() + done, &written, in.data() + done, chunk) == 1 &&
         written == chunk;
    done += static_cast<std::size_t>(chunk);
  }
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::unexpected(fail("ChaCha20 failed"));
  return {};
}

std::expected<void, CryptoError> random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    int chunk = static_cast<int>(std::min<std::size_t>(out.size() - done, 1 << 20));
    if (RAND_bytes(out.data() + done, chunk) != 1) {
      return std::unexpected(fail("random generator failed"));
    }
    done += static_cast<std::size_t>(chunk);
  }
  return {};
}

void secure_wipe(void* data, std::size_t size) {
  if (data && size) OPENSSL_cleanse(data, size);
}

void secure_wipe(std::span<std::uint8_t> data) { secure_wipe(data.data(), data.size()); }

void secure_wipe(std::string& text) {
  // The whole capacity: earlier, longer contents may still sit past size().
  text.resize(text.capacity());
  secure_wipe(text.data(), text.size());
  text.clear();
}

}  // namespace platform::crypto
