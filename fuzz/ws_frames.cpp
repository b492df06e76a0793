// platform::ws::frame: a header read from any bytes is either incomplete, a
// fault, or one that lies within the bytes; a sound header written again
// (masked or bare) reads back the same, with its payload.
#include "fuzz.hpp"
#include "platform/net/ws_frame.hpp"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace frame = platform::ws::frame;
  const std::string_view bytes = tw_fuzz::as_text(data, size);
  const auto parsed = frame::parse_head(bytes);
  if (!parsed || !parsed->fault.empty()) return 0;
  const frame::Head& h = parsed->head;
  TW_FUZZ_CHECK(h.size >= 2 && h.size <= 14 && h.size <= bytes.size(), "header size out of bounds");
  if (!h.fin || h.length > bytes.size() - h.size) return 0;
  std::string payload(bytes.substr(h.size, static_cast<std::size_t>(h.length)));
  if (h.masked) frame::unmask(payload.data(), payload.size(), h.mask);
  const std::string again = frame::make(h.opcode, payload, h.masked ? &h.mask : nullptr);
  const auto back = frame::parse_head(again);
  TW_FUZZ_CHECK(back && back->fault.empty(), "a frame written reads back with a fault");
  TW_FUZZ_CHECK(back->head.opcode == h.opcode && back->head.length == h.length && back->head.masked == h.masked &&
                    back->head.fin && back->head.size + h.length == again.size(),
                "a frame written reads back otherwise");
  std::string body = again.substr(back->head.size);
  if (h.masked) frame::unmask(body.data(), body.size(), back->head.mask);
  TW_FUZZ_CHECK(body == payload, "a frame's payload does not read back");
  return 0;
}
