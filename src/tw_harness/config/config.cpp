/*
 * Turns parsed command-line options into a validated Config, and supplies the enum texts, the
 * error type and the key wiping that this needs. Config::from_args runs numbered steps: it parses
 * and wipes the private key, loads prompt texts, bounds the timings, checks who may be answered
 * and then moves the remaining options across. A rejected value ends the sequence at once with a
 * ConfigError, while timings that can be corrected are adjusted with a logged warning. Order
 * matters: the idle timeout is compared with the turn limit after both have been corrected, and
 * helpers read the agent command and relay URL before these are moved out.
 */
#include "tw_harness/config/config.hpp"

#include <algorithm>

#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "tw_harness/config/text_file.hpp"

namespace tw_harness::config {

namespace {

constexpr std::string_view kLogTarget = "tw_harness::config";
constexpr std::uint64_t kDaySeconds = 86400;
// Seven days in seconds (7 * 86400). Unlike the one-day cap, going over this ceiling is an error
// and is not clamped.
constexpr std::uint64_t kMaxTurnCeiling = 604800;
constexpr std::uint64_t kDefaultIdleTimeout = 1500;
constexpr std::size_t kBasePromptLimit = 1048576;

// Inline text wins over the file, even when it is an empty string, and the file is then not
// opened. With neither given, the result is a successful nullopt, so an error here means that
// reading the file failed. The text is moved out of the caller's optional, which must not be read
// afterwards.
std::expected<std::optional<std::string>, ConfigError> text_or_file(
    std::optional<std::string>& text, const std::optional<std::filesystem::path>& file) {
  if (text) return std::move(*text);
  if (!file) return std::optional<std::string>{};
  // The nullopt asks for no size limit, so too_large is not examined here as it is for the base
  // prompt.
  auto r = read_text_file(*file, std::nullopt);
  if (!r) return std::unexpected(r.error());
  return std::optional<std::string>(std::move(r->text));
}

struct WipeOnExit {
  // Held by reference, so the string must outlive this guard. In from_args it belongs to the
  // caller's CliArgs, which does.
  std::string& s;
  ~WipeOnExit() { wipe_secret_text(s); }
};

// Matches against spelling(), so the accepted words stay in step with the printed ones. ASCII case
// is ignored, but surrounding blanks are not, so callers trim first.
std::optional<RespondTo> respond_to_from_text(std::string_view text) {
  for (RespondTo m : {RespondTo::OwnerOnly, RespondTo::Allowlist, RespondTo::Anyone,
                      RespondTo::Nobody}) {
    if (platform::utf8::equals_ignore_ascii_case(text, spelling(m))) return m;
  }
  return std::nullopt;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- enumerations

std::string_view to_string(SubscribeMode mode) {
  // There is no default case, so a compiler can warn when a new enumerator is left out. A value
  // outside the enumeration falls through to the empty text.
  switch (mode) {
    case SubscribeMode::Mentions: return "Mentions";
    case SubscribeMode::All: return "All";
    case SubscribeMode::Config: return "Config";
  }
  return "";
}
std::string_view to_string(DedupMode mode) {
  // Anything other than Drop reads as Queue, so a third enumerator would need its own branch here
  // and in spelling().
  return mode == DedupMode::Drop ? "Drop" : "Queue";
}
std::string_view to_string(MultipleEventHandling mode) {
  switch (mode) {
    case MultipleEventHandling::Queue: return "Queue";
    case MultipleEventHandling::Steer: return "Steer";
    case MultipleEventHandling::Interrupt: return "Interrupt";
    case MultipleEventHandling::OwnerInterrupt: return "OwnerInterrupt";
  }
  return "";
}
std::string_view to_string(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::Default: return "default";
    case PermissionMode::Auto: return "auto";
    case PermissionMode::AcceptEdits: return "acceptEdits";
    case PermissionMode::BypassPermissions: return "bypassPermissions";
    case PermissionMode::DontAsk: return "dontAsk";
    case PermissionMode::Plan: return "plan";
  }
  return "";
}
std::string_view to_string(RespondTo mode) { return spelling(mode); }

std::string_view spelling(SubscribeMode mode) {
  switch (mode) {
    case SubscribeMode::Mentions: return "mentions";
    case SubscribeMode::All: return "all";
    case SubscribeMode::Config: return "config";
  }
  return "";
}
std::string_view spelling(DedupMode mode) { return mode == DedupMode::Drop ? "drop" : "queue"; }
std::string_view spelling(MultipleEventHandling mode) {
  switch (mode) {
    case MultipleEventHandling::Queue: return "queue";
    case MultipleEventHandling::Steer: return "steer";
    case MultipleEventHandling::Interrupt: return "interrupt";
    case MultipleEventHandling::OwnerInterrupt: return "owner-interrupt";
  }
  return "";
}
// These differ from to_string for the same mode: AcceptEdits is "accept-edits" here and
// "acceptEdits" there. The two are not interchangeable.
std::string_view spelling(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::Default: return "default";
    case PermissionMode::Auto: return "auto";
    case PermissionMode::AcceptEdits: return "accept-edits";
    case PermissionMode::BypassPermissions: return "bypass-permissions";
    case PermissionMode::DontAsk: return "dont-ask";
    case PermissionMode::Plan: return "plan";
  }
  return "";
}
std::string_view spelling(RespondTo mode) {
  switch (mode) {
    case RespondTo::OwnerOnly: return "owner-only";
    case RespondTo::Allowlist: return "allowlist";
    case RespondTo::Anyone: return "anyone";
    case RespondTo::Nobody: return "nobody";
  }
  return "";
}

// ---------------------------------------------------------------- ConfigError

ConfigError ConfigError::key_parse(std::string text) { return {Kind::KeyParse, std::move(text)}; }
// The constructor is private, so an error is created through one of these factories, which ties
// each text to the kind that selects its prefix in message().
ConfigError ConfigError::io(std::string text) { return {Kind::Io, std::move(text)}; }
ConfigError ConfigError::config_file(std::string message) {
  return {Kind::ConfigFile, std::move(message)};
}

std::string ConfigError::message() const {
  switch (kind_) {
    case Kind::KeyParse: return "failed to parse nostr keys: " + detail_;
    case Kind::Io: return "failed to read file: " + detail_;
    case Kind::ConfigFile: return "config file error: " + detail_;
  }
  return detail_;
}

std::string_view ConfigError::debug_name() const {
  switch (kind_) {
    case Kind::KeyParse: return "KeyParse";
    case Kind::Io: return "Io";
    case Kind::ConfigFile: return "ConfigFile";
  }
  return "";
}

// ---------------------------------------------------------------- validation

void wipe_secret_text(std::string& text) {
  // Through a volatile pointer, so the stores are not dropped as dead.
  volatile char* p = text.data();
  // The overwrite has to come before clear(), which sets the size to 0 and would leave this loop
  // nothing to do. An already empty string passes through unharmed, so wiping twice is fine.
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = '0';
  text.clear();
  text.shrink_to_fit();
}

// Stops at the first bad entry. The set removes duplicates after normalization, so the same key
// given once in upper and once in lower case is kept once. An empty input yields an empty set;
// from_args rejects that case before calling.
std::expected<std::set<std::string>, std::string> validate_allowlist(
    const std::vector<std::string>& entries) {
  std::set<std::string> out;
  for (const auto& entry : entries) {
    // Lower-casing first lets the check below accept just 0-9 and a-f, and puts the stored keys in
    // one form. The length is measured after trimming, so blanks around a 64-digit key do no harm.
    std::string key = platform::utf8::to_ascii_lower(platform::utf8::trim(entry));
    bool ok = key.size() == 64 && std::all_of(key.begin(), key.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
              });
    if (!ok) {
      // Quotes the entry as it was given, not the normalized key, so the user can find it in their
      // own input.
      return std::unexpected("invalid pubkey in --respond-to-allowlist: '" + entry +
                             "' (must be exactly 64 hex characters)");
    }
    out.insert(std::move(key));
  }
  return out;
}

std::expected<void, ConfigError> validate_multiple_event_handling(MultipleEventHandling mode,
                                                                  DedupMode dedup) {
  // The CliArgs defaults are Steer with Queue, which passes. Changing only dedup to Drop gives
  // Steer with Drop and fails, so Drop also needs the Queue handling mode.
  if (mode != MultipleEventHandling::Queue && dedup == DedupMode::Drop) {
    return std::unexpected(ConfigError::config_file(
        "--multiple-event-handling=steer (or interrupt/owner-interrupt) requires --dedup=queue. "
        "DedupMode::Drop discards events during the cancel drain window, producing incomplete "
        "merged prompts."));
  }
  return {};
}

std::expected<Config, ConfigError> Config::from_args(CliArgs&& args) {
  using platform::log::warn;
  auto fail = [](std::string message) {
    return std::unexpected(ConfigError::config_file(std::move(message)));
  };

  // 1-2. The key; its text is wiped on every path out of here.
  WipeOnExit wipe_key{args.private_key};
  auto key = nostr::SecretKey::parse(args.private_key);
  // Wiped as soon as parsing is done, before any file is read. The guard above covers the case
  // where parse throws, and its second wipe then finds an empty string.
  wipe_secret_text(args.private_key);
  if (!key) return std::unexpected(ConfigError::key_parse(key.error().message()));

  // The remaining fields start from the defaults in the struct. Steps that assign conditionally,
  // such as the base prompt or the allowlist, rely on this.
  Config c{.keys = std::move(*key)};

  // 3. System prompt.
  auto system_prompt = text_or_file(args.system_prompt, args.system_prompt_file);
  if (!system_prompt) return std::unexpected(system_prompt.error());
  c.system_prompt = std::move(*system_prompt);

  // 4-5. Lower bounds of the intervals (before the caps of step 12).
  if (args.heartbeat_interval >= 1 && args.heartbeat_interval <= 9) {
    return fail("heartbeat interval must be 0 (disabled) or \u226510 seconds");
  }
  if (args.turn_liveness_secs >= 1 && args.turn_liveness_secs <= 4) {
    return fail("turn liveness interval must be 0 (disabled) or \u22655 seconds");
  }

  // 6. Heartbeat prompt.
  auto heartbeat_prompt = text_or_file(args.heartbeat_prompt, args.heartbeat_prompt_file);
  if (!heartbeat_prompt) return std::unexpected(heartbeat_prompt.error());
  c.heartbeat_prompt = std::move(*heartbeat_prompt);

  // 7. Base prompt.
  if (!args.no_base_prompt && args.base_prompt_file) {
    auto r = read_text_file(*args.base_prompt_file, kBasePromptLimit);
    if (!r) return std::unexpected(r.error());
    // An oversized file comes back as a successful read with too_large set, so this must be
    // checked before the text is used. The value is the size reported to the user.
    if (r->too_large) {
      return fail("base prompt file " + args.base_prompt_file->string() + " exceeds 1 MB limit (" +
                  std::to_string(*r->too_large) + " bytes)");
    }
    c.base_prompt = std::move(r->text);
  }

  // 8. Options without effect in config mode.
  if (args.subscribe == SubscribeMode::Config) {
    if (args.kinds) warn(kLogTarget, "--kinds is ignored in config mode");
    if (args.channels) warn(kLogTarget, "--channels is ignored in config mode");
    if (args.no_mention_filter) warn(kLogTarget, "--no-mention-filter is ignored in config mode");
  }

  // 9-10. Agent command and arguments.
  if (platform::utf8::trim(args.agent_command).empty()) {
    return fail("agent_command must not be empty");
  }
  c.agent_args = normalize_agent_args(args.agent_command, std::move(args.agent_args));

  // 11. Channel entries that are not UUIDs stay, with a warning.
  if (args.channels) {
    for (const auto& entry : *args.channels) {
      if (!platform::uuid::Uuid::parse(entry)) {
        warn(kLogTarget, "--channels entry is not a valid UUID and will be ignored",
             {{"channel", entry}});
      }
    }
  }

  // 12. Caps at one day.
  c.heartbeat_interval = args.heartbeat_interval;
  // The warning reports the requested number and the field gets the cap: 100000 is logged and
  // 86400 is stored. Exactly 86400 passes silently.
  if (c.heartbeat_interval > kDaySeconds) {
    warn(kLogTarget, "heartbeat interval exceeds 24h: capping at 86400s",
         {{"interval", std::to_string(args.heartbeat_interval)}});
    c.heartbeat_interval = kDaySeconds;
  }
  c.turn_liveness_secs = args.turn_liveness_secs;
  if (c.turn_liveness_secs > kDaySeconds) {
    warn(kLogTarget, "turn liveness interval exceeds 24h: capping at 86400s",
         {{"interval", std::to_string(args.turn_liveness_secs)}});
    c.turn_liveness_secs = kDaySeconds;
  }

  // 13. Idle timeout, with the deprecated alias.
  if (args.idle_timeout) {
    c.idle_timeout = *args.idle_timeout;
    if (args.turn_timeout) {
      warn(kLogTarget,
           "--turn-timeout / TW_ACP_TURN_TIMEOUT is deprecated and ignored when --idle-timeout / "
           "TW_ACP_IDLE_TIMEOUT is also set");
    }
  } else if (args.turn_timeout) {
    c.idle_timeout = *args.turn_timeout;
    warn(kLogTarget,
         "--turn-timeout / TW_ACP_TURN_TIMEOUT is deprecated; use --idle-timeout / "
         "TW_ACP_IDLE_TIMEOUT instead");
  } else {
    c.idle_timeout = kDefaultIdleTimeout;
  }
  // Runs after the source is chosen, so a zero from either option is raised to 1.
  if (c.idle_timeout == 0) {
    warn(kLogTarget, "idle timeout of 0 is invalid: using 1s minimum");
    c.idle_timeout = 1;
  }

  // 14. Maximum turn duration.
  c.max_turn_duration = args.max_turn_duration;
  // Zero does not mean unlimited: it becomes 60, and the comparison in step 15 uses that 60.
  if (c.max_turn_duration == 0) {
    warn(kLogTarget, "max turn duration of 0 is invalid: using 60s minimum");
    c.max_turn_duration = 60;
  }
  if (c.max_turn_duration > kMaxTurnCeiling) {
    return fail("max_turn_duration (" + std::to_string(c.max_turn_duration) +
                "s) exceeds ceiling (" + std::to_string(kMaxTurnCeiling) + "s / 7 days)");
  }

  // 15.
  if (c.idle_timeout >= c.max_turn_duration) {
    return fail("idle_timeout (" + std::to_string(c.idle_timeout) +
                "s) must be less than max_turn_duration (" + std::to_string(c.max_turn_duration) +
                "s)");
  }

  // 16. Allowlist.
  if (args.respond_to == RespondTo::Allowlist) {
    if (!args.respond_to_allowlist || args.respond_to_allowlist->empty()) {
      return fail("--respond-to=allowlist requires --respond-to-allowlist with at least one pubkey");
    }
    auto set = validate_allowlist(*args.respond_to_allowlist);
    if (!set) return fail(std::move(set.error()));
    c.respond_to_allowlist = std::move(*set);
  } else if (args.respond_to_allowlist) {
    warn(kLogTarget, "--respond-to-allowlist is ignored when --respond-to is not 'allowlist'");
  }

  // 17. Deployment list of permitted modes.
  if (args.allowed_respond_to) {
    for (const auto& entry : *args.allowed_respond_to) {
      std::string_view trimmed = platform::utf8::trim(entry);
      if (!respond_to_from_text(trimmed)) {
        return fail("invalid value in TW_ACP_ALLOWED_RESPOND_TO: '" + entry +
                    "' (valid values: owner-only, allowlist, anyone, nobody)");
      }
      c.allowed_respond_to.emplace_back(trimmed);
    }
    // An empty list places no restriction, the same as leaving the option out.
    if (!c.allowed_respond_to.empty() &&
        std::find(c.allowed_respond_to.begin(), c.allowed_respond_to.end(),
                  spelling(args.respond_to)) == c.allowed_respond_to.end()) {
      return fail("respond_to '" + std::string(spelling(args.respond_to)) +
                  "' is not permitted on this deployment (TW_ACP_ALLOWED_RESPOND_TO=" +
                  join(*args.allowed_respond_to, ",") + ")");
    }
  }

  // 18. Codex network access.
  if (auto entry = codex_network_env(args.agent_command, args.relay_url)) {
    c.agent_env.push_back(std::move(*entry));
    c.codex_network_access = true;
  }

  // 19.
  if (auto r = validate_multiple_event_handling(args.multiple_event_handling, args.dedup); !r) {
    return std::unexpected(r.error());
  }

  // 20. Assembly.
  if (args.team_instructions) {
    std::string_view t = platform::utf8::trim(*args.team_instructions);
    // Blank instructions leave the field unset instead of storing an empty text.
    if (!t.empty()) c.team_instructions = std::string(t);
  }
  if (args.session_title) c.session_title = sanitize_session_title(*args.session_title);
  if (args.agent_owner) {
    c.agent_owner = platform::utf8::to_ascii_lower(platform::utf8::trim(*args.agent_owner));
  }
  // From here on the strings and lists in args are moved from. Any new check that reads them
  // belongs above this point.
  c.relay_url = std::move(args.relay_url);
  c.replay_floor = args.replay_floor;
  c.agent_command = std::move(args.agent_command);
  c.mcp_command = std::move(args.mcp_command);
  c.agents = args.agents;
  c.lazy_pool = args.lazy_pool;
  c.idle_pool_sleep = args.idle_pool_sleep;
  c.exit_after_inactivity = args.exit_after_inactivity;
  c.model = std::move(args.model);
  c.effort_level = std::move(args.effort_level);
  c.permission_mode = args.permission_mode;
  c.no_base_prompt = args.no_base_prompt;
  c.initial_message = std::move(args.initial_message);
  c.subscribe = args.subscribe;
  c.config = std::move(args.config);
  c.kinds = std::move(args.kinds);
  c.channels = std::move(args.channels);
  c.no_mention_filter = args.no_mention_filter;
  c.dedup = args.dedup;
  c.session_policy = args.session_policy;
  c.multiple_event_handling = args.multiple_event_handling;
  // The negative switches are inverted here, so the Config holds positive flags only.
  c.ignore_self = !args.no_ignore_self;
  c.context_message_limit = args.context_message_limit;
  c.max_turns_per_session = args.max_turns_per_session;
  c.presence = !args.no_presence;
  c.typing = !args.no_typing;
  // The off switch wins: memory left at its default of true together with no_memory gives false.
  c.memory = args.memory && !args.no_memory;
  c.relay_observer = args.relay_observer;
  c.respond_to = args.respond_to;
  return c;
}

std::string Config::summary() const {
  std::string args_text;
  for (std::size_t i = 0; i < agent_args.size(); ++i) {
    if (i) args_text += ' ';
    args_text += agent_args[i];
  }
  auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string out;
  out += "relay=" + relay_url;
  out += " pubkey=" + keys.public_key_hex();
  // Arguments are joined with plain spaces and no quoting, so one argument containing a space
  // looks like two. This text is for reading, not for running again.
  out += " agent_cmd=" + agent_command + " " + args_text;
  out += " mcp_cmd=" + mcp_command;
  out += " idle_timeout=" + std::to_string(idle_timeout) + "s";
  out += " max_turn=" + std::to_string(max_turn_duration) + "s";
  out += " agents=" + std::to_string(agents);
  out += " heartbeat=" + std::to_string(heartbeat_interval) + "s";
  out += " subscribe=" + std::string(to_string(subscribe));
  out += " dedup=" + std::string(to_string(dedup));
  out += " session_policy=" + std::string(scope::to_string(session_policy));
  out += " meh=" + std::string(to_string(multiple_event_handling));
  out += std::string(" ignore_self=") + flag(ignore_self);
  out += " context_limit=" + std::to_string(context_message_limit);
  out += " max_turns_per_session=" + std::to_string(max_turns_per_session);
  out += std::string(" presence=") + flag(presence);
  out += std::string(" typing=") + flag(typing);
  out += std::string(" memory=") + flag(memory);
  out += " model=" + (model ? *model : std::string("(agent default)"));
  out += " permission_mode=" + std::string(to_string(permission_mode));
  out += " ";
  if (respond_to == RespondTo::Allowlist) {
    // Shows the number of distinct keys, since the set has already merged duplicates.
    out += "respond_to=allowlist(" + std::to_string(respond_to_allowlist.size()) + ")";
  } else {
    out += "respond_to=" + std::string(spelling(respond_to));
  }
  if (!allowed_respond_to.empty()) {
    // Sorts a copy, because the method is const and the configured order should stay as it is. The
    // lists "owner-only,allowlist" and "allowlist,owner-only" therefore print alike.
    std::vector<std::string> sorted = allowed_respond_to;
    std::sort(sorted.begin(), sorted.end());
    out += " allowed_respond_to=[" + join(sorted, ",") + "]";
  }
  return out;
}

}  // namespace tw_harness::config
