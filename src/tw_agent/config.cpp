/*
 * Builds the agent's Config from environment variables and also holds the model name filter and
 * the checks on base URLs. Config::from_env settles the provider first, because that decides which
 * key, model and URL variables count, then reads the prompt and the numbers, and calls validate
 * last for ranges and rules between fields. Lookups go through env, on an Env that wraps either
 * the process environment or a fixed list of pairs. The first error ends loading and is returned
 * as text, so the order of the reads decides which of several mistakes the user sees.
 */
#include "tw_agent/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "platform/log.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"

namespace tw_agent::config {

namespace {

namespace utf8 = platform::utf8;
namespace tlog = platform::log;

constexpr std::string_view kLogTarget = "tw_agent::config";

// Durations longer than a century are kept at a century, so that adding one
// to a clock reading can never overflow.
constexpr std::uint64_t kMaxDurationSecs = 3155695200ULL;

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

bool is_blank(std::string_view s) { return utf8::trim(s).empty(); }

// Splits at every ",", trims each item and drops the empty ones.
std::vector<std::string> split_trimmed(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    // For "a, ,b" the items are "a", " " and "b"; the middle one trims to nothing and is dropped.
    // A text of "," alone therefore gives an empty list, which callers have to handle.
    std::size_t comma = text.find(',', start);
    std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                 : comma - start);
    item = utf8::trim(item);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Decimal unsigned integer: an optional "+", then digits only, checked left
// to right (a bad digit is reported before an overflow that comes later).
template <typename T>
std::expected<T, std::string_view> parse_unsigned(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  // A lone sign is reported as a bad digit. A "-" is left in digits on purpose of the loop below,
  // where "-5" fails at its first character.
  if (text[0] == '+' || text[0] == '-') {
    if (text.size() == 1) return std::unexpected("invalid digit found in string");
    if (text[0] == '+') digits = text.substr(1);
  }
  T value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const T digit = static_cast<T>(c - '0');
    // Tested before multiplying, so value never wraps. For an 8-bit T at 25, the digit 5 gives a
    // limit of 25 and passes to 255, while the digit 6 gives a limit of 24 and is refused.
    if (value > (std::numeric_limits<T>::max() - digit) / 10) {
      return std::unexpected("number too large to fit in target type");
    }
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

template <typename T>
std::expected<T, std::string> parse_env_as(const Env& source, std::string_view name, T fallback) {
  // Only a missing variable gives the fallback. One that is set but empty is an error, and so is "
  // 5", because nothing is trimmed here.
  std::optional<std::string> value = env(source, name);
  if (!value) return fallback;
  auto parsed = parse_unsigned<T>(*value);
  if (!parsed) return std::unexpected(cat({"config: ", name, ": ", parsed.error()}));
  return *parsed;
}

std::chrono::seconds seconds_of(std::uint64_t secs) {
  // The cap comes before the cast: UINT64_MAX would turn into -1 as a signed number, but is cut to
  // kMaxDurationSecs first.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMaxDurationSecs)));
}

std::chrono::milliseconds millis_of(std::uint64_t ms) {
  // The same cap in milliseconds; the product is about 3.2e12 and fits easily in 64 bits.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMaxDurationSecs * 1000)));
}

std::expected<std::string, std::string> read_prompt_file(const std::string& path) {
  auto failure = [&](int err) {
    return std::unexpected(cat({"config: read ", path, ": ", std::generic_category().message(err)}));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(errno);
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      // Saved because close may overwrite errno before the message is built.
      int err = errno;
      ::close(fd);
      return failure(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text and not per chunk, since a multi-byte character may be split between
  // two reads.
  if (!utf8::is_valid(text)) {
    return std::unexpected(cat({"config: read ", path, ": stream did not contain valid UTF-8"}));
  }
  return text;
}

// The variables and default URL of a provider that cannot work without an API key. The views point
// at constants, so copies of this struct are cheap and stay valid.
struct KeyedProvider {
  std::string_view key_var;
  std::string_view model_var;
  std::string_view base_url_var;
  std::string_view default_base_url;
};

// An empty result marks the two Databricks kinds, and from_env uses it to choose between its key
// branch and its host branch.
std::optional<KeyedProvider> keyed(Provider p) {
  switch (p) {
    case Provider::Anthropic:
      return KeyedProvider{"ANTHROPIC_API_KEY", "ANTHROPIC_MODEL", "ANTHROPIC_BASE_URL", kAnthropicDefaultBaseUrl};
    case Provider::OpenAi:
      return KeyedProvider{"OPENAI_COMPAT_API_KEY", "OPENAI_COMPAT_MODEL", "OPENAI_COMPAT_BASE_URL",
                           kOpenAiDefaultBaseUrl};
    case Provider::OpenRouter:
      return KeyedProvider{"OPENROUTER_API_KEY", "OPENROUTER_MODEL", "OPENROUTER_BASE_URL",
                           kOpenRouterDefaultBaseUrl};
    case Provider::Databricks:
    case Provider::DatabricksV2:
      return std::nullopt;
  }
  return std::nullopt;
}

// Depends on the order in which the enumerators are declared, as does the loop in
// effort_from_word.
int position(ThinkingEffort e) { return static_cast<int>(e); }

}  // namespace

// ---- enumerations ------------------------------------------------------------

std::string_view provider_id(Provider provider) {
  switch (provider) {
    case Provider::Anthropic: return "anthropic";
    case Provider::OpenAi: return "openai";
    case Provider::Databricks: return "databricks";
    case Provider::DatabricksV2: return "databricks_v2";
    case Provider::OpenRouter: return "openrouter";
  }
  return "anthropic";
}

std::string_view to_string(ThinkingEffort effort) {
  switch (effort) {
    case ThinkingEffort::None: return "none";
    case ThinkingEffort::Minimal: return "minimal";
    case ThinkingEffort::Low: return "low";
    case ThinkingEffort::Medium: return "medium";
    case ThinkingEffort::High: return "high";
    case ThinkingEffort::XHigh: return "xhigh";
    case ThinkingEffort::Max: return "max";
  }
  return "none";
}

std::string_view debug_name(ThinkingEffort effort) {
  switch (effort) {
    case ThinkingEffort::None: return "None";
    case ThinkingEffort::Minimal: return "Minimal";
    case ThinkingEffort::Low: return "Low";
    case ThinkingEffort::Medium: return "Medium";
    case ThinkingEffort::High: return "High";
    case ThinkingEffort::XHigh: return "XHigh";
    case ThinkingEffort::Max: return "Max";
  }
  return "None";
}

std::optional<ThinkingEffort> effort_from_word(std::string_view word) {
  // Walks the values from 0 to Max by cast, so the enumerators must be contiguous, start at 0 and
  // end with Max. A level declared after Max would never be found.
  for (int i = 0; i <= position(ThinkingEffort::Max); ++i) {
    auto e = static_cast<ThinkingEffort>(i);
    // The comparison is exact; parse_thinking_effort lowercases and trims the word beforehand.
    if (to_string(e) == word) return e;
  }
  return std::nullopt;
}

std::string_view to_string(ThinkingSummary summary) {
  switch (summary) {
    case ThinkingSummary::Auto: return "auto";
    case ThinkingSummary::Concise: return "concise";
    case ThinkingSummary::Detailed: return "detailed";
  }
  return "auto";
}

bool HookServers::asks(std::string_view server_name) const {
  switch (kind) {
    case Kind::None: return false;
    case Kind::All: return true;
    // Names are compared exactly, and a "*" inside a list is not a wildcard here.
    case Kind::List: return std::find(names.begin(), names.end(), server_name) != names.end();
  }
  return false;
}

// ---- model filter --------------------------------------------------------------

std::expected<std::optional<DatabricksModelFilter>, std::string> DatabricksModelFilter::parse(
    const std::optional<std::string>& value) {
  // Unset or blank means no filter at all, which differs from a filter that matches nothing.
  if (!value || is_blank(*value)) return std::optional<DatabricksModelFilter>{};
  DatabricksModelFilter filter;
  filter.patterns_ = split_trimmed(*value);
  // Reached by a value such as ",", which is not blank but holds no pattern. It is an error so
  // that a mistyped filter is not taken for no filter.
  if (filter.patterns_.empty()) {
    return std::unexpected("config: DATABRICKS_MODEL_FILTER must contain at least one nonblank pattern");
  }
  return std::optional<DatabricksModelFilter>{std::move(filter)};
}

namespace {

// Turns UTF-8 into code points so that "?" stands for one character: "é" takes two bytes but
// becomes a single element.
std::u32string decode(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(utf8::next_char(text, pos));
  return out;
}

// "*" any run (also empty), "?" one character; linear, one remembered star.
bool glob_matches(std::u32string_view pattern, std::u32string_view name) {
  std::size_t p = 0, n = 0;
  std::size_t star = std::u32string_view::npos, mark = 0;
  while (n < name.size()) {
    // The star is tested before the literal comparison; otherwise a "*" in the name would use it
    // up as an ordinary character.
    if (p < pattern.size() && pattern[p] == U'*') {
      // The star first stands for an empty run; star and mark record where to resume if that turns
      // out too short.
      star = p++;
      mark = n;
    } else if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (star != std::u32string_view::npos) {
      // On a mismatch the last star takes in one more character and matching resumes just after
      // it. With "a*c" and "abc", "c" fails against "b", mark goes from 1 to 2, and "c" then
      // matches. Earlier stars need no second try, since a later star can absorb whatever they
      // leave.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  // The name is used up here, so the pattern matches only if nothing but stars was left of it.
  return p == pattern.size();
}

}  // namespace

// One matching pattern is enough. The comparison respects case and covers the whole name, so a
// partial match needs stars around it.
bool DatabricksModelFilter::matches(std::string_view model_name) const {
  const std::u32string name = decode(model_name);
  return std::any_of(patterns_.begin(), patterns_.end(),
                     [&](const std::string& pattern) { return glob_matches(decode(pattern), name); });
}

// ---- environment -----------------------------------------------------------------

Env Env::process() {
  return Env([](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the temporary
    // copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

Env Env::from_pairs(std::vector<std::pair<std::string, std::string>> vars) {
  return Env([vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    for (const auto& [k, v] : vars) {
      // The first pair with the name wins, so a later duplicate has no effect.
      if (k == name) return v;
    }
    return std::nullopt;
  });
}

std::optional<std::string> env(const Env& source, std::string_view name) {
  std::optional<std::string> value = source.raw(name);
  // A value that isn't valid UTF-8 counts as unset, so the callers can treat what they get as
  // text. An empty value is still returned as set.
  if (!value || !utf8::is_valid(*value)) return std::nullopt;
  return value;
}

std::string env_or(const Env& source, std::string_view name, std::string_view fallback) {
  std::optional<std::string> value = env(source, name);
  // The fallback replaces a missing variable only; one set to the empty string yields an empty
  // string.
  return value ? std::move(*value) : std::string(fallback);
}

std::expected<std::uint8_t, std::string> parse_env_u8(const Env& source, std::string_view name,
                                                       std::uint8_t fallback) {
  // The 8-bit range is enforced by the parser: 256 is reported as too large and does not wrap
  // round to 0.
  return parse_env_as<std::uint8_t>(source, name, fallback);
}

std::expected<std::uint32_t, std::string> parse_env_u32(const Env& source, std::string_view name,
                                                         std::uint32_t fallback) {
  return parse_env_as<std::uint32_t>(source, name, fallback);
}

std::expected<std::uint64_t, std::string> parse_env_u64(const Env& source, std::string_view name,
                                                         std::uint64_t fallback) {
  return parse_env_as<std::uint64_t>(source, name, fallback);
}

std::expected<std::optional<ThinkingEffort>, std::string> parse_thinking_effort(
    const std::optional<std::string>& value) {
  if (!value || is_blank(*value)) return std::optional<ThinkingEffort>{};
  // " High " is accepted as "high"; the error below therefore shows the normalized word and not
  // the user's spelling.
  const std::string word = utf8::to_ascii_lower(utf8::trim(*value));
  if (auto effort = effort_from_word(word)) return std::optional<ThinkingEffort>{*effort};
  return std::unexpected(cat({"config: TW_AGENT_THINKING_EFFORT=", word,
                              " not supported (use none|minimal|low|medium|high|xhigh|max)"}));
}

std::expected<ThinkingSummary, std::string> parse_thinking_summary(const std::optional<std::string>& value) {
  // Unlike the effort, which stays empty when unset, the summary always ends up with a concrete
  // value.
  if (!value || is_blank(*value)) return ThinkingSummary::Auto;
  const std::string word = utf8::to_ascii_lower(utf8::trim(*value));
  if (word == "auto") return ThinkingSummary::Auto;
  if (word == "concise") return ThinkingSummary::Concise;
  if (word == "detailed") return ThinkingSummary::Detailed;
  return std::unexpected(
      cat({"config: TW_AGENT_THINKING_SUMMARY=", word, " not supported (use auto|concise|detailed)"}));
}

HookServers parse_hook_servers_env(const Env& source) {
  std::optional<std::string> value = env(source, "MCP_HOOK_SERVERS");
  if (!value) return HookServers::none();
  std::vector<std::string> names = split_trimmed(*value);
  if (names.empty()) return HookServers::none();
  // The star means all servers only when it is the sole item; "*,a" becomes a list of two literal
  // names.
  if (names.size() == 1 && names[0] == "*") return HookServers::all();
  return HookServers::list(std::move(names));
}

// ---- Config ----------------------------------------------------------------------

std::expected<Config, std::string> Config::from_env() { return from_env(Env::process()); }

std::expected<Config, std::string> Config::from_env(const Env& source) {
  // 1. The variables the provider choice depends on.
  const std::optional<std::string> databricks_host = env(source, "DATABRICKS_HOST");
  const std::optional<std::string> databricks_model = env(source, "DATABRICKS_MODEL");
  const std::optional<std::string> provider_raw = env(source, "TW_AGENT_PROVIDER");
  const std::optional<std::string> anthropic_key = env(source, "ANTHROPIC_API_KEY");
  const std::optional<std::string> openai_key = env(source, "OPENAI_COMPAT_API_KEY");
  const std::optional<std::string> openrouter_key = env(source, "OPENROUTER_API_KEY");

  // 2. Provider and its key.
  if (!provider_raw || is_blank(*provider_raw)) {
    return std::unexpected(
        "config: TW_AGENT_PROVIDER is required — set it to your provider (e.g. anthropic, openai, databricks)");
  }
  const std::string_view provider_trimmed = utf8::trim(*provider_raw);
  // Lowercased for the comparisons only; the error for an unknown provider quotes
  // provider_trimmed, as the user wrote it.
  const std::string word = utf8::to_ascii_lower(provider_trimmed);
  Config c;
  if (word == "anthropic") {
    c.provider = Provider::Anthropic;
  } else if (word == "openai" || word == "openai-compat") {
    c.provider = Provider::OpenAi;
  } else if (word == "openrouter") {
    c.provider = Provider::OpenRouter;
  } else if (word == "databricks") {
    c.provider = Provider::Databricks;
  } else if (word == "databricks_v2" || word == "databricks-v2") {
    c.provider = Provider::DatabricksV2;
  } else {
    return std::unexpected(cat({"config: TW_AGENT_PROVIDER=", provider_trimmed, " not supported"}));
  }
  // Stays null for Databricks, which may run without a configured token, so the key check below is
  // skipped for it.
  const std::optional<std::string>* first_key = nullptr;
  switch (c.provider) {
    case Provider::Anthropic: first_key = &anthropic_key; break;
    case Provider::OpenAi: first_key = &openai_key; break;
    case Provider::OpenRouter: first_key = &openrouter_key; break;
    case Provider::Databricks:
    case Provider::DatabricksV2: break;
  }
  const std::optional<KeyedProvider> kp = keyed(c.provider);
  // kp is dereferenced on the strength of first_key, so the switch above and keyed must name the
  // same providers. A new provider with a key has to be added to both.
  if (first_key != nullptr && (!*first_key || is_blank(**first_key))) {
    return std::unexpected(cat({"config: ", kp->key_var, " required"}));
  }

  // 3. Key, model and base URL.
  const std::optional<std::string> tw_model = env(source, "TW_AGENT_MODEL");
  if (kp) {
    // Kept exactly as set; trimming was used only to test for a blank key.
    std::optional<std::string> key = env(source, kp->key_var);
    if (!key) return std::unexpected(cat({"config: ", kp->key_var, " required"}));
    c.api_key = std::move(*key);
    // TW_AGENT_MODEL takes precedence over the provider's own variable, even when it is set to an
    // empty string.
    if (tw_model) {
      c.model = *tw_model;
    } else if (auto m = env(source, kp->model_var)) {
      c.model = std::move(*m);
    } else {
      return std::unexpected(cat({"config: ", kp->model_var, " required"}));
    }
    c.base_url = env_or(source, kp->base_url_var, kp->default_base_url);
    if (c.provider == Provider::OpenAi) {
      // The string from env_or lives until the end of this statement, and the lowercased result is
      // stored as a string, so no view of the temporary remains afterwards.
      const std::string api = utf8::to_ascii_lower(utf8::trim(env_or(source, "OPENAI_COMPAT_API", "auto")));
      // A blank setting counts as auto, whereas an unknown word is an error.
      if (api.empty() || api == "auto") {
        c.openai_api = OpenAiApi::Auto;
      } else if (api == "chat" || api == "chat-completions" || api == "chat_completions") {
        c.openai_api = OpenAiApi::Chat;
      } else if (api == "responses") {
        c.openai_api = OpenAiApi::Responses;
      } else {
        return std::unexpected(
            cat({"config: OPENAI_COMPAT_API=", api, " not supported (use auto|chat|responses)"}));
      }
    } else {
      // OPENAI_COMPAT_API is not consulted for these providers: OpenRouter is fixed to chat and
      // Anthropic gets Auto.
      c.openai_api = c.provider == Provider::OpenRouter ? OpenAiApi::Chat : OpenAiApi::Auto;
    }
  } else {
    // A missing token is no error here and leaves the key empty.
    c.api_key = env(source, "DATABRICKS_TOKEN").value_or("");
    if (tw_model) {
      c.model = *tw_model;
    } else if (databricks_model) {
      c.model = *databricks_model;
    } else {
      return std::unexpected("config: DATABRICKS_MODEL required");
    }
    // Checked after the model, so with both variables missing the model is the one reported.
    if (!databricks_host) return std::unexpected("config: DATABRICKS_HOST required");
    c.base_url = *databricks_host;
    c.openai_api = OpenAiApi::Chat;
  }

  // 4. System prompt.
  const std::optional<std::string> prompt = env(source, "TW_AGENT_SYSTEM_PROMPT");
  const std::optional<std::string> prompt_file = env(source, "TW_AGENT_SYSTEM_PROMPT_FILE");
  // Presence counts, not content: two empty variables still conflict.
  if (prompt && prompt_file) {
    return std::unexpected(
        "config: TW_AGENT_SYSTEM_PROMPT and TW_AGENT_SYSTEM_PROMPT_FILE are mutually exclusive");
  }
  if (prompt) {
    c.system_prompt = *prompt;
  } else if (prompt_file) {
    // The file is read once, during loading, so later edits don't reach this Config.
    auto text = read_prompt_file(*prompt_file);
    if (!text) return std::unexpected(text.error());
    c.system_prompt = std::move(*text);
  } else {
    c.system_prompt = std::string(kDefaultSystemPrompt);
  }

  // 5.
  c.anthropic_version = env_or(source, "ANTHROPIC_API_VERSION", kDefaultAnthropicVersion);

  // 6. Numbers, in a fixed order so that the first bad one is reported.
#define TW_READ(var, fn, name, fallback)                  \
  auto var = fn(source, "TW_AGENT_" name, fallback);      \
  if (!var) return std::unexpected(std::move(var.error()))
  // Each TW_READ declares a local expected and returns from the function if it holds an error,
  // which is why the assignments in step 8 can dereference them all without a test. Moving a line
  // changes which bad number is reported first.
  TW_READ(max_rounds, parse_env_u32, "MAX_ROUNDS", 0);
  TW_READ(max_output_tokens, parse_env_u32, "MAX_OUTPUT_TOKENS", 65536);
  TW_READ(max_token_recoveries, parse_env_u32, "MAX_TOKEN_RECOVERIES", 3);
  TW_READ(llm_timeout, parse_env_u64, "LLM_TIMEOUT_SECS", 240);
  TW_READ(tool_timeout, parse_env_u64, "TOOL_TIMEOUT_SECS", 1260);
  TW_READ(mcp_init_timeout, parse_env_u64, "MCP_INIT_TIMEOUT_SECS", 30);
  TW_READ(mcp_restart_max_attempts, parse_env_u32, "MCP_RESTART_MAX_ATTEMPTS", 3);
  TW_READ(mcp_restart_base_ms, parse_env_u64, "MCP_RESTART_BASE_MS", 500);
  TW_READ(mcp_restart_max_ms, parse_env_u64, "MCP_RESTART_MAX_MS", 30000);
  // The default is the largest value, which amounts to no limit.
  TW_READ(max_sessions, parse_env_u64, "MAX_SESSIONS", UINT64_MAX);
  TW_READ(max_line_bytes, parse_env_u64, "MAX_LINE_BYTES", 4194304);
  TW_READ(max_history_bytes, parse_env_u64, "MAX_HISTORY_BYTES", 16777216);
  TW_READ(max_tool_result_text_bytes, parse_env_u64, "MAX_TOOL_RESULT_TEXT_BYTES", 51200);
  // Must stay above the default for MAX_OUTPUT_TOKENS, or validate would reject an environment
  // that sets neither.
  TW_READ(max_context_tokens, parse_env_u64, "MAX_CONTEXT_TOKENS", 200000);
  TW_READ(max_handoffs, parse_env_u64, "MAX_HANDOFFS", 10);
  TW_READ(max_parallel_tools, parse_env_u64, "MAX_PARALLEL_TOOLS", 8);
  TW_READ(max_pending_permissions, parse_env_u64, "MAX_PENDING_PERMISSIONS", 32);
  TW_READ(permission_timeout, parse_env_u64, "PERMISSION_TIMEOUT_SECS", 330);
  TW_READ(hook_timeout, parse_env_u64, "HOOK_TIMEOUT_MS", 2500);
  TW_READ(stop_max_rejections, parse_env_u32, "STOP_MAX_REJECTIONS", 3);
  // The switches are numbers: 0 is off, 1 to 255 is on, and a word such as "true" is an error.
  TW_READ(require_reply, parse_env_u8, "REQUIRE_REPLY", 0);

  // 7.
  c.hook_servers = parse_hook_servers_env(source);
  auto filter = DatabricksModelFilter::parse(env(source, "DATABRICKS_MODEL_FILTER"));
  if (!filter) return std::unexpected(std::move(filter.error()));
  TW_READ(no_hints, parse_env_u8, "NO_HINTS", 0);
  auto effort = parse_thinking_effort(env(source, "TW_AGENT_THINKING_EFFORT"));
  if (!effort) return std::unexpected(std::move(effort.error()));
  auto summary = parse_thinking_summary(env(source, "TW_AGENT_THINKING_SUMMARY"));
  if (!summary) return std::unexpected(std::move(summary.error()));
  TW_READ(prompt_caching, parse_env_u8, "PROMPT_CACHING", 1);
#undef TW_READ

  // 8.
  c.databricks_model_filter = std::move(*filter);
  c.llm_timeout = seconds_of(*llm_timeout);
  c.tool_timeout = seconds_of(*tool_timeout);
  c.mcp_init_timeout = seconds_of(*mcp_init_timeout);
  c.permission_timeout = seconds_of(*permission_timeout);
  // This variable is given in milliseconds, while the other timeouts are given in seconds.
  c.hook_timeout = millis_of(*hook_timeout);
  // The two restart delays stay plain millisecond counts and don't pass through the century cap.
  c.mcp_restart_base_ms = *mcp_restart_base_ms;
  c.mcp_restart_max_ms = *mcp_restart_max_ms;
  c.max_sessions = *max_sessions;
  c.max_line_bytes = *max_line_bytes;
  c.max_history_bytes = *max_history_bytes;
  c.max_tool_result_text_bytes = *max_tool_result_text_bytes;
  c.max_context_tokens = *max_context_tokens;
  c.max_handoffs = *max_handoffs;
  c.max_parallel_tools = *max_parallel_tools;
  c.max_pending_permissions = *max_pending_permissions;
  c.max_rounds = *max_rounds;
  c.max_output_tokens = *max_output_tokens;
  c.max_token_recoveries = *max_token_recoveries;
  c.mcp_restart_max_attempts = *mcp_restart_max_attempts;
  c.stop_max_rejections = *stop_max_rejections;
  c.require_reply = *require_reply != 0;
  // The variable is negative and the field positive, so NO_HINTS=0, the default, turns hints on.
  c.hints = *no_hints == 0;
  c.prompt_caching = *prompt_caching != 0;
  c.thinking_summary = *summary;
  c.thinking_effort = *effort;
  // Comes last because its rules compare fields with one another and need all of them filled in.
  if (auto ok = c.validate(); !ok) return std::unexpected(std::move(ok.error()));
  return c;
}

std::expected<void, std::string> Config::validate() const {
  using std::to_string;
  if (max_output_tokens == 0) return std::unexpected("config: TW_AGENT_MAX_OUTPUT_TOKENS must be >= 1");
  // Equality fails too: 65536 context tokens with 65536 output tokens would leave nothing for the
  // input.
  if (max_context_tokens <= max_output_tokens) {
    return std::unexpected("config: TW_AGENT_MAX_CONTEXT_TOKENS (" + to_string(max_context_tokens) +
                           ") must be > TW_AGENT_MAX_OUTPUT_TOKENS (" + to_string(max_output_tokens) +
                           ") — the context window must leave room for the response");
  }
  if (max_history_bytes < 4096) return std::unexpected("config: TW_AGENT_MAX_HISTORY_BYTES must be >= 4096");
  // A separate test from the fixed floor above, because this bound follows kMaxPromptBytes and its
  // message shows both numbers.
  if (max_history_bytes < kMaxPromptBytes) {
    return std::unexpected("config: TW_AGENT_MAX_HISTORY_BYTES (" + to_string(max_history_bytes) +
                           ") must be >= MAX_PROMPT_BYTES (" + to_string(kMaxPromptBytes) + ")");
  }
  if (max_line_bytes < 1024) return std::unexpected("config: TW_AGENT_MAX_LINE_BYTES must be >= 1024");
  if (max_tool_result_text_bytes < 1024 || max_tool_result_text_bytes > 8388608) {
    return std::unexpected("config: TW_AGENT_MAX_TOOL_RESULT_TEXT_BYTES must be in 1024..=8388608");
  }
  // Each pair holds "is zero" and the variable's suffix; the first true one is reported. Fields
  // such as max_rounds, max_handoffs and hook_timeout are left out, so zero is accepted for them.
  const std::pair<bool, std::string_view> at_least_one[] = {
      {llm_timeout.count() == 0, "LLM_TIMEOUT_SECS"},
      {tool_timeout.count() == 0, "TOOL_TIMEOUT_SECS"},
      {mcp_init_timeout.count() == 0, "MCP_INIT_TIMEOUT_SECS"},
      {max_parallel_tools == 0, "MAX_PARALLEL_TOOLS"},
      {max_pending_permissions == 0, "MAX_PENDING_PERMISSIONS"},
      {permission_timeout.count() == 0, "PERMISSION_TIMEOUT_SECS"},
      {mcp_restart_max_attempts == 0, "MCP_RESTART_MAX_ATTEMPTS"},
      {mcp_restart_base_ms == 0, "MCP_RESTART_BASE_MS"},
  };
  for (const auto& [zero, name] : at_least_one) {
    if (zero) return std::unexpected(cat({"config: TW_AGENT_", name, " must be >= 1"}));
  }
  // The base is at least 1 by now, so this also rules out a maximum of 0.
  if (mcp_restart_max_ms < mcp_restart_base_ms) {
    return std::unexpected("config: TW_AGENT_MCP_RESTART_MAX_MS must be >= TW_AGENT_MCP_RESTART_BASE_MS");
  }
  if (provider == Provider::Anthropic && thinking_effort &&
      (*thinking_effort == ThinkingEffort::None || *thinking_effort == ThinkingEffort::Minimal)) {
    // The using-declaration at the top of this function hides the namespace's own to_string
    // overloads, so this call finds the one for efforts through the type of its argument.
    return std::unexpected(cat({"config: TW_AGENT_THINKING_EFFORT=", to_string(*thinking_effort),
                                " is not valid for Anthropic providers (allowed: low|medium|high|xhigh|max)"}));
  }
  return {};
}

// ---- base URLs ------------------------------------------------------------------

namespace {
// The host of an http or https URL as written; empty for any other.
std::string_view url_host(std::string_view base_url) {
  std::string_view rest;
  if (base_url.starts_with("https://")) {
    rest = base_url.substr(8);
  } else if (base_url.starts_with("http://")) {
    rest = base_url.substr(7);
  } else {
    return {};
  }
  return rest.substr(0, rest.find_first_of(":/"));
}
}  // namespace

bool is_anthropic_host(std::string_view base_url) {
  return utf8::equals_ignore_ascii_case(url_host(base_url), kAnthropicApiHost);
}

bool is_openai_host(std::string_view base_url) {
  const std::string_view host = url_host(base_url);
  // The leading dot makes the suffix match only at a label boundary, so a host that merely ends in
  // the same letters is not accepted.
  const std::string suffix = cat({".", kOpenAiDomain});
  if (host.empty() || host.size() < suffix.size()) return false;
  return host == kOpenAiApiHost || host.ends_with(suffix);
}

std::optional<std::string> pricing_authority(std::string_view base_url) {
  auto url = platform::url::Url::parse(base_url);
  if (!url) return std::nullopt;
  // Only a plain https URL qualifies: credentials, a query, a fragment or an explicit port each
  // give no result.
  if (url->scheme() != "https" || !url->username().empty() || url->password() || url->query() ||
      url->fragment() || url->port()) {
    return std::nullopt;
  }
  const std::string host = utf8::to_ascii_lower(url->host());
  std::string_view path = url->path();
  while (path.ends_with('/')) path.remove_suffix(1);
  // Trailing slashes are gone by now, so "/v1/" and "/v1" count the same. Each host is accepted
  // only with its own API path; the OpenAI host without "/v1" gives nothing.
  if ((host == kAnthropicApiHost && path.empty()) || (host == kOpenAiApiHost && path == "/v1") ||
      (host == kOpenRouterHost && path == "/api/v1")) {
    // The lowercased host is returned, so differently cased spellings of a URL give the same
    // result.
    return host;
  }
  return std::nullopt;
}

}  // namespace tw_agent::config
