#pragma once
// Who may prompt the agent: the owner resolved at start-up, sibling agents
// (whose profile carries an attestation by the same owner), and, depending on
// the respond-to mode, allow-listed authors or anyone outside direct
// messages. Chat messages the relay signs for a workflow and that mention
// this agent count as written by the workflow's owner. The gate fails
// closed: an unresolved channel counts as a DM, an unknown relay identity
// attributes nothing to a workflow, a sibling check that could not run is
// a "no" for this event.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "nostr/event.hpp"
#include "platform/rt/rt_core.hpp"
#include "platform/rt/rt_select.hpp"
#include "platform/rt/rt_task.hpp"
#include "platform/uuid.hpp"
#include "tw_harness/config/config.hpp"
#include "tw_harness/prompt/prompt_context.hpp"
#include "tw_harness/relay/rest.hpp"
#include "tw_harness/relay/state.hpp"

namespace tw_harness {

inline constexpr std::chrono::milliseconds kDmLookupRetryWait{500};
inline constexpr std::chrono::seconds kSiblingLookupLimit{2};

// The owner: a verified TW_AUTH_TAG for the agent's key, else --agent-owner.
std::optional<std::string> resolve_agent_owner(const config::Config& config,
                                               const config::EnvLookup& env = config::process_env());

namespace inbound_author_gate {

// Verdicts of sibling checks. Belongs to the io thread like the rest of the
// main loop's state.
class OwnerCache {
 public:
  static constexpr std::size_t kMaxVerdicts = 256;

  explicit OwnerCache(std::optional<std::string> owner) : owner(std::move(owner)) {}

  std::optional<bool> is_known_sibling(const std::string& author) const;
  // At 256 or more verdicts the map is emptied first.
  void cache_sibling(std::string author, bool verdict);
  std::size_t verdict_count() const { return siblings_.size(); }

  std::optional<std::string> owner;

 private:
  std::map<std::string, bool> siblings_;
};

struct AuthorizedListenerEvent {
  relay::TwEvent event;
  std::string effective_author;  // 64 lower-case hex
};

class InboundAuthorGate {
 public:
  // Looks the relay's own key up once (`context` labels the log lines),
  // waiting for it at most kInformationWait.
  static boost::asio::awaitable<InboundAuthorGate> connect(const relay::RestClient& rest,
                                                           std::string agent_pubkey_hex, std::string context,
                                                           platform::rt::Clock& clock = platform::rt::real_clock());

  InboundAuthorGate(InboundAuthorGate&&) noexcept = default;
  InboundAuthorGate& operator=(InboundAuthorGate&&) noexcept = default;
  ~InboundAuthorGate();

  // The event and its effective author when the author may prompt the agent.
  boost::asio::awaitable<std::optional<AuthorizedListenerEvent>> authorize_listener_event(
      relay::TwEvent event, config::RespondTo mode, const std::set<std::string>& allowlist, OwnerCache& owners,
      pool::ChannelInfoResolver& resolver, const relay::RestClient& rest);

  // Takes the relay's key from a lookup that has ended since the last
  // event (for readers of `relay_self` between events).
  void take_finished_refresh();

  // No key is known and a lookup is under way: what only the key can
  // judge waits for it.
  bool awaiting_key() const;
  // Ready once the lookup under way has ended (disabled when none is).
  platform::rt::Source lookup_end_source();

  std::optional<std::uint64_t> relay_self_generation;
  std::string agent_pubkey_hex;
  std::optional<std::string> relay_self;

  // After a failed refresh the document is asked again only on a reconnect
  // or once this wait (doubling up to the second) has passed.
  static constexpr std::chrono::seconds kRefreshRetryFirst{30};
  static constexpr std::chrono::seconds kRefreshRetryMost{600};
  // The lookup runs beside the events, and its key is used once it comes.
  // While no key is known, an event waits for a lookup under way at most
  // this long after it began (a relay slow to serve its document holds
  // nothing back longer); a known key serves meanwhile without a wait.
  static constexpr std::chrono::seconds kInformationWait{2};
  // One lookup's state, shared with the task that makes it.
  struct Refresh;

 private:
  explicit InboundAuthorGate(platform::rt::Clock& clock) : clock_(&clock) {}
  // Starts a lookup for the connection `generation` unless one is under way.
  void start_refresh(const boost::asio::any_io_executor& executor, const relay::RestClient& rest,
                     std::string context, bool warn_failure, std::uint64_t generation);
  // Waits for a lookup under way, up to kInformationWait after it began,
  // and takes its key when it has ended.
  boost::asio::awaitable<void> settle_refresh();
  // A refresh ended: on failure, when the next may run.
  void refresh_ended(bool ok, std::uint64_t generation);
  platform::rt::Clock* clock_;
  std::shared_ptr<Refresh> refresh_;  // the lookup under way or ended, not yet taken
  std::optional<platform::rt::JoinHandle<void>> refresh_task_;
  std::uint64_t refresh_tried_generation_ = 0;
  std::optional<platform::rt::Clock::time_point> refresh_not_before_;
  std::chrono::seconds refresh_wait_{0};
  // A failure was said at WARN since the last success: later ones are not.
  bool refresh_failure_said_ = false;
};

// The decision table for an author whose effective identity is known.
boost::asio::awaitable<bool> author_allowed(config::RespondTo mode, const std::set<std::string>& allowlist,
                                            bool is_dm, const std::string& effective_author, OwnerCache& owners,
                                            const relay::RestClient& rest,
                                            platform::rt::Clock& clock = platform::rt::real_clock());

// The workflow owner for a relay-signed workflow message that mentions this
// agent, else the event's own pubkey.
std::string effective_prompt_author(const nostr::Event& event, const std::optional<std::string>& relay_self,
                                    const std::string& agent_pubkey_hex);

// How a profile lookup ended: a sibling, not one, or no usable answer.
enum class SiblingCheck { Sibling, NotSibling, Failed };

SiblingCheck check_sibling_via_profile(const std::string& author, const std::string& owner,
                                       const nlohmann::json& answer);
boost::asio::awaitable<SiblingCheck> check_sibling_via_profile(const std::string& author, const std::string& owner,
                                                               const relay::RestClient& rest,
                                                               platform::rt::Clock& clock);

}  // namespace inbound_author_gate

// A cached channel decides at once; else two lookups 500 ms apart; a
// channel still unresolved counts as a DM.
boost::asio::awaitable<bool> is_dm_channel(pool::ChannelInfoResolver& resolver, const platform::uuid::Uuid& channel);

// The owner, or a sibling agent (verified answers are cached).
boost::asio::awaitable<bool> is_owner_or_sibling(const std::string& author, inbound_author_gate::OwnerCache& owners,
                                                 const relay::RestClient& rest,
                                                 platform::rt::Clock& clock = platform::rt::real_clock());

}  // namespace tw_harness
