// The managed git environment: entries, the directory on disk, and what real
// git reads from the entries.
#include "tw_harness/environment/git.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../test_support.hpp"
#include "nostr/keys.hpp"
#include "nostr/nip19.hpp"
#include "support/subprocess.hpp"

namespace {

using tw_harness::git::EnvEntry;
using tw_harness::git::GitEnvironment;
using tw_harness_test::env_of;
using tw_harness_test::kPubkeyHex;
using tw_harness_test::kSecretHex;

// The parse result is dereferenced unchecked, so kSecretHex has to be a key that parses.
nostr::SecretKey test_key() { return *nostr::SecretKey::parse(kSecretHex); }

std::string test_npub() { return nostr::nip19::encode_npub(test_key().public_key()); }

// Returns the first entry with that name. A missing name records a non-fatal failure and yields an
// empty string, so the calling test carries on and may report follow-on mismatches.
std::string value_of(const std::vector<EnvEntry>& entries, const std::string& name) {
  for (const auto& [n, v] : entries) {
    if (n == name) return v;
  }
  ADD_FAILURE() << "no entry " << name;
  return {};
}

// The configuration pairs of the entries, in order.
std::vector<EnvEntry> pairs_of(const std::vector<EnvEntry>& entries) {
  std::vector<EnvEntry> pairs;
  // The count entry drives the loop, so it must be present and numeric: std::stoul throws on the
  // empty string that value_of returns for a missing entry.
  const std::size_t count = std::stoul(value_of(entries, "GIT_CONFIG_COUNT"));
  for (std::size_t i = 0; i < count; ++i) {
    // A gap in the numbering shows up as a failure from value_of. Pairs numbered at or beyond the
    // count are not looked at here, just as Git ignores them.
    pairs.emplace_back(value_of(entries, "GIT_CONFIG_KEY_" + std::to_string(i)),
                       value_of(entries, "GIT_CONFIG_VALUE_" + std::to_string(i)));
  }
  return pairs;
}

// Covers the whole entry list for one environment: the names and their order first, then the
// configuration pairs, then the plain variables. Git lets a later value of a single-valued key win
// over an earlier one, so putting the managed pairs after the inherited ones gives them the last
// word.
TEST(GitEnvironment, InheritedPairsComeFirstThenTheManagedOnes) {
  tw_harness_test::Env env = {{"GIT_CONFIG_COUNT", "2"},       {"GIT_CONFIG_KEY_0", "core.editor"},
                              {"GIT_CONFIG_VALUE_0", "vi"},    {"GIT_CONFIG_KEY_1", "pull.rebase"},
                              {"GIT_CONFIG_VALUE_1", "true"},  {"PATH", "/usr/bin:/bin"},
                              {"TW_ACP_DISPLAY_NAME", "Zir"}};
  auto installed = GitEnvironment::install(test_key(), "ws://localhost:3000", "/usr/bin/true", env_of(env));
  ASSERT_TRUE(installed) << installed.error();
  const auto& entries = installed->entries();
  const std::string dir = installed->directory().string();
  // Git's credential settings are scoped by HTTP URL, so the ws relay address appears here with
  // the http scheme and the /git path.
  const std::string cred = "credential.http://localhost:3000/git";

  // Names are compared as a complete ordered list, so an added, dropped, repeated or moved entry
  // fails the test, which lookups through value_of alone would miss.
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.first);
  std::vector<std::string> expected_names = {"GIT_CONFIG_COUNT"};
  // Two inherited pairs plus twelve managed ones make 14, numbered 0 to 13 without a gap. A new
  // managed pair changes this bound, the count below, the expected pairs and the 1036 in the
  // inherited count test.
  for (int i = 0; i < 14; ++i) {
    expected_names.push_back("GIT_CONFIG_KEY_" + std::to_string(i));
    expected_names.push_back("GIT_CONFIG_VALUE_" + std::to_string(i));
  }
  for (const char* n : {"PATH", "GIT_TERMINAL_PROMPT", "GIT_EDITOR", "GIT_SEQUENCE_EDITOR", "GIT_PAGER", "PAGER",
                        "TW_PRIVATE_KEY", "TW_SERVER_URL"}) {
    expected_names.push_back(n);
  }
  EXPECT_EQ(names, expected_names);
  EXPECT_EQ(value_of(entries, "GIT_CONFIG_COUNT"), "14");

  // The two helper entries share one key, so the pairs are held as an ordered vector; a map would
  // lose one of them. useHttpPath makes Git pass the repository path to the helper as well as the
  // host.
  std::vector<EnvEntry> expected_pairs = {
      {"core.editor", "vi"},
      {"pull.rebase", "true"},
      {"user.name", "Zir"},
      {"user.email", kPubkeyHex + "@tarnwick"},
      {cred + ".helper", ""},
      {cred + ".helper", "nostr"},
      {cred + ".useHttpPath", "true"},
      {"nostr.keyfile", dir + "/.nostr-key"},
      {"gpg.format", "x509"},
      {"gpg.x509.program", "git-sign-nostr"},
      {"commit.gpgSign", "true"},
      {"tag.gpgSign", "true"},
      {"user.signingkey", kPubkeyHex},
      {"core.askPass", ""},
  };
  EXPECT_EQ(pairs_of(entries), expected_pairs);
  // The managed directory goes in front of the inherited PATH, so its links are found before
  // programs of the same name elsewhere.
  EXPECT_EQ(value_of(entries, "PATH"), dir + ":/usr/bin:/bin");
  EXPECT_EQ(value_of(entries, "GIT_TERMINAL_PROMPT"), "0");
  // The shell's no-op command stands in for the editor, and GIT_EDITOR takes precedence over
  // core.editor, so the inherited vi setting stays in the pairs without being used.
  EXPECT_EQ(value_of(entries, "GIT_EDITOR"), ":");
  EXPECT_EQ(value_of(entries, "GIT_SEQUENCE_EDITOR"), ":");
  EXPECT_EQ(value_of(entries, "GIT_PAGER"), "cat");
  EXPECT_EQ(value_of(entries, "PAGER"), "cat");
  EXPECT_EQ(value_of(entries, "TW_PRIVATE_KEY"), kSecretHex);
  EXPECT_EQ(value_of(entries, "TW_SERVER_URL"), "ws://localhost:3000");
}

// Table of inherited counts and the exact error text install returns for each. The assertions
// inside the loop are fatal, so the first failing case ends the test.
TEST(GitEnvironment, InheritedCountErrors) {
  struct Case {
    const char* what;
    tw_harness_test::Env env;
    std::optional<std::string> error;  // nullopt: installs
  };
  // Builds an environment exactly at the limit, with pairs 0 to 1023 all present.
  tw_harness_test::Env full;
  full["GIT_CONFIG_COUNT"] = "1024";
  for (int i = 0; i < 1024; ++i) {
    full["GIT_CONFIG_KEY_" + std::to_string(i)] = "k.x" + std::to_string(i);
    full["GIT_CONFIG_VALUE_" + std::to_string(i)] = "v";
  }
  // Only the count changes, so pair 1024 does not exist. Expecting the limit error and not the
  // missing variable error pins the order: the limit is checked before the pairs are read.
  tw_harness_test::Env too_many = full;
  too_many["GIT_CONFIG_COUNT"] = "1025";
  const std::vector<Case> cases = {
      {"1024 is the most", full, std::nullopt},
      {"1025 is too many", too_many, "too many inherited Git config entries"},
      {"plus sign accepted", {{"GIT_CONFIG_COUNT", "+0"}}, std::nullopt},
      {"key 0 missing", {{"GIT_CONFIG_COUNT", "1"}}, "environment variable not found"},
      {"value 0 missing", {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "a.b"}}, "environment variable not found"},
      {"empty count", {{"GIT_CONFIG_COUNT", ""}}, "cannot parse integer from empty string"},
      {"negative count", {{"GIT_CONFIG_COUNT", "-1"}}, "invalid digit found in string"},
      {"huge count", {{"GIT_CONFIG_COUNT", "99999999999999999999999"}}, "number too large to fit in target type"},
      {"non-unicode count", {{"GIT_CONFIG_COUNT", "\xff"}}, "environment variable was not valid unicode"},
  };
  for (const auto& c : cases) {
    auto installed = GitEnvironment::install(test_key(), "wss://relay.example", "/usr/bin/true", env_of(c.env));
    if (c.error) {
      ASSERT_FALSE(installed) << c.what;
      EXPECT_EQ(installed.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(installed) << c.what << ": " << installed.error();
      // The limit applies to the inherited pairs alone: 1024 of them plus the twelve managed ones
      // give 1036. Looking the count up with at() relies on every case setting it.
      if (c.env.at("GIT_CONFIG_COUNT") == "1024") {
        EXPECT_EQ(value_of(installed->entries(), "GIT_CONFIG_COUNT"), "1036");
      }
    }
  }
}

TEST(GitEnvironment, RelayUrlGivesHttpBaseAndEmailHost) {
  struct Case {
    std::string relay;
    std::string base;  // or the error text
    std::string email_host;
    bool ok = true;
  };
  const std::vector<Case> cases = {
      {"ws://localhost:3000", "http://localhost:3000", "tarnwick"},
      {"wss://relay.example/", "https://relay.example", "relay.example"},
      {"wss://relay.example:8443/ws/?x=1#f", "https://relay.example:8443/ws", "relay.example"},
      {"https://127.0.0.1:7000", "https://127.0.0.1:7000", "tarnwick"},
      {"ws://localhost.localdomain", "http://localhost.localdomain", "tarnwick"},
      {"wss://user:pw@relay.example", "https://relay.example", "relay.example"},
      {"ftp://relay.example", "unsupported Git relay URL scheme", "", false},
      {"not a url", "", "", false},
  };
  for (const auto& c : cases) {
    auto installed = GitEnvironment::install(test_key(), c.relay, "/usr/bin/true", env_of({}));
    if (!c.ok) {
      ASSERT_FALSE(installed) << c.relay;
      // A failing case with no text in base only requires that install fails; the wording of that
      // error is left open.
      if (!c.base.empty()) {
        EXPECT_EQ(installed.error(), c.base);
      }
      continue;
    }
    ASSERT_TRUE(installed) << c.relay << ": " << installed.error();
    // With nothing inherited, the managed pairs start at index 0: user.name, user.email, then the
    // first helper entry. The fixed indexes below depend on that order.
    auto pairs = pairs_of(installed->entries());
    EXPECT_EQ(pairs[1], EnvEntry("user.email", kPubkeyHex + "@" + c.email_host)) << c.relay;
    EXPECT_EQ(pairs[2].first, "credential." + c.base + "/git.helper") << c.relay;
    // The server URL is handed on exactly as given, including the parts that are stripped for the
    // credential key.
    EXPECT_EQ(value_of(installed->entries(), "TW_SERVER_URL"), c.relay);
  }
}

// Calls git_user_name directly, with no install. Runs of whitespace, including tabs, newlines and
// the non-breaking space, collapse to one space and the ends are trimmed. An absent name, or one
// with nothing but separators, falls back to the npub, since Git refuses an identity name made up
// only of such punctuation. A hundred letters are cut to 80.
TEST(GitEnvironment, UserNameFromDisplayName) {
  const std::string hundred(100, 'a');
  struct Case {
    std::optional<std::string> display;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"  Zir   Ruzadazo ", "Zir Ruzadazo"},
      {",,: ;: ,", test_npub()},
      {"", test_npub()},
      {std::nullopt, test_npub()},
      {hundred, std::string(80, 'a')},
      {"Zir \"the\" <Agent>", "Zir \"the\" <Agent>"},
      {"Zir\tRu\nza", "Zir Ru za"},
      {"Ünïcode\u00a0name", "Ünïcode name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tw_harness::git::git_user_name(c.display, test_npub()), c.expected) << c.display.value_or("<none>");
  }
}

TEST(GitEnvironment, DirectoryKeyFileAndLinksGoneAfterDestruction) {
  // Declared outside the inner scope so that the path can still be checked once the environment
  // object has been destroyed.
  std::filesystem::path dir;
  {
    auto installed = GitEnvironment::install(test_key(), "ws://localhost:3000", "/usr/bin/true", env_of({}));
    ASSERT_TRUE(installed) << installed.error();
    dir = installed->directory();
    EXPECT_TRUE(dir.filename().string().starts_with("tw-harness-git-"));
    // The prefix is followed by six characters that vary from one directory to the next, so only
    // their number is checked.
    EXPECT_EQ(dir.filename().string().size(), std::string("tw-harness-git-").size() + 6);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits,
    // so an extra special bit would fail the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // lstat does not follow links, so a symbolic link in place of the key file would fail the
    // regular file check below.
    ASSERT_EQ(::lstat((dir / ".nostr-key").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::ifstream key(dir / ".nostr-key", std::ios::binary);
    std::stringstream text;
    text << key.rdbuf();
    // The key is compared with the file's entire content, so even an added trailing newline would
    // fail.
    EXPECT_EQ(text.str(), kSecretHex);
    // Both names link to the program path given to install. Git finds them through PATH: the
    // helper value nostr makes it look for git-credential-nostr, and gpg.x509.program names
    // git-sign-nostr.
    for (const char* link : {"git-credential-nostr", "git-sign-nostr"}) {
      EXPECT_TRUE(std::filesystem::is_symlink(dir / link)) << link;
      EXPECT_EQ(std::filesystem::read_symlink(dir / link), "/usr/bin/true") << link;
    }
    // PATH alone is the directory when the harness has none.
    EXPECT_EQ(value_of(installed->entries(), "PATH"), dir.string());
  }
  // The closing brace above destroyed the environment object, and its destructor is what removes
  // the directory with the key in it.
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(GitEnvironment, FailedInstallLeavesNoDirectory) {
  // A private temporary directory, so tests running beside this one do not count.
  tw_harness_test::TempDir tmp;
  const char* saved = std::getenv("TMPDIR");
  // The value is copied because the pointer from getenv may no longer be valid once setenv
  // replaces the variable.
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  // Two separate causes of failure: an unsupported URL scheme here, and a count that is not a
  // number with an acceptable URL on the next line.
  auto installed = GitEnvironment::install(test_key(), "ftp://x", "/usr/bin/true", env_of({}));
  auto bad_count = GitEnvironment::install(test_key(), "ws://x", "/usr/bin/true", env_of({{"GIT_CONFIG_COUNT", "x"}}));
  if (previous) {
    ::setenv("TMPDIR", previous->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  // The assertions wait until TMPDIR is restored. A fatal one returns from the test at once, and
  // before the restore it would leave the changed variable to later tests in this process.
  ASSERT_FALSE(installed);
  ASSERT_FALSE(bad_count);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// Matching is case-sensitive and, for plain names, on the whole name: path and PATHX are not
// managed. GIT_CONFIG_KEY_7 shows that numbered keys count whatever their index, while GIT_CONFIG
// alone does not. GIT_CONFIG_PARAMETERS and GIT_CONFIG_GLOBAL are managed although install adds no
// entry for them.
TEST(GitEnvironment, ManagedNames) {
  for (const char* yes : {"GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_KEY_7", "PATH",
                          "TW_SERVER_URL", "TW_PRIVATE_KEY", "GIT_TERMINAL_PROMPT", "GIT_EDITOR",
                          "GIT_SEQUENCE_EDITOR", "GIT_PAGER", "PAGER"}) {
    EXPECT_TRUE(tw_harness::git::is_managed_env(yes)) << yes;
  }
  for (const char* no : {"path", "GIT_AUTHOR_NAME", "GIT_CONFIG", "git_config_count", "TW_AUTH_TAG", "PATHX", "EDITOR",
                         "pager"}) {
    EXPECT_FALSE(tw_harness::git::is_managed_env(no)) << no;
  }
}

// What git 2.39 itself reads from the entries.
TEST(GitEnvironment, RealGitReadsTheEntries) {
  tw_harness_test::TempDir home;
  tw_harness_test::Env env = {{"GIT_CONFIG_COUNT", "1"},
                              {"GIT_CONFIG_KEY_0", "core.editor"},
                              {"GIT_CONFIG_VALUE_0", "ed"},
                              {"PATH", "/usr/bin:/bin"},
                              {"TW_ACP_DISPLAY_NAME", "  Zir   Ruzadazo "}};
  auto installed = GitEnvironment::install(test_key(), "ws://localhost:3000", "/usr/bin/true", env_of(env));
  ASSERT_TRUE(installed) << installed.error();
  // Runs Git with a cleared environment holding just the entries, a temporary HOME and the system
  // configuration switched off, so settings of the machine running the test cannot supply an
  // expected value.
  auto git = [&](std::vector<std::string> args) {
    tw_test::RunRequest request;
    request.program = "/usr/bin/git";
    request.args = std::move(args);
    request.clear_env = true;
    request.env = installed->entries();
    request.env.emplace_back("HOME", home.path().string());
    request.env.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
    request.cwd = home.path().string();
    auto result = tw_test::run(request);
    // Git config exits with a non-zero status for a key that is not set, so this also catches a
    // missing key. A fatal assertion cannot be used in a lambda that returns a value.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
  };
  const std::string cred = "credential.http://localhost:3000/git";
  EXPECT_EQ(git({"config", "--get", "core.editor"}), "ed\n");
  EXPECT_EQ(git({"config", "--get", "user.name"}), "Zir Ruzadazo\n");
  EXPECT_EQ(git({"config", "--get", "user.email"}), kPubkeyHex + "@tarnwick\n");
  // Asks for all values because --get would print only the last one; the output also proves that
  // Git sees the two helper entries in the order they were written.
  EXPECT_EQ(git({"config", "--get-all", cred + ".helper"}), "\nnostr\n");
  // Git ignores case in the last part of a key, so the lower-case spelling finds the useHttpPath
  // entry.
  EXPECT_EQ(git({"config", "--get", cred + ".usehttppath"}), "true\n");
  EXPECT_EQ(git({"config", "--get", "gpg.format"}), "x509\n");
  EXPECT_EQ(git({"config", "--get", "gpg.x509.program"}), "git-sign-nostr\n");
  EXPECT_EQ(git({"config", "--get", "commit.gpgsign"}), "true\n");
  EXPECT_EQ(git({"config", "--get", "tag.gpgsign"}), "true\n");
  EXPECT_EQ(git({"config", "--get", "user.signingkey"}), kPubkeyHex + "\n");
  EXPECT_EQ(git({"config", "--get", "nostr.keyfile"}), (installed->directory() / ".nostr-key").string() + "\n");
  EXPECT_EQ(git({"config", "--get", "core.askpass"}), "\n");
  // The credential helper git would run for the relay's repositories.
  tw_test::RunRequest which;
  // The shell resolves the helper name against the managed PATH alone and prints the first match,
  // which has to be the link in the managed directory.
  which.program = "/bin/sh";
  which.args = {"-c", "command -v git-credential-nostr"};
  which.clear_env = true;
  which.env = {{"PATH", value_of(installed->entries(), "PATH")}};
  EXPECT_EQ(tw_test::run(which).out, (installed->directory() / "git-credential-nostr").string() + "\n");
}

// git run with the entries never waits for a person, even with TERM naming a
// terminal (a harness started from one) and vi the default editor: an editor
// would start on a shell without a screen. The amend keeps its message, the
// interactive rebase runs its plan as written, a tag without a message fails
// at once with git's own words; each is signed through the real signing program.
TEST(GitEnvironment, RealGitNeverWaitsForAnEditor) {
  tw_harness_test::TempDir home;
  // The built harness is needed here because the signing link is really executed; /usr/bin/true,
  // used in the other tests, would produce no signature.
  const std::string harness = std::string(TW_BINARY_DIR) + "/src/programs/tw-harness";
  auto installed = GitEnvironment::install(test_key(), "ws://localhost:3000", harness, env_of({{"PATH", "/usr/bin:/bin"}}));
  ASSERT_TRUE(installed) << installed.error();
  tw_test::RunRequest request;
  request.program = "/bin/sh";
  // A failed setup exits with 99, which sets it apart from the steps under test. Those steps are
  // on lines of their own, so one failing does not stop the next, and each prints its status to
  // standard output. The shell's own exit code is that of the final git log.
  request.args = {"-c",
                  "git init -q r && cd r && echo one > f && git add f && git commit -q -m first && "
                  "echo two >> f && git commit -q -am second || exit 99\n"
                  "git tag v1; echo \"tag=$?\"\n"
                  "git commit -q --amend; echo \"amend=$?\"\n"
                  "git rebase -i HEAD~1; echo \"rebase=$?\"\n"
                  "git log --format=%s"};
  request.clear_env = true;
  request.env = installed->entries();
  // The C locale keeps Git's messages untranslated, which the search for "no tag message" below
  // relies on.
  for (EnvEntry e : {EnvEntry{"HOME", home.path().string()}, EnvEntry{"TERM", "xterm-256color"},
                     EnvEntry{"GIT_CONFIG_NOSYSTEM", "1"}, EnvEntry{"LC_ALL", "C"}}) {
    request.env.push_back(std::move(e));
  }
  request.cwd = home.path().string();
  // A hang guard, far above what the commands need.
  request.time_limit = std::chrono::seconds(60);
  auto result = tw_test::run(request);
  // Checked first, because after a timeout the exit code and the partial output would only give
  // misleading failures.
  ASSERT_FALSE(result.timed_out) << result.out << result.err;
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // tag.gpgSign turns the plain tag into a signed one that needs a message, and the no-op editor
  // supplies none, hence 128. The amend and the rebase succeed, and the log still lists both
  // subjects, newest first.
  EXPECT_EQ(result.out, "tag=128\namend=0\nrebase=0\nsecond\nfirst\n") << result.err;
  // Git uses 128 for fatal errors in general, so the text confirms that the tag failed for want of
  // a message and not, say, in signing.
  EXPECT_NE(result.err.find("no tag message"), std::string::npos) << result.err;
  // No editor drew its screen (git's own line clearing aside).
  const std::string all = result.out + result.err;
  // Both streams are searched, since an editor could write to either. The escape sequence searched
  // for next is the one that switches an xterm to its alternate screen, as full-screen editors do
  // when they start.
  EXPECT_EQ(all.find("Vim"), std::string::npos) << result.err;
  EXPECT_EQ(all.find("\x1b[?1049h"), std::string::npos) << result.err;
}

}  // namespace
