/*
 * Builds and parses the bytes of WebSocket frames and checks values from the upgrade exchange,
 * with no socket access and no state kept between calls. On the receiving side, parse_head decodes
 * a frame's head from the bytes gathered so far, and unmask can then decode a masked payload, even
 * piece by piece. On the sending side, make lays out head and payload in one string, using the
 * same unmask to apply the mask.
 */
#include "platform/net/ws_frame.hpp"

#include "platform/base64.hpp"
#include "platform/utf8.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

namespace platform::ws::frame {

std::string accept_for(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string text(key);
  text += kGuid;
  std::array<std::uint8_t, 20> digest{};
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &n, EVP_sha1(), nullptr) != 1 || n != digest.size())
    throw std::runtime_error("SHA-1 is not available");
  return base64::encode(std::span<const std::uint8_t>(digest));
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool has_token(std::string_view value, std::string_view token) {
  // The last element has no comma, so substr takes the rest of the value. With "keep-alive,
  // Upgrade" the second pass compares "Upgrade" after trimming, and case is ignored.
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (utf8::equals_ignore_ascii_case(trim_ows(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// 1004 to 1006 and 1015 are refused because the protocol reserves them and they may not travel in
// a Close frame.
bool is_valid_close_code(std::uint16_t code) {
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1014) return true;
  return code >= 3000 && code <= 4999;
}

// An empty optional means more bytes are needed, so call again with a longer buffer. A broken rule
// comes back as a Parsed with fault set, and its head may then be only partly filled.
std::optional<Parsed> parse_head(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (bytes.size() < 2) return std::nullopt;
  Parsed out;
  Head& h = out.head;
  const std::uint8_t b0 = p[0], b1 = p[1];
  h.fin = (b0 & 0x80) != 0;
  h.opcode = b0 & 0x0F;
  h.masked = (b1 & 0x80) != 0;
  h.length = b1 & 0x7F;
  // A second byte of 0xFE gives masked and 126, so the head takes 2 + 2 + 4 = 8 bytes.
  h.size = 2 + (h.length == 126 ? 2 : h.length == 127 ? 8 : 0) + (h.masked ? 4 : 0);
  if (bytes.size() < h.size) return std::nullopt;
  auto fault = [&](std::string what) {
    out.fault = std::move(what);
    return out;
  };
  if (b0 & 0x70) return fault("reserved bits set");
  std::size_t at = 2;
  if (h.length == 126) {
    h.length = (std::uint64_t{p[2]} << 8) | p[3];
    at = 4;
    if (h.length < 126) return fault("payload length not in its shortest form");
  } else if (h.length == 127) {
    h.length = 0;
    for (int i = 0; i < 8; ++i) h.length = (h.length << 8) | p[2 + i];
    at = 10;
    if (h.length >> 63) return fault("payload length above 2^63");
    if (h.length <= 0xFFFF) return fault("payload length not in its shortest form");
  }
  if (h.masked) std::memcpy(h.mask.data(), p + at, 4);
  const bool control = h.opcode >= 0x8;
  if (control ? h.opcode > kPong : h.opcode > kBinary) return fault("unknown opcode " + std::to_string(h.opcode));
  if (control && !h.fin) return fault("fragmented control frame");
  if (control && h.length > 125) return fault("control frame payload above 125 bytes");
  return out;
}

// XOR undoes itself, so this both masks and unmasks. The offset is the payload position of
// data[0]: with offset 5 the pattern starts at mask[1].
void unmask(char* data, std::size_t n, const std::array<std::uint8_t, 4>& mask, std::size_t offset) {
  std::uint8_t pattern[8];
  for (std::size_t k = 0; k < 8; ++k) pattern[k] = mask[(offset + k) % 4];
  std::uint64_t wide;
  std::memcpy(&wide, pattern, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    // memcpy allows unaligned data, and byte order does not matter because both words are loaded
    // the same way.
    std::memcpy(&w, data + i, 8);
    w ^= wide;
    std::memcpy(data + i, &w, 8);
  }
  for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ pattern[i % 8]);
}

std::string make(std::uint8_t opcode, std::string_view payload, const std::array<std::uint8_t, 4>* mask) {
  const std::size_t n = payload.size();
  // 125 bytes need no extra length field, 126 to 65535 need two bytes, and 65536 needs eight;
  // parse_head rejects longer forms.
  const std::size_t ext = n < 126 ? 0 : (n <= 0xFFFF ? 2 : 8);
  const std::size_t head = 2 + ext + (mask ? 4 : 0);
  std::string out(head + n, '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(out.data());
  // The final bit is set on each frame, so messages are not fragmented here.
  p[0] = static_cast<std::uint8_t>(0x80 | opcode);
  const std::uint8_t mask_bit = mask ? 0x80 : 0;
  if (ext == 0) {
    p[1] = static_cast<std::uint8_t>(mask_bit | n);
  } else if (ext == 2) {
    p[1] = mask_bit | 126;
    p[2] = static_cast<std::uint8_t>(n >> 8);
    p[3] = static_cast<std::uint8_t>(n);
  } else {
    p[1] = mask_bit | 127;
    for (int i = 0; i < 8; ++i) p[2 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (56 - 8 * i));
  }
  if (mask) std::memcpy(p + 2 + ext, mask->data(), 4);
  if (n) std::memcpy(out.data() + head, payload.data(), n);
  if (mask) unmask(out.data() + head, n, *mask);
  return out;
}

// Code 1000 becomes 0x03 0xE8. Without a code the reason is dropped, since a Close body must begin
// with one.
std::string close_payload(std::optional<std::uint16_t> code, std::string_view reason) {
  std::string payload;
  if (code) {
    payload.push_back(static_cast<char>(*code >> 8));
    payload.push_back(static_cast<char>(*code & 0xFF));
    payload += reason;
  }
  return payload;
}

}  // namespace platform::ws::frame
