#pragma once
// The managed git environment: a private directory with the signing and
// credential helper links and the agent's key file, and the environment
// entries that configure git for every agent process through
// GIT_CONFIG_COUNT, so commits and tags are signed with the agent's Nostr key
// and git authenticates to the relay's git hosting with it. No git
// configuration file is touched.
#include "platform/fs.hpp"
#include "tw_harness/config/config.hpp"

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nostr {
class SecretKey;
}

namespace tw_harness::git {

using EnvEntry = std::pair<std::string, std::string>;

// What build_git_env needs of the agent's key.
struct KeyInfo {
  std::string key_file;        // path of ".nostr-key"
  std::string public_key_hex;  // x-only, 64 lower-case hex
  std::string npub;
};

// Variables of the harness's own environment that no agent gets while the
// managed environment is in use: programs that ask a person for a git user
// name and password. Nobody is there to answer, so git must fail at once
// (core.askPass is set empty as well).
inline constexpr std::array<std::string_view, 2> kPromptPrograms = {"GIT_ASKPASS", "SSH_ASKPASS"};

// What keeps git from waiting for a person at a screen: an agent's git has
// none, and an editor or pager started there (TERM set, a harness run from a
// terminal) waits until the shell's time-out. ":" is git's own "leave the
// text as it is": `git commit --amend` keeps its message, `git rebase -i` runs
// its plan as written, and a tag without -m fails at once with "no tag
// message". Output is never paged.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kNoPersonWaiting = {{
    {"GIT_EDITOR", ":"},
    {"GIT_SEQUENCE_EDITOR", ":"},
    {"GIT_PAGER", "cat"},
    {"PAGER", "cat"},
}};

// The git configuration entries: GIT_CONFIG_COUNT, then GIT_CONFIG_KEY_i and
// GIT_CONFIG_VALUE_i for the inherited pairs followed by the managed ones
// (identity, credential helper for "<http_base>/git", signing, no prompt
// program).
std::vector<EnvEntry> build_git_env(const KeyInfo& key, std::string_view http_base,
                                    const std::optional<std::string>& display_name,
                                    const std::vector<EnvEntry>& inherited);

// Names whose configured values the managed environment replaces: every
// "GIT_CONFIG_*", and exactly PATH, TW_SERVER_URL, TW_PRIVATE_KEY,
// GIT_TERMINAL_PROMPT and the names of kNoPersonWaiting (case matters).
bool is_managed_env(std::string_view name);

// The git user name for a display name: words joined by single blanks, at
// most 80 characters; the npub when no usable character remains.
std::string git_user_name(const std::optional<std::string>& display_name, std::string_view npub);

// The relay's HTTP base for git: ws -> http, wss -> https, no query,
// fragment, user information or trailing "/".
std::expected<std::string, std::string> git_http_base(std::string_view relay_url);

class GitEnvironment {
 public:
  // Creates the directory ("tw-harness-git-XXXXXX", 0700, holding its lock
  // file ".lock") with the links
  // "git-credential-nostr" and "git-sign-nostr" to `executable` and the key
  // file ".nostr-key" (0600, 64 hex, no line end), and builds the entries
  // (git configuration, PATH with the directory first, GIT_TERMINAL_PROMPT,
  // kNoPersonWaiting, TW_PRIVATE_KEY, TW_SERVER_URL). Reads GIT_CONFIG_COUNT and its numbered
  // pairs, TW_ACP_DISPLAY_NAME and PATH through `env`. On failure nothing is
  // left on disk and the text is returned.
  static std::expected<GitEnvironment, std::string> install(const nostr::SecretKey& keys,
                                                            std::string_view relay_url,
                                                            std::string_view executable,
                                                            const config::EnvLookup& env = config::process_env());

  const std::vector<EnvEntry>& entries() const { return entries_; }
  const std::filesystem::path& directory() const { return directory_.dir.path(); }

  // Removes the git directories that earlier harnesses of this user left in
  // the temporary directory when they were killed (their lock is free), key
  // file and all; a running harness's directory, and anything of another
  // user, is left alone. Returns the paths removed.
  static std::vector<std::filesystem::path> remove_abandoned();

 private:
  GitEnvironment(std::vector<EnvEntry> entries, platform::fs::LockedTempDir dir)
      : entries_(std::move(entries)), directory_(std::move(dir)) {}
  std::vector<EnvEntry> entries_;
  // Locked for the harness's life and removed with the links and key file on
  // destruction; a killed harness's lock is released by the system, which is
  // how a later start knows the directory is abandoned.
  platform::fs::LockedTempDir directory_;
};

}  // namespace tw_harness::git
