// Content sniffing of file heads (callers pass at most the sniffing
// window): always an answer, never a read past the head.
#include "fuzz.hpp"
#include "platform/sniff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view head = tw_fuzz::as_text(data, size);
  if (head.size() > platform::sniff::kSniffBytes) head = head.substr(0, platform::sniff::kSniffBytes);
  TW_FUZZ_CHECK(!platform::sniff::mime_type(head).empty(), "empty media type");
  return 0;
}
