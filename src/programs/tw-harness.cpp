// tw-harness as people and git start it. git runs it as its signing program
// and credential helper (links of these names in the agents' git directory)
// once per signed commit, shown signature and fetch: those two run here, in a
// program that links only what they use. Under any other name it becomes
// tw-harness-full, installed beside it, with the same arguments and
// environment.
#include "git_nostr/credential.hpp"
#include "git_nostr/sign.hpp"
#include "platform/rt/process.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc > 0) {
    const std::string stem = std::filesystem::path(argv[0]).stem().string();
    if (stem == "git-sign-nostr") return git_sign_nostr::run(std::vector<std::string>(argv + 1, argv + argc));
    if (stem == "git-credential-nostr")
      return git_credential_nostr::run(std::vector<std::string>(argv + 1, argv + argc));
  }
  const auto failed = platform::process::exec_companion("tw-harness-full", argv);
  std::fprintf(stderr, "Error: cannot %s: %s\n", failed.context.c_str(), failed.message().c_str());
  return 1;
}
