#pragma once
// The WebSocket wire format (RFC 6455) both ends of ours speak: the upgrade's
// key answer, frame headers read and checked, frames written (masked by a
// client, bare from a server), and the close codes a peer may send.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::ws::frame {

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string accept_for(std::string_view key);

// An HTTP field value without the spaces and tabs around it.
std::string_view trim_ows(std::string_view s);

// Whether a comma-separated header value holds `token` (case aside).
bool has_token(std::string_view value, std::string_view token);

// Status codes a peer may send in a Close.
bool is_valid_close_code(std::uint16_t code);

struct Head {
  bool fin = false;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::array<std::uint8_t, 4> mask{};
  std::uint64_t length = 0;  // of the payload
  std::size_t size = 0;      // of the header itself
};

// Reads the header at the start of `bytes`: nullopt while it is incomplete;
// otherwise the header, or the protocol fault it shows ("reserved bits set",
// "unknown opcode 3", ...). Masking is left to the caller, whose role
// decides what it must be.
struct Parsed {
  Head head;
  std::string fault;  // empty when the header is sound
};
std::optional<Parsed> parse_head(std::string_view bytes);

// One whole frame: masked with `mask` when given (a client's), else bare.
std::string make(std::uint8_t opcode, std::string_view payload, const std::array<std::uint8_t, 4>* mask);

// XORs `data` with the mask, starting at mask byte `offset % 4`.
void unmask(char* data, std::size_t n, const std::array<std::uint8_t, 4>& mask, std::size_t offset = 0);

// A Close frame's payload: the code (big-endian) then the reason; empty
// without a code.
std::string close_payload(std::optional<std::uint16_t> code, std::string_view reason);

}  // namespace platform::ws::frame
