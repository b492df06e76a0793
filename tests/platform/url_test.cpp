#include "platform/url.hpp"

#include <gtest/gtest.h>

using platform::url::Url;

TEST(Url, AuthorityOriginAndParts) {
  struct Case {
    const char* input;
    const char* scheme;
    const char* host;
    int port;  // -1 when none
    const char* authority;
    const char* origin;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:3000", "ws", "127.0.0.1", 3000, "127.0.0.1:3000", "ws://127.0.0.1:3000"},
      {"wss://[::1]:9000", "wss", "[::1]", 9000, "[::1]:9000", "wss://[::1]:9000"},
      {"wss://alice:secret@Relay.Example.COM:8443/path", "wss", "relay.example.com", 8443,
       "relay.example.com:8443", "wss://relay.example.com:8443"},
      {"wss://relay.example.com:443", "wss", "relay.example.com", -1, "relay.example.com",
       "wss://relay.example.com"},
      // 443 is not the default of ws, so it stays.
      {"ws://relay.example.com:443/", "ws", "relay.example.com", 443, "relay.example.com:443",
       "ws://relay.example.com:443"},
      {"HTTP://Example.com:80/a", "http", "example.com", -1, "example.com", "http://example.com"},
      {"https://example.com./", "https", "example.com.", -1, "example.com.", "https://example.com."},
      {"http://[2001:DB8:0:0:0:0:0:1]:8080/", "http", "[2001:db8::1]", 8080, "[2001:db8::1]:8080",
       "http://[2001:db8::1]:8080"},
      {"http://[2001:db8:0:0:1:0:0:1]/", "http", "[2001:db8::1:0:0:1]", -1, "[2001:db8::1:0:0:1]",
       "http://[2001:db8::1:0:0:1]"},
      {"http://host:/x", "http", "host", -1, "host", "http://host"},
      {"mailto:someone@example.com", "mailto", "", -1, "", ""},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error().message();
    EXPECT_EQ(url->scheme(), c.scheme) << c.input;
    EXPECT_EQ(url->host(), c.host) << c.input;
    EXPECT_EQ(url->port() ? int(*url->port()) : -1, c.port) << c.input;
    EXPECT_EQ(url->authority(), c.authority) << c.input;
    EXPECT_EQ(url->origin(), c.origin) << c.input;
  }
  auto with_user = Url::parse("wss://alice:secret@relay.example.com:8443/");
  EXPECT_EQ(with_user->username(), "alice");
  EXPECT_EQ(with_user->password().value(), "secret");
  EXPECT_EQ(Url::parse("https://x.example/")->port_or_default(), 443);
}

TEST(Url, NormalisedText) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"wss://relay.example.com", "wss://relay.example.com"},
      {"wss://relay.example.com/", "wss://relay.example.com/"},
      {"WSS://Relay.Example.com:443/ws/", "wss://relay.example.com/ws/"},
      {"  https://example.com/a/./b/../c?q=1#frag \n", "https://example.com/a/c?q=1#frag"},
      {"https://example.com/a/b/..", "https://example.com/a/"},
      {"https://exa\tmple.com/p", "https://example.com/p"},
      {"https://u:p@example.com:8443/p%20q?x=%2F", "https://u:p@example.com:8443/p%20q?x=%2F"},
      {"ws://127.0.0.1:3000/relay", "ws://127.0.0.1:3000/relay"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error().message();
    EXPECT_EQ(url->text(), c.expected);
  }
}

TEST(Url, RejectsWhatIsNotAnAbsoluteUrl) {
  const char* inputs[] = {
      "",
      "   ",
      "not a url",
      "relay.example.com",
      "/relative/path",
      "http://",
      "https:///path",
      "wss://host:99999",
      "wss://host:12ab",
      "http://1.2.3.4.5/",
      "http://exa mple.com/",
      "https://[::1/",
  };
  for (const char* in : inputs) {
    auto url = Url::parse(in);
    EXPECT_FALSE(url.has_value()) << in;
    if (!url) {
      EXPECT_FALSE(url.error().message().empty());
    }
  }
}

TEST(Url, SameOrigin) {
  auto a = Url::parse("https://relay.example.com/media/x").value();
  EXPECT_TRUE(a.same_origin(Url::parse("https://RELAY.example.com:443/other").value()));
  EXPECT_FALSE(a.same_origin(Url::parse("http://relay.example.com/media/x").value()));
  EXPECT_FALSE(a.same_origin(Url::parse("https://relay.example.com:8443/").value()));
  EXPECT_FALSE(a.same_origin(Url::parse("https://evil.example.com/").value()));
}

TEST(Url, PercentEncoding) {
  EXPECT_EQ(platform::url::percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(platform::url::percent_encode("a b/c?d=e&f+g"), "a%20b%2Fc%3Fd%3De%26f%2Bg");
  EXPECT_EQ(platform::url::percent_encode("\xC3\xA9\xFF"), "%C3%A9%FF");
  EXPECT_EQ(platform::url::percent_decode("a%20b%2fc%zz%4"), "a b/c%zz%4");
  EXPECT_EQ(platform::url::percent_decode(platform::url::percent_encode("x y\n\x01")), "x y\n\x01");
}

TEST(Url, FormQuery) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(platform::url::parse_form_query("code=abc%2B1&state=x+y&&empty=&flag"),
            (Pairs{{"code", "abc+1"}, {"state", "x y"}, {"empty", ""}, {"flag", ""}}));
  EXPECT_EQ(platform::url::parse_form_query("a=1=2&%C3%A9=%FF"),
            (Pairs{{"a", "1=2"}, {"\xC3\xA9", "\xEF\xBF\xBD"}}));
  EXPECT_EQ(platform::url::parse_form_query(""), Pairs{});
  EXPECT_EQ(platform::url::form_query_value("a=1&b=2&a=3", "a").value(), "1");
  EXPECT_FALSE(platform::url::form_query_value("a=1", "b").has_value());
}
