#pragma once
// The owner's control frames (kind 24200, encrypted to the agent): cancel the
// turn of a channel, switch a channel's model, publish repository and project
// announcements signed by the agent. Each command answers with a
// "control_result" observer event. Also the "managed_agent_runtime_lifecycle"
// event with which the lazy pool reports its state to the launcher.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "platform/rt/rt_core.hpp"
#include "tw_harness/config/config.hpp"
#include "tw_harness/observer/observer.hpp"
#include "tw_harness/pool/pool.hpp"
#include "tw_harness/relay/relay.hpp"

namespace tw_harness {

// How far a control frame's created_at may be from now, either way.
inline constexpr std::uint64_t kControlFreshnessSecs = 300;
// How far ahead of the publishing task's start an announcement may be dated.
inline constexpr std::uint64_t kAnnouncementFutureSecs = 300;

// The ids of the control frames already carried out. The relay may send a
// signed frame again, and a copy passes the freshness check until 300 s
// after its created_at: its id is kept until then, so a frame acts at most
// once. Ids are forgotten once no copy can be fresh, which also bounds the
// set: only the owner's frames of the last ten minutes are in it.
class HandledControlFrames {
 public:
  // Notes `id` (a frame dated `created_at`) at `now` (Unix seconds), after
  // forgetting the ids whose frames can no longer be fresh. True when the id
  // was not known yet.
  bool note(const std::string& id, std::uint64_t created_at, std::uint64_t now);
  std::size_t size() const { return ids_.size(); }

 private:
  std::unordered_set<std::string> ids_;
  // (last second a copy is fresh, id), oldest first.
  std::set<std::pair<std::uint64_t, std::string>> expiry_;
};

struct ProjectOwnerAnnouncementTemplate {
  std::uint16_t kind = 0;
  std::string content;
  std::optional<std::uint64_t> created_at;
  std::vector<std::vector<std::string>> tags;
};

struct ProjectOwnerAnnouncementControl {
  std::string request_id;
  std::vector<ProjectOwnerAnnouncementTemplate> announcements;

  // The payload's "requestId" and "announcements"; an error text when a
  // required key is missing or has the wrong type.
  static std::expected<ProjectOwnerAnnouncementControl, std::string> from_payload(const nlohmann::json& payload);
};

// Checks the frame (signature, owner, addressed to this agent, within 300 s
// of now, not carried out before), decrypts it and carries out its command.
// Rejected frames are logged and get no answer.
void handle_relay_observer_control_event(const platform::rt::asio::any_io_executor& executor,
                                         const nostr::SecretKey& keys, nostr::Event event, pool::AgentPool& pool,
                                         const std::optional<observer::ObserverHandle>& observer,
                                         const std::string& owner_hex, HandledControlFrames& handled,
                                         relay::RelayEventPublisher publisher,
                                         platform::rt::Clock& clock = platform::rt::real_clock());

// `sent_at` is the frame's created_at: the cancel reaches only the work that
// ran when it was sent.
void handle_cancel_turn_control(const nlohmann::json& payload, pool::AgentPool& pool,
                                const std::optional<observer::ObserverHandle>& observer, std::uint64_t sent_at);
void handle_switch_model_control(const nlohmann::json& payload, pool::AgentPool& pool,
                                 const std::optional<observer::ObserverHandle>& observer);
// Starts the publishing task and returns.
void handle_publish_project_owner_announcements_control(const platform::rt::asio::any_io_executor& executor,
                                                        const nlohmann::json& payload, const nostr::SecretKey& keys,
                                                        const std::optional<observer::ObserverHandle>& observer,
                                                        relay::RelayEventPublisher publisher,
                                                        platform::rt::Clock& clock = platform::rt::real_clock());

// The templates signed with the agent's keys, in order; the first failure's
// text otherwise. `start` (Unix seconds) dates templates without createdAt.
std::expected<std::vector<nostr::Event>, std::string> build_project_owner_announcement_events(
    const std::vector<ProjectOwnerAnnouncementTemplate>& templates, const nostr::SecretKey& keys, std::uint64_t start);

// Signs, publishes one after another and reports the outcome.
platform::rt::asio::awaitable<void> publish_project_owner_announcements(
    ProjectOwnerAnnouncementControl control, nostr::SecretKey keys, std::optional<observer::ObserverHandle> observer,
    relay::RelayEventPublisher publisher, platform::rt::Clock* clock);

void emit_project_owner_control_result(const std::optional<observer::ObserverHandle>& observer,
                                       const std::string& request_id, std::string_view status,
                                       const std::vector<nostr::Event>& events, std::optional<std::string> error);

// TW_MANAGED_AGENT_START_NONCE as read at start-up ("" when unset or not text).
std::string read_start_nonce(const config::EnvLookup& env = config::process_env());

// "listening", "waking", "ready" or "failed" (with the error).
void emit_runtime_lifecycle(const std::optional<observer::ObserverHandle>& observer, const std::string& start_nonce,
                            const std::string& pubkey_hex, const std::string& relay_url, std::string_view lifecycle,
                            std::optional<std::string> error);

}  // namespace tw_harness
