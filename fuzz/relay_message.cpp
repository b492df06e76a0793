// Relay-to-client messages of the harness: whatever parses is written back
// as a message that parses to the same thing.
#include "fuzz.hpp"
#include "nostr/event.hpp"
#include "tw_harness/relay/message.hpp"

#include <nlohmann/json.hpp>

namespace {

using tw_harness::relay::RelayMessage;

std::string write(const RelayMessage& m) {
  using nlohmann::json;
  if (const auto* e = m.get<RelayMessage::Event>()) {
    return R"(["EVENT",)" + json(e->subscription_id).dump() + "," + nostr::to_json(e->event) + "]";
  }
  if (const auto* o = m.get<RelayMessage::Ok>()) return json::array({"OK", o->event_id, o->accepted, o->message}).dump();
  if (const auto* e = m.get<RelayMessage::Eose>()) return json::array({"EOSE", e->subscription_id}).dump();
  if (const auto* c = m.get<RelayMessage::Closed>()) return json::array({"CLOSED", c->subscription_id, c->message}).dump();
  if (const auto* n = m.get<RelayMessage::Notice>()) return json::array({"NOTICE", n->message}).dump();
  const auto* a = m.get<RelayMessage::Auth>();
  return json::array({"AUTH", a->challenge}).dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = tw_harness::relay::parse_relay_message(tw_fuzz::as_text(data, size));
  if (!m) {
    (void)m.error().message();
    return 0;
  }
  const std::string text = write(*m);
  auto again = tw_harness::relay::parse_relay_message(text);
  TW_FUZZ_CHECK(again.has_value(), "written message does not parse: " + text);
  TW_FUZZ_CHECK(write(*again) == text, "message changed through writing: " + text);
  if (const auto* e = m->get<RelayMessage::Event>()) {
    (void)tw_harness::relay::extract_h_tag_uuid(e->event);
    (void)tw_harness::relay::channel_id_from_sub_id(e->subscription_id);
  }
  return 0;
}
