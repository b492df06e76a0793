// tw-harness: bridges relay events to ACP agents.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "git_nostr/credential.hpp"
#include "git_nostr/sign.hpp"
#include "platform/log.hpp"
#include "tw_harness/config.hpp"
#include "tw_harness/setup_mode.hpp"

namespace config = tw_harness::config;

namespace {

int not_built(std::string_view what) {
  std::fprintf(stderr, "Error: %.*s is not built yet\n", static_cast<int>(what.size()), what.data());
  return 1;
}

// argv without the subcommand word (argv[0] kept).
std::vector<std::string> without_subcommand(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.push_back(args.empty() ? std::string("tw-harness") : args[0]);
  if (args.size() > 2) out.insert(out.end(), args.begin() + 2, args.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // git runs this program as its signing program and credential helper
  // (links of these names in the managed git directory). Checked first: the
  // legacy variables copied below would otherwise reach the signer's key
  // lookup.
  if (argc > 0) {
    const std::string stem = std::filesystem::path(argv[0]).stem().string();
    if (stem == "git-sign-nostr") return git_sign_nostr::run(std::vector<std::string>(argv + 1, argv + argc));
    if (stem == "git-credential-nostr")
      return git_credential_nostr::run(std::vector<std::string>(argv + 1, argv + argc));
  }
  // Before anything reads the environment, and while no other thread exists.
  config::propagate_legacy_env_vars();
  std::vector<std::string> args(argv, argv + argc);
  auto env = config::process_env();

  if (args.size() >= 2) {
    const std::string& word = args[1];
    if (word == "models") {
      auto parsed = config::parse_models_args(without_subcommand(args), env);
      if (!parsed) config::exit_with(parsed.error());
      return not_built("the models subcommand");
    }
    if (word == "auth-methods") {
      auto parsed = config::parse_auth_methods_args(without_subcommand(args), env);
      if (!parsed) config::exit_with(parsed.error());
      return not_built("the auth-methods subcommand");
    }
    if (word == "authenticate") {
      auto parsed = config::parse_authenticate_args(without_subcommand(args), env);
      if (!parsed) config::exit_with(parsed.error());
      return not_built("the authenticate subcommand");
    }
  }

  platform::log::init_compact_stdout("tw_harness=info");
  auto cfg = config::Config::from_cli(args, env);
  if (!cfg) {
    std::string text = cfg.error().message();
    std::fprintf(stderr, "Error: configuration error: %s\n", text.c_str());
    return 1;
  }
  platform::log::info("tw_harness", "tw-harness starting: " + cfg->summary());

  auto payload = tw_harness::setup_mode::SetupPayload::from_env(env);
  if (!payload) {
    std::fprintf(stderr, "Error: setup payload error: %s\n", payload.error().c_str());
    return 1;
  }
  if (*payload) {
    platform::log::info("tw_harness", "tw-harness: setup payload present, entering setup-listener mode");
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, tw_harness::setup_mode::run_setup_listener(*cfg, std::move(**payload)),
                                      boost::asio::use_future);
    io.run();
    auto result = done.get();
    if (!result) {
      std::fprintf(stderr, "Error: %s\n", result.error().c_str());
      return 1;
    }
    return 0;
  }
  return not_built("the harness service");
}
