// The payload of an owner's announcement control frame as the harness reads
// it after decrypting it: decoded into announcement templates, which are
// then signed with the agent's key. Decoding answers with templates or an
// error text; every event built from accepted templates verifies and keeps
// its template's kind, content and tags, is dated by the template or the
// start, never beyond the allowed lead, and carries a non-blank address.
#include "fuzz.hpp"
#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/utf8.hpp"
#include "tw_harness/control/control.hpp"

#include <nlohmann/json.hpp>

namespace {

namespace th = tw_harness;

const nostr::SecretKey& agent_key() {
  static const nostr::SecretKey key =
      *nostr::SecretKey::parse("7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a");
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto payload = platform::json::parse(tw_fuzz::as_text(data, size));
  if (!payload) return 0;
  auto control = th::ProjectOwnerAnnouncementControl::from_payload(*payload);
  if (!control) {
    TW_FUZZ_CHECK(!control.error().empty(), "refused without a text");
    return 0;
  }
  constexpr std::uint64_t kStart = 1'700'000'000;
  auto built = th::build_project_owner_announcement_events(control->announcements, agent_key(), kStart);
  if (!built) {
    TW_FUZZ_CHECK(!built.error().empty(), "refused without a text");
    return 0;
  }
  TW_FUZZ_CHECK(built->size() == control->announcements.size(), "an announcement was dropped or added");
  for (std::size_t i = 0; i < built->size(); ++i) {
    const nostr::Event& e = (*built)[i];
    const th::ProjectOwnerAnnouncementTemplate& t = control->announcements[i];
    TW_FUZZ_CHECK(nostr::verify_event(e).has_value(), "a built announcement does not verify");
    TW_FUZZ_CHECK(e.pubkey == agent_key().public_key_hex(), "an announcement signed by another key");
    TW_FUZZ_CHECK(e.kind == t.kind && e.content == t.content && e.tags == t.tags,
                  "an announcement differs from its template");
    TW_FUZZ_CHECK(e.created_at == t.created_at.value_or(kStart), "an announcement dated otherwise");
    TW_FUZZ_CHECK(e.created_at <= kStart + th::kAnnouncementFutureSecs, "an announcement dated too far ahead");
    bool addressed = false;
    for (const auto& tag : e.tags)
      addressed = addressed || (tag.size() >= 2 && tag[0] == "d" && !platform::utf8::trim(tag[1]).empty());
    TW_FUZZ_CHECK(addressed, "an announcement without its address");
    auto again = nostr::event_from_json(nostr::to_json(e));
    TW_FUZZ_CHECK(again && nostr::to_json(*again) == nostr::to_json(e), "an announcement does not read back");
  }
  return 0;
}
