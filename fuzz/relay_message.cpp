// Relay-to-client messages of the harness: whatever parses is written back
// as a message that parses to the same thing. The plain EVENT frame reader
// takes nothing the full reader refuses or reads otherwise, and takes every
// EVENT frame as the full reader writes it back.
#include "fuzz.hpp"
#include "nostr/event.hpp"
#include "tw_harness/relay/message.hpp"

#include <nlohmann/json.hpp>

namespace {

using tw_harness::relay::RelayMessage;

bool same_event(const nostr::Event& a, const nostr::Event& b) {
  return a.id == b.id && a.pubkey == b.pubkey && a.created_at == b.created_at && a.kind == b.kind &&
         a.tags == b.tags && a.content == b.content && a.sig == b.sig;
}

// The comparison runs one way: the plain reader may decline a frame that the full reader accepts,
// so a refusal ends the check. Once it takes a frame, the full reader must have read an event with
// the same subscription and fields.
void check_plain_reader(std::string_view text, const std::expected<RelayMessage, tw_harness::relay::RelayError>& full) {
  const auto plain = tw_harness::relay::read_plain_event_frame(text);
  if (!plain) return;
  // A failed full parse and a message of another type both give a null pointer here, so the one
  // check below covers both.
  const auto* e = full ? full->get<RelayMessage::Event>() : nullptr;
  TW_FUZZ_CHECK(e != nullptr, "plain reader took a frame the full reader does not read as an event: " + std::string(text));
  TW_FUZZ_CHECK(plain->subscription_id == e->subscription_id && same_event(plain->event, e->event),
                "plain reader read another event: " + std::string(text));
}

std::string write(const RelayMessage& m) {
  using nlohmann::json;
  if (const auto* e = m.get<RelayMessage::Event>()) {
    // The event is already JSON text and is joined in as it stands; only the subscription id goes
    // through the JSON library, for its quotes and escapes.
    return R"(["EVENT",)" + json(e->subscription_id).dump() + "," + nostr::to_json(e->event) + "]";
  }
  if (const auto* o = m.get<RelayMessage::Ok>()) return json::array({"OK", o->event_id, o->accepted, o->message}).dump();
  if (const auto* e = m.get<RelayMessage::Eose>()) return json::array({"EOSE", e->subscription_id}).dump();
  if (const auto* c = m.get<RelayMessage::Closed>()) return json::array({"CLOSED", c->subscription_id, c->message}).dump();
  if (const auto* n = m.get<RelayMessage::Notice>()) return json::array({"NOTICE", n->message}).dump();
  // Auth is the case left after the tests above and is dereferenced without one. A new message
  // type needs its own branch before this line.
  const auto* a = m.get<RelayMessage::Auth>();
  return json::array({"AUTH", a->challenge}).dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = tw_fuzz::as_text(data, size);
  auto m = tw_harness::relay::parse_relay_message(input);
  // Runs before the early return so that a frame the full reader refuses but the plain reader
  // takes is still caught.
  check_plain_reader(input, m);
  if (!m) {
    (void)m.error().message();
    return 0;
  }
  const std::string text = write(*m);
  auto again = tw_harness::relay::parse_relay_message(text);
  TW_FUZZ_CHECK(again.has_value(), "written message does not parse: " + text);
  // Compares the two written texts, not the input, which may differ in spacing while meaning the
  // same.
  TW_FUZZ_CHECK(write(*again) == text, "message changed through writing: " + text);
  if (const auto* e = m->get<RelayMessage::Event>()) {
    // Acceptance by the plain reader is required only for this written form, not for the event
    // frame as it arrived.
    TW_FUZZ_CHECK(tw_harness::relay::read_plain_event_frame(text).has_value(),
                  "plain reader does not take a written event frame: " + text);
    check_plain_reader(text, again);
    (void)tw_harness::relay::extract_h_tag_uuid(e->event);
    (void)tw_harness::relay::channel_id_from_sub_id(e->subscription_id);
  }
  return 0;
}
