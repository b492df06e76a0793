// OAuth token replies and the token cache file: a reply that gives a token
// is cached and read back as the same token; a cache file that reads is
// written again and reads as the same token. Files go to a private
// directory removed at exit.
#include "fuzz.hpp"
#include "platform/json/json_decode.hpp"
#include "tw_agent/provider/token_source.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace auth = tw_agent::auth;

struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    std::string templ = (std::filesystem::temp_directory_path() / "tw-fuzz-oauth-XXXXXX").string();
    if (!::mkdtemp(templ.data())) tw_fuzz::fail("mkdtemp failed", __FILE__, __LINE__);
    dir = templ;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path write(std::string_view text) const {
    const auto path = dir / "token.json";
    std::filesystem::remove(path);
    std::ofstream(path, std::ios::binary) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return path;
  }
};

const Scratch& scratch() {
  static const Scratch s;
  return s;
}

void round_trip(const auth::CachedToken& token, const char* what) {
  auto back = auth::read_cache(scratch().write(auth::format_cache(token)));
  TW_FUZZ_CHECK(back && *back == token, std::string(what) + ": cached token reads back differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tw_fuzz::as_text(data, size);
  if (auto reply = platform::json::parse(text)) {
    if (auto token = auth::token_from_response(*reply, std::string("previous"), 1700000000)) {
      round_trip(*token, "token reply");
    }
  }
  if (auto cached = auth::read_cache(scratch().write(text))) round_trip(*cached, "cache file");
  return 0;
}
