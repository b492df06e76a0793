// nostr events: an event that reads from JSON writes back to JSON that
// reads as the same event, in both member orders; checking it never crashes.
#include "fuzz.hpp"
#include "nostr/event.hpp"

namespace {

bool same(const nostr::Event& a, const nostr::Event& b) {
  return a.id == b.id && a.pubkey == b.pubkey && a.created_at == b.created_at && a.kind == b.kind &&
         a.tags == b.tags && a.content == b.content && a.sig == b.sig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto event = nostr::event_from_json(tw_fuzz::as_text(data, size));
  if (!event) return 0;
  for (const std::string& text : {nostr::to_json(*event), nostr::to_json_sorted(*event)}) {
    auto again = nostr::event_from_json(text);
    TW_FUZZ_CHECK(again.has_value(), "written event does not read back: " + text);
    TW_FUZZ_CHECK(same(*again, *event), "event changed through JSON: " + text);
  }
  (void)nostr::verify_event(*event);
  (void)nostr::compute_id(*event);
  return 0;
}
