/*
 * Turns signed frames from the relay into commands on the agent pool or into announcements signed
 * by the agent. A frame passes signature, sender, address, freshness and duplicate checks in that
 * order before it is decrypted, and its "type" then picks the handler. Cancelling and switching
 * run at once and report a status for the channel; publishing runs as a detached coroutine that
 * reports when it ends. HandledControlFrames is the state kept between frames, and without an
 * observer the commands still act but their results go nowhere.
 */
#include "tw_harness/control/control.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/json/json_decode.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"
#include "tw_core/observer.hpp"

namespace tw_harness {

namespace {

using nlohmann::json;
namespace pj = platform::json;
namespace rt = platform::rt;
constexpr std::string_view kControlLogTarget = "tw_harness";

// Whole Unix seconds, rounded down: 12.9 s gives 12. A clock before 1970 gives 0, since a negative
// count would wrap to a huge value in the unsigned cast.
std::uint64_t unix_now(const rt::Clock& clock) {
  auto d = clock.system_now().time_since_epoch();
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(d).count());
}


// The payload's "channelId" as a UUID.
std::optional<platform::uuid::Uuid> channel_of(const json& payload) {
  // On a payload that is not an object, find returns end(), so a missing key, a non-string value
  // and text that is no UUID all come back as nullopt.
  auto it = payload.find("channelId");
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  auto parsed = platform::uuid::Uuid::parse(it->get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  return *parsed;
}

void emit_control_result(const std::optional<observer::ObserverHandle>& observer,
                         const platform::uuid::Uuid& channel, json payload) {
  if (!observer) return;
  observer->emit("control_result", std::nullopt, observer::context_for(channel, std::nullopt, std::nullopt),
                 std::move(payload));
}

const pj::Struct<ProjectOwnerAnnouncementTemplate>& template_decoder() {
  // Built on the first call and shared afterwards; control_decoder returns to this same instance
  // for each announcement.
  static const auto d = pj::Struct<ProjectOwnerAnnouncementTemplate>("ProjectOwnerAnnouncementTemplate")
                            .field("kind", &ProjectOwnerAnnouncementTemplate::kind)
                            .field("content", &ProjectOwnerAnnouncementTemplate::content)
                            .field("createdAt", &ProjectOwnerAnnouncementTemplate::created_at)
                            .field("tags", &ProjectOwnerAnnouncementTemplate::tags);
  return d;
}

const pj::Struct<ProjectOwnerAnnouncementControl>& control_decoder() {
  static const auto d =
      pj::Struct<ProjectOwnerAnnouncementControl>("ProjectOwnerAnnouncementControl")
          .field("requestId", &ProjectOwnerAnnouncementControl::request_id)
          .field("announcements", &ProjectOwnerAnnouncementControl::announcements,
                 [](const pj::Node& n, const pj::Context& c) -> pj::Result<std::vector<ProjectOwnerAnnouncementTemplate>> {
                   // A custom decoder has to check the type itself before it walks the items.
                   if (!n.is_array()) return std::unexpected(c.invalid_type(n, "a sequence"));
                   std::vector<ProjectOwnerAnnouncementTemplate> out;
                   for (const pj::Node& item : n.items()) {
                     auto t = template_decoder().decode(item, c);
                     // The first bad item fails the whole list, so a request is never carried out
                     // with some of its announcements silently left out.
                     if (!t) return std::unexpected(std::move(t.error()));
                     out.push_back(std::move(*t));
                   }
                   return out;
                 });
  return d;
}

}  // namespace

std::expected<ProjectOwnerAnnouncementControl, std::string> ProjectOwnerAnnouncementControl::from_payload(
    const json& payload) {
  // The decoder's error is flattened to its message, so callers need no knowledge of the JSON
  // layer's error type.
  auto decoded = pj::decode_value(payload, control_decoder());
  if (!decoded) return std::unexpected(decoded.error().message());
  return std::move(*decoded);
}

// ids_ answers the lookup and expiry_ gives the order of forgetting. Both hold the same ids, so an
// id must be added to or removed from the two together.
bool HandledControlFrames::note(const std::string& id, std::uint64_t created_at, std::uint64_t now) {
  // The set is sorted by second, so the loop can stop at the first entry that is still fresh. The
  // comparison is strict because the freshness check accepts a distance of exactly 300: a frame
  // dated 1000 expires at 1300, is still refused as a duplicate at 1300, and is forgotten at 1301,
  // when its distance of 301 is too large anyway.
  while (!expiry_.empty() && expiry_.begin()->first < now) {
    // The id is read out of the expiry_ entry, so it must leave ids_ before that entry is
    // destroyed.
    ids_.erase(expiry_.begin()->second);
    expiry_.erase(expiry_.begin());
  }
  // A duplicate returns before either container changes, so it does not prolong the time its id is
  // kept.
  if (ids_.contains(id)) return false;
  // The sum saturates at the largest value. If it wrapped, a date near the maximum would get a
  // tiny expiry and its id would be dropped on the next call.
  const std::uint64_t fresh_until = created_at > std::numeric_limits<std::uint64_t>::max() - kControlFreshnessSecs
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : created_at + kControlFreshnessSecs;
  ids_.insert(id);
  expiry_.emplace(fresh_until, id);
  return true;
}

void handle_relay_observer_control_event(const rt::asio::any_io_executor& executor, const nostr::SecretKey& keys,
                                         nostr::Event event, pool::AgentPool& pool,
                                         const std::optional<observer::ObserverHandle>& observer,
                                         const std::string& owner_hex, HandledControlFrames& handled,
                                         relay::RelayEventPublisher publisher, rt::Clock& clock) {
  // The signature comes first because the checks below rely on the event's pubkey, tags, date and
  // id.
  if (auto v = nostr::verify_event(event); !v) {
    platform::log::warn(kControlLogTarget, "observer control frame failed signature verification",
                        {{"error", v.error().message()}});
    return;
  }
  // Only the sender is lowered, so owner_hex must already be in lower case or no frame will match.
  const std::string sender = platform::utf8::to_ascii_lower(event.pubkey);
  if (sender != owner_hex) {
    platform::log::warn(kControlLogTarget, "observer control frame from non-owner: dropping",
                        {{"sender", sender}, {"expected", owner_hex}});
    return;
  }
  // A frame the owner addressed to another of its agents is not ours to obey.
  const std::string agent_hex = keys.public_key_hex();
  // One matching "p" tag among several is enough. The size test keeps t[1] from being read on a
  // tag that has only a name.
  const bool addressed = std::any_of(event.tags.begin(), event.tags.end(), [&](const nostr::Tag& t) {
    return t.size() >= 2 && t[0] == "p" && t[1] == agent_hex;
  });
  if (!addressed) {
    platform::log::warn(kControlLogTarget, "observer control frame not addressed to this agent: dropping",
                        {{"sender", sender}});
    return;
  }
  const std::uint64_t now = unix_now(clock);
  // The smaller value is taken from the larger because unsigned subtraction would wrap. With now
  // at 1300, a frame dated 1000 has distance 300 and passes, while one dated 999 has 301 and is
  // dropped; dates ahead of now are measured the same way.
  const std::uint64_t distance = event.created_at > now ? event.created_at - now : now - event.created_at;
  if (distance > kControlFreshnessSecs) {
    platform::log::warn(kControlLogTarget, "observer control frame outside freshness window: dropping",
                        {{"event_ts", std::to_string(event.created_at)}, {"now", std::to_string(now)}});
    return;
  }
  // The relay can send a signed frame again (a new subscription, a replay):
  // each frame is carried out once.
  if (!handled.note(event.id, event.created_at, now)) {
    platform::log::debug(kControlLogTarget, "observer control frame already handled: dropping", {{"event_id", event.id}});
    return;
  }
  auto payload = tw_core::observer::decrypt_observer_payload(keys, event);
  if (!payload) {
    platform::log::warn(kControlLogTarget, "failed to decrypt observer control frame: " + payload.error().message());
    return;
  }
  // Null when the payload is not an object or has no "type". The pointer refers into payload,
  // which has to stay alive and unchanged while it is used.
  const json* type = payload->is_object() && payload->contains("type") ? &(*payload)["type"] : nullptr;
  // A "type" that is not a string becomes empty text, which matches no command and so ends in the
  // branch for unknown frames.
  const std::string type_text = type && type->is_string() ? type->get<std::string>() : std::string();
  if (type_text == "switch_model") {
    handle_switch_model_control(*payload, pool, observer);
  } else if (type_text == "cancel_turn") {
    // The frame's own date is passed on, not the time of arrival, so a late delivery does not
    // widen what the cancel covers.
    handle_cancel_turn_control(*payload, pool, observer, event.created_at);
  } else if (type_text == "publish_project_owner_announcements") {
    handle_publish_project_owner_announcements_control(executor, *payload, keys, observer, std::move(publisher),
                                                       clock);
  } else {
    // The frame's contents stay out of the log: only what kind of frame it was.
    std::string shown = !type ? "<missing>" : type->is_string() ? type_text : "<" + std::string(type->type_name()) + ">";
    // Cutting at 64 bytes can split a multi-byte character, and decode_lossy makes the text valid
    // UTF-8 again. The dump that measures the size replaces invalid bytes, because the default
    // handler would throw on them.
    platform::log::debug(kControlLogTarget, "ignoring unknown observer control frame",
                         {{"type", platform::utf8::decode_lossy(shown.substr(0, 64))},
                          {"size", std::to_string(payload->dump(-1, ' ', false, json::error_handler_t::replace).size())}});
  }
}

// Without a valid channelId there is no channel to report on, so the frame is only logged. Any
// other outcome, including one where nothing was cancelled, is answered with a status.
void handle_cancel_turn_control(const json& payload, pool::AgentPool& pool,
                                const std::optional<observer::ObserverHandle>& observer, std::uint64_t sent_at) {
  auto channel = channel_of(payload);
  if (!channel) {
    platform::log::warn(kControlLogTarget, "observer cancel_turn control frame missing valid channelId");
    return;
  }
  std::string_view status;
  // Asked before any signal is sent, so an ambiguous channel is reported and none of its turns is
  // touched.
  if (pool.channel_control_is_ambiguous(*channel)) {
    status = "ambiguous_target";
  } else {
    switch (pool::signal_owner_control(pool, *channel, pool::ControlSignal{}, sent_at)) {
      // Reaching a running turn and cancelling work without one both count as "sent"; the
      // remaining outcomes mean there was nothing to cancel.
      case pool::OwnerSignalOutcome::Signalled:
      case pool::OwnerSignalOutcome::WorkCancelled: status = "sent"; break;
      default: status = "no_active_turn"; break;
    }
  }
  // The id is echoed with whatever JSON type it had, or as null when absent. The contains test is
  // required: operator[] on a const object must not be used with a missing key.
  json request_id = payload.contains("requestId") ? payload["requestId"] : json();
  emit_control_result(observer, *channel,
                      json{{"type", "cancel_turn"}, {"status", status}, {"requestId", std::move(request_id)}});
}

// The path depends on the channel's state: a running turn gets a signal, an idle agent is switched
// directly. Both end in one result event that repeats the model and the request id.
void handle_switch_model_control(const json& payload, pool::AgentPool& pool,
                                 const std::optional<observer::ObserverHandle>& observer) {
  auto channel = channel_of(payload);
  if (!channel) {
    platform::log::warn(kControlLogTarget, "observer switch_model control frame missing valid channelId");
    return;
  }
  auto model = payload.find("modelId");
  if (model == payload.end() || !model->is_string()) {
    platform::log::warn(kControlLogTarget, "observer switch_model control frame missing modelId");
    return;
  }
  const std::string model_id = model->get<std::string>();
  std::optional<std::string> request_id;
  // Only a string is kept as the request id. Any other type is treated as absent and answered with
  // null, whereas cancel_turn echoes it unchanged.
  if (auto r = payload.find("requestId"); r != payload.end() && r->is_string()) request_id = r->get<std::string>();
  // A channel counts as in flight when at least one task the pool tracks carries it.
  const bool in_flight = std::any_of(pool.task_meta.begin(), pool.task_meta.end(),
                                     [&](const auto& entry) { return entry.second.channel == *channel; });
  std::string_view status;
  if (pool.channel_control_is_ambiguous(*channel)) {
    status = "ambiguous_target";
  } else if (in_flight) {
    if (pool::signal_in_flight_task(pool, *channel, pool::ControlSignal::switch_model(model_id, request_id))) {
      status = "sent";
      // Recorded only once the signal was accepted. When the signal fails, the answer is
      // "turn_ending" and no switch is noted.
      pool.record_switch_in_flight(*channel, model_id, request_id);
    } else {
      status = "turn_ending";
    }
  } else {
    switch (pool.switch_idle_agent_model(*channel, model_id, request_id)) {
      // The pool can still find the target ambiguous while switching, so this status has two
      // sources.
      case pool::ModelSwitchOutcome::Ambiguous: status = "ambiguous_target"; break;
      case pool::ModelSwitchOutcome::Switched: status = "switched"; break;
      case pool::ModelSwitchOutcome::UnsupportedModel: status = "unsupported_model"; break;
      case pool::ModelSwitchOutcome::NoIdleSession: status = "no_active_turn"; break;
    }
  }
  emit_control_result(observer, *channel,
                      json{{"type", "switch_model"},
                           {"status", status},
                           {"modelId", model_id},
                           {"requestId", request_id ? json(*request_id) : json()}});
}

void handle_publish_project_owner_announcements_control(const rt::asio::any_io_executor& executor,
                                                        const json& payload, const nostr::SecretKey& keys,
                                                        const std::optional<observer::ObserverHandle>& observer,
                                                        relay::RelayEventPublisher publisher, rt::Clock& clock) {
  auto control = ProjectOwnerAnnouncementControl::from_payload(payload);
  if (!control) {
    platform::log::warn(kControlLogTarget, "project announcement control frame has an invalid payload");
    return;
  }
  const std::size_t count = control->announcements.size();
  // The request id must parse as a UUID and the list must hold one or two announcements. A request
  // refused here is logged but gets no result event, unlike a failure inside the publishing task.
  if (!platform::uuid::Uuid::parse(control->request_id) || count < 1 || count > 2) {
    platform::log::warn(kControlLogTarget, "project announcement control frame has invalid request metadata");
    return;
  }
  // The coroutine takes the request, keys, observer and publisher by value, because it goes on
  // after this function has returned. The clock goes in as a bare pointer and must outlive the
  // task. Nothing awaits the task, so its outcome is visible only through the observer.
  rt::asio::co_spawn(executor,
                     publish_project_owner_announcements(std::move(*control), keys, observer, std::move(publisher),
                                                         &clock),
                     rt::asio::detached);
}

// All or nothing: one bad template discards the events already signed, so the caller never
// receives a partial list.
std::expected<std::vector<nostr::Event>, std::string> build_project_owner_announcement_events(
    const std::vector<ProjectOwnerAnnouncementTemplate>& templates, const nostr::SecretKey& keys,
    std::uint64_t start) {
  // Saturates like the expiry in HandledControlFrames::note, so a start near the maximum does not
  // wrap to a limit in the past.
  const std::uint64_t latest = start > std::numeric_limits<std::uint64_t>::max() - kAnnouncementFutureSecs
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : start + kAnnouncementFutureSecs;
  std::vector<nostr::Event> out;
  for (const auto& t : templates) {
    if (t.kind != 30617 && t.kind != 30621) return std::unexpected(std::string("unsupported project announcement kind"));
    // The "d" tag needs a value that is more than whitespace; a tag with just the name, or with a
    // blank value, does not count.
    const bool addressed = std::any_of(t.tags.begin(), t.tags.end(), [](const std::vector<std::string>& tag) {
      return tag.size() >= 2 && tag[0] == "d" && !platform::utf8::trim(tag[1]).empty();
    });
    if (!addressed) return std::unexpected(std::string("project announcement is missing its address"));
    nostr::Tags tags;
    for (const auto& tag : t.tags) {
      if (tag.empty()) return std::unexpected(std::string("invalid project tag: tag is empty"));
      tags.push_back(tag);
    }
    // Templates without a date all get the same start. Only the future is limited: with start at
    // 1000 a date of 1300 passes and 1301 fails, while dates in the past are accepted.
    const std::uint64_t at = t.created_at.value_or(start);
    if (at > latest) return std::unexpected(std::string("project announcement timestamp is too far in the future"));
    nostr::UnsignedEvent unsigned_event{at, t.kind, std::move(tags), t.content};
    out.push_back(nostr::sign_event(unsigned_event, keys));
  }
  return out;
}

rt::asio::awaitable<void> publish_project_owner_announcements(ProjectOwnerAnnouncementControl control,
                                                              nostr::SecretKey keys,
                                                              std::optional<observer::ObserverHandle> observer,
                                                              relay::RelayEventPublisher publisher, rt::Clock* clock) {
  // Read when the coroutine runs, not when the frame was sent, so undated announcements carry the
  // time of publishing.
  const std::uint64_t start = unix_now(*clock);
  // All events are built and signed before the first goes out, so a fault in the second template
  // keeps the first from being published.
  auto built = build_project_owner_announcement_events(control.announcements, keys, start);
  if (!built) {
    emit_project_owner_control_result(observer, control.request_id, "error", {}, built.error());
    co_return;
  }
  std::vector<nostr::Event> published;
  for (auto& event : *built) {
    // The publisher consumes the copy; the original is kept for the list of published events in
    // the result.
    nostr::Event copy = event;
    auto r = co_await publisher.publish_event(std::move(copy));
    if (!r) {
      // Publishing stops at the first failure, and what already went out is reported with the
      // error. If the second of two fails, the status is "error" and the events hold the first.
      emit_project_owner_control_result(observer, control.request_id, "error", published,
                                        "publish project announcement: " + platform::log::peer_text(r.error().message()));
      co_return;
    }
    published.push_back(std::move(event));
  }
  emit_project_owner_control_result(observer, control.request_id, "ok", published, std::nullopt);
}

void emit_project_owner_control_result(const std::optional<observer::ObserverHandle>& observer,
                                       const std::string& request_id, std::string_view status,
                                       const std::vector<nostr::Event>& events, std::optional<std::string> error) {
  if (!observer) return;
  json list = json::array();
  for (const auto& e : events) {
    // Each event is serialised and parsed again so that it nests as a JSON object, not as a quoted
    // string. One that does not parse is left out of the list.
    if (auto v = platform::json::parse(nostr::to_json(e))) list.push_back(std::move(*v));
  }
  // The context is empty because this command belongs to no channel; listeners match the answer by
  // requestId.
  observer->emit("control_result", std::nullopt, observer::ObserverContext{},
                 json{{"type", "publish_project_owner_announcements"},
                      {"requestId", request_id},
                      {"status", status},
                      {"events", std::move(list)},
                      {"error", error ? json(*error) : json()}});
}

std::string read_start_nonce(const config::EnvLookup& env) {
  auto value = env("TW_MANAGED_AGENT_START_NONCE");
  // The nonce later becomes a JSON string, which has to be UTF-8, so other bytes are treated like
  // an unset variable.
  if (!value || !platform::utf8::is_valid(*value)) return {};
  return *value;
}

void emit_runtime_lifecycle(const std::optional<observer::ObserverHandle>& observer, const std::string& start_nonce,
                            const std::string& pubkey_hex, const std::string& relay_url, std::string_view lifecycle,
                            std::optional<std::string> error) {
  if (!observer) return;
  // The "error" key is present in each report and is null when there is nothing to tell.
  observer->emit("managed_agent_runtime_lifecycle", std::nullopt, observer::ObserverContext{},
                 json{{"pubkey", pubkey_hex},
                      {"relayUrl", relay_url},
                      {"startNonce", start_nonce},
                      {"lifecycle", lifecycle},
                      {"error", error ? json(*error) : json()}});
}

}  // namespace tw_harness
