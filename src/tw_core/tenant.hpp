#pragma once
// The relay authority: the canonical host[:port] text that names the relay
// a client talks to (used in the "server" tag of media authorisations).
#include <string>
#include <string_view>

namespace tw_core::tenant {

// Host of the URL (IPv6 in brackets), ":port" when the port is not the
// scheme's default, then normalize_host. Empty when the text is no URL or
// the URL has no host.
std::string relay_url_authority(std::string_view url);

// Trim, ASCII-lower-case, drop one trailing ":443" or else ":80", then one
// trailing '.'.
std::string normalize_host(std::string_view host);

// The relay's HTTP base from its configured URL: every "wss://" becomes
// "https://" and every "ws://" "http://", then trailing '/' are removed.
// One setting names both the WebSocket endpoint and the REST interface.
std::string relay_http_base(std::string_view relay);

}  // namespace tw_core::tenant
