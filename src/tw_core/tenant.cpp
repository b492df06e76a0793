/*
 * Reduces relay URLs and host texts to comparable forms. relay_url_authority parses first and
 * hands the authority to normalize_host, while relay_http_base works on plain text without
 * parsing.
 */
#include "tw_core/tenant.hpp"

#include "platform/url.hpp"
#include "platform/utf8.hpp"

namespace tw_core::tenant {

std::string relay_url_authority(std::string_view url) {
  auto parsed = platform::url::Url::parse(url);
  if (!parsed || !parsed->has_host()) return {};
  return normalize_host(parsed->authority());
}

std::string normalize_host(std::string_view host) {
  std::string out = platform::utf8::to_ascii_lower(platform::utf8::trim(host));
  if (out.ends_with(":443")) {
    out.resize(out.size() - 4);
  } else if (out.ends_with(":80")) {
    out.resize(out.size() - 3);
  }
  // Runs after the port is cut, so "HOST.:443" becomes "host". Only one dot goes: "host.." keeps
  // one.
  if (out.ends_with('.')) out.pop_back();
  return out;
}

std::string relay_http_base(std::string_view relay) {
  std::string s(relay);
  auto replace_all = [&](std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
      s.replace(pos, from.size(), to);
      // Continues after the inserted text, so a replacement is never searched again.
      pos += to.size();
    }
  };
  replace_all("wss://", "https://");
  replace_all("ws://", "http://");
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace tw_core::tenant
