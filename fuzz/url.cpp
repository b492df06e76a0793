// platform::url: every accepted URL reads back from its text with the same
// scheme, host, port, path and query, and its text is stable; any bytes
// escaped as a path make a URL.
#include "fuzz.hpp"
#include "platform/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using platform::url::Url;
  // Any bytes as a path: escaped, they make a URL that parses, and decode
  // back to themselves.
  const std::string_view bytes = tw_fuzz::as_text(data, size);
  const std::string encoded = platform::url::percent_encode_path(bytes);
  TW_FUZZ_CHECK(platform::url::percent_decode(encoded) == bytes, "escaped path does not decode back: " + encoded);
  TW_FUZZ_CHECK(Url::parse("http://h/" + encoded).has_value(), "escaped path makes no URL: " + encoded);

  auto url = Url::parse(bytes);
  if (!url) return 0;
  const std::string text = url->text();
  auto again = Url::parse(text);
  TW_FUZZ_CHECK(again.has_value(), "text of an accepted URL is refused: " + text);
  TW_FUZZ_CHECK(again->scheme() == url->scheme() && again->host() == url->host() && again->port() == url->port() &&
                    again->path() == url->path() && again->query() == url->query(),
                "URL changed on a second parse: " + text);
  TW_FUZZ_CHECK(again->text() == text, "URL text is not stable: " + text);
  (void)url->origin();
  (void)platform::url::parse_form_query(url->query().value_or(""));
  return 0;
}
