// Agent command identity: which agent a command names, its default
// arguments and the extra environment it needs.
#include <algorithm>
#include <array>

#include "platform/log.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"
#include "tw_harness/config/config.hpp"

namespace tw_harness::config {

namespace {

constexpr std::string_view kIdentityLogTarget = "tw_harness::config";

// Pairs a normalised identity with its default; the lookup compares exactly, so entries must be
// lower case with no path and no .exe, .cmd or .bat ending.
struct KnownAgent {
  std::string_view identity;
  bool default_acp;  // default argument list is the single "acp"
};

// The agents whose argument list is normalised; goose alone keeps "acp".
constexpr std::array<KnownAgent, 8> kKnownAgents{{
    {"goose", true},
    {"codex", false},
    {"codex-acp", false},
    {"tw-agent", false},
    {"claudecode", false},
    {"claude-code", false},
    {"claude-code-acp", false},
    {"claude-agent-acp", false},
}};

// Kept at namespace scope because default_agent_env hands out a span over it, which must stay
// valid after the call.
constexpr EnvPair kHermesEnv[] = {{"HERMES_ACP_SKIP_CONFIGURED_MCP", "1"}};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Reduces a command to a bare lower-case program name, so that "C:\Tools\Codex.EXE" becomes
// "codex". Blank input, or only slashes, gives an empty string.
std::string normalize_agent_command_identity(std::string_view command) {
  std::string text(platform::utf8::trim(command));
  // Both slash styles become one, and trailing slashes go before the search for the last one;
  // otherwise "bin/goose/" would be cut to nothing.
  std::replace(text.begin(), text.end(), '\\', '/');
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (auto slash = text.rfind('/'); slash != std::string::npos) text.erase(0, slash + 1);
  text = platform::utf8::to_ascii_lower(text);
  // Lower-casing has already happened, so ".EXE" is caught too. At most one ending is removed.
  if (text.size() >= 4 && (ends_with(text, ".exe") || ends_with(text, ".cmd") ||
                           ends_with(text, ".bat"))) {
    text.resize(text.size() - 4);
  }
  return text;
}

// Trims the arguments and drops blank ones for any command; only identities in kKnownAgents get
// the further treatment of "acp".
std::vector<std::string> normalize_agent_args(std::string_view command,
                                              std::vector<std::string> args) {
  std::vector<std::string> cleaned;
  cleaned.reserve(args.size());
  for (auto& a : args) {
    std::string_view t = platform::utf8::trim(a);
    if (!t.empty()) cleaned.emplace_back(t);
  }
  std::string identity = normalize_agent_command_identity(command);
  auto known = std::find_if(kKnownAgents.begin(), kKnownAgents.end(),
                            [&](const KnownAgent& k) { return k.identity == identity; });
  if (known == kKnownAgents.end()) return cleaned;
  if (cleaned.empty()) {
    if (known->default_acp) return {"acp"};
    return {};
  }
  // A lone "acp" in any letter case is dropped for known agents other than goose, while a longer
  // list such as "acp", "--verbose" is kept whole.
  if (cleaned.size() == 1 && identity != "goose" &&
      platform::utf8::equals_ignore_ascii_case(cleaned[0], "acp")) {
    return {};
  }
  return cleaned;
}

// The result is a view of static data, empty for any other identity, so callers neither own nor
// free it.
std::span<const EnvPair> default_agent_env(std::string_view command) {
  std::string identity = normalize_agent_command_identity(command);
  if (identity == "hermes" || identity == "hermes-acp" || identity == "hermes-agent") {
    return kHermesEnv;
  }
  return {};
}

// The relay URL only decides whether the pair is produced: it must parse and have a host. The
// returned name and value are constants, and the host goes no further than the debug log.
std::optional<std::pair<std::string, std::string>> codex_network_env(std::string_view command,
                                                                     std::string_view relay_url) {
  std::string identity = normalize_agent_command_identity(command);
  if (identity != "codex" && identity != "codex-acp") return std::nullopt;
  auto url = platform::url::Url::parse(relay_url);
  if (!url) {
    platform::log::warn(kIdentityLogTarget, "codex network config: failed to parse relay URL: skipping injection",
                        {{"relay_url", std::string(relay_url)}, {"error", url.error().message()}});
    return std::nullopt;
  }
  if (!url->has_host()) {
    platform::log::warn(kIdentityLogTarget, "codex network config: no host in relay URL: skipping injection",
                        {{"relay_url", std::string(relay_url)}});
    return std::nullopt;
  }
  platform::log::debug(kIdentityLogTarget, "injecting CODEX_CONFIG network_access for relay host",
                       {{"host", url->host()}});
  return std::make_pair(std::string(kCodexConfigName), std::string(kCodexNetworkAccessJson));
}

}  // namespace tw_harness::config
