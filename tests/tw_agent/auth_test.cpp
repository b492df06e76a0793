// The OAuth token source and the browser login against the fake workspace.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "agent_test_util.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/net/http.hpp"
#include "platform/rt/rt.hpp"
#include "platform/url.hpp"
#include "support/fake_llm.hpp"
#include "tw_agent/provider/client.hpp"
#include "tw_agent/provider/token_source.hpp"

namespace {

namespace asio = boost::asio;
using namespace tw_agent::auth;
using namespace std::chrono_literals;
using nlohmann::json;
using tw_agent::types::AgentError;
using tw_agent_test::run_coroutine;
using tw_test::FakeLlm;

constexpr std::uint64_t kNow = 1'700'000'000;  // the ManualClock's system time at start

// A file that can't be opened reads as an empty string. Binary mode keeps the bytes exact for
// comparisons of the cache layout.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mode is set by `chmod` after the write because a new file's bits depend on the umask and an
// existing file keeps its old ones. The temporary stream is already closed by then, so the text is
// on disk when the function returns.
void write_file(const std::filesystem::path& p, const std::string& text, mode_t mode = 0600) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), mode);
}

// A successful connect means that something listens on the loopback port. Tests call it after a
// login has ended to check that the callback listener is gone.
bool port_open(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Takes what follows the first `?` and returns decoded values; if a key is repeated, the last one
// stays.
std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : platform::url::parse_form_query(url.substr(url.find('?') + 1))) out[k] = v;
  return out;
}

// Stands in for the browser: on its own thread, follows the authorization
// URL (or visits the redirect URI with a query of its own).
struct Browser {
  // `follow` requests the authorization URL and lets the fake server redirect to the callback.
  // `custom` skips that server and calls the redirect URI directly with a query the test builds.
  // `nothing` only records the URL, so no callback arrives.
  enum class Mode { follow, custom, nothing };
  Mode mode = Mode::follow;
  std::function<std::string(const std::map<std::string, std::string>&)> custom_query;
  std::vector<std::string> urls;
  std::vector<std::string> pages;
  std::vector<std::thread> threads;
  // Guards `pages`, which the visiting threads append to. `urls` and `threads` are touched only by
  // the caller of the opener and by the test. A test joins the threads before it reads `pages`, or
  // the last page may still be missing.
  std::mutex mu;
  std::function<void()> on_open;

  // The returned function keeps a pointer to this object, so the Browser must outlive each source
  // that was given it. Changes to `mode` or `on_open` made after this call still take effect.
  std::function<void(const std::string&)> opener() {
    return [this](const std::string& url) {
      urls.push_back(url);
      if (on_open) on_open();
      if (mode == Mode::nothing) return;
      // The visit blocks until the callback listener answers, and that listener runs on the
      // io_context that called the opener. Visiting on the same thread would stop the login from
      // ever serving the page.
      threads.emplace_back([this, url] {
        platform::http::ClientOptions o;
        o.timeout = 20s;
        o.use_env_proxy = false;
        auto client = platform::http::BlockingClient::create(o);
        std::string target = url;
        if (mode == Mode::custom) {
          auto q = query_of(url);
          // The state is not added automatically: `custom_query` receives the parameters of the
          // authorization URL and decides what the callback carries.
          target = q["redirect_uri"] + "/?" + custom_query(q);
        }
        auto r = client->send(platform::http::Request::get(target));
        std::lock_guard lock(mu);
        // A transport failure is recorded as a page too, so a comparison with the expected page
        // shows the reason.
        pages.push_back(r ? r->body : "error: " + r.error().chain_text());
      });
    };
  }
  // A test that has joined the threads itself must also clear the vector, because joining a thread
  // twice throws, and a throw from a destructor ends the process.
  ~Browser() {
    for (auto& t : threads) t.join();
  }
};

// One login environment for each test. Members are destroyed in reverse order, so `browser` joins
// its threads while `fake` still serves them. A source holds pointers into this object through its
// options and must not outlive it.
struct OAuth {
  FakeLlm fake;
  platform::fs::TempDir dir = *platform::fs::TempDir::create("tw-oauth-test-");
  platform::rt::ManualClock clock;
  Browser browser;
  std::vector<std::string> printed;

  // The cache goes to the temporary folder, so no test reads or changes a real login under HOME.
  PkceOAuthConfig config() {
    auto c = tw_agent::llm::databricks_pkce_config(fake.url());
    c.cache_dir = dir.path();
    return c;
  }
  // Token expiry and waits follow the manual clock, which stands at `kNow` until a test moves it.
  // Opened URLs and printed text are collected for the checks.
  OAuthOptions options() {
    OAuthOptions o;
    o.clock = &clock;
    o.open_browser = browser.opener();
    o.print = [this](const std::string& t) { printed.push_back(t); };
    return o;
  }
  std::shared_ptr<PkceOAuthTokenSource> source(asio::any_io_executor ex) {
    auto s = PkceOAuthTokenSource::create(ex, config(), options());
    // The exception leaves the coroutine and is thrown again by `run_coroutine`, so a failed
    // creation ends the test instead of being used as a source.
    if (!s) throw std::runtime_error(s.error().message());
    return *s;
  }
  std::filesystem::path cache_file() { return dir.path() / "databricks" / (cache_key(config()) + ".json"); }
  // When this is called matters. Before `source()`, the token is also what the source loads into
  // memory; after it, only the file changes, which plays the part of another process writing the
  // cache.
  void seed(const CachedToken& t, mode_t mode = 0600) { write_file(cache_file(), format_cache(t), mode); }
};

// Moves the manual clock to each wait as soon as one is pending (retry
// pauses, lock polls), until `done`.
asio::awaitable<void> step_clock(platform::rt::ManualClock& clock, std::shared_ptr<bool> done) {
  // Two clocks are in use here. This timer runs on real time and gives the other coroutines a
  // turn; the manual clock jumps only when something sleeps on it, so a pause of many seconds
  // costs about a millisecond.
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!*done) {
    if (clock.sleepers() > 0) clock.advance_to_next();
    t.expires_after(1ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

template <class T>
asio::awaitable<T> then_stop(asio::awaitable<T> body, std::shared_ptr<bool> done) {
  // The result is held until the flag is set. Without the flag `step_clock` would rearm its timer
  // forever and `io.run()` would never return.
  T out = co_await std::move(body);
  *done = true;
  co_return out;
}

// Runs `make()`'s body beside a task that steps the clock through its waits.
template <class MakeAwaitable>
auto run_stepped(platform::rt::ManualClock& clock, MakeAwaitable make) {
  // Capturing `make` and `clock` by reference is fine because `run_coroutine` returns only after
  // the io_context has run out of work.
  return run_coroutine([&](asio::any_io_executor ex) {
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(ex, step_clock(clock, done), asio::detached);
    return then_stop(make(ex), done);
  });
}

TEST(OAuthLogin, FullFlowWritesTheCache) {
  OAuth o;
  std::uint16_t port = 0;
  auto result = run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<std::expected<void, AgentError>> {
    auto source = o.source(ex);
    co_return co_await source->interactive_login();
  });
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_EQ(o.browser.urls.size(), 1u);
  const std::string url = o.browser.urls[0];
  // The pattern fixes the order of the parameters as well as their form. The state has 22
  // base64url characters, which is 16 bytes without padding (128 bits / 6, rounded up). The
  // challenge has 43, which is the 32 bytes of a SHA-256 digest. The first group captures the
  // listener's port.
  const std::regex shape(
      "http://127\\.0\\.0\\.1:\\d+/oidc/v1/authorize\\?response_type=code&client_id=databricks-cli&redirect_uri=http%"
      "3A%2F%2Flocalhost%3A(\\d+)&scope=all-apis%20offline_access&state=([A-Za-z0-9_-]{22})&code_challenge=([A-Za-z0-9_-]"
      "{43})&code_challenge_method=S256");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(url, m, shape)) << url;
  port = static_cast<std::uint16_t>(std::stoi(m[1]));
  EXPECT_EQ(o.printed.at(0), "Opening browser for authentication. If it doesn't open, visit:\n  " + url + "\n");
  // Joining first makes sure that the page has been recorded, and clearing keeps the Browser
  // destructor from joining the same thread again.
  o.browser.threads[0].join();
  o.browser.threads.clear();
  EXPECT_EQ(o.browser.pages, std::vector<std::string>{std::string(kSuccessPage)});

  // The exchange: five fields in order.
  std::vector<std::string> names;
  for (const auto& r : o.fake.requests()) {
    if (r.path() != "/oidc/v1/token") continue;
    for (auto& [k, v] : platform::url::parse_form_query(r.body)) names.push_back(k);
    // OAuth requires the redirect URI of the exchange to equal the one in the authorization
    // request, so its port is compared with the one captured from the URL.
    EXPECT_EQ(platform::url::form_query_value(r.body, "redirect_uri"), "http://localhost:" + std::to_string(port));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"grant_type", "code", "redirect_uri", "code_verifier", "client_id"}));

  // The cache file: exact layout, private, at the key of the discovery URL.
  const auto file = o.cache_file();
  // The expiry is an absolute time computed from the source's clock: 1,700,000,000 + 3600 =
  // 1,700,003,600. The exact text matters here, including the two-space indent and the missing
  // final newline.
  EXPECT_EQ(slurp(file), "{\n  \"access_token\": \"at-2\",\n  \"refresh_token\": \"rt-2\",\n  \"expires_at\": " +
                             std::to_string(kNow + 3600) + "\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that `st_mode` also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A trailing slash on the workspace URL must not change the key, or the same workspace would
  // need a second login.
  EXPECT_EQ(cache_key(tw_agent::llm::databricks_pkce_config(o.fake.url() + "/")), cache_key(o.config()));
  // The key hashes the discovery URL, the client id and the scopes, with bars between the parts
  // and commas between the scopes. Changing this format would orphan the existing cache files.
  EXPECT_EQ(cache_key(o.config()),
            platform::crypto::sha256_hex(o.fake.url() +
                                         "/oidc/.well-known/oauth-authorization-server|databricks-cli|all-apis,offline_access"));
  EXPECT_FALSE(port_open(port));
}

TEST(OAuthLogin, DefaultCacheFolderUnderHome) {
  FakeLlm fake;
  auto home = *platform::fs::TempDir::create("tw-oauth-home-");
  const char* old = std::getenv("HOME");
  // Copied before `setenv`, which may invalidate the pointer that `getenv` returned.
  const std::string saved = old ? old : "";
  ::setenv("HOME", home.path().c_str(), 1);
  auto path = run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<std::filesystem::path> {
    // With no `cache_dir` and no options the location has to come from HOME. No token is asked
    // for, so the folder found below must have been made by `create` itself.
    auto s = PkceOAuthTokenSource::create(ex, tw_agent::llm::databricks_pkce_config(fake.url()));
    co_return s ? (*s)->cache_path() : std::filesystem::path();
  });
  // HOME is put back before the checks, because a failing ASSERT returns from the test at once.
  if (old) ::setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(path, home.path() / ".config" / "tw-agent" / "oauth" / "databricks" /
                      (cache_key(tw_agent::llm::databricks_pkce_config(fake.url())) + ".json"));
  struct stat st {};
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(OAuthLogin, FailuresAndTheirTexts) {
  // 150 + 1 + 149 characters. The expected text keeps 200 of them: the 150 `x`, a space in place
  // of the newline and 49 of the `y`, so the limit is applied to the provider's text and not to
  // the whole message.
  const std::string long_error = std::string(150, 'x') + "\n" + std::string(149, 'y');  // 300 characters
  struct Case {
    std::string name;
    Browser::Mode mode;
    // Empty for the rows that use `follow`, since the opener calls it only in `custom` mode.
    std::function<std::string(const std::map<std::string, std::string>&)> query;
    std::optional<std::string> authorize_error;
    bool exchange_400 = false;
    std::string text;
  };
  // The second row leaves out the state too and is still reported as a missing code. A state is
  // thus called a mismatch only when it was given and differs.
  const std::vector<Case> cases = {
      {"state mismatch", Browser::Mode::custom,
       [](const auto&) { return std::string("code=abc&state=wrong"); }, std::nullopt, false,
       "llm: oauth callback: state mismatch"},
      {"missing code", Browser::Mode::custom,
       [](const auto&) { return std::string("code=abc"); }, std::nullopt, false, "llm: oauth callback: missing code"},
      {"access denied", Browser::Mode::follow, nullptr, "access_denied", false, "llm: oauth callback: access_denied"},
      {"error with its description", Browser::Mode::custom,
       [](const auto&) { return std::string("error=access_denied&error_description=The%20user%20said%20no"); },
       std::nullopt, false, "llm: oauth callback: access_denied: The user said no"},
      {"long error", Browser::Mode::follow, nullptr, long_error, false,
       "llm: oauth callback: " + std::string(150, 'x') + " " + std::string(49, 'y')},
      {"exchange 400", Browser::Mode::follow, nullptr, std::nullopt, true,
       "llm: oauth exchange failed: invalid_request: the code was used already"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OAuth o;
    o.browser.mode = c.mode;
    o.browser.custom_query = c.query;
    o.fake.set_authorize_error(c.authorize_error);
    // Only the token endpoint is scripted to fail, so this row passes through a successful
    // callback first.
    if (c.exchange_400) {
      tw_test::LlmReply r;
      r.path = "/oidc/v1/token";
      r.status = 400;
      r.body = R"({"error":"invalid_request","error_description":"the code was used already"})";
      o.fake.add_reply(r);
    }
    auto result = run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<std::expected<void, AgentError>> {
      auto source = o.source(ex);
      co_return co_await source->interactive_login();
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.text);
    for (auto& t : o.browser.threads) t.join();
    o.browser.threads.clear();
    // The callback is answered before the code is exchanged, so the browser shows success even
    // when the exchange then fails.
    const std::string page(c.exchange_400 ? kSuccessPage : kFailurePage);
    EXPECT_EQ(o.browser.pages, std::vector<std::string>{page});
    EXPECT_FALSE(std::filesystem::exists(o.cache_file()));
    auto q = query_of(o.browser.urls.at(0));
    EXPECT_FALSE(port_open(static_cast<std::uint16_t>(std::stoi(q["redirect_uri"].substr(17)))));
  }
}

TEST(OAuthLogin, NoCallbackWithinTheWait) {
  OAuth o;
  o.browser.mode = Browser::Mode::nothing;
  auto result = run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<std::expected<void, AgentError>> {
    auto source = o.source(ex);
    // Once the flow waits on the clock for its 60 s, let them pass. The wait
    // for that gives up after 60 s of real time: many times what reaching it
    // takes on a loaded machine.
    o.browser.on_open = [&o, ex] {
      // The hook runs inside the login, before the login has started to wait. Advancing the clock
      // right here would move it before the deadline is set, so a separate coroutine watches for
      // that. `co_spawn` is given the lambda itself and keeps it, with its capture, alive while
      // the coroutine runs.
      asio::co_spawn(
          ex,
          [&o]() -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor);
            const auto until = std::chrono::steady_clock::now() + 60s;
            // A deadline exactly 60 s ahead on the manual clock identifies the callback wait. The
            // second condition uses real time and only stops the loop from running forever.
            while (o.clock.next_deadline() != o.clock.now() + 60s && std::chrono::steady_clock::now() < until) {
              t.expires_after(1ms);
              co_await t.async_wait(asio::use_awaitable);
            }
            // The loop can end for either reason, so the deadline is checked again to tell success
            // from giving up.
            if (o.clock.next_deadline() != o.clock.now() + 60s)
              ADD_FAILURE() << "waited 60 s for the login's 60 s callback wait to sleep on the clock; "
                            << o.clock.sleepers() << " sleeper(s)";
            // The clock is moved even after a reported failure, so that a login sleeping on it can
            // still end.
            o.clock.advance(60s);
          },
          asio::detached);
    };
    co_return co_await source->interactive_login();
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "llm: oauth: browser auth timed out");
  auto q = query_of(o.browser.urls.at(0));
  EXPECT_FALSE(port_open(static_cast<std::uint16_t>(std::stoi(q["redirect_uri"].substr(17)))));
}

TEST(OAuthLogin, OnlyTheFirstCallbackCounts) {
  auto outcomes = run_coroutine([](asio::any_io_executor) -> asio::awaitable<std::vector<std::string>> {
    // The handler is called directly, without a listener. The slot holds the sending half of a
    // one-shot channel, which can carry a single outcome, and the login would wait on the
    // receiving half.
    auto [sender, receiver] = platform::rt::oneshot<CallbackOutcome>();
    auto slot = std::make_shared<CallbackSlot>();
    slot->sender.emplace(std::move(sender));
    slot->expected_state = "s1";
    auto handler = callback_handler(slot);
    std::vector<std::string> out;
    platform::http_server::Request first;
    first.method = "GET";
    first.target = "/?code=c1&state=s1";
    out.push_back((co_await handler(first)).body);
    platform::http_server::Request second;
    second.method = "GET";
    // This request is judged on its own and gets the failure page, but the outcome was already
    // sent: the receiver still yields `c1` and not the state mismatch.
    second.target = "/?code=c2&state=bad";
    out.push_back((co_await handler(second)).body);
    auto got = co_await receiver.recv();
    out.push_back(got ? got->code() : "none");
    platform::http_server::Request other;
    other.method = "GET";
    // Browsers may ask the listener for other paths. These get a 404 and don't count as a
    // callback.
    other.target = "/elsewhere";
    out.push_back(std::to_string((co_await handler(other)).status));
    co_return out;
  });
  EXPECT_EQ(outcomes, (std::vector<std::string>{std::string(kSuccessPage), std::string(kFailurePage), "c1", "404"}));
}

TEST(OAuthPieces, CallbackOutcomeAndPkce) {
  EXPECT_EQ(callback_outcome({{"code", "c"}, {"state", "s"}}, "s").code(), "c");
  EXPECT_EQ(callback_outcome({{"code", "c"}, {"state", "x"}}, "s").failure(), "state mismatch");
  EXPECT_EQ(callback_outcome({{"state", "s"}}, "s").failure(), "missing code");
  EXPECT_EQ(callback_outcome({}, "s").failure(), "missing code");
  // DEL is one byte and U+0085 is two bytes in UTF-8, yet each becomes a single space, so
  // replacement works on characters and not on bytes. The literals are split because `b` and `c`
  // are hex digits and would be read as part of the escape.
  EXPECT_EQ(callback_outcome({{"error", "a\x7f" "b\xc2\x85" "c"}}, "s").failure(), "a b c");
  auto pair = pkce_pair();
  ASSERT_TRUE(pair);
  // PKCE allows a verifier of 43 to 128 characters.
  EXPECT_EQ(pair->verifier.size(), 64u);
  EXPECT_EQ(pair->challenge.size(), 43u);
  EXPECT_EQ(random_state()->size(), 22u);
}

TEST(OAuthPieces, AuthorizationUrlKeepsTheEndpointQuery) {
  const PkceOAuthConfig config = tw_agent::llm::databricks_pkce_config("https://ws.example");
  // The space between the scopes must be written as `%20`, not as `+`.
  const std::string params =
      "response_type=code&client_id=databricks-cli&redirect_uri=http%3A%2F%2Flocalhost%3A5&scope=all-apis%20offline_"
      "access&state=st&code_challenge=ch&code_challenge_method=S256";
  // The rows cover how the parameters are joined on: `?` if the endpoint has no query, `&` if it
  // has one, and nothing if it already ends in either character.
  const std::pair<std::string, std::string> cases[] = {
      {"https://ws.example/oidc/v1/authorize", "https://ws.example/oidc/v1/authorize?" + params},
      {"https://ws.example/authorize?tenant=a", "https://ws.example/authorize?tenant=a&" + params},
      {"https://ws.example/authorize?", "https://ws.example/authorize?" + params},
      {"https://ws.example/authorize?tenant=a&", "https://ws.example/authorize?tenant=a&" + params},
  };
  for (const auto& [endpoint, want] : cases) {
    EXPECT_EQ(authorization_url(config, OidcEndpoints{endpoint, "https://ws.example/token"}, "http://localhost:5", "st",
                                "ch"),
              want);
  }
}

TEST(OAuthCache, ReadingRules) {
  auto dir = *platform::fs::TempDir::create("tw-oauth-cache-");
  const auto p = dir.path() / "t.json";
  const CachedToken full{"a", "r", 5};
  struct Case {
    std::string name;
    std::string text;
    std::optional<CachedToken> want;
  };
  // A missing member and a null one both read as no value, and unknown members are ignored. Any
  // other departure rejects the whole file. A repeated member needs its own check, because a plain
  // `nlohmann::json` parse would keep the last value without complaint.
  const Case cases[] = {
      {"layout", format_cache(full), full},
      {"no refresh member", R"({"access_token":"a"})", CachedToken{"a", std::nullopt, std::nullopt}},
      {"nulls and extras", R"({"access_token":"a","refresh_token":null,"expires_at":null,"x":1})",
       CachedToken{"a", std::nullopt, std::nullopt}},
      {"bad json", R"({"access_token":)", std::nullopt},
      {"given twice", R"({"access_token":"a","access_token":"b"})", std::nullopt},
      {"wrong type", R"({"access_token":"a","expires_at":"soon"})", std::nullopt},
      {"trailing", R"({"access_token":"a"} x)", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(p, c.text);
    EXPECT_EQ(read_cache(p), c.want) << c.name;
  }
  // Loose bits are repaired, then the file is used.
  write_file(p, format_cache(full), 0644);
  EXPECT_EQ(read_cache(p), full);
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Read from the disk again to show that the mode of the file itself was changed, not just
  // tolerated.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A link or a folder counts as absent.
  const auto link = dir.path() / "link.json";
  // The link points to the file that was accepted a moment ago, so the refusal can only be due to
  // the link.
  std::filesystem::create_symlink(p, link);
  EXPECT_EQ(read_cache(link), std::nullopt);
  std::filesystem::create_directory(dir.path() / "d.json");
  EXPECT_EQ(read_cache(dir.path() / "d.json"), std::nullopt);
  EXPECT_EQ(read_cache(dir.path() / "missing.json"), std::nullopt);
}

TEST(OAuthCache, TokenFromResponse) {
  struct Case {
    json reply;
    std::optional<std::string> previous;
    std::optional<CachedToken> want;
  };
  // A lifetime of 10 becomes the absolute expiry 1,700,000,010. A missing refresh token keeps the
  // previous one, while an empty string counts as given and replaces it. A lifetime that is
  // fractional or negative leaves the expiry unknown but doesn't reject the token; only a missing
  // or empty access token does.
  const Case cases[] = {
      {json{{"access_token", "a"}, {"expires_in", 10}}, "old", CachedToken{"a", "old", kNow + 10}},
      {json{{"access_token", "a"}, {"refresh_token", ""}}, "old", CachedToken{"a", "", std::nullopt}},
      {json{{"access_token", "a"}, {"expires_in", 10.5}}, std::nullopt, CachedToken{"a", std::nullopt, std::nullopt}},
      {json{{"access_token", "a"}, {"expires_in", -1}}, std::nullopt, CachedToken{"a", std::nullopt, std::nullopt}},
      {json{{"access_token", ""}}, std::nullopt, std::nullopt},
      {json{{"token", "a"}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = token_from_response(c.reply, c.previous, kNow);
    if (c.want) {
      ASSERT_TRUE(got) << c.reply.dump();
      EXPECT_EQ(*got, *c.want) << c.reply.dump();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "llm: oauth: token response missing/empty access_token");
    }
  }
  // A token must have more than 60 s left: with exactly 60 it is already due for a refresh, with
  // 61 it is still used. Without an expiry it counts as usable until a server rejects it.
  EXPECT_FALSE(is_usable(CachedToken{"a", {}, kNow + 60}, kNow));
  EXPECT_TRUE(is_usable(CachedToken{"a", {}, kNow + 61}, kNow));
  EXPECT_TRUE(is_usable(CachedToken{"a", {}, {}}, kNow));
}

// Counts attempts whatever their answer was, so refused requests and retries show up in the
// number.
std::size_t count_path(const FakeLlm& fake, std::string_view path) {
  std::size_t n = 0;
  for (const auto& r : fake.requests()) n += r.path() == path ? 1 : 0;
  return n;
}

TEST(OAuthSource, ExpiryReadsTheFileThenRefreshes) {
  OAuth o;
  // The fake server refuses a refresh token it doesn't know, so the seeded one has to be
  // registered.
  o.fake.add_refresh_token("rt-seed");
  o.fake.set_refresh_rotation(false);
  // 60 s left is just inside the margin of `is_usable`. The file holds the same token as the
  // memory, so reading it again doesn't help and one refresh follows.
  o.seed(CachedToken{"old", "rt-seed", kNow + 60});
  auto token = run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<TokenResult> {
    // The temporary `shared_ptr` lives to the end of the full expression, so the source stays
    // alive across the await.
    co_return co_await o.source(ex)->bearer();
  });
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, "at-1");
  EXPECT_EQ(count_path(o.fake, "/oidc/v1/token"), 1u);
  // No rotation: the old refresh token is kept.
  EXPECT_EQ(read_cache(o.cache_file()), (CachedToken{"at-1", "rt-seed", kNow + 3600}));
}

TEST(OAuthSource, UsableTokensNeedNoRequest) {
  {  // In memory: no file or network I/O.
    OAuth o;
    o.seed(CachedToken{"mem", "rt", kNow + 3600});
    auto token = run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<TokenResult> {
      auto s = o.source(ex);
      // The source has already loaded the token, so `bearer` must succeed without the file. The
      // last check of this block shows that it didn't write a new one either.
      std::filesystem::remove(o.cache_file());
      co_return co_await s->bearer();
    });
    EXPECT_EQ(token.value(), "mem");
    EXPECT_TRUE(o.fake.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(o.cache_file()));
  }
  {  // Another process wrote a fresh token: adopted without a request.
    OAuth o;
    o.seed(CachedToken{"stale", "rt", kNow + 10});
    auto token = run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<TokenResult> {
      auto s = o.source(ex);
      // The memory still holds `stale` with 10 s left, while the file now has a token good for an
      // hour. The source has to look at the file before it turns to the network.
      o.seed(CachedToken{"other", "rt2", kNow + 3600});
      co_return co_await s->bearer();
    });
    EXPECT_EQ(token.value(), "other");
    EXPECT_TRUE(o.fake.requests().empty());
  }
  {  // Loose mode bits: repaired and used.
    OAuth o;
    o.seed(CachedToken{"loose", std::nullopt, std::nullopt}, 0644);
    auto token = run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<TokenResult> {
      co_return co_await o.source(ex)->bearer_no_browser();
    });
    EXPECT_EQ(token.value(), "loose");
  }
}

TEST(OAuthSource, ConcurrentRejectionsRefreshOnce) {
  OAuth o;
  o.fake.add_refresh_token("rt-seed");
  // With no expiry the token looks usable, so only the rejection passed to `refresh_now` can cause
  // a refresh.
  o.seed(CachedToken{"rejected", "rt-seed", std::nullopt});
  auto tokens = run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
    auto s = o.source(ex);
    std::vector<std::future<TokenResult>> futures;
    for (int i = 0; i < 8; ++i) futures.push_back(asio::co_spawn(ex, s->refresh_now("rejected"), asio::use_future));
    asio::steady_timer t(ex);
    std::vector<std::string> out;
    for (auto& f : futures) {
      // The futures are completed by coroutines on this same thread. A blocking `get()` would stop
      // them, so the loop polls and yields through the timer.
      while (f.wait_for(0s) != std::future_status::ready) {
        t.expires_after(1ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      auto r = f.get();
      out.push_back(r ? *r : r.error().message());
    }
    // A stale rejected token gets the in-memory one without a request.
    auto stale = co_await s->refresh_now("older");
    out.push_back(stale ? *stale : stale.error().message());
    co_return out;
  });
  EXPECT_EQ(tokens, std::vector<std::string>(9, "at-1"));
  EXPECT_EQ(count_path(o.fake, "/oidc/v1/token"), 1u);
}

// With no usable login a source fails at once with a text that says what
// restores it; it never opens a browser.
TEST(OAuthSource, NoUsableLoginFailsAtOnce) {
  const std::string lost(kLoginLostText);
  struct Case {
    std::string name;
    // None means that no cache file is written at all, the case of a user who never logged in.
    std::optional<CachedToken> cache;
    bool refresh_now = false;
    std::string text;
    std::size_t token_requests = 0;
  };
  // The text depends on what exists: without a cache it is `kNoLoginText`, with a cache that can't
  // be refreshed it is `kLoginLostText`. When the server refused, its reason is appended.
  // `token_requests` is the total for both calls, so 1 proves that the second call reused the
  // verdict.
  const Case cases[] = {
      {"no cache", std::nullopt, false, "llm auth: " + std::string(kNoLoginText)},
      {"no cache, rejected", std::nullopt, true, "llm auth: " + std::string(kNoLoginText)},
      {"no refresh token", CachedToken{"old", std::nullopt, kNow}, false, "llm auth: " + lost},
      {"no refresh token, rejected", CachedToken{"bad", std::nullopt, std::nullopt}, true, "llm auth: " + lost},
      {"refresh token refused", CachedToken{"old", "rt-unknown", kNow}, false,
       "llm auth: " + lost + " (oauth refresh failed: invalid_grant: unknown refresh token)", 1},
      {"refresh token refused, rejected", CachedToken{"old", "rt-unknown", std::nullopt}, true,
       "llm auth: " + lost + " (oauth refresh failed: invalid_grant: unknown refresh token)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::log::CaptureGuard logs;
    OAuth o;
    if (c.cache) o.seed(*c.cache);
    auto texts = run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
      auto s = o.source(ex);
      std::vector<std::string> out;
      // Twice: a refused refresh token is not offered again.
      const std::string rejected = c.cache ? c.cache->access_token : "none";
      for (int i = 0; i < 2; ++i) {
        // Starts as a failure that names itself, so it would be visible in the texts if neither
        // branch replaced it.
        TokenResult r = std::unexpected(AgentError::llm("not asked"));
        if (c.refresh_now) {
          r = co_await s->refresh_now(rejected);
        } else {
          r = co_await s->bearer();
        }
        out.push_back(r ? *r : r.error().message());
        // The `||` stops at a value, so `error()` is read only on a failure. The kind must be
        // `LlmAuth`, which sets a lost login apart from the passing faults tested below.
        EXPECT_FALSE(r.has_value() || r.error().kind() != AgentError::Kind::LlmAuth);
      }
      co_return out;
    });
    EXPECT_EQ(texts, std::vector<std::string>(2, c.text));
    EXPECT_EQ(count_path(o.fake, "/oidc/v1/token"), c.token_requests);
    EXPECT_TRUE(o.browser.urls.empty());
    if (c.token_requests) {
      // Two failing calls but one log record: the loss is reported when the server refuses, not on
      // each later call.
      EXPECT_EQ(tw_agent_test::count_logs(logs, "oauth refresh refused; the Databricks login is lost"), 1u);
    }
    // The cache is left as it was.
    if (c.cache) {
      EXPECT_EQ(read_cache(o.cache_file()), c.cache);
    }
  }
}

// A passing fault of the token or discovery endpoint is tried again with
// the transport's backoff; when it lasts, the call fails as a passing
// failure and the cached login is kept.
TEST(OAuthSource, PassingFaultsAreTriedAgain) {
  // Scripts a fault for the first `times` requests to `path`; later ones get the fake's normal
  // answer. An error status carries an OAuth error body, and a 429 also asks for a pause of 2 s.
  auto reply = [](std::string path, unsigned status, std::size_t times, std::chrono::milliseconds delay = 0ms) {
    tw_test::LlmReply r;
    r.path = std::move(path);
    r.status = status;
    r.times = times;
    r.delay = delay;
    r.body = status == 200 ? "" : R"({"error":"temporarily_unavailable","error_description":"try later"})";
    if (status == 429) r.headers = {{"Retry-After", "2"}};
    return r;
  };
  struct Case {
    std::string name;
    tw_test::LlmReply fault;
    std::optional<std::string> error;  // none: the second attempt gets a token
  };
  // The hung row scripts a 200 that comes after 20 s, far beyond the 1 s exchange timeout set
  // below, so the attempt fails by time and not by status. The last row faults three requests, as
  // many as the source makes before it gives up.
  const Case cases[] = {
      {"503 once", reply("/oidc/v1/token", 503, 1), std::nullopt},
      {"429 once", reply("/oidc/v1/token", 429, 1), std::nullopt},
      {"502 at discovery", reply("/oidc/.well-known/oauth-authorization-server", 502, 1), std::nullopt},
      {"token endpoint hung once", reply("/oidc/v1/token", 200, 1, 20s), std::nullopt},
      {"503 three times", reply("/oidc/v1/token", 503, 3),
       "llm: oauth refresh failed: temporarily_unavailable: try later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OAuth o;
    o.fake.add_refresh_token("rt-seed");
    const CachedToken old{"old", "rt-seed", kNow};
    o.seed(old);
    o.fake.add_reply(c.fault);
    // The pauses between attempts are waits on the manual clock, so the clock has to be stepped or
    // the call would never go on.
    auto outcome = run_stepped(o.clock, [&](asio::any_io_executor ex)
                                            -> asio::awaitable<std::pair<TokenResult, std::optional<CachedToken>>> {
      auto options = o.options();
      options.exchange_timeout = 1s;
      auto s = *PkceOAuthTokenSource::create(ex, o.config(), options);
      auto r = co_await s->refresh_now("old");
      co_return std::make_pair(r, s->in_memory());
    });
    if (!c.error) {
      ASSERT_TRUE(outcome.first) << outcome.first.error().message();
      EXPECT_EQ(*outcome.first, "at-1");
      continue;
    }
    ASSERT_FALSE(outcome.first);
    EXPECT_EQ(outcome.first.error().message(), *c.error);
    // `Llm` and not `LlmAuth`: the login is still good, and the caller may simply try again later.
    EXPECT_EQ(outcome.first.error().kind(), AgentError::Kind::Llm);
    EXPECT_EQ(count_path(o.fake, "/oidc/v1/token"), 3u);
    // Neither the memory nor the file may lose the refresh token over a fault that will pass.
    EXPECT_EQ(outcome.second, old);
    EXPECT_EQ(read_cache(o.cache_file()), old);
  }
}

// Another process refreshed, and later its token expired as well: the
// refresh spends the refresh token of the file, never an older one kept in
// memory, which the server would take as stolen.
TEST(OAuthSource, RefreshSpendsTheNewestRefreshToken) {
  OAuth o;
  o.seed(CachedToken{"at-0", "rt-0", kNow});
  o.fake.add_refresh_token("rt-1");  // rt-0 was rotated away by the other process
  auto token = run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<TokenResult> {
    auto s = o.source(ex);
    // 30 s left is within the 60 s margin, so the token in the file can't be adopted, but its
    // refresh token is the current one. The memory still holds `rt-0`, which the fake server would
    // refuse.
    o.seed(CachedToken{"at-1", "rt-1", kNow + 30});
    co_return co_await s->bearer();
  });
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(count_path(o.fake, "/oidc/v1/token"), 1u);
  for (const auto& r : o.fake.requests()) {
    if (r.path() == "/oidc/v1/token") {
      EXPECT_EQ(platform::url::form_query_value(r.body, "refresh_token"), "rt-1");
    }
  }
  EXPECT_EQ(read_cache(o.cache_file())->access_token, *token);
}

// The lock beside the cache, held by another holder (here: the test's own,
// which the process's table refuses as another process's lock): the source
// waits for it, then uses the token the holder wrote; or gives up once its
// budget is spent, without a request.
TEST(OAuthSource, RefreshWaitsForAnotherProcesssLock) {
  for (bool released : {true, false}) {
    SCOPED_TRACE(released ? "released with a new token" : "held past the budget");
    OAuth o;
    o.fake.add_refresh_token("rt-0");
    o.seed(CachedToken{"at-0", "rt-0", kNow});
    auto token = run_stepped(o.clock, [&](asio::any_io_executor ex) -> asio::awaitable<TokenResult> {
      auto options = o.options();
      // The first case leaves plenty of time for the holder to finish. The second is short, so
      // polling uses it up while the lock stays held.
      options.refresh_budget = released ? 60s : 2s;
      auto s = *PkceOAuthTokenSource::create(ex, o.config(), options);
      const auto start = o.clock.now();
      // Shared because either coroutine may release the lock: resetting the optional destroys the
      // `FileLock` inside it.
      auto held = std::make_shared<std::optional<platform::fs::FileLock>>();
      if (auto lock = platform::fs::FileLock::try_acquire(s->lock_path())) {
        held->emplace(std::move(*lock));
      } else {
        ADD_FAILURE() << lock.error().message();
      }
      if (released) {
        // Once the source has waited for the lock (its only waits on the
        // clock), the holder writes its pair and lets go.
        asio::co_spawn(
            ex,
            [&o, held, start]() -> asio::awaitable<void> {
              asio::steady_timer t(co_await asio::this_coro::executor);
              // The clock moves only when `step_clock` finds a sleeper, so a changed time proves
              // that the source met the lock and is waiting.
              while (held->has_value() && o.clock.now() == start) {
                t.expires_after(1ms);
                co_await t.async_wait(asio::use_awaitable);
              }
              if (!held->has_value()) co_return;  // the call ended without waiting: it fails, not hangs
              // The pair is written before the lock is released. In the opposite order the source
              // could take the lock, still find the expired token and send a request.
              o.seed(CachedToken{"at-other", "rt-other", kNow + 3600});
              held->reset();
            },
            asio::detached);
      }
      auto r = co_await s->bearer();
      // Also ends the helper's loop if the call returned early. While that loop ran, the
      // io_context would still have work and the test would not finish.
      held->reset();
      co_return r;
    });
    EXPECT_EQ(count_path(o.fake, "/oidc/v1/token"), 0u);
    if (released) {
      EXPECT_EQ(token.value(), "at-other");
    } else {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().kind(), AgentError::Kind::Llm);
      EXPECT_TRUE(token.error().message().ends_with(
          "another process is still refreshing the Databricks login; try again"))
          << token.error().message();
    }
  }
}

// Calls that wait for a refresh under way share it: its budget, and its
// failure when the token endpoint is down. Four rejected calls at once cost
// one refresh's attempts and end within one budget, not one each in turn.
TEST(OAuthSource, WaitersShareTheRefreshUnderWayAndItsFailure) {
  OAuth o;
  o.fake.add_refresh_token("rt-seed");
  o.seed(CachedToken{"rejected", "rt-seed", std::nullopt});
  tw_test::LlmReply down;
  down.path = "/oidc/v1/token";
  down.status = 503;
  // 12 is 4 calls times 3 attempts. If the calls didn't share, each could fail by itself and 12
  // requests would be counted, so the 3 found below prove a single refresh.
  down.times = 12;
  down.body = R"({"error":"temporarily_unavailable","error_description":"try later"})";
  o.fake.add_reply(down);
  struct Ended {
    std::string text;
    // Measured on the manual clock, so it shows the backoff the caller would have sat through and
    // not the time the test took.
    platform::rt::Clock::duration after;
  };
  auto ended = run_stepped(o.clock, [&](asio::any_io_executor ex) -> asio::awaitable<std::vector<Ended>> {
    auto options = o.options();
    options.exchange_timeout = 1s;
    auto s = *PkceOAuthTokenSource::create(ex, o.config(), options);
    const auto start = o.clock.now();
    auto out = std::make_shared<std::vector<Ended>>();
    // A lambda without captures that takes everything as parameters: these are copied into the
    // coroutine's frame, while captures would stay in the lambda object.
    auto one = [](std::shared_ptr<PkceOAuthTokenSource> s, OAuth* o, platform::rt::Clock::time_point start,
                  std::shared_ptr<std::vector<Ended>> out) -> asio::awaitable<void> {
      auto r = co_await s->refresh_now("rejected");
      out->push_back(Ended{r ? *r : r.error().message(), o->clock.now() - start});
    };
    for (int i = 0; i < 4; ++i) asio::co_spawn(ex, one(s, &o, start, out), asio::detached);
    asio::steady_timer t(ex);
    // The four calls are detached, so their results are counted here. Returning earlier would let
    // `step_clock` stop while some of them still wait on the clock.
    while (out->size() < 4) {
      t.expires_after(1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return *out;
  });
  ASSERT_EQ(ended.size(), 4u);
  for (const auto& e : ended) {
    EXPECT_EQ(e.text, "llm: oauth refresh failed: temporarily_unavailable: try later");
    EXPECT_LE(e.after, 60s);
  }
  EXPECT_EQ(count_path(o.fake, "/oidc/v1/token"), 3u);
  EXPECT_EQ(read_cache(o.cache_file()), (CachedToken{"rejected", "rt-seed", std::nullopt}));
}

// Another process holds the lock for most of the budget and then lets go
// without a new token: too little of the budget is left to wait for an
// answer, so nothing is sent (a refresh whose answer is never read may
// rotate the login away).
TEST(OAuthSource, NoRequestWithoutTimeForItsAnswer) {
  OAuth o;
  o.fake.add_refresh_token("rt-0");
  o.seed(CachedToken{"at-0", "rt-0", kNow});
  auto token = run_stepped(o.clock, [&](asio::any_io_executor ex) -> asio::awaitable<TokenResult> {
    auto s = o.source(ex);
    const auto start = o.clock.now();
    auto held = std::make_shared<std::optional<platform::fs::FileLock>>();
    if (auto lock = platform::fs::FileLock::try_acquire(s->lock_path())) {
      held->emplace(std::move(*lock));
    } else {
      ADD_FAILURE() << lock.error().message();
    }
    asio::co_spawn(
        ex,
        [&o, held, start]() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor);
          // Each lock poll of the source makes `step_clock` move the clock, so these 55 s pass
          // quickly. The loop also ends if the call returned and released the lock itself.
          while (held->has_value() && o.clock.now() - start < 55s) {
            t.expires_after(1ms);
            co_await t.async_wait(asio::use_awaitable);
          }
          // Nothing is written before the release, so the source gets the lock, still sees the
          // expired token and has to decide whether a refresh fits in the time left.
          held->reset();
        },
        asio::detached);
    auto r = co_await s->bearer();
    held->reset();
    co_return r;
  });
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind(), AgentError::Kind::Llm);
  EXPECT_TRUE(token.error().message().ends_with("no time left in the refresh budget to wait for an answer"))
      << token.error().message();
  // Not even the discovery request is made.
  EXPECT_TRUE(o.fake.requests().empty());
}

TEST(OAuthSource, FailedSaveKeepsTheOldToken) {
  OAuth o;
  o.fake.add_refresh_token("rt-seed");
  const CachedToken old{"old", "rt-seed", kNow};
  o.seed(old);
  const std::string before = slurp(o.cache_file());
  // Files may not grow past a few bytes while the refresh saves.
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Going past the file size limit raises SIGXFSZ, which by default ends the process. With the
  // signal ignored the write fails with an error that the source can report.
  auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  auto token = run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<std::pair<TokenResult, std::optional<CachedToken>>> {
    auto s = o.source(ex);
    struct rlimit tiny = saved;
    // Only the soft limit is lowered, so the process may raise it again afterwards. It is set
    // after the source has been created and limits file writes, not the sockets used for the
    // refresh.
    tiny.rlim_cur = 8;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    auto r = co_await s->refresh_now("old");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    co_return std::make_pair(r, s->in_memory());
  });
  ::signal(SIGXFSZ, previous_handler);
  ASSERT_FALSE(token.first);
  EXPECT_TRUE(token.first.error().message().starts_with("llm: oauth cache write \"" + o.cache_file().string() + "\": "))
      << token.first.error().message();
  // The server did issue a new token, but it is not adopted in memory when it can't be saved, so
  // memory and file still agree.
  EXPECT_EQ(token.second, old);
  EXPECT_EQ(slurp(o.cache_file()), before);
  // No temporary file is left beside the cache and its lock.
  std::set<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(o.cache_file().parent_path())) {
    entries.insert(e.path().filename().string());
  }
  // `stem()` drops `.json`, so the lock has the same key as the cache file with the ending
  // `.lock`.
  EXPECT_EQ(entries, (std::set<std::string>{o.cache_file().filename().string(),
                                            o.cache_file().stem().string() + ".lock"}));
}

}  // namespace

namespace {

TEST(OAuthSource, DatabricksWithoutTokenUsesTheLogin) {
  OAuth o;
  auto outcome = run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
    tw_agent::config::Config config;
    config.provider = tw_agent::config::Provider::DatabricksV2;
    config.base_url = o.fake.url() + "/";
    auto options = o.options();
    // The configuration comes from `build_token_source` here, not from `o.config()`, so the base
    // folder is redirected to keep the cache out of HOME. Nothing is seeded, which leads to the
    // no-login text.
    options.default_cache_base = o.dir.path();
    std::vector<std::string> out;
    auto oauth = tw_agent::llm::build_token_source(ex, config, options);
    auto r = co_await (*oauth)->bearer_no_browser();
    out.push_back(r ? *r : r.error().message());
    config.api_key = "dapi-1";
    auto fixed = tw_agent::llm::build_token_source(ex, config, options);
    // With an `api_key` the source is a fixed one: it returns the same key even when told that
    // this key was rejected, as there is nothing to refresh.
    auto k = co_await (*fixed)->refresh_now("dapi-1");
    out.push_back(k ? *k : k.error().message());
    co_return out;
  });
  EXPECT_EQ(outcome, (std::vector<std::string>{
                         "llm auth: " + std::string(kNoLoginText), "dapi-1"}));
}

}  // namespace
