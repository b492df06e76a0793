#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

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

// Every accepted URL reads back from its text with the same pieces.
void expect_round_trip(const std::string& input) {
  auto url = Url::parse(input);
  if (!url) return;
  const std::string text = url->text();
  auto again = Url::parse(text);
  ASSERT_TRUE(again.has_value()) << input << " -> " << text << ": " << again.error().message();
  EXPECT_EQ(again->scheme(), url->scheme()) << input << " -> " << text;
  EXPECT_EQ(again->host(), url->host()) << input << " -> " << text;
  EXPECT_EQ(again->port(), url->port()) << input << " -> " << text;
  EXPECT_EQ(again->path(), url->path()) << input << " -> " << text;
  EXPECT_EQ(again->query(), url->query()) << input << " -> " << text;
  EXPECT_EQ(again->text(), text) << input;
}

TEST(Url, AcceptsOnlyWhatItCanWriteBack) {
  struct Case {
    const char* input;
    const char* text;  // nullptr: refused
  };
  const Case cases[] = {
      // Escapes and non-ASCII bytes in a special host would decode to a host
      // the text cannot carry.
      {"http://%E2/", nullptr},
      {"wss://%E2%82%AC.com/", nullptr},
      {"https://ex%61mple.com/", nullptr},
      {"http://ex\xc3\xa9.com/", nullptr},
      // A path that starts with "//" once dot segments are gone keeps a "/."
      // in front, so it does not become a host.
      {"x:/.//evil.example/p", "x:/.//evil.example/p"},
      {"file:/%2e//etc/passwd", "file:/.//etc/passwd"},
      {"x:/a/..//b", "x:/.//b"},
      // A port without a host.
      {"ht55://:9", nullptr},
      {"x://user@:9/p", nullptr},
      // Still accepted as before.
      {"ht55://", "ht55://"},
      {"x://%41b/p", "x://%41b/p"},
      {"file:///etc/hosts", "file:///etc/hosts"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    if (c.text == nullptr) {
      EXPECT_FALSE(url.has_value()) << c.input << " -> " << url->text();
      continue;
    }
    ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error().message();
    EXPECT_EQ(url->text(), c.text) << c.input;
    expect_round_trip(c.input);
  }
  EXPECT_EQ(Url::parse("x:/.//evil.example/p")->host(), "");
  EXPECT_EQ(Url::parse("x:/.//evil.example/p")->path(), "//evil.example/p");
}

// URLs assembled at random from pieces that have gone wrong before.
TEST(Url, RandomRoundTrip) {
  const std::vector<std::string> schemes = {"http", "HTTPS", "ws", "wss", "ftp", "file", "x", "ht55", "mailto"};
  const std::vector<std::string> starts = {":", "://", ":/", "://u@", "://u:p@", ":///", "://:"};
  const std::vector<std::string> hosts = {"", "a", "Ex.COM", "%E2", "%41", "1.2.3.4", "[::1]", "[v1.x]",
                                          "h\xc3\xa9", "0x7f.1", "a.b.", "%2e", "@", ":"};
  const std::vector<std::string> ports = {"", ":", ":9", ":80", ":443", ":65535", ":65536", ":x"};
  const std::vector<std::string> segments = {"", ".", "..", "%2e", "%2E%2e", "a", "b%20c", "//", "/", ";", "\\"};
  const std::vector<std::string> tails = {"", "?", "?q=1", "#f", "?a#b", "?%zz"};
  std::mt19937 rng(20261214);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  for (int i = 0; i < 20000; ++i) {
    std::string u = pick(schemes) + pick(starts) + pick(hosts) + pick(ports);
    const int n = static_cast<int>(rng() % 5);
    for (int k = 0; k < n; ++k) u += (rng() % 4 ? "/" : "") + pick(segments);
    u += pick(tails);
    expect_round_trip(u);
    if (::testing::Test::HasFailure()) break;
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

// A decoded path back into a URL: what a path may hold stays, the rest is
// escaped, and the result parses to itself.
TEST(Url, PercentEncodedPath) {
  struct Case {
    const char* path;
    const char* encoded;
  } cases[] = {
      {"git/team/repo.git", "git/team/repo.git"},
      {"git/my repo.git", "git/my%20repo.git"},
      {"git/caf\xC3\xA9.git", "git/caf%C3%A9.git"},
      {"100%/a?b#c", "100%25/a%3Fb%23c"},
      {"x\\y\"<>`{}|^[]\x7F\x01", "x%5Cy%22%3C%3E%60%7B%7D%7C%5E%5B%5D%7F%01"},
      {"-._~!$&'()*+,;=:@/", "-._~!$&'()*+,;=:@/"},
  };
  for (const auto& c : cases) {
    const std::string encoded = platform::url::percent_encode_path(c.path);
    EXPECT_EQ(encoded, c.encoded) << c.path;
    EXPECT_EQ(platform::url::percent_decode(encoded), c.path);
    auto url = Url::parse("https://relay.example/" + encoded);
    ASSERT_TRUE(url) << encoded << ": " << url.error().message();
    EXPECT_EQ(url->path(), "/" + encoded);
  }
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
