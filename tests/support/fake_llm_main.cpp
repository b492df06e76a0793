// tw-fake-llm: the loopback fake LLM provider as a program, for end-to-end runs.
//
//   tw-fake-llm [--port N] [--max-delay-secs N] [--tls CERT KEY] [--exit-on-stdin-eof]
//               [--lenient] [--context-window TOKENS] [--model] [--model-delay-ms N] [--no-bodies]
//
// Prints the port it listens on (127.0.0.1 only) as one line on stdout, then
// serves until SIGTERM or SIGINT, or, with --exit-on-stdin-eof, until its
// standard input is closed. Controls: POST /_admin/reply (one scripted
// reply: path, times, status, body, headers, content_type, delay_ms, drop,
// stall_mid_body, declared_length), POST /_admin/bearer {"tokens":[...]},
// POST /_admin/reset, GET /_admin/requests, GET /_admin/stats (requests and
// refusals per route). --lenient turns the providers' request rules off;
// --context-window refuses requests above that many tokens; --model answers
// unscripted requests with the stand-in model (after --model-delay-ms);
// --no-bodies keeps request bodies out of the log (long runs). Scripted delays are cut at 30 s
// unless --max-delay-secs sets another cap. With --tls it serves https with
// that PEM certificate chain and key.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "support/fake_llm.hpp"
#include "support/fixture_main.hpp"

namespace {

int usage(const char* why) {
  std::fprintf(stderr, "tw-fake-llm: %s\nusage: tw-fake-llm [--port N] [--max-delay-secs N] [--tls CERT KEY] [--exit-on-stdin-eof]\n"
               "       [--lenient] [--context-window TOKENS] [--model] [--model-delay-ms N] [--no-bodies]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tw_test::FakeLlmOptions options;
  bool exit_on_eof = false;
  bool keep_bodies = true;
  auto number = [&](int& i, std::uint64_t max, std::uint64_t& out) {
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    auto [p, ec] = std::from_chars(v, v + std::strlen(v), out);
    return ec == std::errc() && *p == '\0' && out <= max;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port") {
      if (i + 1 >= argc) return usage("--port needs a value");
      const char* v = argv[++i];
      unsigned port = 0;
      auto [p, ec] = std::from_chars(v, v + std::strlen(v), port);
      if (ec != std::errc() || *p != '\0' || port > 65535) return usage("invalid --port");
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--max-delay-secs") {
      if (i + 1 >= argc) return usage("--max-delay-secs needs a value");
      const char* v = argv[++i];
      unsigned seconds = 0;
      auto [p, ec] = std::from_chars(v, v + std::strlen(v), seconds);
      if (ec != std::errc() || *p != '\0' || seconds > 3600) return usage("invalid --max-delay-secs");
      options.max_delay = std::chrono::seconds(seconds);
    } else if (arg == "--tls") {
      if (i + 2 >= argc) return usage("--tls needs a certificate and a key file");
      options.tls_certificate_file = argv[++i];
      options.tls_private_key_file = argv[++i];
    } else if (arg == "--exit-on-stdin-eof") {
      exit_on_eof = true;
    } else if (arg == "--lenient") {
      options.strict = false;
    } else if (arg == "--model") {
      options.model = true;
    } else if (arg == "--no-bodies") {
      keep_bodies = false;
    } else if (arg == "--context-window") {
      std::uint64_t tokens = 0;
      if (!number(i, 100000000, tokens)) return usage("invalid --context-window");
      options.context_window = tokens;
    } else if (arg == "--model-delay-ms") {
      std::uint64_t ms = 0;
      if (!number(i, 600000, ms)) return usage("invalid --model-delay-ms");
      options.model_delay = std::chrono::milliseconds(ms);
    } else {
      return usage(("unknown argument: " + std::string(arg)).c_str());
    }
  }

  tw_test::block_stop_signals();

  try {
    tw_test::FakeLlm llm(options);
    llm.set_keep_bodies(keep_bodies);
    tw_test::serve_until_stopped(llm.port(), exit_on_eof);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tw-fake-llm: %s\n", e.what());
    return 1;
  }
  return 0;
}
