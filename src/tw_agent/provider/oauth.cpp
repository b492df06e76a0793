// The OAuth token source of a Databricks workspace: token cache file and
// its lock, OIDC discovery, refresh, and the browser login with PKCE.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>

#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/hex.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/log.hpp"
#include "platform/net/http.hpp"
#include "platform/net/http_server.hpp"
#include "platform/rt/process.hpp"
#include "platform/rt/rt.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"
#include "tw_agent/provider/client.hpp"
#include "tw_agent/provider/token_source.hpp"

namespace tw_agent::auth {

namespace asio = boost::asio;
namespace http = platform::http;
namespace hs = platform::http_server;
namespace pj = platform::json;
namespace tlog = platform::log;
using types::AgentError;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "tw_agent::auth";
// 1 << 20 is 1,048,576 bytes, the bound given to read_body for each reply of the discovery and
// token endpoints.
constexpr std::size_t kMaxReplyBytes = 1 << 20;
// How often a source looks whether another process's refresh is over.
constexpr std::chrono::milliseconds kLockPoll{20};
// Why a request was not sent: too little of the budget was left to read
// its answer.
constexpr std::string_view kNoTimeToAnswer = "no time left in the refresh budget to wait for an answer";

// The path as a JSON string literal, so quotes, backslashes and control characters in it arrive
// escaped in the error texts.
std::string quoted(const std::filesystem::path& p) { return json(p.string()).dump(); }

// A system time before 1970 counts as 0. Cast straight to unsigned, -1 would become 2^64 - 1, and
// is_usable would then take each token with an expiry for expired.
std::uint64_t unix_now(platform::rt::Clock& clock) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Creates the missing folders of `dir` with mode 0700.
std::error_code make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    // Each prefix is tried in turn: for /a/b that is /, /a and /a/b. EEXIST is the ordinary answer
    // for folders that are there already, and those keep the mode they have.
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  }
  // EEXIST also comes back when the name belongs to a plain file, so the finished path is checked
  // to be a folder.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::optional<std::filesystem::path> home_dir() {
  // An unset and an empty HOME are treated alike: the password entry of the effective user is
  // asked instead.
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::filesystem::path(h);
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return std::filesystem::path(pw->pw_dir);
  }
  return std::nullopt;
}

// Keys and values are encoded one by one before they are joined, so an '&' or '=' inside a token
// cannot be read as a separator of the form.
std::string form(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += platform::url::percent_encode(k);
    out += '=';
    out += platform::url::percent_encode(v);
  }
  return out;
}

// The suffix only keeps the names of temporary files apart. That is why a failing random source
// may be replaced by the time in nanoseconds here, while pkce_pair and random_state return an
// error instead.
std::string random_hex_suffix() {
  std::array<std::uint8_t, 8> bytes{};
  if (platform::crypto::random_bytes(bytes)) return platform::hex::encode(bytes);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return fmt::format("{:x}", ns);
}

struct CacheFields {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_at;
};

// Built on the first call and shared after that. Initialization of a local static is thread-safe,
// which matters because read_cache also runs on the threads of the blocking pool.
const pj::Struct<CacheFields>& cache_decoder() {
  static const auto d = pj::Struct<CacheFields>("CachedToken")
                            .field("access_token", &CacheFields::access_token)
                            .field("refresh_token", &CacheFields::refresh_token)
                            .field("expires_at", &CacheFields::expires_at);
  return d;
}

// One exchange with the token or discovery endpoint: the reply's status,
// headers and body.
struct Reply {
  unsigned status = 0;
  http::Headers headers;
  std::string body;
};

// A request that got no reply; `passing` when trying again may help (a
// network failure, a time-out, a body cut off).
struct SendFailure {
  std::string text;
  bool passing = false;
};

// Makes a single attempt. Whether to go again is left to send_retrying, which looks at `passing`
// when no reply came and at the status when one did.
asio::awaitable<std::expected<Reply, SendFailure>> exchange(http::Client& client, http::Request request) {
  auto sent = co_await client.send(std::move(request));
  if (!sent) {
    const http::Error& e = sent.error();
    // A request that could not even be built would fail the same way again, so it is never
    // passing, whatever else the error reports.
    const bool passing = !e.is_build() && (e.is_timeout() || e.is_connect() || e.is_send());
    co_return std::unexpected(SendFailure{e.chain_text(), passing});
  }
  Reply out;
  out.status = sent->status();
  out.headers = sent->headers();
  auto body = co_await sent->read_body(kMaxReplyBytes);
  if (!body) {
    // With a 2xx the body is the answer itself, so losing it is a failure. With other statuses the
    // status alone is enough for the callers to go on.
    if (out.status >= 200 && out.status <= 299) {
      co_return std::unexpected(SendFailure{body.error().chain_text(), body.error().is_timeout() || body.error().is_body()});
    }
    co_return out;  // an error body that cannot be read counts as empty
  }
  out.body = std::move(*body);
  co_return out;
}

// Tells send_retrying which replies are worth another try. Other 4xx statuses are final: the same
// request would be answered the same way.
bool passing_status(unsigned status) { return status == 429 || (status >= 500 && status <= 599); }

// What a refusing endpoint said: its `error` and `error_description` when
// the body names them, else the status and the body; bounded and masked.
std::string endpoint_error_text(unsigned status, std::string_view body) {
  // A body of {"error":"invalid_grant","error_description":"expired"} yields "invalid_grant:
  // expired". A body that is not a JSON object, or whose `error` is not a string, falls through to
  // the status text below.
  if (auto doc = pj::parse(body); doc && doc->is_object()) {
    auto error = doc->find("error");
    if (error != doc->end() && error->is_string()) {
      std::string text = error->get<std::string>();
      auto description = doc->find("error_description");
      if (description != doc->end() && description->is_string()) text += ": " + description->get<std::string>();
      return tlog::peer_text(text);
    }
  }
  std::string text = http::status_text(status);
  // The body may hold any bytes, so it is made valid UTF-8 before it joins the text; an empty body
  // leaves the status alone, without a trailing colon.
  if (!body.empty()) text += ": " + platform::utf8::decode_lossy(body);
  return tlog::peer_text(text);
}

// The error a token endpoint's refusal names, if any.
std::optional<std::string> endpoint_error_code(std::string_view body) {
  // The code is returned as it was sent, because token_request compares it with "invalid_grant".
  // An empty optional never equals that text, so a body that is not JSON does not by itself count
  // as a lost grant.
  auto doc = pj::parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto error = doc->find("error");
  if (error == doc->end() || !error->is_string()) return std::nullopt;
  return error->get<std::string>();
}

// At most 200 characters of a callback parameter, control characters as blanks.
std::string callback_text(const std::string& raw) {
  // Decoding first leaves valid UTF-8, and the loop below relies on that when it takes the length
  // of a character from its first byte.
  const std::string value = platform::utf8::decode_lossy(raw);
  std::string text;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < value.size() && chars < 200;) {
    const auto lead = static_cast<unsigned char>(value[i]);
    // A first byte of 0x41 means one byte, 0xC3 two, 0xE2 three and 0xF0 four. The limit of 200
    // counts characters, so the text can take up to 800 bytes.
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::string_view ch(value.data() + i, std::min(len, value.size() - i));
    const bool c0 = lead < 0x20 || lead == 0x7F;
    // The control characters U+0080 to U+009F are encoded as C2 80 to C2 9F. Both bytes are
    // replaced by one blank, so C2 85 becomes a single ' '.
    const bool c1 = len == 2 && lead == 0xC2 && static_cast<unsigned char>(ch[1]) <= 0x9F;
    if (c0 || c1) {
      text += ' ';
    } else {
      text += ch;
    }
    i += ch.size();
    ++chars;
  }
  return text;
}

// One try for the lock beside the cache, without waiting: the lock, or why
// not (busy while another holder has it). The cache's folder is made when
// it is missing (the first login). A job of the blocking pool.
std::expected<platform::fs::FileLock, platform::fs::LockError> try_lock(const std::filesystem::path& path) {
  auto lock = platform::fs::FileLock::try_acquire(path);
  // Only a missing folder leads on to a second try. A busy lock and other errors go back at once,
  // so that take_lock can tell them apart.
  if (lock || lock.error().code != std::errc::no_such_file_or_directory) return lock;
  if (auto ec = make_private_dirs(path.parent_path())) {
    platform::fs::LockError e;
    e.code = ec;
    return std::unexpected(e);
  }
  return platform::fs::FileLock::try_acquire(path);
}

// The pool jobs of the file work, as plain functions: a job's lambda built
// inside a coroutine frame is destroyed twice by g++ 12.
asio::awaitable<std::expected<std::expected<platform::fs::FileLock, platform::fs::LockError>, platform::rt::JoinError>>
try_lock_off_thread(
    std::filesystem::path path) {
  // The job owns its copy of the path. The outer expected says whether the job ran, the inner one
  // whether the lock was had; take_lock checks both.
  return platform::rt::spawn_blocking([path = std::move(path)] { return try_lock(path); });
}


}  // namespace

// A token stops counting as usable 60 seconds before it expires. With expires_at 1000 it is usable
// at 939 (999 < 1000) but not at 940. The first comparison keeps now + 60 from wrapping round. A
// token without an expiry stays usable here until a caller reports it rejected through
// refresh_now.
bool is_usable(const CachedToken& token, std::uint64_t now) {
  if (!token.expires_at) return true;
  return now <= UINT64_MAX - 60 && now + 60 < *token.expires_at;
}

// Names the cache file, so processes with the same settings share one login and one lock. The hash
// covers the discovery URL, the client id and the scopes in their given order: "a,b" and "b,a"
// give different files. Changing this text would leave existing logins unfound.
std::string cache_key(const PkceOAuthConfig& config) {
  std::string text = config.discovery_url + "|" + config.client_id + "|";
  for (std::size_t i = 0; i < config.scopes.size(); ++i) {
    if (i) text += ',';
    text += config.scopes[i];
  }
  return platform::crypto::sha256_hex(text);
}

// The layout is written by hand with a fixed key order, while each value goes through the JSON
// writer for its escaping. Absent values become null. The key names must stay the same as in
// cache_decoder.
std::string format_cache(const CachedToken& token) {
  const json refresh = token.refresh_token ? json(*token.refresh_token) : json(nullptr);
  const json expires = token.expires_at ? json(*token.expires_at) : json(nullptr);
  return "{\n  \"access_token\": " + json(token.access_token).dump() + ",\n  \"refresh_token\": " + refresh.dump() +
         ",\n  \"expires_at\": " + expires.dump() + "\n}";
}

// A missing, unreadable or undecodable file gives the same empty result, so the callers treat a
// damaged cache as no cache. The read blocks; coroutines reach it through read_cache_off_thread.
std::optional<CachedToken> read_cache(const std::filesystem::path& path) {
  platform::fs::SecretReadOptions options;
  // Owner-only bits are fine as they are; anything looser is reset to 0600.
  options.accepted_modes = {0000, 0100, 0200, 0300, 0400, 0500, 0600, 0700};
  options.repair_mode = 0600;
  auto text = platform::fs::read_secret_file(path, options);
  if (!text) return std::nullopt;
  auto fields = pj::decode_text(*text, cache_decoder());
  if (!fields) return std::nullopt;
  return CachedToken{std::move(fields->access_token), std::move(fields->refresh_token), fields->expires_at};
}

namespace {

asio::awaitable<std::expected<std::optional<CachedToken>, platform::rt::JoinError>> read_cache_off_thread(
    std::filesystem::path path) {
  return platform::rt::spawn_blocking([path = std::move(path)] { return read_cache(path); });
}

// The cache file written whole: a private temporary file beside it, synced,
// renamed over it. The system's error text on failure.
std::expected<void, std::string> write_cache_file(const std::filesystem::path& path, const std::string& text) {
  const auto dir = path.parent_path();
  if (dir.empty()) return std::unexpected(std::string("oauth cache path has no parent directory"));
  if (auto ec = make_private_dirs(dir)) return std::unexpected(ec.message());
  std::string name = path.filename().string();
  // Only the name of the temporary file changes here; the cache still ends up under `path` itself.
  if (!platform::utf8::is_valid(name)) name = "oauth-cache";
  platform::fs::AtomicWriteOptions write;
  write.mode = 0600;
  // The random part gives each writer a temporary file of its own, so two writers do not fill the
  // same one before the rename.
  write.temp_name = "." + name + "." + random_hex_suffix() + ".tmp";
  if (auto r = platform::fs::atomic_write(path, text, write); !r) return std::unexpected(r.error().code.message());
  return {};
}

asio::awaitable<std::expected<std::expected<void, std::string>, platform::rt::JoinError>> write_cache_off_thread(
    std::filesystem::path path, std::string text) {
  return platform::rt::spawn_blocking(
      [path = std::move(path), text = std::move(text)] { return write_cache_file(path, text); });
}

}  // namespace

std::expected<CachedToken, AgentError> token_from_response(const json& reply, std::optional<std::string> previous,
                                                           std::uint64_t now) {
  auto access = reply.is_object() ? reply.find("access_token") : reply.end();
  if (!reply.is_object() || access == reply.end() || !access->is_string() || access->get_ref<const std::string&>().empty()) {
    return std::unexpected(AgentError::llm("oauth: token response missing/empty access_token"));
  }
  CachedToken out;
  out.access_token = access->get<std::string>();
  auto refresh = reply.find("refresh_token");
  // A server may leave out the refresh token when it does not replace it. The previous one is then
  // carried over; without that the next refresh would have nothing to send.
  out.refresh_token = refresh != reply.end() && refresh->is_string() ? std::optional(refresh->get<std::string>())
                                                                     : std::move(previous);
  auto expires = reply.find("expires_in");
  // A negative, fractional or textual expires_in is ignored, which leaves the token without an
  // expiry rather than refusing it.
  if (expires != reply.end() && (expires->is_number_unsigned() ||
                                 (expires->is_number_integer() && expires->get<std::int64_t>() >= 0))) {
    const auto seconds = expires->get<std::uint64_t>();
    // With now 1000 and expires_in 3600 the expiry is 4600, and is_usable accepts the token up to
    // 4539. A sum that would overflow is dropped, and the token then has no expiry.
    if (seconds <= UINT64_MAX - now) out.expires_at = now + seconds;
  }
  return out;
}

std::expected<PkcePair, AgentError> pkce_pair() {
  // 48 bytes divide evenly by 3, so their base64 form is exactly 64 characters, inside the 43 to
  // 128 that PKCE allows for a verifier.
  std::array<std::uint8_t, 48> bytes{};
  if (auto r = platform::crypto::random_bytes(bytes); !r) {
    return std::unexpected(AgentError::llm("pkce rng: " + r.error().message()));
  }
  PkcePair out;
  out.verifier = platform::base64::encode_url(bytes);
  // The hash is taken over the encoded text, not over the 48 raw bytes, because that text is what
  // is sent later as code_verifier and what the server hashes to compare.
  const auto digest = platform::crypto::sha256(out.verifier);
  out.challenge = platform::base64::encode_url(std::span<const std::uint8_t>(digest.data(), digest.size()));
  return out;
}

// A fresh value of 128 random bits for each login. It travels out in the authorization URL and has
// to come back unchanged in the callback, where callback_outcome compares the two.
std::expected<std::string, AgentError> random_state() {
  std::array<std::uint8_t, 16> bytes{};
  if (auto r = platform::crypto::random_bytes(bytes); !r) {
    return std::unexpected(AgentError::llm("state rng: " + r.error().message()));
  }
  return platform::base64::encode_url(bytes);
}

CallbackOutcome callback_outcome(const std::map<std::string, std::string>& query, std::string_view expected_state) {
  auto code = query.find("code");
  auto state = query.find("state");
  // A code counts only together with a state, and the state must match. A code that comes without
  // one falls through and ends as "missing code", unless the query also names an error.
  if (code != query.end() && state != query.end()) {
    if (state->second != expected_state) return {AgentError::llm("state mismatch")};
    return {code->second};
  }
  if (auto error = query.find("error"); error != query.end()) {
    // The server's error and what it says of it, each at most 200
    // characters with control characters as blanks.
    std::string text = callback_text(error->second);
    if (auto description = query.find("error_description"); description != query.end()) {
      text += ": " + callback_text(description->second);
    }
    return {AgentError::llm(tlog::peer_text(text))};
  }
  return {AgentError::llm("missing code")};
}

std::string authorization_url(const PkceOAuthConfig& config, const OidcEndpoints& endpoints,
                              std::string_view redirect_uri, std::string_view state, std::string_view challenge) {
  std::string scopes;
  // Scopes are separated by blanks here, as OAuth wants them, whereas cache_key joins them with
  // commas; the two texts serve different ends and need not agree.
  for (std::size_t i = 0; i < config.scopes.size(); ++i) {
    if (i) scopes += ' ';
    scopes += config.scopes[i];
  }
  using platform::url::percent_encode;
  const std::string& endpoint = endpoints.authorization_endpoint;
  std::string_view join = "?";
  // The endpoint may carry a query already: "/auth" is joined with "?", "/auth?x=1" with "&", and
  // "/auth?" or "/auth?x=1&" with nothing.
  if (endpoint.find('?') != std::string::npos) join = endpoint.ends_with('?') || endpoint.ends_with('&') ? "" : "&";
  return fmt::format(
      "{}{}response_type=code&client_id={}&redirect_uri={}&scope={}&state={}&code_challenge={}&code_challenge_method=S256",
      endpoint, join, percent_encode(config.client_id), percent_encode(redirect_uri), percent_encode(scopes),
      percent_encode(state), percent_encode(challenge));
}

void open_in_browser(const std::string& url) {
  platform::process::Command cmd;
  cmd.program = "xdg-open";
  cmd.args = {url};
  cmd.stdout_mode = platform::process::Stdio::Null;
  cmd.stderr_mode = platform::process::Stdio::Null;
  cmd.new_session = true;
  auto child = platform::process::Child::spawn(cmd);
  // A browser that cannot be started is no error: browser_pkce_flow has given out the URL before
  // it calls this, and the login goes on waiting for the callback.
  if (!child) return;
  // Reaped on a thread of its own so that nothing waits for the browser.
  std::thread([c = std::move(*child)]() mutable { (void)c.wait_blocking(); }).detach();
}

// ---------------------------------------------------------------- the source

struct PkceOAuthTokenSource::Impl {
  // Members are initialized in the order they are declared, and this list depends on it: lock_path
  // is derived from the finished cache_path, not from the moved-from `path`, and clock reads the
  // finished `options`. A cache file x.json gets the lock x.lock beside it. A clock given in the
  // options is held by reference and must outlive the source.
  Impl(asio::any_io_executor ex, http::Client c, PkceOAuthConfig cfg, std::filesystem::path path, OAuthOptions o)
      : executor(std::move(ex)), client(std::move(c)), config(std::move(cfg)), cache_path(std::move(path)),
        lock_path(std::filesystem::path(cache_path).replace_extension(".lock")), options(std::move(o)),
        clock(options.clock ? *options.clock : platform::rt::real_clock()) {}

  using TimePoint = platform::rt::Clock::time_point;

  // A refresh token the server refused, and the error that said so: the
  // login it belongs to is gone, and asking again would only say so again.
  struct Refused {
    // Kept so that lost_login can tell the refused token from a different one that a later login,
    // perhaps in another process, has put into the cache file.
    std::string refresh_token;
    AgentError error;
  };

  // A failed token request; `grant_gone` when the server refused the grant
  // (the login is lost), else a passing failure.
  struct TokenFailure {
    AgentError error;
    bool grant_gone = false;
  };

  // A refresh of this process: its budget, and how it ended (nothing while
  // it runs or when it brought a token).
  struct Refresh {
    // Callers that arrive while the refresh runs cut their own deadline down to this one.
    TimePoint deadline;
    bool running = true;
    std::optional<AgentError> failure;
  };
  // Marks a refresh ended, however its call ends.
  struct RefreshRun {
    std::shared_ptr<Refresh> refresh;
    // Runs when obtain's frame goes away, so the flag is cleared on success, on each error return
    // and when the coroutine is destroyed half way. The shared pointer keeps the record alive for
    // waiters after latest_refresh has moved on.
    ~RefreshRun() { refresh->running = false; }
  };

  asio::any_io_executor executor;
  http::Client client;
  PkceOAuthConfig config;
  std::filesystem::path cache_path;
  std::filesystem::path lock_path;
  OAuthOptions options;
  platform::rt::Clock& clock;
  // obtain holds it from its first look at `token` to its end, and interactive_login while it
  // saves. Once the source is built, `token` and `refused` change only under it, so a new caller
  // of save must hold it too.
  platform::rt::Mutex mutex;
  std::optional<CachedToken> token;
  std::optional<Refused> refused;
  // The latest refresh begun (under `mutex`).
  std::shared_ptr<Refresh> latest_refresh;

  std::uint64_t now() const { return unix_now(clock); }

  // Flattens both layers of failure: a pool job that did not run looks the same to obtain as a
  // file that is not there.
  asio::awaitable<std::optional<CachedToken>> load() {
    auto read = co_await read_cache_off_thread(cache_path);
    if (!read) co_return std::nullopt;
    co_return std::move(*read);
  }

  // Writes the cache file, then keeps the token in memory.
  asio::awaitable<std::expected<void, AgentError>> save(const CachedToken& fresh) {
    // The file comes first. When it cannot be written, `token` keeps its old value and the caller
    // gets the error with the path in it. Callers hold both the mutex and the lock beside the
    // cache.
    auto written = co_await write_cache_off_thread(cache_path, format_cache(fresh));
    std::string why;
    if (!written) {
      why = written.error().message();
    } else if (!*written) {
      why = written->error();
    } else {
      token = fresh;
      co_return std::expected<void, AgentError>();
    }
    co_return std::unexpected(AgentError::llm(fmt::format("oauth cache write {}: {}", quoted(cache_path), why)));
  }

  // Waits for the lock beside the cache, without holding the io thread,
  // until `deadline`.
  asio::awaitable<std::expected<platform::fs::FileLock, AgentError>> take_lock(TimePoint deadline) {
    while (true) {
      auto tried = co_await try_lock_off_thread(lock_path);
      if (tried && *tried) co_return std::move(**tried);
      // Only a busy lock is worth waiting for. A job that did not run or any other lock error ends
      // the wait at once with its own text.
      if (!tried || tried->error().kind != platform::fs::LockError::Kind::busy) {
        const std::string why = tried ? tried->error().message() : tried.error().message();
        co_return std::unexpected(AgentError::llm(fmt::format("oauth cache lock {}: {}", quoted(lock_path), why)));
      }
      // Gives up when the next look would fall on or after the deadline: with 15 ms left and a
      // poll of 20 ms it does not sleep again. The check comes after the try, so a free lock is
      // still taken when the deadline has already passed.
      if (clock.now() + kLockPoll >= deadline) {
        co_return std::unexpected(AgentError::llm(
            fmt::format("oauth cache lock {}: another process is still refreshing the Databricks login; try again",
                        quoted(lock_path))));
      }
      co_await clock.sleep_for(kLockPoll);
    }
  }

  // One request, tried again after a network failure, a time-out, a 429
  // or a 5xx with the transport's backoff (or the wait the server asks
  // for) while attempts and the budget last. The last reply, whatever its
  // status, or why none came.
  asio::awaitable<std::expected<Reply, std::string>> send_retrying(const std::function<http::Request()>& make,
                                                                   TimePoint deadline) {
    for (unsigned attempt = 1;; ++attempt) {
      // Rounded up, so 0.4 ms left counts as 1 ms instead of 0.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.now());
      if (left < options.answer_time) co_return std::unexpected(std::string(kNoTimeToAnswer));
      // Built anew for each attempt, because the request is moved into exchange and is gone
      // afterwards.
      http::Request request = make();
      // The attempt gets what is left of the budget, capped by exchange_timeout: with 4 s left and
      // a cap of 10 s it gets 4 s. std::clamp needs its bounds in order, so exchange_timeout must
      // be at least 1 ms.
      request.with_timeout(std::clamp(left, std::chrono::milliseconds(1),
                                      std::chrono::duration_cast<std::chrono::milliseconds>(options.exchange_timeout)));
      auto reply = co_await exchange(client, std::move(request));
      std::optional<std::chrono::milliseconds> asked;
      std::string what;
      if (!reply) {
        if (!reply.error().passing) co_return std::unexpected(std::move(reply.error().text));
        what = reply.error().text;
      } else if (passing_status(reply->status)) {
        asked = llm::retry_wait(reply->status, llm::parse_retry_after_header(reply->headers, clock.system_now()));
        what = http::status_text(reply->status);
      } else {
        co_return std::move(*reply);
      }
      // A wait asked for by the server goes before the backoff. The backoff counts from 0, so the
      // first failure passes 0 and the second 1.
      const auto wait = asked ? *asked : llm::backoff_wait(attempt - 1);
      // The wait must also leave room for an answer. With 3 s left, a wait of 2 s and an
      // answer_time of 1.5 s, the sum of 3.5 s is past the deadline, so it stops now instead of
      // sleeping for nothing.
      if (attempt >= llm::kMaxAttempts || clock.now() + wait + options.answer_time > deadline) {
        // A 429 or 5xx that outlasts the attempts is returned as a reply, not as an error, so the
        // caller can word the failure from its status and body.
        if (reply) co_return std::move(*reply);
        co_return std::unexpected(std::move(reply.error().text));
      }
      tlog::warn(kLogTarget, "oauth request failed, retrying",
                 {{"attempt", std::to_string(attempt)},
                  {"max_attempts", std::to_string(llm::kMaxAttempts)},
                  {"error", tlog::peer_text(what)}});
      co_await clock.sleep_for(wait);
    }
  }

  // Nothing is kept between calls: each refresh and each login asks the discovery URL again, and
  // in a refresh the time this takes comes out of the same deadline as the token request after it.
  asio::awaitable<std::expected<OidcEndpoints, AgentError>> endpoints(TimePoint deadline) {
    const std::string url = config.discovery_url;
    const std::function<http::Request()> make = [&url] { return http::Request::get(url); };
    auto reply = co_await send_retrying(make, deadline);
    if (!reply) co_return std::unexpected(AgentError::llm("oauth discovery: " + reply.error()));
    if (reply->status < 200 || reply->status > 299) {
      co_return std::unexpected(AgentError::llm(
          "oauth discovery status: " + http::Error::make_status(config.discovery_url, reply->status).message()));
    }
    auto doc = pj::parse(reply->body);
    if (!doc) co_return std::unexpected(AgentError::llm("oauth discovery json: " + doc.error().message()));
    // A document that is not an object, a missing key and a value of another type all come out as
    // empty, and the checks below report them as missing.
    auto text = [&](std::string_view key) -> std::optional<std::string> {
      if (!doc->is_object()) return std::nullopt;
      auto it = doc->find(key);
      if (it == doc->end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto authorization = text("authorization_endpoint");
    if (!authorization) co_return std::unexpected(AgentError::llm("oauth discovery: authorization_endpoint missing"));
    auto token_endpoint = text("token_endpoint");
    if (!token_endpoint) co_return std::unexpected(AgentError::llm("oauth discovery: token_endpoint missing"));
    co_return OidcEndpoints{std::move(*authorization), std::move(*token_endpoint)};
  }

  // POST of a form to the token endpoint; `step` names it in the texts
  // ("refresh", "exchange"). Only a 400 or 401, or an invalid_grant,
  // says the grant is gone.
  asio::awaitable<std::expected<CachedToken, TokenFailure>> token_request(const std::string& url, std::string body,
                                                                          std::string_view step,
                                                                          std::optional<std::string> previous,
                                                                          TimePoint deadline) {
    // Both are captured by reference because `make` may run several times. `body` lives in this
    // coroutine's frame; `url` belongs to the caller, who must keep it alive until the request is
    // over.
    const std::function<http::Request()> make = [&url, &body] {
      http::Request request = http::Request::post(url, body);
      request.header("content-type", "application/x-www-form-urlencoded");
      return request;
    };
    auto reply = co_await send_retrying(make, deadline);
    if (!reply) co_return std::unexpected(TokenFailure{AgentError::llm(fmt::format("oauth {}: {}", step, reply.error()))});
    if (reply->status < 200 || reply->status > 299) {
      // A 403 whose body names invalid_grant counts as gone, and so does a plain 400. A 503 with a
      // page of HTML does not, so obtain keeps the cached login and a later call can try again.
      const bool gone =
          reply->status == 400 || reply->status == 401 || endpoint_error_code(reply->body) == "invalid_grant";
      AgentError error =
          AgentError::llm(fmt::format("oauth {} failed: {}", step, endpoint_error_text(reply->status, reply->body)));
      co_return std::unexpected(TokenFailure{std::move(error), gone});
    }
    auto doc = pj::parse(reply->body);
    if (!doc) {
      co_return std::unexpected(
          TokenFailure{AgentError::llm(fmt::format("oauth {} json: {}", step, doc.error().message()))});
    }
    // The time is read after the reply has come, so expires_in counts from its arrival and not
    // from the start of the attempts.
    auto token_set = token_from_response(*doc, std::move(previous), now());
    if (!token_set) co_return std::unexpected(TokenFailure{std::move(token_set.error())});
    co_return std::move(*token_set);
  }

  asio::awaitable<std::expected<CachedToken, TokenFailure>> refresh(const OidcEndpoints& ep, const std::string& rt,
                                                                    TimePoint deadline) {
    std::string body = form({{"grant_type", "refresh_token"}, {"refresh_token", rt}, {"client_id", config.client_id}});
    std::optional<std::string> previous = rt;
    const std::string_view step = "refresh";
    co_return co_await token_request(ep.token_endpoint, std::move(body), step, std::move(previous), deadline);
  }

  asio::awaitable<std::expected<CachedToken, AgentError>> browser_pkce_flow(const OidcEndpoints& ep);

  // The error of a login that cannot be refreshed with `refresh_token`:
  // none there, or one the server refused already.
  std::optional<AgentError> lost_login(const std::optional<std::string>& refresh_token) const {
    // Answers without any request. A refresh token that differs from the refused one gives an
    // empty result, which lets a login made elsewhere be tried.
    if (!refresh_token) return AgentError::llm_auth(std::string(kLoginLostText));
    if (refused && refused->refresh_token == *refresh_token) return refused->error;
    return std::nullopt;
  }

  // bearer (no `rejected`) and refresh_now: a token that is usable, or that
  // differs from the one the server rejected; else a refresh under the
  // lock that every process of the cache takes.
  asio::awaitable<TokenResult> obtain(std::optional<std::string> rejected) {
    // A caller that comes while a refresh runs waits for that refresh: its
    // budget is this caller's too, and so is its failure (one refresh, one
    // budget for the whole process, not a new one for each waiter in turn).
    const std::shared_ptr<Refresh> at_arrival = latest_refresh;
    // Noted before waiting for the mutex: by the time this caller gets it, that refresh has ended
    // and its flag is down.
    const bool was_running = at_arrival && at_arrival->running;
    TimePoint deadline = clock.now() + options.refresh_budget;
    if (was_running) deadline = std::min(deadline, at_arrival->deadline);
    auto guard = co_await mutex.lock();
    // After a rejection, any other token text will do, whatever its expiry. If two requests are
    // both refused with token A, the first refreshes to B; the second then finds B in memory, sees
    // that it differs from A and takes it without another refresh.
    auto fits = [&](const CachedToken& t) { return rejected ? t.access_token != *rejected : is_usable(t, now()); };
    if (token && fits(*token)) co_return token->access_token;
    // Read only when the token in memory does not fit. Another process may have refreshed or
    // logged in meanwhile, and its token saves a request.
    const std::optional<CachedToken> seen = co_await load();
    if (seen && fits(*seen)) {
      token = seen;
      co_return token->access_token;
    }
    if (!seen && !token) co_return std::unexpected(AgentError::llm_auth(std::string(kNoLoginText)));
    auto newest_refresh = [&](const std::optional<CachedToken>& file) {
      // The refresh token in the file goes before the one in memory, since another process may
      // have replaced it. Memory serves when the file is missing or holds none.
      return file && file->refresh_token ? file->refresh_token : token ? token->refresh_token : std::nullopt;
    };
    if (auto lost = lost_login(newest_refresh(seen))) co_return std::unexpected(std::move(*lost));
    // A refresh this caller waited for failed: another one now would only
    // spend a budget of its own on the same fault.
    if (latest_refresh && (latest_refresh != at_arrival || was_running) && latest_refresh->failure)
      co_return std::unexpected(*latest_refresh->failure);

    // A failure that was already over when this caller arrived does not stop it from getting here
    // and trying again. A new record is made instead of resetting the old one, because waiters
    // still compare against the pointer they noted on arrival.
    latest_refresh = std::make_shared<Refresh>(Refresh{deadline});
    const RefreshRun run{latest_refresh};
    // Each error return from here on goes through this, so callers waiting on the mutex find the
    // failure and return it instead of starting a refresh of their own.
    auto failed = [&run](AgentError error) {
      run.refresh->failure = error;
      return std::unexpected(std::move(error));
    };
    // Taken after the mutex, the same order as in interactive_login, and held to the end of the
    // call, so that reading the file again, the refresh and the save are one step to other
    // processes.
    auto lock = co_await take_lock(deadline);
    if (!lock) co_return failed(std::move(lock.error()));
    // Another process may have refreshed while this one waited: its token
    // is used as it is.
    const std::optional<CachedToken> current = co_await load();
    if (current && fits(*current)) {
      token = current;
      co_return token->access_token;
    }
    // Worked out again from the file as it is under the lock. The value from before the wait may
    // have been used up by another process's refresh.
    const std::optional<std::string> rt = newest_refresh(current);
    // Past this check `rt` holds a value, which the refresh below relies on when it dereferences
    // it.
    if (auto lost = lost_login(rt)) co_return failed(std::move(*lost));
    auto ep = co_await endpoints(deadline);
    if (!ep) co_return failed(std::move(ep.error()));
    auto fresh = co_await refresh(*ep, *rt, deadline);
    if (!fresh) {
      const std::string why = fresh.error().error.detail();
      if (fresh.error().grant_gone) {
        tlog::warn(kLogTarget, "oauth refresh refused; the Databricks login is lost", {{"error", why}});
        AgentError error = AgentError::llm_auth(fmt::format("{} ({})", kLoginLostText, why));
        // The tokens in memory and in the file stay as they are. Later calls that need a refresh
        // with the same refresh token stop at lost_login with this error, without a request, until
        // a different one appears or interactive_login clears it.
        refused = Refused{*rt, error};
        co_return failed(std::move(error));
      }
      tlog::warn(kLogTarget, "oauth refresh failed; the cached login is kept", {{"error", why}});
      co_return failed(std::move(fresh.error().error));
    }
    if (auto saved = co_await save(*fresh); !saved) co_return failed(std::move(saved.error()));
    co_return fresh->access_token;
  }
};

hs::Handler callback_handler(std::shared_ptr<CallbackSlot> slot) {
  return [slot](hs::Request req) -> asio::awaitable<hs::Response> {
    // Browsers also ask for things such as an icon. Those requests are answered here and leave the
    // slot untouched for the real callback.
    if (req.path() != "/") co_return hs::Response::text(404, "Not Found");
    if (req.method != "GET") co_return hs::Response::text(405, "Method Not Allowed");
    std::map<std::string, std::string> query;
    // When a parameter is repeated, the last value wins.
    for (auto& [k, v] : platform::url::parse_form_query(req.query().value_or(""))) query[k] = v;
    CallbackOutcome outcome = callback_outcome(query, slot->expected_state);
    // Copied out first, because the outcome is moved into the channel below while the page is
    // still needed for the response.
    const std::string page(outcome.page());
    if (slot->sender) {
      // The channel carries one outcome. The sender is taken out of the slot before it is used, so
      // a reload of the page finds the slot empty and just gets its page again.
      auto sender = std::move(*slot->sender);
      slot->sender.reset();
      (void)sender.send(std::move(outcome));
    }
    co_return hs::Response::html(200, page);
  };
}

asio::awaitable<std::expected<CachedToken, AgentError>> PkceOAuthTokenSource::Impl::browser_pkce_flow(
    const OidcEndpoints& ep) {
  auto pair = pkce_pair();
  if (!pair) co_return std::unexpected(std::move(pair.error()));
  auto state = random_state();
  if (!state) co_return std::unexpected(std::move(state.error()));
  auto [sender, receiver] = platform::rt::oneshot<CallbackOutcome>();
  auto slot = std::make_shared<CallbackSlot>();
  slot->sender.emplace(std::move(sender));
  // Set before the server starts, since the handler reads it with the first callback.
  slot->expected_state = *state;

  hs::Options listen;
  listen.address = "127.0.0.1";
  // Port 0 lets the system choose a free one. The redirect URI therefore has to be built from
  // server->port() after the start, and the server must be listening before the URL is given out.
  listen.port = 0;
  auto server = hs::Server::start(executor, listen, callback_handler(slot));
  if (!server) co_return std::unexpected(AgentError::llm("oauth callback bind: " + server.error()));
  // The listener closes when this flow ends, whichever way.
  const std::string redirect_uri = "http://localhost:" + std::to_string(server->port());
  const std::string url = authorization_url(config, ep, redirect_uri, *state, pair->challenge);
  const std::string notice =
      "Opening browser for authentication. If it doesn't open, visit:\n  " + url + "\n";
  // The notice goes out before the browser is opened, so the user has the URL even when no browser
  // appears.
  if (options.print) {
    options.print(notice);
  } else {
    std::fputs(notice.c_str(), stderr);
  }
  if (options.open_browser) {
    options.open_browser(url);
  } else {
    open_in_browser(url);
  }

  // Three layers are checked in turn: an empty outer result means the wait ran out, an empty inner
  // one that the sender went away without sending, and only then does the outcome itself say how
  // the login went.
  auto waited = co_await platform::rt::with_timeout(clock, options.callback_wait, receiver.recv());
  if (!waited) co_return std::unexpected(AgentError::llm("oauth: browser auth timed out"));
  if (!*waited) co_return std::unexpected(AgentError::llm("oauth: callback sender dropped"));
  CallbackOutcome outcome = std::move(**waited);
  if (!outcome.ok()) co_return std::unexpected(AgentError::llm("oauth callback: " + outcome.failure()));

  // redirect_uri has to be the same text as in the authorization URL, and code_verifier the text
  // whose hash was sent there as the challenge; otherwise the server refuses the code.
  std::string body = form({{"grant_type", "authorization_code"},
                           {"code", outcome.code()},
                           {"redirect_uri", redirect_uri},
                           {"code_verifier", pair->verifier},
                           {"client_id", config.client_id}});
  const std::string_view step = "exchange";
  std::optional<std::string> previous;
  // A new budget starts here. The one interactive_login gave to discovery may have run out while
  // the user was in the browser.
  const TimePoint deadline = clock.now() + options.refresh_budget;
  auto exchanged = co_await token_request(ep.token_endpoint, std::move(body), step, std::move(previous), deadline);
  // Only the error is passed on. A refused code says nothing about a login that is already cached,
  // so grant_gone is dropped.
  if (!exchanged) co_return std::unexpected(std::move(exchanged.error().error));
  co_return std::move(*exchanged);
}

std::expected<std::shared_ptr<PkceOAuthTokenSource>, AgentError> PkceOAuthTokenSource::create(
    asio::any_io_executor executor, PkceOAuthConfig config, OAuthOptions options) {
  // The folder comes from the configuration first, then from the options, and only then from the
  // home directory, so an unknown home is an error only when neither of the others is set.
  std::filesystem::path base;
  if (config.cache_dir) {
    base = *config.cache_dir;
  } else if (options.default_cache_base) {
    base = *options.default_cache_base;
  } else if (auto home = home_dir()) {
    base = *home / ".config" / "tw-agent" / "oauth";
  } else {
    return std::unexpected(AgentError::llm("oauth cache: home directory not found"));
  }
  const auto dir = base / config.cache_namespace;
  if (auto ec = make_private_dirs(dir)) {
    return std::unexpected(AgentError::llm(fmt::format("oauth cache dir {}: {}", quoted(dir), ec.message())));
  }
  // Worked out while `config` is still whole; it is moved into the Impl below.
  auto path = dir / (cache_key(config) + ".json");
  auto client = http::Client::create(executor);
  if (!client) return std::unexpected(AgentError::llm("http: " + client.error().chain_text()));
  auto impl = std::make_unique<Impl>(executor, std::move(*client), std::move(config), std::move(path), std::move(options));
  // A plain blocking read. Without a usable file the source starts empty and creation still
  // succeeds; the missing login shows only when obtain is asked for a token.
  impl->token = read_cache(impl->cache_path);
  return std::make_shared<PkceOAuthTokenSource>(std::move(impl));
}

PkceOAuthTokenSource::PkceOAuthTokenSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PkceOAuthTokenSource::~PkceOAuthTokenSource() = default;

const std::filesystem::path& PkceOAuthTokenSource::cache_path() const { return impl_->cache_path; }
const std::filesystem::path& PkceOAuthTokenSource::lock_path() const { return impl_->lock_path; }
std::optional<CachedToken> PkceOAuthTokenSource::in_memory() const { return impl_->token; }

asio::awaitable<TokenResult> PkceOAuthTokenSource::bearer() {
  // With nothing rejected, obtain judges tokens by their expiry.
  std::optional<std::string> rejected;
  co_return co_await impl_->obtain(std::move(rejected));
}

asio::awaitable<TokenResult> PkceOAuthTokenSource::refresh_now(std::string rejected) {
  // The text of the refused token, not a flag, is what lets obtain notice that a newer token is
  // already there.
  std::optional<std::string> token = std::move(rejected);
  co_return co_await impl_->obtain(std::move(token));
}

asio::awaitable<std::expected<void, AgentError>> PkceOAuthTokenSource::interactive_login() {
  Impl& im = *impl_;
  const auto deadline = im.clock.now() + im.options.refresh_budget;
  auto ep = co_await im.endpoints(deadline);
  if (!ep) co_return std::unexpected(std::move(ep.error()));
  // The browser part runs before the mutex is taken, so other callers can still get tokens while
  // the user is logging in.
  auto fresh = co_await im.browser_pkce_flow(*ep);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  auto guard = co_await im.mutex.lock();
  // Not in the middle of another process's refresh, which would write its
  // pair over this one.
  auto lock = co_await im.take_lock(im.clock.now() + im.options.refresh_budget);
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  if (auto saved = co_await im.save(*fresh); !saved) co_return std::unexpected(std::move(saved.error()));
  // Reached only once the new login is saved. An earlier refusal must not answer for it, while a
  // login that failed leaves the refusal in place.
  im.refused.reset();
  co_return std::expected<void, AgentError>();
}

}  // namespace tw_agent::auth
