#pragma once
// The harness for an agent that cannot run yet: the launcher names what is
// missing in TW_ACP_SETUP_PAYLOAD, and instead of starting agents the harness
// answers every message that mentions the agent, once, with a nudge telling
// the channel what still has to be set up.
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tw_harness/config/config.hpp"
#include "tw_harness/config/filter.hpp"
#include "tw_harness/control/inbound_author_gate.hpp"
#include "tw_harness/relay/relay.hpp"

namespace tw_harness::setup_mode {

enum class AcpAvailabilityStatus { Available, AdapterMissing, AdapterOutdated, CliMissing, NotInstalled };

struct NormalizedField {
  std::string field;
};
struct EnvKey {
  std::string key;
};
struct CliLogin {
  std::vector<std::string> probe_args;
  std::string setup_copy;
  AcpAvailabilityStatus availability = AcpAvailabilityStatus::Available;
};
struct CliConfigInvalid {
  std::vector<std::string> probe_args;
  std::string setup_copy;
  std::string diagnostic;
};
struct GitBash {};
struct MissingBinary {
  std::string command;
};

// One missing piece, told apart by its "surface".
struct RequirementPayload {
  std::variant<NormalizedField, EnvKey, CliLogin, CliConfigInvalid, GitBash, MissingBinary> value;

  // The one-line instruction of the nudge.
  std::string instruction() const;
};

struct SetupPayload {
  std::string agent_name;
  std::string agent_pubkey;
  std::vector<RequirementPayload> requirements;

  // From TW_ACP_SETUP_PAYLOAD: none when unset, not valid text or empty.
  static std::expected<std::optional<SetupPayload>, std::string> from_env(
      const config::EnvLookup& env = config::process_env());
  // "malformed TW_ACP_SETUP_PAYLOAD: {}" for anything but one payload object.
  static std::expected<std::optional<SetupPayload>, std::string> from_raw_env_value(std::string_view text);

  // The compact JSON form repeated in the nudge (ignored members left out).
  std::string to_json() const;
  // The whole nudge text, ending with the fenced "tw:config-nudge" block.
  std::string nudge_body() const;
};

// The rule of the mentions modes: every channel, kinds 9 and 46010 (or
// --kinds), a mention required, tag "@mention".
filter::SubscriptionRule mentions_rule(const std::optional<std::vector<std::uint32_t>>& kinds);
std::vector<filter::SubscriptionRule> build_setup_subscription_rules(const config::Config& config);

// Once per event id: false for an unmatched event (not remembered) or one
// already nudged.
bool should_nudge_for_event(const std::string& event_id, bool matched, std::unordered_set<std::string>& nudged);

// Everything the receiving loop owns once start-up is done.
struct SetupListener {
  const config::Config& config;
  SetupPayload payload;
  std::string agent_hex;
  relay::HarnessRelay relay;
  relay::RestClient rest;
  relay::RelayEventPublisher publisher;
  inbound_author_gate::InboundAuthorGate gate;
  inbound_author_gate::OwnerCache owners;
  std::vector<filter::SubscriptionRule> rules;
  pool::ChannelInfoResolver resolver;
  std::unordered_set<std::string> nudged;
  platform::rt::Clock* clock = &platform::rt::real_clock();

  // Receives until the relay task is gone.
  boost::asio::awaitable<void> run();
  // One item of the event stream; false when the listener must end.
  boost::asio::awaitable<bool> handle_item(relay::EventItem item);

  boost::asio::awaitable<void> handle_setup_membership(const relay::TwEvent& event);
  boost::asio::awaitable<std::optional<inbound_author_gate::AuthorizedListenerEvent>> authorize_setup_listener_event(
      relay::TwEvent event);
  boost::asio::awaitable<void> nudge_authorized_event(const inbound_author_gate::AuthorizedListenerEvent& admitted);
};

// Connects, subscribes and answers mentions until the relay connection is
// gone for good; an error only when start-up fails.
boost::asio::awaitable<std::expected<void, std::string>> run_setup_listener(const config::Config& config,
                                                                            SetupPayload payload,
                                                                            relay::RelayOptions options = {});

}  // namespace tw_harness::setup_mode
