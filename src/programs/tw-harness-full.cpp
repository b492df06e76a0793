// tw-harness: bridges relay events to ACP agents.
#include <filesystem>
#include <string>
#include <vector>

#include "git_nostr/credential.hpp"
#include "git_nostr/sign.hpp"
#include "tw_harness/config/config.hpp"
#include "tw_harness/service/entry.hpp"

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
  tw_harness::config::propagate_legacy_env_vars();
  return tw_harness::run(std::vector<std::string>(argv, argv + argc));
}
