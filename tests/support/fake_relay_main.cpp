// tw-fake-relay: the loopback fake relay as a program, for end-to-end runs.
//
//   tw-fake-relay [--port N] [--tls-cert FILE --tls-key FILE]
//                 [--info-extras JSON] [--self-secret HEX] [--no-auth-required]
//                 [--exit-on-stdin-eof] [--max-body-bytes N] [--newest-arrival-wins-ties]
//
// Prints the port it listens on (127.0.0.1 only) as one line on stdout, then
// serves until SIGTERM or SIGINT, or, with --exit-on-stdin-eof, until its
// standard input is closed. Test controls are served on /_admin/...
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "nostr/keys.hpp"
#include "support/fake_relay.hpp"
#include "support/fixture_main.hpp"

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "tw-fake-relay: %s\nusage: tw-fake-relay [--port N] [--tls-cert FILE --tls-key FILE] "
               "[--info-extras JSON] [--self-secret HEX] [--no-auth-required] [--exit-on-stdin-eof] "
               "[--max-body-bytes N] [--newest-arrival-wins-ties]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tw_test::FakeRelayOptions options;
  bool exit_on_eof = false;
  bool auth_required = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--port") {
      const char* v = value();
      unsigned port = 0;
      if (!v) return usage("--port needs a value");
      auto [p, ec] = std::from_chars(v, v + std::strlen(v), port);
      if (ec != std::errc() || *p != '\0' || port > 65535) return usage("invalid --port");
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--tls-cert") {
      const char* v = value();
      if (!v) return usage("--tls-cert needs a file");
      options.tls_certificate_file = v;
    } else if (arg == "--tls-key") {
      const char* v = value();
      if (!v) return usage("--tls-key needs a file");
      options.tls_private_key_file = v;
    } else if (arg == "--info-extras") {
      const char* v = value();
      if (!v) return usage("--info-extras needs a JSON object");
      options.info_extras = v;
    } else if (arg == "--self-secret") {
      // The relay's own key, so that a test can sign what the relay signs
      // (membership notices, workflow messages).
      const char* v = value();
      if (!v || !nostr::SecretKey::parse(v)) return usage("--self-secret needs a 64-hex secret key");
      options.self_secret_hex = v;
    } else if (arg == "--no-auth-required") {
      auth_required = false;
    } else if (arg == "--exit-on-stdin-eof") {
      exit_on_eof = true;
    } else if (arg == "--newest-arrival-wins-ties") {
      options.newest_arrival_wins_ties = true;
    } else if (arg == "--max-body-bytes") {
      // Larger admin requests too (a frame to inject for a memory bench).
      const char* v = value();
      if (!v || std::string_view(v).empty() || std::string_view(v).find_first_not_of("0123456789") != std::string_view::npos)
        return usage("--max-body-bytes needs a number");
      options.max_body_bytes = std::stoull(v);
    } else {
      return usage(("unknown argument: " + std::string(arg)).c_str());
    }
  }
  if (options.tls_certificate_file.has_value() != options.tls_private_key_file.has_value())
    return usage("--tls-cert and --tls-key go together");

  // Block the stop signals in every thread; the main thread waits for them.
  tw_test::block_stop_signals();

  try {
    tw_test::FakeRelay relay(options);
    if (!auth_required) {
      tw_test::Opening opening;
      opening.require_auth = false;
      relay.set_default_opening(opening);
    }
    tw_test::serve_until_stopped(relay.port(), exit_on_eof);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tw-fake-relay: %s\n", e.what());
    return 1;
  }
  return 0;
}
