// Databricks model discovery: catalog readers, merging, and the fetches
// against the fake workspace.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent_test_util.hpp"
#include "platform/log.hpp"
#include "support/fake_llm.hpp"
#include "tw_agent/provider/model_capabilities.hpp"
#include "tw_agent/provider/model_discovery.hpp"

namespace {

namespace asio = boost::asio;
using namespace tw_agent::catalog;
using namespace std::chrono_literals;
using nlohmann::json;
using tw_agent::config::Provider;
using tw_agent_test::count_logs;
using tw_test::FakeLlm;

// Order and repeats are kept, so comparing the result with a list checks sorting and deduplication
// as well as content.
std::vector<std::string> ids(const std::vector<ModelEntry>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id);
  return out;
}

TEST(CatalogReaders, ServingEndpoints) {
  // Six records, of which three survive. "not-ready" falls to its state, "embed" to its task, and
  // the record named 5 to a name that is not a string. "plain" has neither state nor task and is
  // kept, so a missing field does not exclude an endpoint.
  json body{{"endpoints", json::array({json{{"name", "ready"}, {"state", {{"ready", "READY"}}}, {"task", "llm/v1/chat"}},
                                       json{{"name", "not-ready"}, {"state", {{"ready", "NOT_READY"}}}},
                                       json{{"name", "embed"}, {"task", "llm/v1/embeddings"}},
                                       json{{"name", "plain"}},
                                       json{{"name", 5}},
                                       json{{"name", "completions"}, {"task", "llm/v1/completions"}}})}};
  auto models = parse_v1_endpoints(body);
  ASSERT_TRUE(models);
  EXPECT_EQ(ids(*models), (std::vector<std::string>{"ready", "plain", "completions"}));
  EXPECT_EQ((*models)[0].name, "ready");
  // A body without the array is an error rather than an empty catalog, so a changed response
  // format cannot pass for a workspace without models.
  EXPECT_EQ(parse_v1_endpoints(json::object()).error().message(),
            "llm: Databricks model discovery: unexpected response (missing 'endpoints' array)");
}

TEST(CatalogReaders, GatewayPagesAndMerge) {
  // Two filters and the timestamp forms share this page. The bge, Embedding and gte names are
  // dropped as embedding models, the second despite its capital E. The timestamps come as a
  // string, as an integer, as a fraction and not at all.
  json v2{{"endpoints", json::array({json{{"name", "databricks-bge-large-en"}},
                                     json{{"name", "text-Embedding-3"}},
                                     json{{"name", "gte-small"}},
                                     json{{"name", "c"}},
                                     json{{"name", "a"}, {"created_timestamp", "100"}},
                                     json{{"name", "b"}, {"created_timestamp", 200}},
                                     json{{"name", "databricks-claude-sonnet"}, {"created_timestamp", 1.5}}})},
          {"next_page_token", "t2"}};
  auto page = parse_v2_endpoints_page(v2);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->next_page_token, "t2");
  // Seven records less the three embedding names leaves c, a, b and databricks-claude-sonnet.
  ASSERT_EQ(page->endpoints.size(), 4u);

  // Each record tests one rule. "chat" lists API types without the chat one and is dropped, while
  // "chat2" lists none and is kept. "notfqn" is not a three-part name, and "main.x.y" lacks the
  // "model-services/" prefix, so both are dropped.
  json uc{{"model_services",
           json::array({json{{"name", "model-services/main.default.chat"}, {"supported_api_types", json::array({"other"})}},
                        json{{"name", "model-services/main.default.chat2"}},
                        json{{"name", "model-services/main.b.c"},
                             {"supported_api_types", json::array({"mlflow/v1/chat/completions"})}},
                        json{{"name", "model-services/notfqn"}},
                        json{{"name", "main.x.y"}}})},
          {"next_page_token", ""}};
  auto services = parse_uc_model_services_page(uc);
  ASSERT_TRUE(services);
  // An empty token string reads as no token, which is how the last page is told from one with a
  // successor.
  EXPECT_FALSE(services->next_page_token.has_value());
  EXPECT_EQ(ids(services->models), (std::vector<std::string>{"main.default.chat2", "main.b.c"}));

  // Timestamps 200, 100, none (then by label); services by id; a shared id once.
  services->models.push_back(ModelEntry{"c", "dup"});
  // The timestamp 1.5 does not count: if it did, databricks-claude-sonnet would come before the
  // undated "c". The services follow all the endpoints, and the shared id "c" keeps its endpoint
  // position.
  auto merged = merge_v2_models(page->endpoints, services->models, std::nullopt, true);
  EXPECT_EQ(ids(merged), (std::vector<std::string>{"b", "a", "c", "databricks-claude-sonnet", "main.b.c",
                                                   "main.default.chat2"}));

  // Empty catalogs: the manifest's known models, unless filtered.
  auto known = merge_v2_models({}, {}, std::nullopt, true);
  // Stops the test here if the fallback list is empty, because known[0] is read below.
  ASSERT_FALSE(known.empty());
  EXPECT_EQ(known.size(), tw_agent::model_capabilities::manifest().databricks_v2_known_models.size());
  EXPECT_TRUE(known[0].name.ends_with(" (default catalog)"));
  // The last argument decides whether the fallback may be used. With false, two empty catalogs
  // give an empty result even when no filter is set.
  EXPECT_TRUE(merge_v2_models({}, {}, std::nullopt, false).empty());
  auto filter = tw_agent::config::DatabricksModelFilter::parse(std::string("*claude*"));
  ASSERT_TRUE(filter && *filter);
  EXPECT_TRUE(merge_v2_models({}, {}, *filter, false).empty());
}

TEST(CatalogErrors, TextsAndKinds) {
  // The token occurs twice in the body and both occurrences must be replaced, not just the first.
  // A 503 is worded as "transient", whereas the 404 and 400 below are worded as "failed".
  auto e = catalog_http_error_body(kV1Label, 503, "bad tok-123 again tok-123", "tok-123");
  EXPECT_EQ(e.message(),
            "llm: Databricks serving-endpoints catalog transient HTTP 503 Service Unavailable: bad [redacted] again "
            "[redacted]");
  // With a 5000-character token the body is left out altogether, so the text ends after the
  // status.
  EXPECT_EQ(catalog_http_error_body(kV1Label, 404, "x", std::string(5000, 't')).detail(),
            "Databricks serving-endpoints catalog failed HTTP 404 Not Found: ");
  // The quoted body is capped: of 5000 characters, 4096 remain after the fixed prefix.
  EXPECT_EQ(catalog_http_error_body(kV1Label, 400, std::string(5000, 'a'), "").detail().size(),
            std::string("Databricks serving-endpoints catalog failed HTTP 400 Bad Request: ").size() + 4096);
  // One authentication failure is enough to make the combined error an authentication error,
  // whichever catalog it came from. Each part keeps its own kind prefix in the text, here "llm: a"
  // and "llm auth: b".
  auto combined = combined_catalog_error(AgentError::llm("a"), AgentError::llm_auth("b"));
  EXPECT_EQ(combined.kind(), AgentError::Kind::LlmAuth);
  EXPECT_EQ(combined.detail(),
            "Databricks v2 model discovery failed: workspace endpoint catalog: llm: a; Unity Catalog model-service "
            "catalog: llm auth: b");
  // An authentication error keeps its kind and adds only its detail, "x". Another kind, as in the
  // next check, turns into a plain llm error and carries its full message, prefix included.
  EXPECT_EQ(catalog_context_error("L", "ctx", AgentError::llm_auth("x")).message(), "llm auth: L ctx: x");
  EXPECT_EQ(catalog_context_error("L", "ctx", AgentError::mcp("x")).message(), "llm: L ctx: mcp: x");
  EXPECT_EQ(catalog_error_kind(AgentError::unsupported_image_input("")), "unsupported-image");
}

// A source that hands out "t1" and, after a rejection, "t2".
class Rotating final : public tw_agent::auth::TokenSource {
 public:
  asio::awaitable<tw_agent::auth::TokenResult> bearer() override { co_return current; }
  // The rejected token passed in is ignored, so every call counts as a refresh. Because current is
  // overwritten, later bearer() calls hand out "t2" as well.
  asio::awaitable<tw_agent::auth::TokenResult> refresh_now(std::string) override {
    ++refreshes;
    current = "t2";
    co_return current;
  }
  std::string current = "t1";
  int refreshes = 0;
};

// Joins a fake server, a configuration pointing at it and a token source. A test first queues its
// replies with page() and then calls discover(); replies for the same path are used in the order
// they were queued.
struct Workspace {
  FakeLlm fake;
  tw_agent::config::Config config;
  // The same text as api_key, so tests can look for it in the authorization header and check that
  // it is absent from errors. The base class pointer lets a test put another source in its place
  // before discover().
  std::shared_ptr<tw_agent::auth::TokenSource> tokens = std::make_shared<tw_agent::auth::StaticTokenSource>("tok-123");

  explicit Workspace(Provider p) {
    config.provider = p;
    // The added slash checks URL joining: the request paths start with a slash too, and tests
    // compare them exactly, so a doubled slash would show up.
    config.base_url = fake.url() + "/";
    config.api_key = "tok-123";
  }
  // A count above 1 queues the same reply repeatedly, which lets a test show that further replies
  // were available but not requested.
  void page(std::string path, unsigned status, std::string body, std::size_t times = 1) {
    tw_test::LlmReply r;
    r.path = std::move(path);
    r.status = status;
    r.body = std::move(body);
    r.times = times;
    fake.add_reply(std::move(r));
  }
  // Runs one whole discovery on an event loop of its own and returns once the coroutine has
  // finished, so no state of the loop carries over between calls.
  std::expected<std::vector<ModelEntry>, AgentError> discover() {
    asio::io_context io;
    DiscoveryOptions options;
    options.token_source = tokens;
    // Without a pause, tests that go through several attempts do not wait between them.
    options.policy.pause = 0ms;
    auto fut = asio::co_spawn(io, discover_databricks_models(io.get_executor(), config, options), asio::use_future);
    // The loop has to run before get(): no other thread drives it, so waiting on the future first
    // would block forever.
    io.run();
    return fut.get();
  }
};

// The DatabricksV2 provider reads the first two catalogs and merges them; the Databricks provider
// reads the third.
const std::string kV2Path = "/api/ai-gateway/v2/endpoints";
const std::string kUcPath = "/api/2.1/unity-catalog/model-services";
const std::string kV1Path = "/api/2.0/serving-endpoints";

// Without a next token the key is left out entirely, which marks the last page in a different way
// from the empty string used in the reader test.
std::string v2_page(std::vector<std::string> names, std::optional<std::string> next) {
  json list = json::array();
  for (auto& n : names) list.push_back(json{{"name", n}});
  json body{{"endpoints", list}};
  if (next) body["next_page_token"] = *next;
  return body.dump();
}

// The prefix is added here because the reader requires it and strips it: "main.a.b" goes in and
// comes back out as the id.
std::string uc_page(std::vector<std::string> names, std::optional<std::string> next) {
  json list = json::array();
  for (auto& n : names) list.push_back(json{{"name", "model-services/" + n}});
  json body{{"model_services", list}};
  if (next) body["next_page_token"] = *next;
  return body.dump();
}

TEST(CatalogFetch, PagingRepeatedTokenDegrades) {
  platform::log::CaptureGuard logs;
  Workspace w(Provider::DatabricksV2);
  // Both pages name "p/1" as their successor, so following it again would loop. The catalog is
  // given up as a whole: e1 and e2 are missing from the result, and the other catalog's model is
  // still returned.
  w.page(kV2Path, 200, v2_page({"e1"}, "p/1"));
  w.page(kV2Path, 200, v2_page({"e2"}, "p/1"));
  w.page(kUcPath, 200, uc_page({"main.a.b"}, std::nullopt));
  auto models = w.discover();
  ASSERT_TRUE(models) << models.error().message();
  EXPECT_EQ(ids(*models), (std::vector<std::string>{"main.a.b"}));
  EXPECT_EQ(count_logs(logs, "Databricks model discovery degraded: catalog unavailable"), 1u);
  std::vector<std::string> targets;
  for (const auto& r : w.fake.requests()) {
    if (r.path() == kV2Path) targets.push_back(r.target);
    EXPECT_EQ(r.header("authorization"), "Bearer tok-123");
  }
  // Two requests and no third: the repeat is noticed before it is followed. The slash in the token
  // must travel as %2F in the query.
  EXPECT_EQ(targets, (std::vector<std::string>{kV2Path + "?page_size=100", kV2Path + "?page_size=100&page_token=p%2F1"}));
}

TEST(CatalogFetch, BothCatalogsFailing) {
  Workspace w(Provider::DatabricksV2);
  // Every page names a new token, n0 to n20, so the repeat check never fires and the page limit
  // has to stop the reading. The 21st page is there so that running out of replies cannot be
  // mistaken for the limit.
  for (int i = 0; i < 21; ++i) w.page(kV2Path, 200, v2_page({"e" + std::to_string(i)}, "n" + std::to_string(i)));
  // The second page repeats the first one's token, which ends this catalog with a different error.
  // With both catalogs failed nothing can be returned, and the message has to name both causes.
  w.page(kUcPath, 200, uc_page({}, "same"));
  w.page(kUcPath, 200, uc_page({}, "same"));
  auto models = w.discover();
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error().message(),
            "llm: Databricks v2 model discovery failed: workspace endpoint catalog: llm: Databricks workspace endpoint "
            "catalog pagination exhausted after 20 pages; Unity Catalog model-service catalog: llm: Databricks Unity "
            "Catalog model-service catalog pagination repeated page token \"same\"");
}

TEST(CatalogFetch, RetriesAndLimits) {
  {  // 503 then 200: one retry warning.
    platform::log::CaptureGuard logs;
    Workspace w(Provider::Databricks);
    w.page(kV1Path, 503, "busy");
    w.page(kV1Path, 200, R"({"endpoints":[{"name":"x"}]})");
    auto models = w.discover();
    ASSERT_TRUE(models) << models.error().message();
    EXPECT_EQ(ids(*models), std::vector<std::string>{"x"});
    EXPECT_EQ(count_logs(logs, "Databricks model discovery catalog request retrying"), 1u);
  }
  {  // 429 is not retried.
    Workspace w(Provider::Databricks);
    // Three replies are queued, so a retry would find an answer and the request count below would
    // show it.
    w.page(kV1Path, 429, "slow", 3);
    auto models = w.discover();
    ASSERT_FALSE(models);
    EXPECT_EQ(models.error().detail(), "Databricks serving-endpoints catalog failed HTTP 429 Too Many Requests: slow");
    EXPECT_EQ(w.fake.requests().size(), 1u);
  }
  {  // Three 503s: the transient text with the token hidden.
    Workspace w(Provider::Databricks);
    // As many replies as attempts are allowed. The error comes from the last one, with its body
    // quoted and the token hidden.
    w.page(kV1Path, 503, "token tok-123 refused", 3);
    auto models = w.discover();
    ASSERT_FALSE(models);
    EXPECT_EQ(models.error().detail(),
              "Databricks serving-endpoints catalog transient HTTP 503 Service Unavailable: token [redacted] refused");
    EXPECT_EQ(w.fake.requests().size(), 3u);
  }
  {  // A 3 MB body fails at once.
    Workspace w(Provider::Databricks);
    // The body stays valid JSON, since trailing blanks are allowed, so only its size can make it
    // fail: 16 + 3,000,000 bytes against a limit of 2,097,152. The single request shows that this
    // failure is not retried.
    std::string big = R"({"endpoints":[]})";
    big.append(3'000'000, ' ');
    w.page(kV1Path, 200, big, 3);
    auto models = w.discover();
    ASSERT_FALSE(models);
    EXPECT_EQ(models.error().detail(), "Databricks serving-endpoints catalog response exceeded 2097152 bytes");
    EXPECT_EQ(w.fake.requests().size(), 1u);
  }
}

// A serving-endpoints catalog as a large workspace answers it, endpoint
// records in full, just under the size limit: every chat endpoint is offered.
TEST(CatalogFetch, FullCatalogNearTheSizeLimit) {
  // Name, state and task are what selection depends on; the other fields are bulk that gives each
  // record a realistic size and that the reader has to step over.
  auto endpoint = [](std::size_t i) {
    const std::string name = "ep-" + std::to_string(i);
    json entity = {{"name", name + "-entity"}, {"entity_name", "main.models." + name}, {"entity_version", "3"},
                   {"workload_size", "Small"}, {"workload_type", "CPU"}, {"scale_to_zero_enabled", true}};
    return json{{"name", name},
                {"id", std::to_string(1000000 + i)},
                {"creator", "user" + std::to_string(i % 97) + "@example.com"},
                {"creation_timestamp", 1700000000000 + i},
                {"last_updated_timestamp", 1700000500000 + i},
                {"state", {{"ready", "READY"}, {"config_update", "NOT_UPDATING"}}},
                {"config", {{"served_entities", {entity}},
                            {"traffic_config", {{"routes", {{{"served_model_name", name + "-entity"}, {"traffic_percentage", 100}}}}}},
                            {"config_version", 3}}},
                {"tags", {{{"key", "team"}, {"value", "t" + std::to_string(i % 13)}}, {{"key", "cost"}, {"value", "c1"}}}},
                {"task", "llm/v1/chat"},
                {"permission_level", "CAN_QUERY"},
                {"route_optimized", false}};
  };
  // {"endpoints":[e0,e1,...]} up to 1 KiB short of the limit.
  std::string body = R"({"endpoints":[)";
  std::size_t count = 0;
  // The counter goes up only after a record was appended, so on leaving the loop it equals the
  // number of records in the body.
  for (;; ++count) {
    std::string next = (count ? "," : "") + endpoint(count).dump();
    // The 2 stands for the closing "]}" still to come, and the comma is already part of next. The
    // finished body is therefore at most 1024 bytes short of the limit and never over it.
    if (body.size() + next.size() + 2 > kMaxCatalogBytes - 1024) break;
    body += next;
  }
  body += "]}";
  Workspace w(Provider::Databricks);
  w.page(kV1Path, 200, body);
  auto models = w.discover();
  ASSERT_TRUE(models) << models.error().message();
  // Every record is ready and has the chat task, so a smaller number would mean that endpoints
  // were lost on the way.
  EXPECT_EQ(models->size(), count);
  EXPECT_EQ(w.fake.requests().size(), 1u);
}

TEST(CatalogFetch, RejectedCredentials) {
  {  // A static token: no second try.
    Workspace w(Provider::Databricks);
    w.page(kV1Path, 401, "no");
    auto models = w.discover();
    ASSERT_FALSE(models);
    // The server's own text, "no", does not appear; a rejected credential gets a fixed message.
    EXPECT_EQ(models.error().message(), "llm auth: Databricks rejected the configured credential");
    EXPECT_EQ(w.fake.requests().size(), 1u);
  }
  {  // A refreshable source: one refresh and a retry with the new token.
    Workspace w(Provider::DatabricksV2);
    // Kept under its concrete type as well, since the refresh counter cannot be reached through
    // the base pointer in Workspace.
    auto rotating = std::make_shared<Rotating>();
    w.tokens = rotating;
    w.fake.set_bearer_tokens({"t2"});
    // Two replies are queued for each path, enough for both catalogs to be read again after the
    // refresh. The final list has e1 in it, so the catalog that first answered 401 was recovered
    // rather than given up as unavailable.
    w.page(kV2Path, 401, "expired");
    w.page(kUcPath, 200, uc_page({"main.a.b"}, std::nullopt));
    w.page(kV2Path, 200, v2_page({"e1"}, std::nullopt));
    w.page(kUcPath, 200, uc_page({"main.a.b"}, std::nullopt));
    auto models = w.discover();
    ASSERT_TRUE(models) << models.error().message();
    EXPECT_EQ(ids(*models), (std::vector<std::string>{"e1", "main.a.b"}));
    EXPECT_EQ(rotating->refreshes, 1);
  }
  {  // Empty catalogs and no filter: the known models.
    // The merge test checks this fallback directly; here it has to come through the complete
    // fetch, where both catalogs answer successfully but hold nothing.
    Workspace w(Provider::DatabricksV2);
    w.page(kV2Path, 200, v2_page({}, std::nullopt));
    w.page(kUcPath, 200, uc_page({}, std::nullopt));
    auto models = w.discover();
    ASSERT_TRUE(models);
    EXPECT_EQ(models->size(), tw_agent::model_capabilities::manifest().databricks_v2_known_models.size());
  }
}

}  // namespace
