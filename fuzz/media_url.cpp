// The media a user names for `tw media get`: a full URL on the relay's
// origin, or a hash form (sha256, sha256.ext, sha256.thumb.jpg, with or
// without leading "/media/"). What is accepted is a URL on the relay's
// origin whose path is "/media/" and one safe segment, and reading it again
// gives it back unchanged; anything else is a user error with its text,
// never a URL elsewhere, and the signed read names the relay's server.
#include "fuzz.hpp"
#include "nostr/keys.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"
#include "tw_cli/client/media.hpp"
#include "tw_core/tenant.hpp"

namespace {

namespace client = tw_cli::client;

const nostr::SecretKey& key() {
  static const nostr::SecretKey k =
      *nostr::SecretKey::parse("7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a");
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = tw_fuzz::as_text(data, size);
  for (const std::string_view base : {"https://relay.example", "http://127.0.0.1:8080/", "https://relay.example//"}) {
    const auto relay = platform::url::Url::parse(base);
    TW_FUZZ_CHECK(relay.has_value(), "a fixed relay URL is refused");
    auto url = client::media_url_from_input(base, input);
    if (!url) {
      TW_FUZZ_CHECK(url.error().kind() == tw_cli::CliError::Kind::User && !url.error().detail().empty(),
                    "media input refused without a user error text");
      continue;
    }
    auto parsed = platform::url::Url::parse(*url);
    TW_FUZZ_CHECK(parsed.has_value(), "accepted media URL does not parse: " + *url);
    TW_FUZZ_CHECK(parsed->same_origin(*relay), "accepted media URL on another origin: " + *url);
    const std::string& path = parsed->path();
    TW_FUZZ_CHECK(path.starts_with("/media/") && client::is_safe_media_path_segment(path.substr(7)),
                  "accepted media URL with another path: " + *url);
    auto again = client::media_url_from_input(base, *url);
    TW_FUZZ_CHECK(again && *again == *url, "accepted media URL does not read back: " + *url);
    const std::string_view text = platform::utf8::trim(input);
    if (!text.starts_with("http://") && !text.starts_with("https://"))
      TW_FUZZ_CHECK(url->ends_with("/media/" + path.substr(7)) && url->find_first_of("?#") == std::string::npos,
                    "hash form gave more than the hash path: " + *url);
    TW_FUZZ_CHECK(tw_core::tenant::relay_url_authority(*url) == tw_core::tenant::relay_url_authority(base),
                  "a read signed for another server: " + *url);
    auto auth = client::sign_blossom_get(key(), *url);
    TW_FUZZ_CHECK(auth && auth->starts_with("Nostr "), "an accepted media URL could not be signed for");
  }
  return 0;
}
