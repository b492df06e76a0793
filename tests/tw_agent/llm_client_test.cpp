// The LLM client against the loopback fake provider: retries and waits,
// status classes, token refresh, size limits, timeouts, the Responses
// upgrade, every provider route, OpenRouter and the summary call.
#include <boost/asio/co_spawn.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent_test_util.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"
#include "support/fake_llm.hpp"
#include "tw_agent/provider/client.hpp"
#include "tw_agent/provider/reasoning_effort.hpp"

namespace {

namespace asio = boost::asio;
using namespace tw_agent::llm;
using namespace std::chrono_literals;
using nlohmann::json;
using tw_agent::config::OpenAiApi;
using tw_agent::config::Provider;
using tw_agent::config::ThinkingEffort;
using tw_agent_test::count_logs;
using tw_agent_test::run_coroutine;
using tw_test::FakeLlm;
using tw_test::LlmReply;

// Time stands still except for the waits, which are recorded and pass at once.
class RecordingClock final : public platform::rt::Clock {
 public:
  // Real time is read just once, at construction, and offset_ is the only part that moves. However
  // long a test really runs, two reads with no sleep between them give the same instant, so waits
  // can be compared exactly.
  time_point now() const override { return start_ + offset_; }
  // Shares offset_ with now(), so the wall clock and the steady clock advance in step. An HTTP
  // date built from this value in a test lies at a known distance from the client's idea of the
  // present.
  system_time_point system_now() const override { return system_start_ + offset_; }
  // Finishes without suspending. The distance to t is taken before the offset moves, then the
  // offset grows by all of it, so now() equals t afterwards: a deadline 7 s ahead records 7000 ms
  // and puts both clocks 7 s on.
  asio::awaitable<void> sleep_until(time_point t) override {
    const auto d = t - now();
    // The record is cut to whole milliseconds, while offset_ below takes the exact distance, so
    // the clock itself loses nothing to rounding.
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    offset_ += d;
    co_return;
  }
  // One entry per sleep, in order. The tests read its size as the number of waited retries, so
  // three attempts leave two entries and a call that ends at once leaves it empty.
  std::vector<std::chrono::milliseconds> waits;

 private:
  time_point start_ = std::chrono::steady_clock::now();
  system_time_point system_start_ = std::chrono::system_clock::now();
  duration offset_{};
};

// Hands out "t1" and, on a refresh, "t2"; records what was rejected.
class RotatingTokens final : public tw_agent::auth::TokenSource {
 public:
  asio::awaitable<tw_agent::auth::TokenResult> bearer() override { co_return current; }
  // Notes the rejected token before changing current, so a test can prove which token the client
  // handed back. Further refreshes would give "t2" again, and later bearer() calls return it too.
  asio::awaitable<tw_agent::auth::TokenResult> refresh_now(std::string rejected) override {
    rejections.push_back(rejected);
    current = "t2";
    co_return current;
  }
  std::string current = "t1";
  std::vector<std::string> rejections;
};

// Joins a scripted provider, a clock that does not really wait and a client configuration. A test
// changes config and tokens and queues replies first, then calls complete(), complete_twice() or
// summarize(), and at the end reads fake.requests() and clock.waits.
struct Harness {
  // Must be declared before config, whose base URL is taken from the running fake. When no
  // scripted reply is left it answers by itself, with the text "ok" in the tests that look at it,
  // so a test must queue enough failures for each attempt it wants to fail.
  FakeLlm fake;
  RecordingClock clock;
  Config config;
  // Left null unless a test sets it. With null the client sends config.api_key, which is why
  // requests then carry "Bearer key-1".
  std::shared_ptr<tw_agent::auth::TokenSource> tokens;

  // The base URL ends in a slash on purpose: the route tests compare whole targets such as
  // "/chat/completions", so a client that joined the parts with a double slash would fail them.
  // base_suffix holds the part of the path that belongs to the base URL, as with "/api/v1".
  explicit Harness(Provider provider = Provider::OpenAi, std::string base_suffix = "") {
    config.provider = provider;
    config.base_url = fake.url() + base_suffix + "/";
    config.api_key = "key-1";
    config.llm_timeout = 30s;  // the time-out tests set 1 s
    // Auto can change the route in the middle of a call, so tests that are about something else on
    // OpenAi set Chat before they call.
    config.openai_api = provider == Provider::OpenAi ? OpenAiApi::Auto : OpenAiApi::Chat;
  }

  // The client gets a plain pointer to the harness's clock, so it must not outlive the harness.
  // The callers here keep it as a local of a coroutine that ends before they return.
  Llm make(asio::any_io_executor ex) {
    LlmOptions options;
    options.clock = &clock;
    options.token_source = tokens;
    auto llm = Llm::create(ex, config, options);
    // The return type has no room for an error, so a failed creation is thrown with its message.
    if (!llm) throw std::runtime_error(llm.error().message());
    return *llm;
  }

  // Builds a new client for each call, so what one call teaches a client is not carried by it into
  // the next; use complete_twice() or an own coroutine for that. The arguments are held by value
  // here, and the coroutine's references to them stay good because run_coroutine returns only with
  // the finished result.
  Result<LlmResponse> complete(std::vector<HistoryItem> history = {HistoryItem::user("hi")},
                               std::vector<ToolDef> tools = {}, std::string model = "m") {
    return run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<Result<LlmResponse>> {
      Llm llm = make(ex);
      co_return co_await llm.complete(config, "sys", history, tools, model);
    });
  }

  // Several calls on one client (the Responses upgrade lives in it).
  std::vector<Result<LlmResponse>> complete_twice(std::string model = "m") {
    // The second call is made even when the first fails, so the result has two entries whenever no
    // exception is thrown.
    return run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<Result<LlmResponse>>> {
      Llm llm = make(ex);
      std::vector<HistoryItem> history{HistoryItem::user("hi")};
      std::vector<ToolDef> tools;
      std::vector<Result<LlmResponse>> out;
      out.push_back(co_await llm.complete(config, "sys", history, tools, model));
      out.push_back(co_await llm.complete(config, "sys", history, tools, model));
      co_return out;
    });
  }

  // Runs the summary call with system text "S" and prompt "P", the two letters to look for in the
  // expected bodies, and n as the output limit. Only the text of the reply is passed on.
  Result<std::string> summarize(std::string model = "m", std::uint32_t n = 8192) {
    return run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<Result<std::string>> {
      Llm llm = make(ex);
      auto reply = co_await llm.summarize(config, model, "S", "P", n);
      // The reply and the returned string are different result types, so the error has to be moved
      // over by hand.
      if (!reply) co_return std::unexpected(std::move(reply.error()));
      co_return std::move(reply->text);
    });
  }

  // Queues an answer for a path that serves the given number of requests. Answers for one path are
  // used in the order they were queued: a 503 followed by a 200 fails the first attempt and serves
  // the second.
  void reply(std::string path, unsigned status, std::string body, std::size_t times = 1) {
    LlmReply r;
    r.path = std::move(path);
    r.status = status;
    r.body = std::move(body);
    r.times = times;
    fake.add_reply(std::move(r));
  }
};

TEST(LlmClient, RetryableStatusExhaustsAfterThreeAttempts) {
  platform::log::CaptureGuard logs;
  Harness h;
  // All three attempts need the 503. With two, the third would get the fake's own good answer and
  // the call would succeed.
  h.reply("/chat/completions", 503, "busy", 3);
  auto r = h.complete();
  ASSERT_FALSE(r.has_value());
  // Waits lie between attempts, so three attempts give two, and none follows the last failure.
  ASSERT_EQ(h.clock.waits.size(), 2u);
  // The first backoff is 250 ms plus a jitter below 250 ms, the second 500 ms plus a jitter below
  // 500 ms. The jitter is random, so only the ranges can be tested.
  EXPECT_GE(h.clock.waits[0], 250ms);
  EXPECT_LT(h.clock.waits[0], 500ms);
  EXPECT_GE(h.clock.waits[1], 500ms);
  EXPECT_LT(h.clock.waits[1], 1000ms);
  // The clock moves in sleeps alone, so the cumulative time in the error is exactly the sum of the
  // two waits. With a running clock this text could not be compared whole.
  const auto cumulative = platform::time::format_duration(h.clock.waits[0] + h.clock.waits[1]);
  EXPECT_EQ(r.error().message(),
            "llm: (m) exhausted retries: 503 Service Unavailable: busy (cumulative " + cumulative + ", 3 attempts)");
  // Logged once per retry and not once per attempt, hence two for three requests.
  EXPECT_EQ(count_logs(logs, "llm: retryable status, retrying"), 2u);
  EXPECT_EQ(h.fake.requests().size(), 3u);

  // A 503 then a 200 gives the second reply.
  Harness again;
  again.reply("/chat/completions", 503, "busy");
  again.reply("/chat/completions", 200, FakeLlm::chat_text("second"));
  auto ok = again.complete();
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->text, "second");
  EXPECT_EQ(ok->model, "m");
}

// A status answered once and the error it must give.
struct StatusCase {
  // Shared with the OpenRouter test below, where some of the same statuses map to other kinds.
  unsigned status;
  std::string body;
  AgentError::Kind kind;
  // Compared with detail(), which lacks the lead that message() puts before it, such as "llm: " or
  // "llm auth: ".
  std::string text;
};

// The status alone does not settle the kind: a 400 gives three kinds and a 404 two, depending on
// the words in the body. The odd capitals in the bodies show that these phrases are found whatever
// their case. The image and auth errors carry the provider's text bare, the others put the model
// and status before it.
TEST(LlmClient, StatusClasses) {
  const StatusCase cases[] = {
      {400, "This exceeds the Maximum Context Length of the model", AgentError::Kind::LlmContextExceeded,
       "(m) 400 Bad Request: This exceeds the Maximum Context Length of the model"},
      {400, "model X is not a multimodal model", AgentError::Kind::UnsupportedImageInput,
       "model X is not a multimodal model"},
      {400, "bad field", AgentError::Kind::Llm, "(m) 400 Bad Request: bad field"},
      {404, "No endpoints found that support IMAGE input", AgentError::Kind::UnsupportedImageInput,
       "No endpoints found that support IMAGE input"},
      {404, "unknown model", AgentError::Kind::LlmModelNotFound, "(m) 404 Not Found: unknown model"},
      {403, "forbidden", AgentError::Kind::LlmAuth, "forbidden"},
      {409, "clash", AgentError::Kind::Llm, "(m) 409 Conflict: clash"},
  };
  for (const auto& c : cases) {
    Harness h(Provider::OpenAi);
    h.config.openai_api = OpenAiApi::Chat;
    // Queued twice, so that a request sent again without a wait would meet the same status and not
    // the fake's own good answer.
    h.reply("/chat/completions", c.status, c.body, 2);
    h.tokens = std::make_shared<tw_agent::auth::StaticTokenSource>("k");
    auto r = h.complete();
    ASSERT_FALSE(r.has_value()) << c.status;
    EXPECT_EQ(r.error().kind(), c.kind) << c.body;
    EXPECT_EQ(r.error().detail(), c.text);
    // None of these statuses goes through the backoff; sending the same request again would not
    // help.
    EXPECT_TRUE(h.clock.waits.empty());
  }

  // A malformed body is retried; on the last attempt its parse error ends the call.
  Harness h;
  h.config.openai_api = OpenAiApi::Chat;
  h.reply("/chat/completions", 200, "{not json", 3);
  auto r = h.complete();
  ASSERT_FALSE(r.has_value());
  // The parser's own wording follows the "json: " mark and is left open, so only the start and the
  // end of the text are checked.
  EXPECT_TRUE(r.error().detail().starts_with("(m) json: ")) << r.error().detail();
  EXPECT_TRUE(r.error().detail().ends_with(", 3 attempts)"));
  EXPECT_EQ(h.fake.requests().size(), 3u);
}

TEST(LlmClient, BearerRejectionRefreshesOnce) {
  {  // A rotating source: the rejected token is handed back, the new one works.
    Harness h(Provider::OpenAi);
    h.config.openai_api = OpenAiApi::Chat;
    auto tokens = std::make_shared<RotatingTokens>();
    h.tokens = tokens;
    // The fake now accepts "t2" alone, so the first request with "t1" must be rejected and only a
    // refreshed token can succeed.
    h.fake.set_bearer_tokens({"t2"});
    auto r = h.complete();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // A single entry proves both that the client asked for a new token once and that it named the
    // token the provider had refused.
    EXPECT_EQ(tokens->rejections, std::vector<std::string>{"t1"});
    auto reqs = h.fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer t1");
    EXPECT_EQ(reqs[1].header("authorization"), "Bearer t2");
  }
  {  // A static key is sent again; the second rejection's body is the error.
    Harness h(Provider::OpenAi);
    h.config.openai_api = OpenAiApi::Chat;
    // The two bodies differ so that the final error shows which answer it was made from.
    h.reply("/chat/completions", 401, "first");
    h.reply("/chat/completions", 401, "second");
    auto r = h.complete();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "llm auth: second");
    auto reqs = h.fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // With no token source set there is nothing newer to fetch, so the second request carries the
    // same key as the first.
    EXPECT_EQ(reqs[1].header("authorization"), "Bearer key-1");
  }
  {  // Anthropic never refreshes.
    Harness h(Provider::Anthropic);
    // The client sends "key-1" while the fake wants "other", so the request is refused. One
    // request in the log means that the refusal ended the call.
    h.fake.set_anthropic_key("other");
    auto r = h.complete();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AgentError::Kind::LlmAuth);
    EXPECT_EQ(h.fake.requests().size(), 1u);
  }
}

TEST(LlmClient, ResponseSizeLimit) {
  // Exactly 16 MiB is accepted: a chat reply padded with blanks (time enough
  // to move it on a busy machine).
  std::string body = FakeLlm::chat_text("big");
  // JSON allows blanks after the value, so the padded reply still parses. The padding is the limit
  // less the text already there, which makes the body exactly 16 * 1024 * 1024 = 16777216 bytes.
  body.append(kMaxResponseBytes - body.size(), ' ');
  Harness h;
  h.config.openai_api = OpenAiApi::Chat;
  h.config.llm_timeout = 120s;
  h.reply("/chat/completions", 200, body);
  auto ok = h.complete();
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->text, "big");
  // A single request shows that the reply was taken at the first attempt and not after a retry
  // that met the fake's small answer.
  EXPECT_EQ(h.fake.requests().size(), 1u);

  // One byte more, declared: refused before reading.
  Harness big;
  big.config.openai_api = OpenAiApi::Chat;
  LlmReply r;
  r.path = "/chat/completions";
  r.body = FakeLlm::chat_text("x");
  // The body really sent is tiny and only its declared length is over the limit, so the refusal
  // can come from nothing but the header.
  r.declared_length = kMaxResponseBytes + 1;
  big.fake.add_reply(r);
  auto refused = big.complete();
  ASSERT_FALSE(refused.has_value());
  // The limit is named after the declared size, and there is no cumulative suffix, since this
  // error ends the call without retries.
  EXPECT_EQ(refused.error().message(), "llm: (m) response too large: 16777217 > 16777216");
  EXPECT_EQ(big.fake.requests().size(), 1u);
}

// A model may answer with one tool call whose arguments are a few MB of
// dense structured data (a batch of edits: small objects, short strings,
// small numbers). Each route reads it whole and hands the arguments on as
// they were sent, whether they come as an object or as text.
TEST(LlmClient, DenseToolArgumentsOfAFewMegabytes) {
  // The size is measured only after each batch of 1000 edits, because dump() writes out the whole
  // array each time. The result runs slightly past 3,000,000 bytes, which takes somewhat over
  // 100,000 edits.
  json edits = json::array();
  for (int i = 0; edits.dump().size() < 3'000'000; ++i) {
    // i * 1000 + k gives each edit its own number (i = 2, k = 5 gives 2005), so a lost, doubled or
    // swapped edit would change the comparison at the end.
    for (int k = 0; k < 1000; ++k) edits.push_back(json{{"l", i * 1000 + k}, {"c", k % 80}, {"t", "ab"}});
  }
  const json arguments{{"edits", edits}};
  // For the routes that carry arguments as a string. There the JSON is escaped once more inside
  // the reply, so the client has to parse twice to get the object back.
  const std::string arguments_text = arguments.dump();
  struct Case {
    const char* name;
    Provider provider;
    OpenAiApi api;
    const char* path;
    json reply;
  };
  const std::vector<Case> cases{
      {"anthropic", Provider::Anthropic, OpenAiApi::Chat, "/v1/messages",
       json{{"content", json::array({json{{"type", "tool_use"}, {"id", "tu1"}, {"name", "srv__edit"},
                                          {"input", arguments}}})},
            {"stop_reason", "tool_use"}}},
      {"chat, arguments as text", Provider::OpenAi, OpenAiApi::Chat, "/chat/completions",
       json{{"choices", json::array({json{{"finish_reason", "tool_calls"},
                                          {"message", {{"tool_calls", json::array({json{
                                                           {"id", "tu1"}, {"type", "function"},
                                                           {"function", {{"name", "srv__edit"},
                                                                         {"arguments", arguments_text}}}}})}}}}})}}},
      {"chat, arguments as an object", Provider::OpenAi, OpenAiApi::Chat, "/chat/completions",
       json{{"choices", json::array({json{{"finish_reason", "tool_calls"},
                                          {"message", {{"tool_calls", json::array({json{
                                                           {"id", "tu1"}, {"type", "function"},
                                                           {"function", {{"name", "srv__edit"},
                                                                         {"arguments", arguments}}}}})}}}}})}}},
      {"responses", Provider::OpenAi, OpenAiApi::Responses, "/responses",
       json{{"status", "completed"},
            {"output", json::array({json{{"type", "function_call"}, {"call_id", "tu1"}, {"name", "srv__edit"},
                                         {"arguments", arguments_text}}})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.provider);
    h.config.openai_api = c.api;
    h.config.llm_timeout = 120s;
    // Three copies make a failing route fail on each attempt, and the request count below then
    // shows whether the first one was enough.
    h.reply(c.path, 200, c.reply.dump(), 3);
    auto r = h.complete();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->tool_calls.size(), 1u);
    EXPECT_EQ(r->tool_calls[0].id, "tu1");
    EXPECT_EQ(r->tool_calls[0].name, "srv__edit");
    // Written as a truth test because a failed EXPECT_EQ would print both values, several
    // megabytes each.
    EXPECT_TRUE(r->tool_calls[0].arguments == arguments);
    // The replies name their end differently: "tool_use", "tool_calls" and, on the Responses
    // route, just "completed". In that last case the stop reason has to come from the
    // function_call item in the output.
    EXPECT_EQ(r->stop, LlmStopReason::ToolUse);
    EXPECT_EQ(h.fake.requests().size(), 1u);
  }
}

TEST(LlmClient, BrokenConnectionsAndUnusableUrls) {
  {  // A dropped connection is retried on a fresh one.
    Harness h;
    h.config.openai_api = OpenAiApi::Chat;
    LlmReply drop;
    drop.path = "/chat/completions";
    // The drop is used up by the first request, so the second attempt reaches the fake's own good
    // answer after one backoff.
    drop.drop = true;
    h.fake.add_reply(drop);
    auto r = h.complete();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(h.clock.waits.size(), 1u);
  }
  {  // A body cut short by a false Content-Length is not retried.
    Harness h;
    h.config.openai_api = OpenAiApi::Chat;
    LlmReply cut;
    cut.path = "/chat/completions";
    cut.body = FakeLlm::chat_text("x");
    // Promises 100 bytes more than are sent, so the connection ends while the client still expects
    // data. By then the status and headers have arrived, which makes this a body error and not a
    // transport error.
    cut.declared_length = cut.body.size() + 100;
    h.fake.add_reply(cut);
    auto r = h.complete();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().detail().starts_with("(m) body read: ")) << r.error().detail();
    // No wait took place and the clock stood still, hence "0ns", and a single attempt is written
    // in the singular.
    EXPECT_TRUE(r.error().detail().ends_with("(cumulative 0ns, 1 attempt)")) << r.error().detail();
  }
  {  // An unusable base URL ends at once.
    Harness h;
    h.config.openai_api = OpenAiApi::Chat;
    // The blank inside the host name makes the URL unusable before a connection is tried. A retry
    // could not change that, so the call ends after one attempt with no wait.
    h.config.base_url = "http://exa mple.invalid";
    auto r = h.complete();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().detail().starts_with("(m) transport: ")) << r.error().detail();
    EXPECT_TRUE(r.error().detail().ends_with(" (cumulative 0ns, 1 attempt)")) << r.error().detail();
    EXPECT_TRUE(h.clock.waits.empty());
  }
}

// A listener whose accept queue is full: connections to it never complete.
struct FullListener {
  // The listening socket. Nothing calls accept on it, so connections that enter its queue stay
  // there.
  int fd = -1;
  // Kept open for the life of the object, because these connections are what fills the queue. The
  // destructor closes them and then the listener.
  std::vector<int> clients;
  std::uint16_t port = 0;
  FullListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port stays 0 and the kernel picks a free one at bind. getsockname then writes
    // that port back into the same struct for the connects below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // With a backlog of 0 the queue has hardly any room, so four connects are more than enough to
    // fill it.
    for (int i = 0; i < 4; ++i) {
      // Nonblocking, since a connect that cannot complete would otherwise hold up the constructor.
      // The results are not looked at, because an unfinished connect is the state wanted here.
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      clients.push_back(c);
    }
  }
  ~FullListener() {
    for (int c : clients) ::close(c);
    ::close(fd);
  }
};

TEST(LlmClient, TimeoutTextsAndEscalation) {
  // Unit rule first: 240 → 480 → 960; 900 → 1200 → 1200; 1500 stays.
  EXPECT_EQ(attempt_timeout(240s, 0), 240s);
  // The configured time is doubled for each attempt already made: 240 s * 2 = 480 s, then * 4 =
  // 960 s.
  EXPECT_EQ(attempt_timeout(240s, 1), 480s);
  EXPECT_EQ(attempt_timeout(240s, 2), 960s);
  // 900 s * 2 = 1800 s is cut to the ceiling of 1200 s.
  EXPECT_EQ(attempt_timeout(900s, 1), 1200s);
  EXPECT_EQ(attempt_timeout(900s, 2), 1200s);
  // A configured time already above the ceiling is kept as it is: the ceiling limits the growth
  // and never shortens what the user set.
  EXPECT_EQ(attempt_timeout(1500s, 2), 1500s);
  // Doubling this value would overflow the duration type, so it must come back unchanged and not
  // as a wrapped, negative time.
  EXPECT_EQ(attempt_timeout(Duration::max() / 2 + Duration(1), 1), Duration::max() / 2 + Duration(1));

  {  // No status line: read timeouts of 1 s, 2 s and 4 s.
    platform::log::CaptureGuard logs;
    Harness h;
    h.config.llm_timeout = 1s;
    h.config.openai_api = OpenAiApi::Chat;
    LlmReply slow;
    slow.path = "/chat/completions";
    // Longer than the last and largest budget of 4 s, so that no attempt gets an answer in time.
    slow.delay = 20s;
    slow.times = 3;
    h.fake.add_reply(slow);
    auto r = h.complete();
    ASSERT_FALSE(r.has_value());
    // The time named is the budget of the last attempt, 1 s doubled twice, and not the configured
    // 1 s.
    EXPECT_TRUE(r.error().detail().starts_with(
        "(m) read timeout: no response bytes received within 4s (consider raising TW_AGENT_LLM_TIMEOUT_SECS) "
        "(cumulative "))
        << r.error().detail();
    EXPECT_EQ(count_logs(logs, "llm: transport error, retrying"), 2u);
  }
  {  // Headers, then the body stalls.
    platform::log::CaptureGuard logs;
    Harness h;
    h.config.llm_timeout = 1s;
    h.config.openai_api = OpenAiApi::Chat;
    LlmReply stall;
    stall.path = "/chat/completions";
    stall.body = FakeLlm::chat_text("x");
    // The client sees a good status line and headers before the reply goes silent, so this takes
    // the body-read path, with its own error text and its own log line.
    stall.stall_mid_body = true;
    stall.times = 3;
    h.fake.add_reply(stall);
    auto r = h.complete();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().detail().starts_with(
        "(m) request timed out: response did not complete within 4s (consider raising TW_AGENT_LLM_TIMEOUT_SECS)"))
        << r.error().detail();
    EXPECT_EQ(count_logs(logs, "llm: body-read timeout, retrying with escalated budget"), 2u);
  }
  {  // No connection at all.
    // Declared before the harness and alive for the whole block, so the queue stays full through
    // all three attempts.
    FullListener listener;
    Harness h;
    h.config.llm_timeout = 1s;
    h.config.openai_api = OpenAiApi::Chat;
    h.config.base_url = "http://127.0.0.1:" + std::to_string(listener.port);
    auto r = h.complete();
    ASSERT_FALSE(r.has_value());
    // The connect limit is separate from llm_timeout: the text says 10 s although the configured
    // time is 1 s, and it still says so after three attempts.
    EXPECT_TRUE(r.error().detail().starts_with("(m) connect timeout: no connection established within 10s (cumulative "))
        << r.error().detail();
    EXPECT_TRUE(r.error().detail().ends_with(", 3 attempts)"));
  }
}

TEST(LlmClient, AutoUpgradesToResponses) {
  platform::log::CaptureGuard logs;
  Harness h(Provider::OpenAi);
  ASSERT_EQ(h.config.openai_api, OpenAiApi::Auto);
  // The phrase is recognised inside a longer message and in capitals. It is queued once only, so a
  // second call that went back to the chat path would succeed there and be noticed in the path
  // list alone.
  h.reply("/chat/completions", 400, R"({"error":{"message":"This model only works with the Responses API. Please USE THE RESPONSES API."}})");
  auto results = h.complete_twice();
  ASSERT_TRUE(results[0].has_value()) << results[0].error().message();
  ASSERT_TRUE(results[1].has_value()) << results[1].error().message();
  std::vector<std::string> paths;
  for (const auto& r : h.fake.requests()) paths.push_back(r.path());
  // The first call sends two requests, the refused one and its repeat on the new path. The second
  // call goes straight to /responses because the client remembers the change.
  EXPECT_EQ(paths, (std::vector<std::string>{"/chat/completions", "/responses", "/responses"}));
  // The switch is logged when it happens and not for each call that makes use of it.
  EXPECT_EQ(count_logs(logs,
                       "openai: provider asked for the Responses API; routing subsequent OpenAI calls to /v1/responses "
                       "for this process"),
            1u);

  // Under chat the same error is the outcome.
  Harness chat(Provider::OpenAi);
  chat.config.openai_api = OpenAiApi::Chat;
  chat.reply("/chat/completions", 400, "use the responses api");
  EXPECT_FALSE(chat.complete().has_value());
  // One request: a client pinned to chat neither changes the path nor tries the refused request
  // again.
  EXPECT_EQ(chat.fake.requests().size(), 1u);
}

TEST(LlmClient, EachRouteHitsItsPathAndHeaders) {
  struct Case {
    Provider provider;
    std::string model;
    std::string path;
    // True when the key travels as an Authorization bearer, false when it goes in x-api-key
    // together with a version header. The test also checks that the other form is absent.
    bool bearer;
    // False for Databricks, where the endpoint name in the path already selects the model.
    bool model_in_body;
  };
  // Model names are escaped to remain a single path segment: "a/b?c" becomes a%2Fb%3Fc, and ".."
  // becomes %2E%2E because a plain one would be read as a step up the path. DatabricksV2 picks one
  // of three routes by the model's name, and uses a bearer even on the one that speaks the
  // Anthropic format.
  const Case cases[] = {
      {Provider::Anthropic, "claude-x", "/v1/messages", false, true},
      {Provider::OpenAi, "gpt-x", "/chat/completions", true, true},
      {Provider::Databricks, "my-endpoint", "/serving-endpoints/my-endpoint/invocations", true, false},
      {Provider::Databricks, "a/b?c", "/serving-endpoints/a%2Fb%3Fc/invocations", true, false},
      {Provider::Databricks, "..", "/serving-endpoints/%2E%2E/invocations", true, false},
      {Provider::DatabricksV2, "databricks-claude-sonnet-4-6", "/ai-gateway/anthropic/v1/messages", true, true},
      {Provider::DatabricksV2, "databricks-gpt-5-4", "/ai-gateway/openai/v1/responses", true, true},
      {Provider::DatabricksV2, "databricks-llama-4-maverick", "/ai-gateway/mlflow/v1/chat/completions", true, true},
      {Provider::OpenRouter, "openai/gpt-x", "/api/v1/chat/completions", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    // For OpenRouter "/api/v1" belongs to the base URL and the client adds only
    // "/chat/completions". The other routes add their full path to a bare host.
    Harness h(c.provider, c.provider == Provider::OpenRouter ? "/api/v1" : "");
    if (c.provider == Provider::OpenAi) h.config.openai_api = OpenAiApi::Chat;
    auto r = h.complete({HistoryItem::user("hi")}, {}, c.model);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->text, "ok");
    auto reqs = h.fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& q = reqs[0];
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.target, c.path);
    EXPECT_EQ(q.header("content-type"), "application/json");
    if (c.bearer) {
      EXPECT_EQ(q.header("authorization"), "Bearer key-1");
      EXPECT_FALSE(q.header("x-api-key").has_value());
      EXPECT_FALSE(q.header("anthropic-version").has_value());
    } else {
      EXPECT_EQ(q.header("x-api-key"), "key-1");
      EXPECT_EQ(q.header("anthropic-version"), "2023-06-01");
      EXPECT_FALSE(q.header("authorization").has_value());
    }
    const bool openrouter = c.provider == Provider::OpenRouter;
    // These two headers tell OpenRouter which application is calling, and the other providers must
    // not receive them.
    EXPECT_EQ(q.header("HTTP-Referer").has_value(), openrouter);
    EXPECT_EQ(q.header("X-OpenRouter-Title"), openrouter ? std::optional<std::string>("Tarnwick") : std::nullopt);
    auto body = json::parse(q.body);
    EXPECT_EQ(body.contains("model"), c.model_in_body);
  }
}

// Two rounds of a tool turn with thinking on: the reasoning of the first
// round must lead the assistant message of the second request.
TEST(LlmClient, AnthropicToolRoundKeepsThinking) {
  const std::string model = "claude-sonnet-4-6";
  // Guards the test's premise: if this model did not think at effort high, the second request
  // would need no reasoning block and the test would prove nothing.
  ASSERT_TRUE(tw_agent::config::anthropic_thinking_config("anthropic", model, ThinkingEffort::High, 65536).thinking)
      << "the model should think at effort high";
  const std::string first =
      json{{"content", json::array({json{{"type", "thinking"}, {"thinking", "plan"}, {"signature", "sig-A"}},
                                    json{{"type", "tool_use"}, {"id", "tu1"}, {"name", "srv__ls"}, {"input", {{"p", "."}}}}})},
           {"stop_reason", "tool_use"}}
          .dump();
  // The second pass drops the reasoning on purpose. It shows that the fake really refuses such a
  // history, so success in the first pass means something.
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept" : "dropped");
    Harness h(Provider::Anthropic);
    h.config.thinking_effort = ThinkingEffort::High;
    h.reply("/v1/messages", 200, first);
    // Written out here and not through complete(), because the second history is built from the
    // first answer and both rounds use the same client.
    auto outcome = run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<Result<LlmResponse>>> {
      Llm llm = h.make(ex);
      std::vector<HistoryItem> history{HistoryItem::user("list files")};
      std::vector<ToolDef> tools{ToolDef{"srv__ls", "list", json{{"type", "object"}}}};
      std::vector<Result<LlmResponse>> out;
      out.push_back(co_await llm.complete(h.config, "sys", history, tools, model));
      // Leaves a single entry when the first round fails. The assertions therefore look at
      // outcome[0] before they ask for two entries.
      if (!out[0]) co_return out;
      auto reasoning = keep ? out[0]->reasoning_details : std::nullopt;
      history.push_back(HistoryItem::assistant(out[0]->text, out[0]->tool_calls, reasoning));
      // The id must equal that of the tool_use block in the first reply, since this is how the
      // provider pairs a result with its call.
      tw_agent::types::ToolResult result{"tu1", {ToolResultContent::make_text("a.txt")}, false};
      history.push_back(HistoryItem::tool_result(result));
      out.push_back(co_await llm.complete(h.config, "sys", history, tools, model));
      co_return out;
    });
    ASSERT_TRUE(outcome[0].has_value()) << outcome[0].error().message();
    ASSERT_EQ(outcome.size(), 2u);
    if (keep) {
      ASSERT_TRUE(outcome[1].has_value()) << outcome[1].error().message();
      // Request 1 is the second round. Its messages[0] is the user's text and messages[1] the
      // assistant's turn, whose first block has to be the thinking block with its signature
      // untouched; the system prompt is not among the messages here.
      auto sent = json::parse(h.fake.requests().at(1).body);
      EXPECT_EQ(sent["messages"][1]["content"][0]["signature"], "sig-A");
    } else {
      ASSERT_FALSE(outcome[1].has_value());
      EXPECT_TRUE(outcome[1].error().detail().starts_with(
          "(claude-sonnet-4-6) 400 Bad Request: {\"error\":{\"message\":\"messages.1.content.0.type: Expected "
          "`thinking` or `redacted_thinking`, but found `tool_use`."))
          << outcome[1].error().detail();
    }
  }
}

// Every route waits as a busy provider asks (429, 503 and 529 with
// Retry-After or retry-after-ms), at most 60 s; without the header, or for
// another status, the jittered backoff.
// A refusal of the output limit is sent again once, at the limit it names,
// and only when that is below what was asked; a second refusal is the
// call's error. Scripted refusals come from a fake without a limit of its
// own, so each answer is exactly the one listed.
TEST(LlmClient, OutputLimitRefusalIsRetriedOnceBelowTheAsk) {
  // Builds a refusal in Anthropic's wording, with the number asked for and then the limit, which
  // are the two values the client weighs against each other.
  auto refusal = [](std::uint64_t asked, std::uint64_t limit) {
    return json{{"type", "error"},
                {"error", {{"type", "invalid_request_error"},
                           {"message", fmt::format("max_tokens: {} > {}, which is the maximum allowed number of "
                                                   "output tokens for m",
                                                   asked, limit)}}}}
        .dump();
  };
  struct Case {
    std::string name;
    std::vector<std::pair<unsigned, std::string>> answers;
    std::vector<std::uint64_t> asks;  // "max_tokens" of each request sent
    bool ok;
  };
  // With 65536 asked and 64000 named, the request goes out again at 64000. A named 70000 is not
  // below the ask, so nothing is sent again. In the third case 32000 is below 64000, yet the one
  // repeat is already used. The last case shows that the same text under a 422 is not taken as a
  // refusal of the limit.
  const Case cases[] = {
      {"learned", {{400, refusal(65536, 64000)}, {200, FakeLlm::anthropic_text("ok")}}, {65536, 64000}, true},
      {"a limit above the ask is no reason to resend", {{400, refusal(65536, 70000)}}, {65536}, false},
      {"refused again", {{400, refusal(65536, 64000)}, {400, refusal(64000, 32000)}}, {65536, 64000}, false},
      {"not a 400", {{422, refusal(65536, 64000)}}, {65536}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(Provider::Anthropic);
    for (const auto& [status, body] : c.answers) h.reply("/v1/messages", status, body);
    auto r = h.complete();
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().detail());
    auto reqs = h.fake.requests();
    // The exact count matters as much as the values: an extra request would be a second repeat,
    // and a missing one would mean the limit was not learned.
    ASSERT_EQ(reqs.size(), c.asks.size());
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      EXPECT_EQ(json::parse(reqs[i].body)["max_tokens"], c.asks[i]) << i;
    }
  }
}

TEST(LlmClient, ProviderAskedWaitsOnEveryRoute) {
  struct Case {
    const char* what;
    Provider provider;
    std::string path;
    unsigned status;
    std::string header;  // name; "" for none
    std::string value;   // "date+2" for an HTTP date two seconds on
    std::optional<std::chrono::milliseconds> wait;  // nothing: the first backoff (250 to 499 ms)
  };
  // The value 3600 is cut to the cap of 60 s. A 502 with the header still takes the backoff,
  // because that status does not mean that the provider asked for time.
  const std::vector<Case> cases = {
      {"anthropic 429", Provider::Anthropic, "/v1/messages", 429, "retry-after", "2", 2000ms},
      {"anthropic 529 overloaded", Provider::Anthropic, "/v1/messages", 529, "retry-after", "2", 2000ms},
      {"chat 429", Provider::OpenAi, "/chat/completions", 429, "retry-after", "2", 2000ms},
      {"anthropic 429, HTTP date", Provider::Anthropic, "/v1/messages", 429, "Retry-After", "date+2", 2000ms},
      {"chat 503, an hour", Provider::OpenAi, "/chat/completions", 503, "retry-after", "3600", 60000ms},
      {"chat 429, milliseconds", Provider::OpenAi, "/chat/completions", 429, "retry-after-ms", "1500", 1500ms},
      {"anthropic 429 without the header", Provider::Anthropic, "/v1/messages", 429, "", "", std::nullopt},
      {"anthropic 529 without the header", Provider::Anthropic, "/v1/messages", 529, "", "", std::nullopt},
      {"chat 502 with the header", Provider::OpenAi, "/chat/completions", 502, "retry-after", "2", std::nullopt},
  };
  for (const auto& c : cases) {
    Harness h(c.provider);
    h.config.openai_api = OpenAiApi::Chat;
    LlmReply busy;
    busy.path = c.path;
    busy.status = c.status;
    busy.body = "busy";
    std::string value = c.value;
    if (value == "date+2") {
      // HTTP dates hold whole seconds, so the present is rounded down before 2 s are added. If the
      // clock stands at 10.3 s, the date says 12 s, which is 1.7 s away, and the client rounds
      // that up to 2 s. The wait is thus exactly 2000 ms at any fraction.
      const auto at = std::chrono::floor<std::chrono::seconds>(h.clock.system_now()) + 2s;
      // The date is written in UTC, as the GMT at its end demands; local time would shift the wait
      // by the zone's offset.
      value = fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", fmt::gmtime(std::chrono::system_clock::to_time_t(at)));
    }
    if (!c.header.empty()) busy.headers = {{c.header, value}};
    // Queued for one request, so the second attempt succeeds, leaving two requests and a single
    // wait to inspect.
    h.fake.add_reply(busy);
    auto r = h.complete();
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
    EXPECT_EQ(h.fake.requests().size(), 2u) << c.what;
    ASSERT_EQ(h.clock.waits.size(), 1u) << c.what;
    if (c.wait) {
      EXPECT_EQ(h.clock.waits[0], *c.wait) << c.what;
    } else {
      EXPECT_GE(h.clock.waits[0], 250ms) << c.what;
      EXPECT_LT(h.clock.waits[0], 500ms) << c.what;
    }
  }
}

TEST(LlmClient, OpenRouterWaitsAndTexts) {
  const std::string path = "/api/v1/chat/completions";
  // Hands the harness out by pointer, so it need not be movable.
  auto harness = [] {
    auto h = std::make_unique<Harness>(Provider::OpenRouter, "/api/v1");
    return h;
  };
  // Sends the same Retry-After of 7 s with whatever status is asked for, so the recorded wait
  // alone tells whether the client obeyed the header.
  auto reply_with_retry_after = [&](Harness& h, unsigned status, std::string body) {
    LlmReply r;
    r.path = path;
    r.status = status;
    r.body = std::move(body);
    r.headers = {{"Retry-After", "7"}};
    h.fake.add_reply(r);
  };
  // A 503 with an error type in its metadata means a busy provider. Without one, OpenRouter's 503
  // is read as having no endpoint for the request, as the cases below show.
  const std::string overloaded = R"({"error":{"metadata":{"error_type":"provider_overloaded"}}})";
  {  // 429 with Retry-After: exactly 7 s; 502 with it: the backoff; overloaded 503: 7 s.
    auto h = harness();
    reply_with_retry_after(*h, 429, "slow");
    reply_with_retry_after(*h, 502, "bad gateway");
    auto r = h->complete();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(h->clock.waits.size(), 2u);
    EXPECT_EQ(h->clock.waits[0], 7000ms);
    // The backoff grows with the attempt and not with the number of backoffs taken: this is the
    // first one here, yet it follows the second attempt and so lies between 500 and 999 ms.
    EXPECT_GE(h->clock.waits[1], 500ms);
    EXPECT_LT(h->clock.waits[1], 1000ms);

    auto o = harness();
    reply_with_retry_after(*o, 503, overloaded);
    ASSERT_TRUE(o->complete().has_value());
    EXPECT_EQ(o->clock.waits, std::vector<std::chrono::milliseconds>{7000ms});
  }
  {  // Three 429s: rate limited, with the cumulative suffix.
    auto h = harness();
    h->reply(path, 429, "limit", 3);
    auto r = h->complete();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().detail().starts_with("(m) rate limited: limit (cumulative ")) << r.error().detail();
    EXPECT_TRUE(r.error().detail().ends_with(", 3 attempts)"));
  }
  {  // Three 503s, non-JSON: the no-endpoint text, no suffix; with an error type: exhausted retries.
    auto h = harness();
    h->reply(path, 503, "down", 3);
    auto r = h->complete();
    ASSERT_FALSE(r.has_value());
    // Although all three attempts were used, this text ends with the provider's body and has no
    // cumulative suffix, so it can be compared whole.
    EXPECT_EQ(r.error().detail(),
              "(m) no OpenRouter endpoint supports the requested parameters — check model, effort, and tool "
              "requirements: down");
    auto typed = harness();
    typed->reply(path, 503, overloaded, 3);
    auto t = typed->complete();
    ASSERT_FALSE(t.has_value());
    EXPECT_TRUE(t.error().detail().starts_with("(m) exhausted retries: 503 Service Unavailable: " + overloaded))
        << t.error().detail();
  }
  {  // 402, 403, the 404 phrases.
    // The statuses are read differently from plain OpenAi: here a 403 is a general error and not
    // an auth error. The phrase about requested parameters is matched with its case, so the same
    // sentence with a small "n" falls back to model not found.
    const StatusCase cases[] = {
        {402, "no credits", AgentError::Kind::Llm,
         "(m) OpenRouter credits exhausted — check https://openrouter.ai/settings/credits"},
        {403, "nope", AgentError::Kind::Llm, "(m) 403 Forbidden: nope"},
        {404, "No endpoints found that can handle the requested parameters.", AgentError::Kind::Llm,
         "(m) no OpenRouter endpoint supports the requested parameters — check model, effort, and tool "
         "requirements: No endpoints found that can handle the requested parameters."},
        {404, "no endpoints found that can handle the requested parameters.", AgentError::Kind::LlmModelNotFound,
         "(m) 404 Not Found: no endpoints found that can handle the requested parameters."},
    };
    for (const auto& c : cases) {
      auto h = harness();
      h->reply(path, c.status, c.body);
      auto r = h->complete();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), c.kind);
      EXPECT_EQ(r.error().detail(), c.text);
      EXPECT_EQ(h->fake.requests().size(), 1u);
    }
  }
  {  // A static key's 401: one request.
    auto h = harness();
    // Queued twice, so a repeat with the same key would meet the same 401 and show in the request
    // count. The plain OpenAi route does send a static key again; this one does not.
    h->reply(path, 401, "bad key", 2);
    auto r = h->complete();
    ASSERT_FALSE(r.has_value());
    // The provider's own body, "bad key", is not part of the text.
    EXPECT_EQ(r.error().message(), "llm auth: 401: static key rejected — update key in agent settings");
    EXPECT_EQ(h->fake.requests().size(), 1u);
  }
}

TEST(LlmClient, OpenRouterReasoningDetailsGoBack) {
  Harness h(Provider::OpenRouter, "/api/v1");
  // To the client this is an opaque value: it has to be kept and sent back exactly as received,
  // without being interpreted.
  const json details = json::array({json{{"type", "reasoning.encrypted"}, {"data", "enc"}}});
  h.reply("/api/v1/chat/completions", 200,
          json{{"choices", json::array({json{{"finish_reason", "stop"},
                                             {"message", {{"content", "a"}, {"reasoning_details", details}}}}})}}
              .dump());
  auto first = h.complete();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(first->reasoning_details, details);
  // This call runs on a new client, so the details can reach the provider only through the history
  // item and not through anything the first client remembered.
  auto second = h.complete({HistoryItem::user("q"), HistoryItem::assistant("a", {}, first->reasoning_details),
                            HistoryItem::user("more")});
  ASSERT_TRUE(second.has_value());
  auto sent = json::parse(h.fake.requests().at(1).body);
  // Index 2, because in the chat format the system prompt takes messages[0] and the user's
  // question messages[1].
  EXPECT_EQ(sent["messages"][2]["reasoning_details"], details);
}

TEST(LlmClient, SummaryBodiesPerRoute) {
  struct Case {
    Provider provider;
    std::string model;
    std::string path;
    // Compared as text and not as parsed JSON, so the order of the keys (alphabetical) and the
    // absence of blanks count too. A new field in a summary request has to be added here.
    std::string body;
  };
  // Each body carries the limit of 8192 under the name its format uses. OpenRouter alone asks for
  // 16384, which is the 8192 for the summary plus the 8192 set aside for reasoning, so that the
  // reasoning cannot use up the room for the text.
  const Case cases[] = {
      {Provider::Anthropic, "claude-x", "/v1/messages",
       R"({"max_tokens":8192,"messages":[{"content":[{"text":"P","type":"text"}],"role":"user"}],"model":"claude-x","system":"S"})"},
      {Provider::OpenAi, "gpt-x", "/chat/completions",
       R"({"max_completion_tokens":8192,"messages":[{"content":"S","role":"system"},{"content":"P","role":"user"}],"model":"gpt-x","stream":false})"},
      {Provider::Databricks, "ep", "/serving-endpoints/ep/invocations",
       R"({"max_completion_tokens":8192,"messages":[{"content":"S","role":"system"},{"content":"P","role":"user"}],"stream":false})"},
      {Provider::DatabricksV2, "databricks-claude-sonnet-4-6", "/ai-gateway/anthropic/v1/messages",
       R"({"max_tokens":8192,"messages":[{"content":[{"text":"P","type":"text"}],"role":"user"}],"model":"databricks-claude-sonnet-4-6","system":"S"})"},
      {Provider::DatabricksV2, "databricks-gpt-5-4", "/ai-gateway/openai/v1/responses",
       R"({"input":"P","instructions":"S","max_output_tokens":8192,"model":"databricks-gpt-5-4"})"},
      {Provider::DatabricksV2, "databricks-llama-4-maverick", "/ai-gateway/mlflow/v1/chat/completions",
       R"({"max_completion_tokens":8192,"messages":[{"content":"S","role":"system"},{"content":"P","role":"user"}],"model":"databricks-llama-4-maverick","stream":false})"},
      {Provider::OpenRouter, "anthropic/claude-x", "/api/v1/chat/completions",
       R"({"max_tokens":16384,"messages":[{"content":"S","role":"system"},{"content":"P","role":"user"}],"model":"anthropic/claude-x","reasoning":{"exclude":true,"max_tokens":8192},"stream":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Harness h(c.provider, c.provider == Provider::OpenRouter ? "/api/v1" : "");
    if (c.provider == Provider::OpenAi) h.config.openai_api = OpenAiApi::Chat;
    // Caching and high effort are switched on to show that a summary leaves them out: apart from
    // OpenRouter's reasoning field, the expected bodies hold no trace of either.
    h.config.prompt_caching = true;
    h.config.thinking_effort = ThinkingEffort::High;
    auto r = h.summarize(c.model);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, "ok");
    auto reqs = h.fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, c.path);
    EXPECT_EQ(reqs[0].body, c.body);
  }
  {  // Errors carry no model prefix.
    Harness h(Provider::OpenAi);
    h.config.openai_api = OpenAiApi::Chat;
    h.reply("/chat/completions", 404, "no such model");
    auto r = h.summarize("gpt-x");
    ASSERT_FALSE(r.has_value());
    // The same 404 from complete() would have "(gpt-x) " before the status.
    EXPECT_EQ(r.error().message(), "llm model not found: 404 Not Found: no such model");
  }
  {  // A reply holding only a tool call summarizes to "".
    platform::log::CaptureGuard logs;
    Harness h(Provider::OpenAi);
    h.config.openai_api = OpenAiApi::Chat;
    h.reply("/chat/completions", 200,
            json{{"choices", json::array({json{{"finish_reason", "tool_calls"},
                                               {"message",
                                                {{"content", nullptr},
                                                 {"tool_calls", json::array({json{{"id", "c"},
                                                                                  {"function", {{"name", "x"}, {"arguments", "{}"}}}}})}}}}})}}
                .dump());
    auto r = h.summarize();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // A reply without text counts as a successful, empty summary, so a caller has to check for ""
    // itself.
    EXPECT_EQ(*r, "");
    EXPECT_EQ(count_logs(logs, "llm: summarize completed"), 1u);
  }
  {  // Under auto, a summary that asks for Responses upgrades the process.
    Harness h(Provider::OpenAi);
    // The harness leaves OpenAi on Auto here, which the upgrade needs; the blocks above set Chat
    // to rule it out.
    h.reply("/chat/completions", 400, "Please use the Responses API instead");
    auto r = h.summarize();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto reqs = h.fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, "/responses");
    // The body is built anew for the other format and not just sent to another path: "S" moves to
    // instructions, "P" to input, and the limit becomes max_output_tokens.
    EXPECT_EQ(reqs[1].body, R"({"input":"P","instructions":"S","max_output_tokens":8192,"model":"m"})");
  }
}

TEST(LlmHelpers, RetryAfterAndTexts) {
  using platform::http::Headers;
  // 07:27:58.3 on the day of the dates below.
  const auto now = std::chrono::sys_days(std::chrono::year(2015) / 10 / 21) + 7h + 27min + 58300ms;
  // An empty result means that the header gives no usable wait: zero, negative, fractional, too
  // large for the number type, or a date already past. Valid waits are cut to 60 s, so 120 gives
  // 60 s. A fraction of a millisecond is rounded up, 1500.2 to 1501, so that the client does not
  // come back too early.
  const std::pair<Headers, std::optional<std::chrono::milliseconds>> cases[] = {
      {{{"Retry-After", "0"}}, std::nullopt},
      {{{"Retry-After", "120"}}, 60s},
      {{{"Retry-After", "+5"}}, 5s},
      {{{"Retry-After", " 7 "}}, 7s},
      {{{"Retry-After", "-1"}}, std::nullopt},
      {{{"Retry-After", "+"}}, std::nullopt},
      {{{"Retry-After", "1.5"}}, std::nullopt},
      {{{"Retry-After", "99999999999999999999999"}}, std::nullopt},
      {{}, std::nullopt},
      // The three HTTP date forms, 1.7 s on: rounded up to whole seconds.
      {{{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 2s},
      {{{"Retry-After", "Wednesday, 21-Oct-15 07:28:00 GMT"}}, 2s},
      {{{"Retry-After", "Wed Oct 21 07:28:00 2015"}}, 2s},
      {{{"Retry-After", "Wed, 21 Oct 2015 08:28:00 GMT"}}, 60s},
      {{{"Retry-After", "Fri, 31 Dec 9999 23:59:59 GMT"}}, 60s},  // past what the clock holds in nanoseconds
      {{{"Retry-After", "Wed, 21 Oct 2015 07:27:58 GMT"}}, std::nullopt},  // already past
      {{{"Retry-After", "Wed, 32 Oct 2015 07:28:00 GMT"}}, std::nullopt},
      {{{"Retry-After", "Wed, 21 Oct 2015 24:28:00 GMT"}}, std::nullopt},
      // Read by curl's date parser, as every HTTP date here: its zone
      // names, and a date without a zone as GMT, are read too.
      {{{"Retry-After", "Wed, 21 Oct 2015 07:28:00 UTC"}}, 2s},
      {{{"Retry-After", "Wed, 21 Oct 2015 07:28:00"}}, 2s},
      {{{"Retry-After", "Wed, 21 Okt 2015 07:28:00 GMT"}}, std::nullopt},
      // Milliseconds come first when they read as a positive number.
      {{{"retry-after-ms", "1500"}}, 1500ms},
      {{{"retry-after-ms", "1500.2"}}, 1501ms},
      {{{"retry-after-ms", "999999"}}, 60s},
      {{{"retry-after-ms", "250"}, {"Retry-After", "3"}}, 250ms},
      {{{"retry-after-ms", "0"}, {"Retry-After", "3"}}, 3s},
      {{{"retry-after-ms", "soon"}, {"Retry-After", "3"}}, 3s},
      {{{"retry-after-ms", "1."}}, std::nullopt},
  };
  for (const auto& [headers, want] : cases) {
    // A failure prints the last header of the case, and the empty list is named in words because
    // back() needs at least one element.
    EXPECT_EQ(parse_retry_after_header(headers, now), want)
        << (headers.empty() ? std::string("no header") : headers.back().first + ": " + headers.back().second);
  }
  // Only a busy provider's statuses take its wait.
  for (unsigned status : {429u, 503u, 529u}) EXPECT_EQ(retry_wait(status, 2s), 2s) << status;
  // The neighbours of the accepted statuses: even with a valid header they give no wait, and the
  // caller then uses its backoff.
  for (unsigned status : {499u, 500u, 502u, 504u}) EXPECT_EQ(retry_wait(status, 2s), std::nullopt) << status;
  EXPECT_EQ(retry_wait(429, std::nullopt), std::nullopt);

  // The suffix picks its unit by size, 12500 ms as 12.5s but 950 ms as 950ms, and one attempt is
  // written in the singular.
  EXPECT_EQ(terminal_llm_error(12500ms, 1, "boom").detail(), "boom (cumulative 12.5s, 1 attempt)");
  EXPECT_EQ(terminal_llm_error(950ms, 2, "boom").detail(), "boom (cumulative 950ms, 2 attempts)");
  {
    platform::log::CaptureGuard logs;
    // Only the side effect counts here, so the returned error is ignored. The warning starts at
    // exactly 300 s, and 299 s must leave the log empty.
    terminal_llm_error(299s, 3, "x");
    EXPECT_TRUE(logs.records().empty());
    terminal_llm_error(300s, 3, "x");
    EXPECT_EQ(count_logs(logs, "llm: cumulative stall 300s across 3 attempts (x)"), 1u);
  }
  EXPECT_TRUE(is_context_length_error("Prompt is too long: 300000 tokens"));
  EXPECT_TRUE(is_context_length_error("CONTEXT_LENGTH_EXCEEDED"));
  // The bare word is not enough: a false match would report an unrelated error as a context that
  // is too long.
  EXPECT_FALSE(is_context_length_error("context"));
  // A model's own output limit, in the words each service refuses a larger one.
  const std::pair<std::string, std::optional<std::uint64_t>> refusals[] = {
      {R"({"type":"error","error":{"type":"invalid_request_error","message":"max_tokens: 65536 > 64000, which is )"
       R"(the maximum allowed number of output tokens for claude-opus-4-1-20250805"}})",
       64000},
      {"max_tokens is too large: 65536. This model supports at most 32768 completion tokens, whereas you provided "
       "65536.",
       32768},
      {"max_completion_tokens is too large: 65536. This model supports at most 16384 completion tokens", 16384},
      {"max_output_tokens is too large: 200000. This model supports at most 128000 output tokens", 128000},
      // Passed on inside another service's answer (OpenRouter's "raw").
      {R"({"error":{"metadata":{"raw":"{\"message\":\"max_tokens: 9000 > 8192, which is the maximum allowed )"
       R"(number of output tokens for claude-3\"}"}}})",
       8192},
      // Not a refusal of the output limit.
      {"input length and `max_tokens` exceed context limit: 180000 + 65536 > 200000, decrease input length or "
       "`max_tokens` and try again",
       std::nullopt},
      {"This model supports at most 5 images", std::nullopt},
      {"max_tokens: 65536 > , which is the maximum allowed number of output tokens", std::nullopt},
      {"supports at most 0 completion tokens", std::nullopt},
      {"supports at most 99999999999999999999999 completion tokens", std::nullopt},
  };
  // The limit is the number after ">" in one wording and after "at most" in the other: "65536 >
  // 64000" gives 64000. The words around it must fit as well, or the context message "180000 +
  // 65536 > 200000" would pass for an output limit of 200000. A missing, zero or overflowing
  // number gives nothing.
  for (const auto& [text, want] : refusals) EXPECT_EQ(output_limit_from_refusal(text), want) << text;
  // The first argument is the backoff step and the second the jitter in milliseconds: step 0 gives
  // 250 + 0, step 1 gives 500 + 499 = 999.
  EXPECT_EQ(backoff_wait(0, 0), 250ms);
  EXPECT_EQ(backoff_wait(1, 499), 999ms);
  // Step 5 reaches 250 * 32 = 8000 ms, and with no jitter given none is added.
  EXPECT_EQ(backoff_wait(5, std::nullopt), 8000ms);
  // Step 10 would be 250 * 1024 = 256000 ms without the cap of 8000 ms.
  EXPECT_EQ(backoff_ceiling(10), 8000ms);

  // Both trailing slashes have to go, or the discovery URL would hold an empty path segment.
  auto pkce = databricks_pkce_config("https://ws.example.com//");
  EXPECT_EQ(pkce.discovery_url, "https://ws.example.com/oidc/.well-known/oauth-authorization-server");
  EXPECT_EQ(pkce.client_id, "databricks-cli");
  EXPECT_EQ(pkce.scopes, (std::vector<std::string>{"all-apis", "offline_access"}));
  EXPECT_EQ(pkce.cache_namespace, "databricks");
  EXPECT_FALSE(pkce.cache_dir.has_value());
}

}  // namespace
