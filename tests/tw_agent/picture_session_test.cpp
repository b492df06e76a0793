// Sessions full of pictures: tw-agent as a process with tw-dev-mcp's
// view_image, against the strict fake provider of every route, whose rules
// hold the providers' documented picture limits and whose stand-in model
// asks for the pictures a prompt names. Every request must be one the
// provider takes, every prompt answered, and the pictures the model asked
// for must reach it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.hpp"
#include "support/acp_driver.hpp"
#include "support/fake_llm.hpp"
#include "support/fake_llm_rules.hpp"
#include "support/picture_bytes.hpp"

namespace {

using nlohmann::json;
using PicEnv = std::vector<std::pair<std::string, std::string>>;

std::string pic_agent_path() { return std::string(TW_BINARY_DIR) + "/src/programs/tw-agent"; }
std::string pic_dev_mcp_path() { return std::string(TW_BINARY_DIR) + "/src/programs/tw-dev-mcp"; }

struct PicRoute {
  const char* name;
  const char* path;
  tw_test::llm_rules::Flavor flavor;
  const char* model;
  PicEnv (*env)(const std::string& url);
};

// Claude behind OpenRouter and Databricks, as the limits are Claude's there.
const PicRoute kPicRoutes[] = {
    {"anthropic", "/v1/messages", tw_test::llm_rules::Flavor::Anthropic, "claude-test",
     [](const std::string& url) -> PicEnv {
       return {{"TW_AGENT_PROVIDER", "anthropic"}, {"ANTHROPIC_API_KEY", "k"}, {"ANTHROPIC_MODEL", "claude-test"},
               {"ANTHROPIC_BASE_URL", url}};
     }},
    {"openai chat", "/chat/completions", tw_test::llm_rules::Flavor::Chat, "gpt-test",
     [](const std::string& url) -> PicEnv {
       return {{"TW_AGENT_PROVIDER", "openai"}, {"OPENAI_COMPAT_API_KEY", "k"}, {"OPENAI_COMPAT_MODEL", "gpt-test"},
               {"OPENAI_COMPAT_BASE_URL", url}, {"OPENAI_COMPAT_API", "chat"}};
     }},
    {"openai responses", "/responses", tw_test::llm_rules::Flavor::Responses, "gpt-test",
     [](const std::string& url) -> PicEnv {
       return {{"TW_AGENT_PROVIDER", "openai"}, {"OPENAI_COMPAT_API_KEY", "k"}, {"OPENAI_COMPAT_MODEL", "gpt-test"},
               {"OPENAI_COMPAT_BASE_URL", url}, {"OPENAI_COMPAT_API", "responses"}};
     }},
    {"openrouter", "/api/v1/chat/completions", tw_test::llm_rules::Flavor::OpenRouter, "anthropic/claude-test",
     [](const std::string& url) -> PicEnv {
       return {{"TW_AGENT_PROVIDER", "openrouter"}, {"OPENROUTER_API_KEY", "k"},
               {"OPENROUTER_MODEL", "anthropic/claude-test"}, {"OPENROUTER_BASE_URL", url + "/api/v1"}};
     }},
    {"databricks", "/serving-endpoints/databricks-claude-test/invocations",
     tw_test::llm_rules::Flavor::DatabricksServing, "databricks-claude-test",
     [](const std::string& url) -> PicEnv {
       return {{"TW_AGENT_PROVIDER", "databricks"}, {"DATABRICKS_TOKEN", "t"},
               {"DATABRICKS_MODEL", "databricks-claude-test"}, {"DATABRICKS_HOST", url}};
     }},
};

// A real PNG of w x h, grown to `size` bytes with a private chunk of noise.
std::string pic_png(std::uint32_t w, std::uint32_t h, std::size_t size, std::uint32_t seed) {
  return tw_test::picture_bytes::png(w, h, size, seed);
}

std::string pic_write(const std::filesystem::path& dir, const std::string& name, const std::string& bytes) {
  const std::filesystem::path path = dir / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path.string();
}

// The fake provider with its stand-in model.
tw_test::FakeLlmOptions pic_stand_in_model() {
  tw_test::FakeLlmOptions options;
  options.model = true;
  return options;
}

tw_test::AcpDriverOptions pic_agent_options(PicEnv env, const std::filesystem::path& home) {
  tw_test::AcpDriverOptions options;
  options.program = pic_agent_path();
  options.env = std::move(env);
  options.env.push_back({"HOME", home.string()});
  options.env.push_back({"PATH", "/usr/bin:/bin"});
  options.env.push_back({"TW_AGENT_NO_HINTS", "1"});
  options.deadline = std::chrono::seconds(120);
  return options;
}

std::string pic_session(tw_test::AcpDriver& agent, const std::filesystem::path& cwd) {
  const json servers = json::array({json{{"name", "dev"},
                                         {"command", pic_dev_mcp_path()},
                                         {"args", json::array()},
                                         {"env", json::array({json{{"name", "TMPDIR"}, {"value", cwd.string()}}})}}});
  auto created = agent.request("session/new", {{"cwd", cwd.string()}, {"mcpServers", servers}});
  if (!created || !created->contains("result")) {
    ADD_FAILURE() << (created ? created->dump() : "no answer") << "\n" << agent.stderr_text();
    return "";
  }
  return created->at("result").at("sessionId").get<std::string>();
}

// The stop reason of a prompt, or the whole answer when it failed.
std::string pic_prompt(tw_test::AcpDriver& agent, const std::string& session, const std::string& text) {
  auto r = agent.request("session/prompt", {{"sessionId", session},
                                            {"prompt", json::array({json{{"type", "text"}, {"text", text}}})}});
  if (!r) return "no answer";
  if (r->contains("result")) return r->at("result").value("stopReason", "?");
  return r->dump();
}

std::string pic_view(const std::vector<std::string>& paths, const std::string& extra = "") {
  std::string out = "please look\nview_image:";
  for (const auto& p : paths) out += " " + p;
  return out + extra;
}

std::string pic_refusals(const tw_test::FakeLlm& llm) {
  std::string out;
  for (const auto& route : llm.route_stats()) {
    for (const auto& r : route.refusals) out += route.path + ": " + r.substr(0, 400) + "\n";
  }
  return out;
}

std::size_t pic_refused(const tw_test::FakeLlm& llm) {
  std::size_t n = 0;
  for (const auto& route : llm.route_stats()) n += route.refused;
  return n;
}

bool pic_summary(const tw_test::LlmRequestLog& r) { return r.body.find("context handoff summary") != std::string::npos; }

// One model request as the fake saw it.
struct PicRequest {
  std::size_t pictures = 0;
  std::size_t bytes = 0;
  std::uint64_t tokens = 0;
  unsigned status = 0;
  bool summary = false;
};

std::vector<PicRequest> pic_requests(const tw_test::FakeLlm& llm, const PicRoute& route) {
  std::vector<PicRequest> out;
  for (const auto& r : llm.requests()) {
    if (r.path() != route.path) continue;
    auto body = json::parse(r.body, nullptr, false);
    PicRequest q;
    q.pictures = tw_test::llm_rules::pictures_of(route.flavor, body).size();
    q.bytes = r.body.size();
    q.tokens = tw_test::llm_rules::request_tokens(route.flavor, body, r.body, route.model);
    q.status = r.status;
    q.summary = pic_summary(r);
    out.push_back(q);
  }
  return out;
}

platform::fs::TempDir pic_temp() { return std::move(*platform::fs::TempDir::create("tw-pictures-")); }

}  // namespace

// 150 pictures over ten prompts of one session, on every route: no request
// is refused, every prompt is answered, and each request carries as many of
// the latest pictures as the route takes (Claude's 100, OpenAI's all).
TEST(PictureSessions, ManyPicturesOverOneSessionOnEveryRoute) {
  auto home = pic_temp();
  std::vector<std::string> files;
  for (std::uint32_t i = 0; i < 15; ++i) {
    files.push_back(pic_write(home.path(), "shot" + std::to_string(i) + ".png", pic_png(640 + i, 400, 1500, i)));
  }
  for (const auto& route : kPicRoutes) {
    SCOPED_TRACE(route.name);
    tw_test::FakeLlmOptions options;
    options.model = true;
    options.context_window = 200000;
    tw_test::FakeLlm llm(options);
    tw_test::AcpDriver agent(pic_agent_options(route.env(llm.url()), home.path()));
    const std::string session = pic_session(agent, home.path());
    for (int prompt = 0; prompt < 10; ++prompt) {
      SCOPED_TRACE(prompt);
      EXPECT_EQ(pic_prompt(agent, session, pic_view(files)), "end_turn") << agent.stderr_text();
    }
    EXPECT_EQ(pic_refused(llm), 0u) << pic_refusals(llm);
    const auto requests = pic_requests(llm, route);
    ASSERT_EQ(requests.size(), 20u) << agent.stderr_text();
    const bool claude = tw_test::llm_rules::claude_behind(route.flavor, route.model);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_FALSE(requests[i].summary) << "request " << i;
      // The second request of prompt k carries its 15 new pictures and
      // every earlier one the route takes.
      const std::size_t seen = (i / 2 + (i % 2)) * 15;
      EXPECT_EQ(requests[i].pictures, claude ? std::min<std::size_t>(seen, 100) : seen) << "request " << i;
    }
    const PicRequest& last = requests.back();
    std::printf("[figures] %s: last request %zu pictures, %zu bytes, %llu tokens (fake's count)\n", route.name,
                last.pictures, last.bytes, static_cast<unsigned long long>(last.tokens));
    EXPECT_EQ(agent.finish(), 0);
  }
}

// A picture viewed at max_dim 2048 among 30 on every route: an old one
// gives way to its note in a request of more than 20; a new one is kept and
// the request made one of 20.
TEST(PictureSessions, ALargePictureAmongThirty) {
  auto home = pic_temp();
  const std::string large = pic_write(home.path(), "large.png", pic_png(2048, 1536, 40000, 7));
  std::vector<std::string> small;
  for (std::uint32_t i = 0; i < 29; ++i) {
    small.push_back(pic_write(home.path(), "s" + std::to_string(i) + ".png", pic_png(800, 600, 1500, i)));
  }
  struct Case {
    const char* name;
    bool large_first;
    std::size_t last_pictures;  // for Claude
  };
  const Case cases[] = {{"large picture first", true, 29}, {"large picture last", false, 20}};
  for (const auto& c : cases) {
    for (const auto& route : kPicRoutes) {
      SCOPED_TRACE(std::string(c.name) + " on " + route.name);
      tw_test::FakeLlmOptions options;
      options.model = true;
      tw_test::FakeLlm llm(options);
      tw_test::AcpDriver agent(pic_agent_options(route.env(llm.url()), home.path()));
      const std::string session = pic_session(agent, home.path());
      if (c.large_first) {
        EXPECT_EQ(pic_prompt(agent, session, pic_view({large}, " max_dim=2048")), "end_turn");
        EXPECT_EQ(pic_prompt(agent, session, pic_view(small)), "end_turn");
      } else {
        EXPECT_EQ(pic_prompt(agent, session, pic_view(small)), "end_turn");
        EXPECT_EQ(pic_prompt(agent, session, pic_view({large}, " max_dim=2048")), "end_turn");
      }
      EXPECT_EQ(pic_refused(llm), 0u) << pic_refusals(llm);
      const auto requests = pic_requests(llm, route);
      ASSERT_EQ(requests.size(), 4u) << agent.stderr_text();
      const bool claude = tw_test::llm_rules::claude_behind(route.flavor, route.model);
      EXPECT_EQ(requests.back().pictures, claude ? c.last_pictures : 30u);
      EXPECT_EQ(agent.finish(), 0);
    }
  }
}

// Screenshots the model asked for weigh what the provider counts for them:
// 12 in one reply, or 2 in a conversation of 150,000 tokens, bring no
// handoff, and the next request carries them.
TEST(PictureSessions, ScreenshotsBringNoHandoff) {
  auto home = pic_temp();
  std::vector<std::string> shots;
  for (std::uint32_t i = 0; i < 12; ++i) {
    shots.push_back(pic_write(home.path(), "screen" + std::to_string(i) + ".png", pic_png(1280, 800, 20000, i)));
  }
  struct Case {
    const char* name;
    std::size_t pictures;
    std::uint64_t conversation;  // tokens of conversation besides the request's own
  };
  const Case cases[] = {{"12 screenshots in one reply", 12, 0}, {"2 screenshots at 150,000 tokens", 2, 150000}};
  for (const auto& c : cases) {
    for (const auto& route : kPicRoutes) {
      SCOPED_TRACE(std::string(c.name) + " on " + route.name);
      tw_test::FakeLlmOptions options;
      options.model = true;
      options.model_extra_tokens = c.conversation;
      tw_test::FakeLlm llm(options);
      PicEnv env = route.env(llm.url());
      // An output allowance that leaves the conversation room in the window.
      env.push_back({"TW_AGENT_MAX_OUTPUT_TOKENS", "16384"});
      tw_test::AcpDriver agent(pic_agent_options(env, home.path()));
      const std::string session = pic_session(agent, home.path());
      const std::vector<std::string> asked(shots.begin(), shots.begin() + static_cast<std::ptrdiff_t>(c.pictures));
      EXPECT_EQ(pic_prompt(agent, session, pic_view(asked)), "end_turn") << agent.stderr_text();
      EXPECT_EQ(pic_refused(llm), 0u) << pic_refusals(llm);
      const auto requests = pic_requests(llm, route);
      std::size_t handoffs = 0;
      for (const auto& r : requests) handoffs += r.summary ? 1 : 0;
      EXPECT_EQ(handoffs, 0u) << agent.stderr_text();
      ASSERT_EQ(requests.size(), 2u) << agent.stderr_text();
      EXPECT_EQ(requests.back().pictures, c.pictures);
      EXPECT_EQ(agent.finish(), 0);
    }
  }
}

// When the context is really full as the pictures arrive, the handoff
// summarises the conversation but keeps the pictures the model asked for
// and has not seen: the request after the summary carries them.
TEST(PictureSessions, AHandoffKeepsThePicturesNotYetSeen) {
  auto home = pic_temp();
  std::vector<std::string> shots;
  for (std::uint32_t i = 0; i < 2; ++i) {
    shots.push_back(pic_write(home.path(), "screen" + std::to_string(i) + ".png", pic_png(1280, 800, 20000, i)));
  }
  for (const auto& route : kPicRoutes) {
    SCOPED_TRACE(route.name);
    tw_test::FakeLlmOptions options;
    options.model = true;
    // With the output allowance below the window leaves 180,000 tokens.
    options.model_extra_tokens = 179500;
    tw_test::FakeLlm llm(options);
    PicEnv env = route.env(llm.url());
    env.push_back({"TW_AGENT_MAX_OUTPUT_TOKENS", "16384"});
    tw_test::AcpDriver agent(pic_agent_options(env, home.path()));
    const std::string session = pic_session(agent, home.path());
    EXPECT_EQ(pic_prompt(agent, session, pic_view(shots)), "end_turn") << agent.stderr_text();
    EXPECT_EQ(pic_refused(llm), 0u) << pic_refusals(llm);
    const auto requests = pic_requests(llm, route);
    // The call round, the summary, then the pictures.
    ASSERT_EQ(requests.size(), 3u) << agent.stderr_text();
    EXPECT_TRUE(requests[1].summary);
    EXPECT_EQ(requests[2].pictures, 2u);
    EXPECT_EQ(agent.finish(), 0);
  }
}

// Twelve pictures of 3 MB in one prompt: each goes through view_image
// untouched (4 MB of base64), so they cannot all travel together: every
// request keeps under the route's request size and the prompt is answered
// with as many of the pictures as fit.
TEST(PictureSessions, LargePicturesKeepEveryRequestUnderTheLimit) {
  auto home = pic_temp();
  std::vector<std::string> photos;
  for (std::uint32_t i = 0; i < 12; ++i) {
    photos.push_back(pic_write(home.path(), "photo" + std::to_string(i) + ".png", pic_png(1500, 1000, 3000000, i)));
  }
  // One route: the limits are Claude's on three, and each request is large.
  for (const auto& route : {kPicRoutes[0]}) {
    SCOPED_TRACE(route.name);
    tw_test::FakeLlmOptions options;
    options.model = true;
    tw_test::FakeLlm llm(options);
    tw_test::AcpDriver agent(pic_agent_options(route.env(llm.url()), home.path()));
    const std::string session = pic_session(agent, home.path());
    EXPECT_EQ(pic_prompt(agent, session, pic_view(photos)), "end_turn") << agent.stderr_text();
    EXPECT_EQ(pic_refused(llm), 0u) << pic_refusals(llm);
    const auto requests = pic_requests(llm, route);
    ASSERT_EQ(requests.size(), 2u) << agent.stderr_text();
    for (const auto& r : requests) {
      EXPECT_LT(r.bytes, 32000000u);
      std::printf("[figures] %s: request of %zu pictures, %zu bytes\n", route.name, r.pictures, r.bytes);
    }
    EXPECT_GE(requests.back().pictures, 7u);
    // The pictures' bytes cut nothing else out of the conversation: the
    // next prompt's request still holds the first one.
    EXPECT_EQ(pic_prompt(agent, session, "what did they show?"), "end_turn") << agent.stderr_text();
    const auto seen = llm.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_NE(seen.back().body.find("photo0.png"), std::string::npos) << agent.stderr_text();
    EXPECT_EQ(pic_refused(llm), 0u) << pic_refusals(llm);
    EXPECT_EQ(agent.finish(), 0);
  }
}

// A refusal that names a picture limit or the request size, in the words of
// the service behind the route, is answered with fewer pictures and the
// request sent again.
TEST(PictureSessions, PictureRefusalsAreRecovered) {
  auto home = pic_temp();
  std::vector<std::string> files;
  for (std::uint32_t i = 0; i < 6; ++i) {
    files.push_back(pic_write(home.path(), "p" + std::to_string(i) + ".png", pic_png(500, 300, 1500, i)));
  }
  struct Case {
    const char* name;
    std::size_t route;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"too much media", 0, 400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"Too much media: 0 document pages + 7 images > 6"}})"},
      {"sides in a many-picture request", 0, 400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"At least one of the image dimensions exceed max allowed size for many-image requests: 2000 pixels"}})"},
      {"request too large", 0, 413,
       R"({"type":"error","error":{"type":"request_too_large","message":"Request exceeds the maximum size"}})"},
      {"through openrouter", 3, 400,
       R"({"error":{"code":400,"message":"Provider returned error","metadata":{"provider_name":"Anthropic","raw":"{\"type\":\"error\",\"error\":{\"type\":\"invalid_request_error\",\"message\":\"Too much media: 0 document pages + 7 images > 6\"}}"}}})"},
      {"through databricks", 4, 400,
       R"({"error_code":"BAD_REQUEST","message":"Too much media: 0 document pages + 7 images > 6"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PicRoute& route = kPicRoutes[c.route];
    tw_test::FakeLlmOptions options;
    options.model = true;
    tw_test::FakeLlm llm(options);
    tw_test::AcpDriver agent(pic_agent_options(route.env(llm.url()), home.path()));
    const std::string session = pic_session(agent, home.path());
    EXPECT_EQ(pic_prompt(agent, session, pic_view(files)), "end_turn");
    tw_test::LlmReply refusal;
    refusal.path = route.path;
    refusal.status = c.status;
    refusal.body = c.body;
    llm.add_reply(refusal);
    EXPECT_EQ(pic_prompt(agent, session, "and now?"), "end_turn") << agent.stderr_text();
    // The reply to "and now?" is a round of shell calls, then a text.
    const auto requests = pic_requests(llm, route);
    ASSERT_EQ(requests.size(), 5u) << agent.stderr_text();
    EXPECT_EQ(requests[2].status, c.status);
    EXPECT_EQ(requests[2].pictures, 6u);
    EXPECT_EQ(requests[3].status, 200u);
    EXPECT_LT(requests[3].pictures, 6u);
    // The session goes on.
    EXPECT_EQ(pic_prompt(agent, session, "more?"), "end_turn");
    EXPECT_EQ(agent.finish(), 0);
  }
}

// A picture whose header reads but whose bytes do not decode (cut short, a
// byte of its data changed), passed through by view_image, is refused by
// every route's provider: it gives way to its note, the pictures seen before
// stay, and the turn and the session's next prompts are answered.
TEST(PictureSessions, AnUndecodablePictureGivesWayToItsNote) {
  namespace pb = tw_test::picture_bytes;
  auto home = pic_temp();
  const std::string png = pb::png(64, 48);
  const std::string good = pic_write(home.path(), "good.png", png);
  const std::string broken[] = {
      pic_write(home.path(), "cut.png", pb::cut(png, png.size() / 2)),
      pic_write(home.path(), "changed.png", pb::flipped(png, png.find("IDAT") + 6)),
      pic_write(home.path(), "cut.jpg", pb::cut(pb::jpeg(64, 48), 40)),
  };
  for (const auto& route : kPicRoutes) {
    SCOPED_TRACE(route.name);
    tw_test::FakeLlm llm(pic_stand_in_model());
    tw_test::AcpDriver agent(pic_agent_options(route.env(llm.url()), home.path()));
    const std::string session = pic_session(agent, home.path());
    EXPECT_EQ(pic_prompt(agent, session, pic_view({good})), "end_turn") << agent.stderr_text();
    for (const auto& file : broken) {
      SCOPED_TRACE(file);
      EXPECT_EQ(pic_prompt(agent, session, pic_view({file})), "end_turn") << agent.stderr_text();
      EXPECT_EQ(pic_prompt(agent, session, "and now?"), "end_turn") << agent.stderr_text();
    }
    EXPECT_EQ(pic_prompt(agent, session, "more?"), "end_turn") << agent.stderr_text();
    // One refusal per broken picture, each followed by the same request
    // without it: the good picture stays.
    const auto requests = pic_requests(llm, route);
    std::size_t refusals = 0;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (requests[i].status == 200) continue;
      ++refusals;
      EXPECT_EQ(requests[i].status, 400u) << pic_refusals(llm);
      EXPECT_EQ(requests[i].pictures, 2u) << "request " << i;
      ASSERT_LT(i + 1, requests.size());
      EXPECT_EQ(requests[i + 1].status, 200u) << "request " << i + 1 << "\n" << pic_refusals(llm);
      EXPECT_EQ(requests[i + 1].pictures, 1u) << "request " << i + 1;
    }
    EXPECT_EQ(refusals, std::size(broken)) << pic_refusals(llm) << agent.stderr_text();
    EXPECT_NE(llm.requests().back().body.find("the provider could not read this picture"), std::string::npos);
    EXPECT_EQ(agent.finish(), 0);
  }
}

namespace {

std::string pic_base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A scriptable MCP server (on the MCP SDK) whose tools answer with one
// picture each, labelled as given.
json pic_tool_server(const std::filesystem::path& dir, const std::vector<std::pair<std::string, json>>& tools) {
  json config = {{"tools", json::array()}, {"calls", json::object()}};
  for (const auto& [name, image] : tools) {
    config["tools"].push_back({{"name", name}, {"inputSchema", {{"type", "object"}}}});
    config["calls"][name] = {{"type", "content"},
                             {"content", json::array({json{{"type", "text"}, {"text", "the picture:"}}, image})}};
  }
  const std::filesystem::path file = dir / "pictures.json";
  std::ofstream(file) << config.dump();
  const std::string script = std::string(TW_TEST_DATA_DIR) + "/../interop/servers/mcp_test_server.mjs";
  return json{{"name", "pic"}, {"command", "/usr/bin/node"}, {"args", json::array({script, file.string()})},
              {"env", json::array()}};
}

}  // namespace

// Pictures a tool returns in a format the route's provider does not take
// (SVG, ICO; a GIF for Gemini), or labelled as another format than their
// bytes (a GIF labelled PNG): each is relabelled by its bytes or gives way
// to its note before it is sent, so no request is refused, the turn
// completes and the next five prompts of the session are answered. A
// refusal of a picture's format, in the provider's words, drops the picture
// and the session goes on.
TEST(PictureSessions, PicturesInFormatsTheProviderDoesNotTake) {
  namespace pb = tw_test::picture_bytes;
  auto home = pic_temp();
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8"/></svg>)";
  const std::string png = pb::png(8, 8);
  std::string ico("\0\0\1\0\1\0", 6);
  ico += std::string("\x08\x08\x00\x00\x01\x00\x20\x00", 8);
  const std::uint32_t size = static_cast<std::uint32_t>(png.size()), offset = 22;
  for (std::uint32_t v : {size, offset})
    for (int k = 0; k < 4; ++k) ico += static_cast<char>((v >> (8 * k)) & 0xFF);
  ico += png;
  // A char array, not a std::string: the bytes hold NULs, at which a
  // string made from the literal alone would stop.
  const char gif[] = "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff\x21\xf9\x04\x01\x00\x00\x00\x00"
                          "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x01\x44\x00\x3b";
  const std::string gif_bytes(gif, sizeof gif - 1);
  auto image = [](const std::string& bytes, const std::string& mime) {
    return json{{"type", "image"}, {"data", pic_base64(bytes)}, {"mimeType", mime}};
  };
  const json server = pic_tool_server(home.path(), {{"svg", image(svg, "image/svg+xml")},
                                                    {"ico", image(ico, "image/x-icon")},
                                                    {"gifpng", image(gif_bytes, "image/png")},
                                                    {"gif", image(gif_bytes, "image/gif")},
                                                    {"png", image(png, "image/png")}});
  const PicRoute gemini{"gemini through databricks", "/serving-endpoints/databricks-gemini-test/invocations",
                        tw_test::llm_rules::Flavor::DatabricksServing, "databricks-gemini-test",
                        [](const std::string& url) -> PicEnv {
                          return {{"TW_AGENT_PROVIDER", "databricks"}, {"DATABRICKS_TOKEN", "t"},
                                  {"DATABRICKS_MODEL", "databricks-gemini-test"}, {"DATABRICKS_HOST", url}};
                        }};
  struct Case {
    const PicRoute* route;
    std::string tool;
    std::string sent;  // what the request after the call holds: a media type, or the note's words
  };
  const std::string note = "a format the provider does not take";
  const std::vector<Case> cases = {
      {&kPicRoutes[0], "svg", note},           {&kPicRoutes[0], "ico", note},
      {&kPicRoutes[0], "gifpng", "image/gif"}, {&kPicRoutes[1], "svg", note},
      {&kPicRoutes[1], "gifpng", "image/gif"}, {&kPicRoutes[2], "ico", note},
      {&kPicRoutes[2], "gifpng", "image/gif"}, {&gemini, "gifpng", note},
      {&gemini, "svg", note},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route->name) + " " + c.tool);
    tw_test::FakeLlm llm(pic_stand_in_model());
    tw_test::AcpDriver agent(pic_agent_options(c.route->env(llm.url()), home.path()));
    auto created = agent.request("session/new", {{"cwd", home.path().string()}, {"mcpServers", json::array({server})}});
    ASSERT_TRUE(created && created->contains("result")) << (created ? created->dump() : "") << agent.stderr_text();
    const std::string session = created->at("result").at("sessionId").get<std::string>();
    EXPECT_EQ(pic_prompt(agent, session, "call: pic__" + c.tool), "end_turn") << agent.stderr_text();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pic_prompt(agent, session, "and now?"), "end_turn") << agent.stderr_text();
    EXPECT_EQ(pic_refused(llm), 0u) << pic_refusals(llm);
    std::vector<std::string> bodies;
    for (const auto& r : llm.requests())
      if (r.path() == c.route->path) bodies.push_back(r.body);
    ASSERT_GE(bodies.size(), 7u);
    EXPECT_NE(bodies[1].find(c.sent), std::string::npos) << bodies[1].substr(0, 2000);
    EXPECT_EQ(agent.finish(), 0);
  }

  // A refusal of the picture's format all the same (the provider's words):
  // the picture gives way to its note and the session goes on.
  struct Refused {
    const PicRoute* route;
    std::string tool;
    std::string body;
  };
  const std::vector<Refused> refusals = {
      {&kPicRoutes[0], "gif",
       R"({"type":"error","error":{"type":"invalid_request_error","message":"messages.2.content.0.content.1.image.source.base64.media_type: Input should be 'image/jpeg', 'image/png', 'image/gif' or 'image/webp'"}})"},
      {&kPicRoutes[0], "gif",
       R"({"type":"error","error":{"type":"invalid_request_error","message":"messages.2.content.0.content.1.image.source.base64: Image does not match the provided media type image/png"}})"},
      {&kPicRoutes[1], "gif",
       R"({"error":{"message":"You uploaded an unsupported image. Please make sure your image has of one the following formats: ['png', 'jpeg', 'gif', 'webp'].","type":"invalid_request_error","param":null,"code":"invalid_image_format"}})"},
      {&gemini, "png", R"({"error_code":"BAD_REQUEST","message":"Unsupported MIME type: image/png"})"},
  };
  for (const auto& [route, tool, body] : refusals) {
    SCOPED_TRACE(std::string(route->name) + " refusal");
    tw_test::FakeLlm llm(pic_stand_in_model());
    tw_test::AcpDriver agent(pic_agent_options(route->env(llm.url()), home.path()));
    auto created = agent.request("session/new", {{"cwd", home.path().string()}, {"mcpServers", json::array({server})}});
    ASSERT_TRUE(created && created->contains("result")) << agent.stderr_text();
    const std::string session = created->at("result").at("sessionId").get<std::string>();
    tw_test::LlmReply refusal;
    refusal.path = route->path;
    refusal.status = 400;
    refusal.body = body;
    EXPECT_EQ(pic_prompt(agent, session, "call: pic__" + tool), "end_turn") << agent.stderr_text();
    llm.add_reply(refusal);
    EXPECT_EQ(pic_prompt(agent, session, "and now?"), "end_turn") << agent.stderr_text();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pic_prompt(agent, session, "more?"), "end_turn") << agent.stderr_text();
    EXPECT_NE(llm.requests().back().body.find("the provider could not read this picture"), std::string::npos);
    EXPECT_EQ(agent.finish(), 0);
  }
}
