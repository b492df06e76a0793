#include "platform/crypto.hpp"

// SHA-256's own functions (the same assembly the EVP digest runs, SHA
// extensions included) skip EVP's per-call context and provider look-ups,
// which cost more than the hashing itself on the short inputs of HMAC and
// HKDF; their state is a plain struct, so a keyed HMAC state is copied.
// OpenSSL 3 marks them deprecated in favour of EVP: the warning is silenced
// for this file alone (a define would come too late in a unity unit).
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <new>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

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
const EVP_CIPHER* chacha20_cipher() {
  static const EVP_CIPHER* cipher = [] {
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    return fetched ? static_cast<const EVP_CIPHER*>(fetched) : EVP_chacha20();
  }();
  return cipher;
}

SHA256_CTX* as_ctx(void* p) { return static_cast<SHA256_CTX*>(p); }

// HMAC-SHA256 with its key absorbed once: the inner and outer states after
// the padded key block, copied for each message.
class HmacKey {
 public:
  explicit HmacKey(std::span<const std::uint8_t> key) {
    std::uint8_t block[64];
    std::memset(block, 0, sizeof block);
    if (key.size() > sizeof block) {
      const Sha256Digest hashed = sha256(key);
      std::memcpy(block, hashed.data(), hashed.size());
    } else if (!key.empty()) {
      std::memcpy(block, key.data(), key.size());
    }
    std::uint8_t pad[64];
    for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
    SHA256_Init(&inner_);
    SHA256_Update(&inner_, pad, sizeof pad);
    for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5c;
    SHA256_Init(&outer_);
    SHA256_Update(&outer_, pad, sizeof pad);
    secure_wipe(block, sizeof block);
    secure_wipe(pad, sizeof pad);
  }
  HmacKey(const HmacKey&) = delete;
  HmacKey& operator=(const HmacKey&) = delete;
  ~HmacKey() {
    secure_wipe(&inner_, sizeof inner_);
    secure_wipe(&outer_, sizeof outer_);
  }

  // The MAC of the concatenation of the parts.
  void mac(std::initializer_list<std::span<const std::uint8_t>> parts, std::uint8_t* out) const {
    SHA256_CTX ctx = inner_;
    for (const auto& part : parts)
      if (!part.empty()) SHA256_Update(&ctx, part.data(), part.size());
    std::uint8_t inner_digest[SHA256_DIGEST_LENGTH];
    SHA256_Final(inner_digest, &ctx);
    ctx = outer_;
    SHA256_Update(&ctx, inner_digest, sizeof inner_digest);
    SHA256_Final(out, &ctx);
    secure_wipe(inner_digest, sizeof inner_digest);
    secure_wipe(&ctx, sizeof ctx);
  }

 private:
  SHA256_CTX inner_;
  SHA256_CTX outer_;
};

}  // namespace

std::string CryptoError::message() const { return "crypto error: " + detail; }

Sha256::Sha256() : ctx_(new SHA256_CTX) { SHA256_Init(as_ctx(ctx_)); }

Sha256::~Sha256() { delete as_ctx(ctx_); }

Sha256::Sha256(Sha256&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    delete as_ctx(ctx_);
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

void Sha256::update(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  SHA256_Update(as_ctx(ctx_), data.data(), data.size());
}

void Sha256::update(std::string_view data) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  SHA256_Final(out.data(), as_ctx(ctx_));
  SHA256_Init(as_ctx(ctx_));
  return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  // SHA256() itself goes through EVP_Q_digest, which fetches the digest on
  // every call: the streaming functions do not.
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  Sha256Digest out{};
  SHA256_Final(out.data(), &ctx);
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
  Sha256Digest out{};
  HmacKey(key).mac({part1, part2}, out.data());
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
  const HmacKey keyed(prk);
  Sha256Digest t{};
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    const std::span<const std::uint8_t> previous(t.data(), counter > 1 ? t.size() : 0);
    keyed.mac({previous, info, std::span<const std::uint8_t>(&counter, 1)}, t.data());
    std::size_t n = std::min<std::size_t>(32, out.size() - done);
    std::memcpy(out.data() + done, t.data(), n);
    done += n;
  }
  secure_wipe(t.data(), t.size());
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
  // Straight from the kernel's generator, which seeds OpenSSL's own: the
  // user-space generator's locks, fork check and re-keying per call cost
  // several times the system call on the short nonces asked here, and the
  // kernel's needs no care after a fork.
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CryptoError{std::string("random generator failed: ") + std::strerror(errno)});
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

void secure_wipe(void* data, std::size_t size) {
  // glibc's wipe is its vectorised memset behind a barrier the compiler
  // cannot see through; OpenSSL's stores eight bytes at a time.
  if (data && size) explicit_bzero(data, size);
}

void secure_wipe(std::span<std::uint8_t> data) { secure_wipe(data.data(), data.size()); }

void secure_wipe(std::string& text) {
  // The whole capacity: earlier, longer contents may still sit past size().
  text.resize(text.capacity());
  secure_wipe(text.data(), text.size());
  text.clear();
}

}  // namespace platform::crypto

#pragma GCC diagnostic pop
