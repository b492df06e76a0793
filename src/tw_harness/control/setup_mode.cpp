/*
 * Runs an agent that still lacks configuration as a listener that answers messages addressed to it
 * with a list of what must be fixed. SetupPayload is decoded from an environment variable, and its
 * requirements are turned into both readable instructions and a JSON block in the reply.
 * run_setup_listener connects, subscribes to membership notices and then to the discovered
 * channels, and hands everything to a SetupListener. Its loop takes one relay item at a time:
 * membership notices change the subscriptions, while chat events pass kind, author and mention
 * checks, the author gate, rule matching and a per-event duplicate check before a reply is
 * published. The listener's gate, rules and set of nudged ids are shared by these steps, so items
 * are handled strictly one after another.
 */
#include "tw_harness/control/setup_mode.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "platform/json/json_decode.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "tw_core/nip_oa.hpp"
#include "tw_harness/prompt/channel_notices.hpp"

namespace tw_harness::setup_mode {

namespace {

namespace pj = platform::json;
using ordered_json = nlohmann::ordered_json;
constexpr std::string_view kSetupLogTarget = "tw_harness::setup_mode";
constexpr std::string_view kVariable = "TW_ACP_SETUP_PAYLOAD";

// Built once on first use and shared afterwards. The spellings must stay equal to those in
// availability_name, since to_json writes what this table reads.
const pj::StringEnum<AcpAvailabilityStatus>& availability_decoder() {
  static const pj::StringEnum<AcpAvailabilityStatus> d(
      "AcpAvailabilityStatus", {{"available", AcpAvailabilityStatus::Available},
                                {"adapter_missing", AcpAvailabilityStatus::AdapterMissing},
                                {"adapter_outdated", AcpAvailabilityStatus::AdapterOutdated},
                                {"cli_missing", AcpAvailabilityStatus::CliMissing},
                                {"not_installed", AcpAvailabilityStatus::NotInstalled}});
  return d;
}

// Inverse of availability_decoder, used by to_json. The return after the switch is reached only by
// a value outside the listed enumerators.
std::string_view availability_name(AcpAvailabilityStatus status) {
  switch (status) {
    case AcpAvailabilityStatus::Available: return "available";
    case AcpAvailabilityStatus::AdapterMissing: return "adapter_missing";
    case AcpAvailabilityStatus::AdapterOutdated: return "adapter_outdated";
    case AcpAvailabilityStatus::CliMissing: return "cli_missing";
    case AcpAvailabilityStatus::NotInstalled: return "not_installed";
  }
  return "available";
}

// Chooses the requirement type by its "surface" member and then reads that type's own fields. For
// example {"surface":"env_key","key":"FOO"} becomes an EnvKey whose key is "FOO". A new
// requirement type needs an entry here, a matching object in to_json and an overload in
// instruction.
const pj::Tagged<RequirementPayload>& requirement_decoder() {
  static const auto d = [] {
    // The per-type decoders are static as well, so they live as long as the table built from them,
    // however that table holds on to them.
    static const auto normalized = pj::Struct<NormalizedField>("NormalizedField").field("field", &NormalizedField::field);
    static const auto env_key = pj::Struct<EnvKey>("EnvKey").field("key", &EnvKey::key);
    static const auto cli_login =
        pj::Struct<CliLogin>("CliLogin")
            .field("probe_args", &CliLogin::probe_args)
            .field("setup_copy", &CliLogin::setup_copy)
            .field("availability", &CliLogin::availability,
                   [](const pj::Node& n, const pj::Context& c) { return availability_decoder().decode(n, c); });
    static const auto config_invalid = pj::Struct<CliConfigInvalid>("CliConfigInvalid")
                                           .field("probe_args", &CliConfigInvalid::probe_args)
                                           .field("setup_copy", &CliConfigInvalid::setup_copy)
                                           .field("diagnostic", &CliConfigInvalid::diagnostic);
    static const auto missing_binary =
        pj::Struct<MissingBinary>("MissingBinary").field("command", &MissingBinary::command);
    pj::Tagged<RequirementPayload> t("RequirementPayload", "surface");
    t.variant("normalized_field", normalized)
        .variant("env_key", env_key)
        .variant("cli_login", cli_login)
        .variant("cli_config_invalid", config_invalid)
        .unit_variant("git_bash", RequirementPayload{GitBash{}})
        .variant("missing_binary", missing_binary);
    return t;
  }();
  return d;
}

// Decodes the whole payload. The list of requirements gets a hand-written reader because its
// elements are tagged values that go through requirement_decoder.
const pj::Struct<SetupPayload>& payload_decoder() {
  static const auto d = pj::Struct<SetupPayload>("SetupPayload")
                            .field("agent_name", &SetupPayload::agent_name)
                            .field("agent_pubkey", &SetupPayload::agent_pubkey)
                            .field("requirements", &SetupPayload::requirements,
                                   [](const pj::Node& n, const pj::Context& c) -> pj::Result<std::vector<RequirementPayload>> {
                                     // Checked ahead of the type test, so a node that was cut
                                     // short reports that fault and not a wrong type.
                                     if (auto f = c.cut_short(n)) return std::unexpected(std::move(*f));
                                     if (!n.is_array()) return std::unexpected(c.invalid_type(n, "a sequence"));
                                     std::vector<RequirementPayload> out;
                                     for (const pj::Node& item : n.items()) {
                                       // The first element that fails ends the decoding with its
                                       // error; a partly read list is never returned.
                                       auto r = requirement_decoder().decode(item, c);
                                       if (!r) return std::unexpected(std::move(r.error()));
                                       out.push_back(std::move(*r));
                                     }
                                     // Tested after the loop because the elements read so far may
                                     // each be valid while the array itself is incomplete; without
                                     // it a shortened list would pass as the full one.
                                     if (n.incomplete()) return std::unexpected(c.fault());
                                     return out;
                                   });
  return d;
}

// The tool a requirement names: the first probe argument, else `fallback`.
std::string tool_name(const std::vector<std::string>& probe_args, std::string_view fallback) {
  return probe_args.empty() ? std::string(fallback) : probe_args.front();
}

// Type test on the variant, shaped as a plain predicate so that nudge_body can hand is<T> straight
// to all_of and any_of.
template <class T>
bool is(const RequirementPayload& r) {
  return std::holds_alternative<T>(r.value);
}

// True when some tag starts with "p" followed by exactly this key. The size test comes first
// because a tag may hold fewer than two strings; ["p"] alone does not match. The comparison is
// case-sensitive, and further tag elements are ignored.
bool p_tags(const nostr::Event& event, const std::string& hex) {
  return std::any_of(event.tags.begin(), event.tags.end(),
                     [&](const nostr::Tag& t) { return t.size() >= 2 && t[0] == "p" && t[1] == hex; });
}


}  // namespace

// Produces one instruction without a bullet or line break of its own; nudge_body adds those. The
// visitor needs an overload for each alternative of the variant, so forgetting one for a new type
// fails to compile.
std::string RequirementPayload::instruction() const {
  struct Visitor {
    std::string operator()(const NormalizedField& r) const {
      return "set the **" + r.field + "** field in Edit Agent dropdowns";
    }
    std::string operator()(const EnvKey& r) const {
      return "set `" + r.key + "` in Edit Agent \u2192 Environment variables";
    }
    std::string operator()(const CliLogin& r) const {
      const std::string tool = tool_name(r.probe_args, "the agent");
      // The advice depends on which part is missing. With probe_args {"foo", "status"} and
      // CliMissing the text starts "install foo CLI", while Available means nothing has to be
      // installed and the payload's own setup_copy is used.
      switch (r.availability) {
        case AcpAvailabilityStatus::Available:
          return r.setup_copy;
        case AcpAvailabilityStatus::AdapterMissing:
          return "install the " + tool + " ACP adapter (open Agent runtimes in Settings to diagnose)";
        case AcpAvailabilityStatus::AdapterOutdated:
          return "reinstall the " + tool +
                 " ACP adapter: the installed version is outdated (open Agent runtimes in Settings to diagnose)";
        case AcpAvailabilityStatus::CliMissing:
          return "install " + tool + " CLI (open Agent runtimes in Settings to diagnose)";
        case AcpAvailabilityStatus::NotInstalled:
          return "install " + tool + " (open Agent runtimes in Settings to diagnose)";
      }
      return r.setup_copy;
    }
    std::string operator()(const CliConfigInvalid& r) const {
      return "~/." + tool_name(r.probe_args, "the CLI") + "/config.toml is invalid: " + r.diagnostic +
             ": fix the config and restart the agent";
    }
    std::string operator()(const GitBash&) const {
      return "install Git for Windows (open Agent runtimes in Settings to diagnose)";
    }
    std::string operator()(const MissingBinary& r) const { return "install `" + r.command + "` or add it to PATH"; }
  };
  return std::visit(Visitor{}, value);
}

// An unset variable and one that is not valid UTF-8 both give an empty optional, the same result
// as an empty text. An error is returned only when there is text and it does not decode.
std::expected<std::optional<SetupPayload>, std::string> SetupPayload::from_env(const config::EnvLookup& env) {
  auto value = env(kVariable);
  if (!value || !platform::utf8::is_valid(*value)) return std::optional<SetupPayload>{};
  return from_raw_env_value(*value);
}

// Has three outcomes: empty text gives an empty optional, decodable text gives a payload, and
// anything else gives an error string with the decoder's message.
std::expected<std::optional<SetupPayload>, std::string> SetupPayload::from_raw_env_value(std::string_view text) {
  if (text.empty()) return std::optional<SetupPayload>{};
  auto decoded = pj::decode_text(text, payload_decoder());
  if (!decoded) return std::unexpected("malformed TW_ACP_SETUP_PAYLOAD: " + decoded.error().message());
  return std::optional<SetupPayload>(std::move(*decoded));
}

// Writes the same shape that payload_decoder reads, with the members in insertion order because
// ordered_json keeps it.
std::string SetupPayload::to_json() const {
  struct Visitor {
    ordered_json operator()(const NormalizedField& r) const {
      return ordered_json{{"surface", "normalized_field"}, {"field", r.field}};
    }
    ordered_json operator()(const EnvKey& r) const { return ordered_json{{"surface", "env_key"}, {"key", r.key}}; }
    ordered_json operator()(const CliLogin& r) const {
      return ordered_json{{"surface", "cli_login"},
                          {"probe_args", r.probe_args},
                          {"setup_copy", r.setup_copy},
                          {"availability", availability_name(r.availability)}};
    }
    ordered_json operator()(const CliConfigInvalid& r) const {
      return ordered_json{{"surface", "cli_config_invalid"},
                          {"probe_args", r.probe_args},
                          {"setup_copy", r.setup_copy},
                          {"diagnostic", r.diagnostic}};
    }
    ordered_json operator()(const GitBash&) const { return ordered_json{{"surface", "git_bash"}}; }
    ordered_json operator()(const MissingBinary& r) const {
      return ordered_json{{"surface", "missing_binary"}, {"command", r.command}};
    }
  };
  ordered_json list = ordered_json::array();
  for (const auto& r : requirements) list.push_back(std::visit(Visitor{}, r.value));
  ordered_json out;
  out["agent_name"] = agent_name;
  out["agent_pubkey"] = agent_pubkey;
  out["requirements"] = std::move(list);
  // Indent -1 gives a single line, and line breaks inside strings are escaped, so the JSON cannot
  // spill over the fence lines in nudge_body. Invalid UTF-8 is replaced with U+FFFD; the default
  // handler would throw instead.
  return out.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string SetupPayload::nudge_body() const {
  std::string body;
  // An empty list needs its own branch: all_of is true for an empty range, so the chain below
  // would otherwise pick the closing about a missing binary.
  if (requirements.empty()) {
    body = "**" + agent_name + "** needs configuration before it can respond. Open Edit Agent to configure it.";
  } else {
    std::string lines;
    for (const auto& r : requirements) {
      if (!lines.empty()) lines += '\n';
      lines += "- " + r.instruction();
    }
    const auto every = [&](auto pred) { return std::all_of(requirements.begin(), requirements.end(), pred); };
    const auto some = [&](auto pred) { return std::any_of(requirements.begin(), requirements.end(), pred); };
    std::string_view closing;
    // The order of the tests decides the closing. One GitBash wins over everything else; next come
    // lists made up of a single type, then a mix containing an invalid config. So
    // {CliConfigInvalid, EnvKey} gets the two-part closing, while {MissingBinary, EnvKey} falls
    // through to the last one.
    if (some(is<GitBash>)) {
      closing = "Open Agent runtimes in Settings, install Git for Windows, then re-check and restart the agent.";
    } else if (every(is<MissingBinary>)) {
      closing = "Install the missing binary or update PATH, then restart Tarnwick.";
    } else if (every(is<CliConfigInvalid>)) {
      closing = "Fix the config file(s) and restart the agent.";
    } else if (some(is<CliConfigInvalid>)) {
      closing =
          "Open Edit Agent in the Tarnwick app for the TW-managed fields; fix the external CLI config files manually "
          "and restart the agent.";
    } else {
      closing = "Open Edit Agent in the Tarnwick app to set these.";
    }
    body = "**" + agent_name + "** needs configuration before it can respond:\n" + lines + "\n\n" +
           std::string(closing);
  }
  // The readable text is followed by a fenced block carrying the same payload as JSON, so a client
  // can read the requirements without parsing the prose. The line breaks around the JSON keep each
  // fence on its own line.
  return body + "\n\n```tw:config-nudge\n" + to_json() + "\n```";
}

// The default kinds apply only when none are configured; a configured list is taken as it is, even
// an empty one. The defaults are the two chat kinds that handle_item lets through.
filter::SubscriptionRule mentions_rule(const std::optional<std::vector<std::uint32_t>>& kinds) {
  filter::SubscriptionRule rule;
  rule.name = "setup-mentions";
  rule.channels = filter::ChannelScope::all();
  rule.kinds = kinds ? *kinds : std::vector<std::uint32_t>{9, 46010};
  rule.require_mention = true;
  rule.prompt_tag = "@mention";
  return rule;
}

// The rules file is read only in Config mode. If it fails to load, the mention rule takes its
// place and the listener still starts with a rule.
std::vector<filter::SubscriptionRule> build_setup_subscription_rules(const config::Config& config) {
  if (config.subscribe != config::SubscribeMode::Config) return {mentions_rule(config.kinds)};
  auto loaded = config::load_rules(config.config);
  if (loaded) return std::move(*loaded);
  platform::log::warn(kSetupLogTarget,
                      "setup-mode: could not load config rules (" + loaded.error().message() +
                          "); falling back to mentions");
  return {mentions_rule(config.kinds)};
}

// Combines the match result with the duplicate check. An unmatched event is not recorded, so it
// can still be nudged if it is delivered again and then matches.
bool should_nudge_for_event(const std::string& event_id, bool matched, std::unordered_set<std::string>& nudged) {
  if (!matched) return false;
  // insert reports false in second when the id was already there, so the test and the recording
  // are one step. The id is stored before the caller publishes, which means a redelivered event is
  // skipped even if its first nudge failed.
  if (nudged.insert(event_id).second) return true;
  platform::log::debug(kSetupLogTarget, "setup-mode: skipping already-nudged event", {{"event_id", event_id}});
  return false;
}

// Handles one item fully before receiving the next. It returns only when handle_item gives false,
// which happens when a reconnect fails.
boost::asio::awaitable<void> SetupListener::run() {
  for (;;) {
    auto item = co_await relay.events().recv();
    // A receive without a value is turned into an empty item, so a closed channel and an explicit
    // end marker take the same reconnect path.
    relay::EventItem next = item ? std::move(*item) : relay::EventItem{};
    if (!co_await handle_item(std::move(next))) co_return;
  }
}

// Returns whether the loop should go on. Ignored events return true as well; false is kept for a
// relay that can't be reconnected.
boost::asio::awaitable<bool> SetupListener::handle_item(relay::EventItem item) {
  if (!item) {
    platform::log::warn(kSetupLogTarget, "setup-mode: relay event stream ended: requesting reconnect");
    auto r = co_await relay.reconnect();
    if (!r) {
      platform::log::error(kSetupLogTarget, "setup-mode: relay background task is gone: " + platform::log::peer_text(r.error().message()) + ": exiting");
      co_return false;
    }
    co_return true;
  }
  // Refers into the item parameter, which lives in this coroutine's frame and so stays valid
  // across the awaits below. It is moved from at the authorization step and must not be read after
  // that.
  relay::TwEvent& event = *item;
  const auto kind = event.event.kind;
  // Membership kinds have to be taken out before the chat kind filter, which would drop them.
  if (kind == 44100 || kind == 44101) {
    co_await handle_setup_membership(event);
    co_return true;
  }
  if (kind != 9 && kind != 46010) co_return true;
  // Skips the agent's own messages so it does not answer itself. Only the event's key is lowered,
  // so agent_hex has to be lower case already.
  if (platform::utf8::to_ascii_lower(event.event.pubkey) == agent_hex) co_return true;
  if (!p_tags(event.event, agent_hex)) co_return true;
  auto admitted = co_await authorize_setup_listener_event(std::move(event));
  if (admitted) co_await nudge_authorized_event(*admitted);
  co_return true;
}

// Kind 44100 adds subscriptions for the channel and the other kind, 44101, removes them; the
// caller passes no further kinds. A failed call is logged and the listener carries on.
boost::asio::awaitable<void> SetupListener::handle_setup_membership(const relay::TwEvent& event) {
  // Only the relay's own notices, addressed to this agent, change what the
  // listener subscribes to; a channel message of the same kind is ignored.
  if (!event.from_membership || !p_tags(event.event, agent_hex)) co_return;
  // Comes before relay_self is read, so the author check below uses the value as it stands after
  // this call.
  gate.take_finished_refresh();
  if (gate.relay_self && platform::utf8::to_ascii_lower(event.event.pubkey) != platform::utf8::to_ascii_lower(*gate.relay_self)) co_return;
  const auto channel = event.channel_id;
  const std::string id = channel.to_string();
  if (event.event.kind == 44100) {
    // The filter resolver works on a list of channels, so the single new one is wrapped. If the
    // rules yield no filter for it, the loop body doesn't run and nothing is subscribed.
    const std::vector<platform::uuid::Uuid> one{channel};
    for (auto& [ch, filter] : config::resolve_channel_filters(config, one, rules)) {
      auto r = co_await relay.subscribe_channel(ch, filter);
      if (r) {
        platform::log::info(kSetupLogTarget, "setup-mode: subscribed to new channel " + ch.to_string());
      } else {
        platform::log::warn(kSetupLogTarget,
                            "setup-mode: failed to subscribe to new channel " + ch.to_string() + ": " + platform::log::peer_text(r.error().message()));
      }
    }
    co_return;
  }
  auto r = co_await relay.unsubscribe_channel(channel);
  if (!r) platform::log::warn(kSetupLogTarget, "setup-mode: failed to unsubscribe from channel " + id + ": " + platform::log::peer_text(r.error().message()));
}

// Takes the event by value and moves it into the gate, which hands it back inside the result when
// it is admitted. An empty result means the caller sends no nudge.
boost::asio::awaitable<std::optional<inbound_author_gate::AuthorizedListenerEvent>>
SetupListener::authorize_setup_listener_event(relay::TwEvent event) {
  co_return co_await gate.authorize_listener_event(std::move(event), config.respond_to, config.respond_to_allowlist,
                                                   owners, resolver, rest);
}

// Matches the rules first, then checks for duplicates, then publishes. The effective author comes
// from the gate's result and not from the event itself.
boost::asio::awaitable<void> SetupListener::nudge_authorized_event(
    const inbound_author_gate::AuthorizedListenerEvent& admitted) {
  const auto& event = admitted.event;
  auto matched = co_await filter::match_event(rules, event.event, event.channel_id, agent_hex);
  if (!should_nudge_for_event(event.event.id, matched.has_value(), nudged)) co_return;
  auto r = co_await channel_notices::publish_setup_nudge(publisher, rest, config.keys, event.channel_id, event.event,
                                                         admitted.effective_author, payload.nudge_body(), *clock);
  if (r) {
    platform::log::info(kSetupLogTarget, "setup-mode: nudge published",
                        {{"channel_id", event.channel_id.to_string()}, {"event_id", event.event.id}});
  } else {
    platform::log::warn(kSetupLogTarget, "setup-mode: failed to publish nudge: " + platform::log::peer_text(r.error()));
  }
}

// Sets up in a fixed order and then runs the listener until it stops. Failure to connect, to
// subscribe to membership notices or to discover channels ends it with an error; a failed
// watermark or single channel subscription is only logged.
boost::asio::awaitable<std::expected<void, std::string>> run_setup_listener(const config::Config& config,
                                                                            SetupPayload payload,
                                                                            relay::RelayOptions options) {
  platform::log::info(kSetupLogTarget, "tw-harness entering setup mode",
                      {{"agent", payload.agent_name}, {"requirements", std::to_string(payload.requirements.size())}});
  const std::string agent_hex = config.keys.public_key_hex();
  const auto env = config::process_env();
  std::optional<relay::OwnerAttestation> auth_tag;
  // The attestation is optional: if the variable is unset, empty, not valid UTF-8 or does not
  // parse, auth_tag stays empty and the connection is made without it.
  if (auto text = env("TW_AUTH_TAG"); text && !text->empty() && platform::utf8::is_valid(*text)) {
    if (auto parsed = tw_sdk::nip_oa::parse_auth_tag_fields(*text)) auth_tag = std::move(*parsed);
  }
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Whole seconds, rounded down and read before connecting, so the mark is no later than the start
  // of the connection. A clock set before the epoch gives 0, since casting a negative count to
  // unsigned would wrap to a huge number.
  const std::uint64_t watermark =
      since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(since_epoch).count());

  auto connected = co_await relay::HarnessRelay::connect(config.relay_url, agent_hex, config.keys, auth_tag, options);
  if (!connected) co_return std::unexpected("setup-mode relay connect error: " + connected.error().message());
  relay::HarnessRelay relay = std::move(*connected);
  if (auto r = co_await relay.set_startup_watermark(watermark); !r)
    platform::log::warn(kSetupLogTarget, "setup-mode: failed to set startup watermark: " + platform::log::peer_text(r.error().message()));
  // Subscribed before the channels are discovered, so that a channel joined between the two steps
  // can still be announced by a notice.
  if (auto r = co_await relay.subscribe_membership_notifications(); !r)
    co_return std::unexpected("setup-mode membership subscribe error: " + r.error().message());
  platform::log::info(kSetupLogTarget, "setup-mode: connected and subscribed to membership notifications");

  relay::RestClient rest = relay.rest_client();
  auto gate = co_await inbound_author_gate::InboundAuthorGate::connect(rest, agent_hex, "setup startup");
  inbound_author_gate::OwnerCache owners(resolve_agent_owner(config, env));

  auto discovered = co_await relay.discover_channels();
  if (!discovered) co_return std::unexpected("setup-mode channel discovery error: " + discovered.error().message());
  platform::log::info(kSetupLogTarget, "setup-mode: discovered " + std::to_string(discovered->size()) + " channel(s)");

  auto rules = build_setup_subscription_rules(config);
  std::vector<platform::uuid::Uuid> ids;
  for (const auto& [id, facts] : *discovered) ids.push_back(id);
  auto filters = config::resolve_channel_filters(config, ids, rules);
  // Not an error, because a later membership notice can still add a channel.
  if (filters.empty())
    platform::log::warn(kSetupLogTarget, "setup-mode: no channel subscriptions resolved: nudge listener will sit idle");
  // Each channel is tried on its own, so one failure leaves the others subscribed.
  for (auto& [channel, filter] : filters) {
    auto r = co_await relay.subscribe_channel(channel, filter);
    if (r) {
      platform::log::info(kSetupLogTarget, "setup-mode: subscribed to channel " + channel.to_string());
    } else {
      platform::log::warn(kSetupLogTarget,
                          "setup-mode: failed to subscribe to channel " + channel.to_string() + ": " + platform::log::peer_text(r.error().message()));
    }
  }

  // The publisher, like the REST client above, has to be obtained while the local relay still owns
  // the connection; the listener's construction moves it away.
  auto publisher = relay.event_publisher();
  pool::ChannelInfoResolver resolver(*discovered, rest);
  // Designated initializers must follow the declaration order of the members. The relay, gate,
  // owners, rules and resolver are moved in, so the local variables must not be used after this
  // point.
  SetupListener listener{.config = config,
                         .payload = std::move(payload),
                         .agent_hex = agent_hex,
                         .relay = std::move(relay),
                         .rest = rest,
                         .publisher = std::move(publisher),
                         .gate = std::move(gate),
                         .owners = std::move(owners),
                         .rules = std::move(rules),
                         .resolver = std::move(resolver),
                         .nudged = {}};
  co_await listener.run();
  // Reached after a failed reconnect, which handle_item has already logged; the caller gets a
  // plain success value for that ending, not an error string.
  co_return std::expected<void, std::string>{};
}

}  // namespace tw_harness::setup_mode
