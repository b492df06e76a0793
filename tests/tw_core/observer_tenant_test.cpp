// Observer frame envelope, its error texts, and the relay authority.
#include <gtest/gtest.h>

#include "test_util.hpp"
#include "tw_core/builders_observer.hpp"
#include "tw_core/observer.hpp"
#include "tw_core/tenant.hpp"

using namespace tw_sdk::builders;
using tw_core_test::error_text;

namespace {
const std::string kTenantOwner(64, 'A');
const std::string kAgent(64, 'b');
}  // namespace

TEST(ObserverFrameTest, LengthWindow) {
  struct Case {
    std::size_t len;
    bool ok;
  } cases[] = {{0, false}, {131, false}, {132, true}, {87472, true}, {87473, false}};
  for (const auto& c : cases) {
    std::string content(c.len, '~');
    EXPECT_EQ(tw_core::observer::content_looks_like_nip44(content), c.ok) << c.len;
    EXPECT_EQ(error_text(build_agent_observer_frame(kTenantOwner, kAgent, "telemetry", content)),
              c.ok ? "<ok>" : "invalid input: observer frame content must be NIP-44 v2 ciphertext")
        << c.len;
  }
}

TEST(ObserverFrameTest, TagsAndChecks) {
  std::string content(200, 'x');
  auto t = build_agent_observer_frame(kTenantOwner, kAgent, "control", content);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kind, 24200);
  EXPECT_EQ(t->content, content);
  EXPECT_FALSE(t->keep_self_mentions);
  EXPECT_EQ(t->tags, (tw_sdk::Tags{{"p", std::string(64, 'a')}, {"agent", kAgent}, {"frame", "control"}}));

  struct Case {
    std::string owner, agent, type, content, text;
  } cases[] = {
      {kTenantOwner, kAgent, "Control", content, "invalid input: observer frame must be \"telemetry\" or \"control\""},
      {kTenantOwner, kAgent, "metrics", "short", "invalid input: observer frame must be \"telemetry\" or \"control\""},
      {std::string(63, 'a'), "x", "telemetry", "short", "invalid input: observer frame content must be NIP-44 v2 ciphertext"},
      {std::string(63, 'a'), "x", "telemetry", content, "invalid input: recipient_pubkey must be a 64-character hex pubkey"},
      {kTenantOwner, std::string(65, 'b'), "telemetry", content, "invalid input: agent_pubkey must be a 64-character hex pubkey"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(build_agent_observer_frame(c.owner, c.agent, c.type, c.content)), c.text) << c.text;
  }
}

TEST(ObserverPayloadErrorTest, DisplayTexts) {
  using E = tw_core::observer::ObserverPayloadError;
  EXPECT_EQ(E::nip44("invalid MAC").message(), "NIP-44 error: invalid MAC");
  EXPECT_EQ(E::json("bad").message(), "JSON error: bad");
  EXPECT_EQ(E::invalid_ciphertext_length(131).message(), "invalid NIP-44 ciphertext length: 131");
  EXPECT_EQ(E::plaintext_too_large(65535, 70000).message(), "observer plaintext exceeds 65535 bytes (got 70000)");
  EXPECT_EQ(E::invalid_payload_field("turn.duration_ms").message(), "invalid payload field: turn.duration_ms");
}

TEST(TenantTest, RelayUrlAuthority) {
  struct Case {
    std::string url, authority;
  } cases[] = {
      {"wss://Relay.Example.COM/path", "relay.example.com"},
      {"wss://relay.example.com:443", "relay.example.com"},
      {"ws://relay.example.com:443", "relay.example.com"},
      {"ws://relay.example.com:80/x", "relay.example.com"},
      {"https://relay.example.com:80", "relay.example.com"},
      {"ws://127.0.0.1:3000", "127.0.0.1:3000"},
      {"wss://user:secret@relay.example.com:8443/", "relay.example.com:8443"},
      {"wss://[::1]:9000", "[::1]:9000"},
      {"wss://[0:0:0:0:0:0:0:1]", "[::1]"},
      {"wss://relay.example.com./", "relay.example.com"},
      {"http://localhost:8080", "localhost:8080"},
      {"not a url", ""},
      {"", ""},
      {"mailto:someone@example.com", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tw_core::tenant::relay_url_authority(c.url), c.authority) << c.url;
}

TEST(TenantTest, NormalizeHost) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  Relay.Example.com:80 ", "relay.example.com"},
      {":443", ""},
      {"host.:443", "host"},
      {"host:8443", "host:8443"},
      {"host:443:80", "host:443"},
      {"host..", "host."},
  };
  for (const auto& c : cases) EXPECT_EQ(tw_core::tenant::normalize_host(c.in), c.out) << c.in;
}
