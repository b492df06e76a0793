// git-sign-nostr and git-credential-nostr as git runs them: the built
// tw-harness through links of those names, with real git where it matters.
#include "git_nostr/credential.hpp"
#include "git_nostr/envelope.hpp"
#include "git_nostr/sign.hpp"
#include "nostr/event.hpp"
#include "nostr/nip19.hpp"
#include "platform/base64.hpp"
#include "platform/fs.hpp"
#include "platform/hex.hpp"
#include "support/factories.hpp"
#include "support/subprocess.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>

namespace git_sign_nostr {
namespace {

namespace fs = std::filesystem;

// The Scratch constructor links this one binary under both helper names; the program picks its
// mode from the name it was started by, so no test passes a mode explicitly.
const std::string kHarness = std::string(TW_BINARY_DIR) + "/src/programs/tw-harness";

// Creates missing parent directories, replaces the whole file and then sets the exact mode. The
// default of 0600 is one that both helpers accept for a key file, so calling this again on a key
// file also undoes a looser mode set earlier in a test.
void put(const fs::path& p, std::string_view data, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  {
    // The inner block closes and flushes the stream before the mode changes. The mode is set
    // afterwards rather than left to creation, because the umask, or the old mode of an existing
    // file, would otherwise decide it.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  fs::permissions(p, mode);
}

// Reads the file as raw bytes. A file that cannot be opened gives an empty string rather than an
// error, so a caller that checks for absent text must first show that the file has content, as
// KeyLoading does with GIT_CONFIG_COUNT.
std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A scratch home, a bin directory with the two links first on PATH, and the
// agent's keys.
struct Scratch {
  // Must stay the first member: bin, home and keyfile are initialised from its path, and members
  // are initialised in order of declaration. The lambda turns a failed creation into an exception,
  // since a member initialiser cannot use gtest's ASSERT macros.
  platform::fs::TempDir dir = [] {
    auto d = platform::fs::TempDir::create("tw-git-nostr-test-");
    if (!d) throw std::runtime_error("temp dir");
    return std::move(*d);
  }();
  fs::path bin = dir.path() / "bin";
  fs::path home = dir.path() / "home";
  // Kept in a directory of its own, so that KeyLoading can link to the directory and reach the
  // same key through it.
  fs::path keyfile = dir.path() / "keys" / "agent.key";
  tw_test::KeyPair agent = tw_test::agent_keys();
  tw_test::KeyPair owner = tw_test::owner_keys();

  // Leaves a state in which both helpers run at once: links in place, key file at mode 0600. The
  // key text ends in a line feed, so the tests that use it untouched also cover a key file with a
  // trailing newline.
  Scratch() {
    fs::create_directories(bin);
    fs::create_directories(home);
    fs::create_symlink(kHarness, bin / "git-sign-nostr");
    fs::create_symlink(kHarness, bin / "git-credential-nostr");
    put(keyfile, agent.secret_hex() + "\n");
  }

  // The environment of a git helper or git: PATH with the links first, a
  // clean home, none of the caller's key variables.
  tw_test::RunRequest request(std::string program, std::vector<std::string> args,
                              std::vector<std::pair<std::string, std::string>> config = {}) const {
    // Builds a request without running it, so a caller can still change its directory, input or
    // variables. Nothing is shared between two requests but the files under the scratch directory.
    tw_test::RunRequest r;
    r.program = std::move(program);
    r.args = std::move(args);
    r.env = {{"PATH", bin.string() + ":/usr/bin:/bin"},
             {"HOME", home.string()},
             {"GIT_CONFIG_NOSYSTEM", "1"},
             {"GIT_TERMINAL_PROMPT", "0"},
             {"LC_ALL", "C"}};
    // Git reads configuration from GIT_CONFIG_COUNT and numbered KEY and VALUE pairs, so no config
    // file is written. The pairs keep their order and may repeat a key, which the two credential
    // helper entries, first \"\" and then \"nostr\", depend on. With no pairs the count is 0.
    r.env.emplace_back("GIT_CONFIG_COUNT", std::to_string(config.size()));
    for (std::size_t i = 0; i < config.size(); ++i) {
      r.env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(i), config[i].first);
      r.env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(i), config[i].second);
    }
    // Several tests put TW_PRIVATE_KEY, NOSTR_PRIVATE_KEY or TW_AUTH_TAG back through r.env, so
    // they count on added variables surviving this removal. Without it, a key in the developer's
    // own shell would change which key source a test exercises.
    r.env_remove = {"NOSTR_PRIVATE_KEY", "TW_PRIVATE_KEY", "TW_AUTH_TAG", "XDG_CONFIG_HOME", "GIT_DIR"};
    // The working directory is the scratch directory, so a relative file argument is looked up
    // there; the test that verifies a file named \"-\" uses this.
    r.cwd = dir.path().string();
    return r;
  }
  // Runs git-sign-nostr by its full path with stdin_text as the data to sign or verify. Variables
  // in env are appended after the standard ones. Without a config argument no key file is
  // configured, so a signing test must pass keyfile_config() or a key variable.
  tw_test::RunResult signer(std::vector<std::string> args, std::string stdin_text,
                            std::vector<std::pair<std::string, std::string>> config = {},
                            std::vector<std::pair<std::string, std::string>> env = {}) const {
    auto r = request((bin / "git-sign-nostr").string(), std::move(args), std::move(config));
    r.stdin_text = std::move(stdin_text);
    for (auto& e : env) r.env.push_back(std::move(e));
    return tw_test::run(r);
  }
  std::vector<std::pair<std::string, std::string>> keyfile_config() const { return {{"nostr.keyfile", keyfile.string()}}; }
};

// ------------------------------------------------------------ real git

// Debian's git, and a newer one where the checkout has it beside it.
std::vector<std::string> gits() {
  // The plain name is looked up on the PATH that request() sets. It is in the list
  // unconditionally, so the loops over this list run at least once even where the second git does
  // not exist.
  std::vector<std::string> found = {"git"};
  const fs::path newer = fs::path(TW_TEST_DATA_DIR) / "../../../shared/tools/git/bin/git";
  if (fs::exists(newer)) found.push_back(newer.lexically_normal().string());
  return found;
}

TEST(GitSignNostr, RealGitCommitsTagsAndVerifies) {
  Scratch s;
  const fs::path repo = s.dir.path() / "repo";
  fs::create_directories(repo);
  const std::string relay = "https://relay.example";
  // Git applies credential settings under this prefix to URLs below relay.example/git, which is
  // how the helper is bound to one server path.
  const std::string c = "credential." + relay + "/git";
  // The empty helper entry clears helpers configured before it, so that nostr is the one left. The
  // x509 format makes git look for the SIGNED MESSAGE armour and run gpg.x509.program, found
  // through the links on PATH. Setting user.signingkey to the agent's key is also what makes the
  // later %G? come out as G rather than U.
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"user.name", "Agent"},
      {"user.email", s.agent.pubkey + "@relay.example"},
      {c + ".helper", ""},
      {c + ".helper", "nostr"},
      {c + ".useHttpPath", "true"},
      {"nostr.keyfile", s.keyfile.string()},
      {"gpg.format", "x509"},
      {"gpg.x509.program", "git-sign-nostr"},
      {"commit.gpgSign", "true"},
      {"tag.gpgSign", "true"},
      {"user.signingkey", s.agent.pubkey},
  };
  // The bound lies in the year 2096, so the current time satisfies it and the commits and tags
  // below can be signed.
  auto tag = tw_test::make_attestation(s.owner, s.agent, "created_at<4000000000");
  // Runs git inside the repository with the shared configuration, the agent's key and a valid
  // attestation. Entries in extra_env come last, so the refused commit below relies on its own
  // TW_AUTH_TAG taking the place of the one set here. The program parameter lets the same call run
  // each git from gits().
  auto git = [&](std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> extra_env = {},
                 std::optional<std::string> input = std::nullopt, std::string program = "git") {
    auto r = s.request(std::move(program), std::move(args), pairs);
    r.cwd = repo.string();
    r.env.emplace_back("TW_PRIVATE_KEY", s.agent.secret_hex());
    r.env.emplace_back("TW_AUTH_TAG", tag.json);
    for (auto& e : extra_env) r.env.push_back(std::move(e));
    r.stdin_text = std::move(input);
    return tw_test::run(r);
  };
  ASSERT_EQ(git({"init", "-q"}).exit_code, 0);
  auto commit = git({"commit", "-q", "--allow-empty", "-m", "signed"});
  ASSERT_EQ(commit.exit_code, 0) << commit.err;
  auto object = git({"cat-file", "commit", "HEAD"}).out;
  // Git stores a commit's signature in a header, and continuation lines of a header begin with a
  // space. Hence the space after the BEGIN line's line feed and the one before END.
  EXPECT_NE(object.find("gpgsig -----BEGIN SIGNED MESSAGE-----\n "), std::string::npos) << object;
  EXPECT_NE(object.find("\n -----END SIGNED MESSAGE-----\n"), std::string::npos) << object;
  auto tagged = git({"tag", "-s", "v1", "-m", "release"});
  ASSERT_EQ(tagged.exit_code, 0) << tagged.err;
  auto tag_object = git({"cat-file", "tag", "v1"}).out;
  // A tag carries its signature at the end of its body rather than in a header, so the armour
  // lines are not indented here.
  EXPECT_NE(tag_object.find("-----BEGIN SIGNED MESSAGE-----\n"), std::string::npos) << tag_object;

  // With --raw git passes on the signer's status lines, and it writes them to stderr, not stdout.
  auto vc = git({"verify-commit", "--raw", "HEAD"});
  EXPECT_EQ(vc.exit_code, 0) << vc.err;
  EXPECT_NE(vc.err.find("[GNUPG:] GOODSIG " + s.agent.pubkey), std::string::npos) << vc.err;
  EXPECT_NE(vc.err.find("[GNUPG:] NOTATION_DATA valid"), std::string::npos) << vc.err;
  EXPECT_EQ(git({"verify-tag", "v1"}).exit_code, 0);
  EXPECT_EQ(git({"log", "-1", "--format=%G?"}).out, "G\n");
  // People see who signed: git shows the signing program's stderr.
  const std::string good = "Good Nostr signature from " + nostr::nip19::encode_npub(s.agent.secret.public_key()) +
                           " (owner " + nostr::nip19::encode_npub(s.owner.secret.public_key()) +
                           ", attestation valid)\n";
  for (const std::string& program : gits()) {
    auto verbose = git({"verify-commit", "-v", "HEAD"}, {}, std::nullopt, program);
    EXPECT_EQ(verbose.exit_code, 0) << program << verbose.err;
    EXPECT_NE(verbose.err.find(good), std::string::npos) << program << verbose.err;
    auto shown = git({"log", "-1", "--show-signature", "--format=%s"}, {}, std::nullopt, program);
    // Compared in full, unlike the verify-commit output: the signer's line must come first, the
    // subject next, and nothing else may appear between or after them.
    EXPECT_EQ(shown.out, good + "signed\n") << program << shown.err;
    EXPECT_EQ(git({"log", "-1", "--format=%GG"}, {}, std::nullopt, program).out, good + "\n") << program;
    auto tag_shown = git({"tag", "-v", "v1"}, {}, std::nullopt, program);
    EXPECT_NE(tag_shown.err.find(good), std::string::npos) << program << tag_shown.err;
  }
  // An option given with -c overrides the GIT_CONFIG_* variables, so here the trusted key is the
  // owner's while the signature is the agent's. The signature still verifies, but git reports U,
  // good with unknown validity, instead of G.
  EXPECT_EQ(git({"-c", "user.signingkey=" + s.owner.pubkey, "log", "-1", "--format=%G?"}).out, "U\n");

  // One byte of the signed object changed: a bad signature.
  std::string forged = object;
  // rfind picks the last match, which is in the commit message, and the replacement has the same
  // length. The gpgsig header is left as it was, so the old signature now stands over different
  // data.
  forged.replace(forged.rfind("signed"), 6, "signeD");
  // Writing the altered text as a new object gives it an id of its own that git can load, so
  // verification fails on the signature and not on a corrupt object. HEAD is untouched.
  auto written = git({"hash-object", "-t", "commit", "-w", "--stdin"}, {}, forged);
  ASSERT_EQ(written.exit_code, 0) << written.err;
  // hash-object prints the id with a line feed, which must go before the id can serve as an
  // argument.
  const std::string id = written.out.substr(0, written.out.find('\n'));
  auto bad = git({"verify-commit", "--raw", id});
  EXPECT_NE(bad.exit_code, 0);
  EXPECT_NE(bad.err.find("[GNUPG:] BADSIG " + s.agent.pubkey), std::string::npos) << bad.err;
  for (const std::string& program : gits()) {
    auto bad_shown = git({"verify-commit", "-v", id}, {}, std::nullopt, program);
    EXPECT_EQ(bad_shown.exit_code, 1) << program;
    EXPECT_EQ(bad_shown.err.find("Good"), std::string::npos) << program << bad_shown.err;
    EXPECT_NE(bad_shown.err.find("error: BIP-340 signature verification failed"), std::string::npos) << program;
  }
  EXPECT_EQ(git({"log", "-1", "--format=%G?", id}).out, "B\n");

  // An attestation whose created_at< bound has passed refuses the commit.
  auto stale = tw_test::make_attestation(s.owner, s.agent, "created_at<1000");
  // The line feed is kept, as the value is compared below with the output of the same command.
  // Equal output shows that the refused commit did not move HEAD.
  const std::string head = git({"rev-parse", "HEAD"}).out;
  auto refused = git({"commit", "-q", "--allow-empty", "-m", "late"}, {{"TW_AUTH_TAG", stale.json}});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("gpg failed to sign the data"), std::string::npos) << refused.err;
  EXPECT_EQ(git({"rev-parse", "HEAD"}).out, head);
  // git 2.39 does not show the signer's reason; the signer itself gives it.
  auto reason = s.signer({"-bsau", s.agent.pubkey}, "payload", s.keyfile_config(), {{"TW_AUTH_TAG", stale.json}});
  EXPECT_EQ(reason.exit_code, 1);
  EXPECT_TRUE(reason.err.starts_with("error: auth tag conditions not satisfied: timestamp ")) << reason.err;
  EXPECT_TRUE(reason.err.ends_with(" violates auth tag constraint created_at<1000\n")) << reason.err;
  EXPECT_EQ(reason.out, "");
}

// ------------------------------------------------------------ the signer run directly

TEST(GitSignNostr, ArgumentsAndStatusDescriptor) {
  Scratch s;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "error: must specify either -bsau <key> (sign) or --verify <file> (verify)\n"},
      {{"--armor", "-u"}, "error: must specify either -bsau <key> (sign) or --verify <file> (verify)\n"},
      {{"-bsau", "A", "-bsau", "B"}, "error: -bsau specified more than once\n"},
      {{"-bsau", "K", "--verify", "f", "-"}, "error: cannot specify both -bsau and --verify\n"},
      {{"--verify", "f", "-bsau", "K"}, "error: cannot specify both -bsau and --verify\n"},
      {{"--verify", "sig.asc"}, "error: --verify requires a trailing `-` argument (stdin marker)\n"},
      {{"--verify", "a", "--verify", "b"}, "error: --verify specified more than once\n"},
      {{"-bsau"}, "error: -bsau requires a key argument\n"},
      {{"--status-fd=0", "-bsau", "K"}, "error: --status-fd must be >= 1 (fd 0 is stdin), got 0\n"},
      {{"--status-fd=x"}, "error: invalid --status-fd value: \"x\"\n"},
      {{"--status-fd", "-2"}, "error: --status-fd must be >= 1 (fd 0 is stdin), got -2\n"},
      {{"--status-fd"}, "error: --status-fd requires a value\n"},
      {{"--status-fd=9", "--verify", "f", "-"}, "error: --status-fd=9 is not a valid open fd (required for verify)\n"},
  };
  // No key is configured and the files named in the arguments do not exist, yet each run reports
  // its argument error. So arguments are judged before a key is loaded or a signature file opened.
  // Output is compared in full, so a second message would fail too.
  for (const auto& c : cases) {
    auto r = s.signer(c.args, "");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // A leading plus sign is accepted. 2147483648 is one more than the largest 32-bit int, so the
  // parser must refuse it instead of wrapping to a negative descriptor.
  EXPECT_EQ(parse_status_fd("+3").value(), 3);
  EXPECT_FALSE(parse_status_fd("2147483648"));

  // --status-fd=1 while signing: a warning, the status lines on stderr,
  // nothing but the armour on stdout.
  auto r = s.signer({"--status-fd=1", "-bsau", s.agent.pubkey}, "payload", s.keyfile_config());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("-----BEGIN SIGNED MESSAGE-----\n"));
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3);
  EXPECT_NE(r.err.find("warning: --status-fd=1 in sign mode would corrupt output, using stderr\n"), std::string::npos);
  EXPECT_NE(r.err.find("[GNUPG:] BEGIN_SIGNING\n[GNUPG:] SIG_CREATED D 8 1 00 "), std::string::npos) << r.err;
}

// A key argument that is not the loaded key's: the error names the loaded
// public key only. A user who typed the secret key there (in any form)
// must not get it back on stderr, which git shows.
TEST(GitSignNostr, KeyArgumentErrorsNeverRepeatTheArgument) {
  Scratch s;
  std::string upper = s.agent.secret_hex();
  // The lambda takes unsigned char because std::toupper is undefined for negative values, which a
  // plain char may hold.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const std::string nsec = nostr::nip19::encode_nsec(s.agent.secret);
  const std::string mismatch = "error: signing key argument does not match loaded key (" + s.agent.pubkey + ")\n";
  const std::string unknown =
      "error: signing key argument is not a recognized key format (expected 64-char hex or npub1...)\n";
  // A secret key in hex has the same shape as a public key, 64 hex digits, so it counts as a
  // well-formed key that does not match, also in upper case or with white space around it. An nsec
  // is a different format and gets the other message. Neither message contains the argument.
  struct Case {
    std::string argument;
    std::string err;
  } cases[] = {
      {s.owner.pubkey, mismatch},
      {s.agent.secret_hex(), mismatch},
      {upper, mismatch},
      {" " + s.agent.secret_hex() + "\t", mismatch},
      {nsec, unknown},
      {"nope", unknown},
  };
  for (const auto& c : cases) {
    auto r = s.signer({"-bsau", c.argument}, "p", s.keyfile_config());
    EXPECT_EQ(r.exit_code, 1) << c.argument;
    EXPECT_EQ(r.err, c.err) << c.argument;
    EXPECT_EQ(r.out, "");
  }
}

TEST(GitSignNostr, VerifyStatusLinesAndErrsigKeyIds) {
  Scratch s;
  const fs::path sig = s.dir.path() / "sig.asc";
  // A hand-made envelope whose t breaks its attestation's bound.
  auto tag = tw_test::make_attestation(s.owner, s.agent, "created_at<5000");
  // Element 0 of the tag is skipped; the attestation is built from the three after it.
  Attestation oa{tag.tag[1], tag.tag[2], tag.tag[3]};
  // 6000 is past the bound of 5000. The signer would refuse to make such a signature, as the stale
  // commit above shows, so the test has to build one from the library's parts.
  const std::uint64_t t = 6000;
  // The hash takes in the time, the attestation and the payload, and the same t and oa must go
  // into the envelope below. If they differed, verification would recompute another hash and fail
  // before the attestation's state mattered.
  const auto digest = compute_signing_hash(t, oa, "payload");
  const auto signature = nostr::schnorr_sign(s.agent.secret, digest);
  put(sig, armor(build_envelope(s.agent.pubkey, platform::hex::encode(signature), t, oa)));
  auto good = s.signer({"--status-fd=2", "--verify", sig.string(), "-"}, "payload");
  // The signature is sound, so verification succeeds. A bound that is no longer met is a refusal
  // when signing but a warning and an \"expired\" status when verifying.
  EXPECT_EQ(good.exit_code, 0) << good.err;
  EXPECT_NE(good.err.find("warning: NIP-OA conditions not satisfied: timestamp 6000 violates auth tag constraint "
                          "created_at<5000\n"),
            std::string::npos)
      << good.err;
  const std::string pk = s.agent.pubkey;
  // One long string, so both the lines and their order are fixed. The date is that of t: 6000
  // seconds is 1 hour 40 minutes after the start of 1970. Trust is undefined because this run
  // configures no user.signingkey.
  EXPECT_NE(good.err.find("[GNUPG:] NEWSIG\n[GNUPG:] GOODSIG " + pk + " " + pk + "\n[GNUPG:] VALIDSIG " + pk +
                          " 1970-01-01 6000 0 - - - - - " + pk + "\n[GNUPG:] TRUST_UNDEFINED 0 shell\n"
                          "[GNUPG:] NOTATION_NAME nostr-trust-model\n[GNUPG:] NOTATION_DATA advisory-config-match-only\n"
                          "[GNUPG:] NOTATION_NAME nostr-oa-status\n[GNUPG:] NOTATION_DATA expired\n"
                          "[GNUPG:] NOTATION_NAME nostr-oa-owner\n[GNUPG:] NOTATION_DATA " + s.owner.pubkey + "\n"),
            std::string::npos)
      << good.err;
  EXPECT_TRUE(good.err.ends_with("Good Nostr signature from " + nostr::nip19::encode_npub(s.agent.secret.public_key()) +
                                  " (owner " + nostr::nip19::encode_npub(s.owner.secret.public_key()) +
                                  ", attestation expired)\n"))
      << good.err;
  // Here user.signingkey equals the signature's key, which raises trust from undefined to full.
  // Without a --status-fd argument the status lines go to stderr.
  auto trusted = s.signer({"--verify", sig.string(), "-"}, "payload", {{"user.signingkey", pk}});
  EXPECT_NE(trusted.err.find("[GNUPG:] TRUST_FULLY 0 shell\n"), std::string::npos) << trusted.err;

  // One changed letter in the payload gives a different hash. Comparing all of stderr shows that
  // nothing follows BADSIG but the error: no VALIDSIG, no trust line and no notations about the
  // attestation.
  auto bad = s.signer({"--verify", sig.string(), "-"}, "payloaD");
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "[GNUPG:] NEWSIG\n[GNUPG:] BADSIG " + pk + " " + pk +
                         "\nerror: BIP-340 signature verification failed\n");

  // The key id used when no public key could be read from the signature file: it is missing, a
  // directory, or not valid armour.
  const std::string zeros = "[GNUPG:] ERRSIG 0000000000000000 0 0 00 0 9\n";
  auto missing = s.signer({"--verify", (s.dir.path() / "none").string(), "-"}, "p");
  EXPECT_TRUE(missing.err.starts_with(zeros + "error: cannot open signature file ")) << missing.err;
  auto directory = s.signer({"--verify", s.dir.path().string(), "-"}, "p");
  EXPECT_EQ(directory.err, zeros + "error: signature file " + s.dir.path().string() + " is not a regular file\n");
  // The blank before \"sig\" makes the envelope invalid, but its pk can still be read, so ERRSIG
  // names that key instead of zeros.
  put(sig, armor("{\"v\":1,\"pk\":\"" + pk + "\", \"sig\":\"x\"}"));
  EXPECT_EQ(s.signer({"--verify", sig.string(), "-"}, "p").err,
            "[GNUPG:] ERRSIG " + pk + " 0 0 00 0 9\nerror: JSON contains whitespace outside string values\n");
  // The file named "-" after --verify, and the closing "-" marker.
  put(s.dir.path() / "-", "junk");
  // The first \"-\" is the value of --verify and names the file just written in the working
  // directory; the second is the stdin marker. The error about the armour, rather than about a
  // missing file, proves that the file was read.
  EXPECT_EQ(s.signer({"--verify", "-", "-"}, "p").err, zeros + "error: armor must end with a newline\n");
  // With no status descriptor open for verify there is no ERRSIG either.
  auto closed = s.signer({"--status-fd=7", "--verify", sig.string(), "-"}, "p");
  EXPECT_EQ(closed.err, "error: --status-fd=7 is not a valid open fd (required for verify)\n");
}

TEST(GitSignNostr, KeyLoading) {
  Scratch s;
  // The empty key argument is accepted and matches whatever key gets loaded, so success or failure
  // depends on the key source under test and not on a comparison. Note the order of parameters:
  // variables first, then configuration.
  auto sign = [&](std::vector<std::pair<std::string, std::string>> env,
                  std::vector<std::pair<std::string, std::string>> config) {
    return s.signer({"-bsau", ""}, "payload", std::move(config), std::move(env));
  };
  const std::string path = s.keyfile.string();
  for (auto mode : {fs::perms::owner_read, fs::perms::owner_read | fs::perms::owner_write}) {
    fs::permissions(s.keyfile, mode);
    EXPECT_EQ(sign({}, s.keyfile_config()).exit_code, 0);
  }
  struct ModeCase {
    fs::perms mode;
    const char* shown;
  } modes[] = {
      {fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read, "0640"},
      {fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read, "0604"},
      {fs::perms::owner_all, "0700"},
  };
  // Not only access by group or others is refused: 0700 gives them nothing and still fails,
  // because its execute bit makes it neither 0600 nor 0400. The message shows the mode as four
  // octal digits.
  for (const auto& m : modes) {
    fs::permissions(s.keyfile, m.mode);
    EXPECT_EQ(sign({}, s.keyfile_config()).err,
              "error: keyfile " + path + " has insecure permissions " + m.shown + " (expected 0600 or 0400)\n");
  }
  // The link tests below need a target with an accepted mode, or they would fail for the wrong
  // reason.
  fs::permissions(s.keyfile, fs::perms::owner_read | fs::perms::owner_write);

  // A link as last component is refused; a linked directory is followed.
  const fs::path link = s.dir.path() / "link.key";
  fs::create_symlink(s.keyfile, link);
  EXPECT_EQ(sign({}, {{"nostr.keyfile", link.string()}}).err,
            "error: keyfile " + link.string() + " is a symlink (not allowed)\n");
  const fs::path linked_dir = s.dir.path() / "keys-link";
  fs::create_directory_symlink(s.keyfile.parent_path(), linked_dir);
  EXPECT_EQ(sign({}, {{"nostr.keyfile", (linked_dir / "agent.key").string()}}).exit_code, 0);

  // 1024 bytes with trailing white space are read; 1025 are not.
  put(s.keyfile, s.agent.secret_hex() + std::string(1024 - 64, ' '));
  EXPECT_EQ(sign({}, s.keyfile_config()).exit_code, 0);
  put(s.keyfile, s.agent.secret_hex() + std::string(1025 - 64, ' '));
  EXPECT_EQ(sign({}, s.keyfile_config()).err, "error: keyfile " + path + " exceeds 1024 byte limit\n");
  put(s.keyfile, s.agent.secret_hex());
  // Giving a file to another user needs root, so this part runs only as root and is passed over
  // otherwise. Ownership is given back at once, since later steps load the same file.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(s.keyfile.c_str(), 65534, 65534), 0);
    EXPECT_EQ(sign({}, s.keyfile_config()).err,
              "error: keyfile " + path + " is owned by uid 65534 but current uid is 0\n");
    ASSERT_EQ(::chown(s.keyfile.c_str(), 0, 0), 0);
  }

  // Variables: an oversized one fails without falling back; a blank one
  // falls back; a bad key names the fault, never the key.
  const std::string hex = s.agent.secret_hex();
  // 64 digits and 65 blanks make 129 bytes, one over the limit. TW_PRIVATE_KEY holds a good key,
  // so the error shows that an oversized NOSTR_PRIVATE_KEY stops the search.
  EXPECT_EQ(sign({{"NOSTR_PRIVATE_KEY", hex + std::string(65, ' ')}, {"TW_PRIVATE_KEY", hex}}, {}).err,
            "error: NOSTR_PRIVATE_KEY exceeds 128-byte size limit\n");
  // Two characters are replaced by two, so the length stays 64 and the fault can only be the
  // characters.
  auto bad_key = sign({{"TW_PRIVATE_KEY", "zz" + hex.substr(2)}}, {});
  EXPECT_EQ(bad_key.err, "error: invalid nostr private key: invalid character in key\n");
  EXPECT_EQ(sign({}, {}).err,
            "error: no key available: set NOSTR_PRIVATE_KEY, TW_PRIVATE_KEY, or git config nostr.keyfile\n");

  // A stand-in git records the environment it gets: neither key variable.
  const fs::path fake = s.dir.path() / "fakebin";
  const fs::path seen = s.dir.path() / "git-env";
  // The script appends, so several git calls by the signer all leave their environment in the
  // file. Its exit status of 1 makes each lookup look like a setting that is absent. The mode
  // needs the execute bit for the signer to be able to run it.
  put(fake / "git", "#!/bin/sh\nenv >> '" + seen.string() + "'\nexit 1\n", fs::perms::owner_all);
  auto req = s.request((s.bin / "git-sign-nostr").string(), {"-bsau", ""});
  req.stdin_text = "payload";
  req.env[0].second = s.bin.string() + ":" + fake.string() + ":/usr/bin:/bin";
  // Three blanks count as no key, so signing must go on to TW_PRIVATE_KEY and succeed.
  req.env.emplace_back("NOSTR_PRIVATE_KEY", "   ");
  req.env.emplace_back("TW_PRIVATE_KEY", hex);
  auto blank = tw_test::run(req);
  EXPECT_EQ(blank.exit_code, 0) << blank.err;
  const std::string child_env = read(seen);
  EXPECT_NE(child_env.find("GIT_CONFIG_COUNT"), std::string::npos);  // the stand-in did run
  EXPECT_EQ(child_env.find("NOSTR_PRIVATE_KEY"), std::string::npos);
  EXPECT_EQ(child_env.find("TW_PRIVATE_KEY"), std::string::npos);
  // Looks for the key's value as well, which would catch it under some other variable name.
  EXPECT_EQ(child_env.find(hex), std::string::npos);

  // TW_AUTH_TAG "" falls back to nostr.authtag; "[]" fails.
  auto tag = tw_test::make_attestation(s.owner, s.agent, "");
  // An empty variable counts as unset. The \"[]\" further down is not empty, so it is parsed and
  // refused instead of giving way to the configuration.
  auto with_config = sign({{"TW_AUTH_TAG", ""}}, {{"nostr.keyfile", path}, {"nostr.authtag", tag.json}});
  ASSERT_EQ(with_config.exit_code, 0) << with_config.err;
  auto json = dearmor(with_config.out);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find("\"oa\":[\"" + s.owner.pubkey + "\",\"\","), std::string::npos) << *json;
  EXPECT_EQ(sign({{"TW_AUTH_TAG", "[]"}}, s.keyfile_config()).err, "error: TW_AUTH_TAG must have exactly 4 elements\n");
}

// ------------------------------------------------------------ credential helper

struct CredentialRun {
  int status;
  std::string out, err;
};

TEST(GitCredentialNostr, RequestsAndDeclines) {
  Scratch s;
  // The key file is configured in each of these runs, so a key variable passed in env tests
  // whether it takes precedence. The attestation, too, comes in through env.
  auto helper = [&](std::vector<std::string> args, std::string input,
                    std::vector<std::pair<std::string, std::string>> env = {}) {
    auto r = s.request((s.bin / "git-credential-nostr").string(), std::move(args), s.keyfile_config());
    r.stdin_text = std::move(input);
    for (auto& e : env) r.env.push_back(std::move(e));
    return tw_test::run(r);
  };
  // The request is kept in parts so that a case can leave out, repeat or reorder one of them and
  // change nothing else.
  const std::string cap = "capability[]=authtype\n";
  const std::string where = "protocol=https\nhost=relay.example:8443\npath=git/team/repo.git/info/refs\n";
  const std::string nostr_get = "wwwauth[]=Nostr realm=\"git\", method=\"GET\"\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out, err;
  } cases[] = {
      {{"store"}, cap + where + nostr_get, 0, "", ""},
      {{"erase"}, cap + where + nostr_get, 0, "", ""},
      {{"get"}, where + nostr_get, 0, "\n",
       "warning: this git cannot send Nostr credentials: its credential request lacks capability[]=authtype (git "
       "2.46 or later is needed)\n"},
      {{"get"}, cap + where + "wwwauth[]=Basic realm=\"x\"\n", 0, "", ""},
      {{"get"}, cap + where + "wwwauth[]=Nostr method=\"DELETE\"\n", 0, "", ""},
      {{"get"}, cap + where + "wwwauth[]=Nostr method=\"get\"\n", 0, "", ""},
      {{"get"}, cap + where + "wwwauth[]=Nostr method=\"GET\n", 0, "", ""},
      {{"get"}, cap + "protocol=https\nhost=h\n" + nostr_get, 1, "",
       "error: credential.useHttpPath must be true for NIP-98 auth\n"},
      {{"get"}, cap + "host=h\npath=p\n" + nostr_get, 1, "", "error: missing protocol in credential request\n"},
      {{}, cap + "protocol=https\npath=p\n" + nostr_get, 1, "", "error: missing host in credential request\n"},
      // An empty line ends the request.
      {{"get"}, cap + "\n" + where + nostr_get, 0, "", ""},
  };
  // Two kinds of failure are kept apart. A challenge that is not for this helper, such as Basic,
  // an unsupported or lower-case method or an unclosed quote, ends quietly with status 0. A
  // request that cannot be answered, with no path, protocol or host, ends with status 1 and a
  // reason. The case without arguments shows that a missing operation is handled like get.
  for (const auto& c : cases) {
    auto r = helper(c.args, c.input);
    EXPECT_EQ(r.exit_code, c.status) << c.input;
    EXPECT_EQ(r.out, c.out) << c.input;
    EXPECT_EQ(r.err, c.err) << c.input;
  }

  // A full answer: only the first Nostr challenge counts.
  auto tag = tw_test::make_attestation(s.owner, s.agent, "kind=1");
  // Three challenges: Basic is passed over, the Nostr one with POST is taken, and the later one
  // with GET is ignored. The method tag checked below must therefore be POST.
  auto r = helper({"get"}, cap + where + "wwwauth[]=Basic x\nwwwauth[]=Nostr method=\"POST\"\n" + nostr_get,
                  {{"TW_AUTH_TAG", tag.json}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string prefix = "capability[]=authtype\nauthtype=Nostr\ncredential=";
  const std::string suffix = "\nephemeral=true\nquit=true\n\n";
  ASSERT_TRUE(r.out.starts_with(prefix) && r.out.ends_with(suffix)) << r.out;
  // What lies between the fixed start and the fixed end is the base64 text of the event. The
  // assertion above has to hold first, or the length computed here would be meaningless.
  const std::string b64 = r.out.substr(prefix.size(), r.out.size() - prefix.size() - suffix.size());
  auto event = nostr::event_from_json(platform::base64::decode_to_string(b64).value());
  ASSERT_TRUE(event);
  EXPECT_TRUE(nostr::verify_event(*event));
  EXPECT_EQ(event->kind, 27235);
  EXPECT_EQ(event->pubkey, s.agent.pubkey);
  // The order is fixed: URL, method, nonce, attestation. The URL keeps the port, while /info/refs
  // is cut off, so one token names the repository and not a single request path.
  ASSERT_EQ(event->tags.size(), 4u);
  EXPECT_EQ(event->tags[0], (std::vector<std::string>{"u", "https://relay.example:8443/git/team/repo.git"}));
  EXPECT_EQ(event->tags[1], (std::vector<std::string>{"method", "POST"}));
  ASSERT_EQ(event->tags[2].size(), 2u);
  EXPECT_EQ(event->tags[2][0], "nonce");
  EXPECT_EQ(event->tags[3], tag.tag);
  // The same request answered again within the same second: another event,
  // so a server that takes each token once takes this one too.
  auto second = helper({"get"}, cap + where + "wwwauth[]=Nostr method=\"POST\"\n", {{"TW_AUTH_TAG", tag.json}});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  auto event2 = nostr::event_from_json(
      platform::base64::decode_to_string(second.out.substr(prefix.size(), second.out.size() - prefix.size() - suffix.size()))
          .value());
  ASSERT_TRUE(event2);
  // An event's id is a hash over its fields, so a new nonce alone changes it. The nonce is
  // compared as well, because two runs that fall in different seconds would have different ids
  // even without one.
  EXPECT_NE(event2->id, event->id);
  EXPECT_NE(event2->tags[2], event->tags[2]);

  // Key texts: used as stored (no trimming), never shown.
  auto spaced = helper({"get"}, cap + where + nostr_get, {{"NOSTR_PRIVATE_KEY", s.agent.secret_hex() + " "}});
  EXPECT_TRUE(spaced.err.starts_with("error: invalid nostr private key: ")) << spaced.err;
  EXPECT_EQ(spaced.err.find(s.agent.secret_hex()), std::string::npos);
  // Key files: the signer's checks, a 256-byte limit.
  put(s.keyfile, s.agent.secret_hex() + std::string(257 - 64, ' '));
  EXPECT_EQ(helper({"get"}, cap + where + nostr_get).err,
            "error: keyfile " + s.keyfile.string() + " exceeds 256-byte size limit\n");
  put(s.keyfile, s.agent.secret_hex(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(helper({"get"}, cap + where + nostr_get).err,
            "error: keyfile " + s.keyfile.string() + " has insecure permissions (expected 0600)\n");
  // Restores both the content and, through put's default, mode 0600 for the link test that
  // follows.
  put(s.keyfile, s.agent.secret_hex());
  // A link to the key file is followed (the signer refuses one); the file
  // it leads to is checked.
  const fs::path link = s.dir.path() / "cred-link.key";
  fs::create_symlink(s.keyfile, link);
  // Built by hand because the helper lambda above has the key file's own path fixed in its
  // configuration. The request is kept in a variable so that it can run again after the mode
  // changes.
  auto linked = s.request((s.bin / "git-credential-nostr").string(), {"get"}, {{"nostr.keyfile", link.string()}});
  linked.stdin_text = cap + where + nostr_get;
  auto through_link = tw_test::run(linked);
  EXPECT_EQ(through_link.exit_code, 0) << through_link.err;
  EXPECT_TRUE(through_link.out.starts_with(prefix)) << through_link.out;
  // The mode is changed on the target, yet the message names the link, the path that was
  // configured.
  fs::permissions(s.keyfile, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  EXPECT_EQ(tw_test::run(linked).err, "error: keyfile " + link.string() + " has insecure permissions (expected 0600)\n");
  fs::permissions(s.keyfile, fs::perms::owner_read | fs::perms::owner_write);
  // store and erase leave stdin unread: what follows in the same file is
  // still there for the next reader.
  for (const char* op : {"store", "erase"}) {
    // The braces give both commands the same stdin, so cat prints whatever the helper did not
    // consume. The here-string needs bash and adds the line feed seen in the expected output. The
    // helper is found by name on PATH.
    auto shell = s.request("/bin/bash", {"-c", "{ git-credential-nostr " + std::string(op) + "; cat; } <<< 'left over'"});
    auto r2 = tw_test::run(shell);
    EXPECT_EQ(r2.exit_code, 0);
    EXPECT_EQ(r2.out, "left over\n") << op;
  }
  // A host that makes no URL, or a URL without a host: no token names
  // only a path.
  for (const auto& [request, url] : std::vector<std::pair<std::string, std::string>>{
           {"protocol=https\nhost=a b\npath=x\n", "https://a b/x"},
           {"protocol=foo\nhost=\npath=x\n", "foo:///x"},
       }) {
    auto r = helper({"get"}, cap + request + nostr_get);
    EXPECT_EQ(r.exit_code, 1) << request;
    EXPECT_EQ(r.out, "") << request;
    // rfind with position 0 tests for a prefix; the URL parser's own reason after the colon is
    // left open.
    EXPECT_EQ(r.err.rfind("error: invalid URL \"" + url + "\": ", 0), 0u) << r.err;
  }
}

// git's request is a few short lines; the helper reads at most 64 KiB of it.
TEST(GitCredentialNostr, RequestsOverTheLimitAreRefused) {
  Scratch s;
  const std::string request = "capability[]=authtype\nprotocol=https\nhost=relay.example\npath=repo.git\n"
                              "wwwauth[]=Nostr method=\"GET\"\n";
  // Makes a request of exactly total bytes. The filler line costs three bytes besides its y's:
  // \"x=\" and the line feed. It goes in front, so the fields that matter sit at the very end and
  // are lost if the helper reads too little. total must be at least request.size() + 3, or the
  // unsigned subtraction wraps round.
  auto padded = [&](std::size_t total) {
    std::string filler = "x=" + std::string(total - request.size() - 3, 'y') + "\n";
    return filler + request;
  };
  struct Case {
    std::size_t size;
    int status;
  } cases[] = {{git_credential_nostr::kMaxRequest, 0}, {git_credential_nostr::kMaxRequest + 1, 1}};
  // The limit itself is accepted and one byte more is refused outright, with no answer made from
  // the part that fits.
  for (const auto& c : cases) {
    auto r = s.request((s.bin / "git-credential-nostr").string(), {"get"}, s.keyfile_config());
    r.stdin_text = padded(c.size);
    ASSERT_EQ(r.stdin_text->size(), c.size);
    auto out = tw_test::run(r);
    EXPECT_EQ(out.exit_code, c.status) << out.err;
    if (c.status == 0) {
      EXPECT_TRUE(out.out.starts_with("capability[]=authtype\nauthtype=Nostr\ncredential=")) << out.out;
    } else {
      EXPECT_EQ(out.out, "");
      EXPECT_EQ(out.err, "error: credential request exceeds 65536-byte size limit\n");
    }
  }

  // 600 MB without a line feed, made on the fly: the helper stops after
  // 64 KiB, under a memory limit far below the stream's size, and the
  // writer finds the pipe closed long before its end (its status is not 0).
  // A helper built with AddressSanitizer cannot start under an address-space
  // limit (the sanitizer's shadow alone is larger): there it runs without.
#ifdef TW_SANITIZED
  const std::string limit;
#else
  // ulimit -v counts in KiB, so this is 128 MiB, well under the 600 MB stream. A helper that
  // gathered all its input before checking would run out of memory.
  const std::string limit = "ulimit -v 131072; ";
#endif
  // The parentheses confine the limit to the helper's subshell, and exec makes the subshell's
  // status the helper's own. PIPESTATUS then holds the three statuses in the order head, tr,
  // helper.
  auto stream = s.request(
      "/bin/bash",
      {"-c", "head -c 600000000 /dev/zero | tr '\\0' x | (" + limit + "exec git-credential-nostr get); "
                 "echo \"status ${PIPESTATUS[*]}\" >&2"},
      s.keyfile_config());
  auto r = tw_test::run(stream);
  // Bash ends with the status of echo, so zero says only that the script ran to its end. The
  // statuses of the pipeline are read from the printed line.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string refused = "error: credential request exceeds 65536-byte size limit\n";
  ASSERT_NE(r.err.find(refused), std::string::npos) << r.err;
  // Takes the text after the last \"status \", which is 7 characters long, since the helper's
  // error and perhaps other messages stand before it on stderr.
  const std::string statuses = r.err.substr(r.err.rfind("status ") + 7);
  int head = -1, tr = -1, helper = -1;
  ASSERT_EQ(std::sscanf(statuses.c_str(), "%d %d %d", &head, &tr, &helper), 3) << r.err;
  EXPECT_EQ(helper, 1);
  // A writer whose reader has gone gets SIGPIPE or a write error; bash reports the signal as 128 +
  // 13 = 141. A zero would mean that it had delivered its whole stream.
  EXPECT_NE(tr, 0);
  EXPECT_NE(head, 0);
}

TEST(GitCredentialNostr, PathTrimming) {
  struct Case {
    const char* path;
    const char* trimmed;
  } cases[] = {
      {"git/team/repo.git/info/refs", "git/team/repo.git"},
      {"repo.git/git-receive-pack", "repo.git"},
      {"repo.git/git-upload-pack", "repo.git"},
      {"x/info/refs/y/info/refs", "x"},
      {"plain/path", "plain/path"},
  };
  // The path is cut at the first marker rather than the last: \"x/info/refs/y/info/refs\" leaves
  // \"x\", where removing just the ending would leave \"x/info/refs/y\". A path without a marker
  // comes back unchanged.
  for (const auto& c : cases) EXPECT_EQ(git_credential_nostr::trim_path(c.path), c.trimmed);
  // Other parameters, extra blanks and trailing text around the method are passed over, but its
  // value must be in quotes: without them there is no method at all.
  EXPECT_EQ(git_credential_nostr::challenge_method("Nostr a=\"b\",  method=\"PUT\" , c"), "PUT");
  EXPECT_EQ(git_credential_nostr::challenge_method("Nostr method=PUT"), std::nullopt);
}

// The event inside an answer's credential line.
nostr::Event credential_event(const std::string& answer) {
  const std::string key = "credential=";
  // Searching with the line feed in front matches the key only at the start of a line. It
  // therefore needs a line before it, which the capability and authtype lines provide.
  const std::size_t at = answer.find("\n" + key);
  // Throws instead of asserting, because gtest's fatal assertions work only in functions that
  // return void.
  if (at == std::string::npos) throw std::runtime_error("no credential in: " + answer);
  const std::size_t from = at + 1 + key.size();
  const std::string b64 = answer.substr(from, answer.find('\n', from) - from);
  auto event = nostr::event_from_json(platform::base64::decode_to_string(b64).value());
  if (!event) throw std::runtime_error("credential is no event");
  return *event;
}

// Splits at line feeds and drops them. An empty line is kept as an empty entry, so \"a\\n\\n\"
// gives \"a\" and \"\"; text after the last line feed is left out.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
    lines.push_back(text.substr(from, nl - from));
  return lines;
}

// Where git reads the multistage fields, the answer asks git to come back
// at the next challenge and leaves a state naming the token, which git hands
// back with that challenge.
TEST(GitCredentialNostr, MultistageAnswer) {
  Scratch s;
  auto helper = [&](const std::string& input) {
    auto r = s.request((s.bin / "git-credential-nostr").string(), {"get"}, s.keyfile_config());
    r.stdin_text = input;
    return tw_test::run(r);
  };
  // Plain http and a port on a numeric address, so the state and the token are also seen to keep
  // these parts of the URL.
  const std::string where = "protocol=http\nhost=127.0.0.1:8080\npath=git/repo.git/git-receive-pack\n";
  const std::string caps = "capability[]=authtype\ncapability[]=state\n";
  const std::string post = "wwwauth[]=Nostr realm=\"git\", method=\"POST\"\n";
  const std::string u = "http://127.0.0.1:8080/git/repo.git";

  auto first = helper(caps + where + post);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  auto lines = lines_of(first.out);
  ASSERT_EQ(lines.size(), 9u) << first.out;
  const nostr::Event event = credential_event(first.out);
  // The state holds the event's time, its place in the run counting from 0, the method and the
  // URL. The time is taken from the event itself, so the comparison does not depend on when the
  // test runs.
  const std::string state = "nostr-credential:" + std::to_string(event.created_at) + " 0 POST " + u;
  // The credential line differs from run to run, so it is compared with itself; its content was
  // already decoded above. Everything else, including the closing empty line, is fixed by value
  // and order.
  EXPECT_EQ(lines, (std::vector<std::string>{"capability[]=authtype", "capability[]=state", "authtype=Nostr",
                                             lines[3], "ephemeral=true", "continue=1", "state[]=" + state,
                                             "quit=true", ""}));
  EXPECT_EQ(event.tags[0], (std::vector<std::string>{"u", u}));

  // The state back with another challenge: a new token, and come back again.
  const std::string get = "wwwauth[]=Nostr realm=\"git\", method=\"GET\"\n";
  // Git hands back states of other helpers as well. The foreign one stands first, so the helper
  // must pick out its own by prefix.
  auto next = helper(caps + where + get + "state[]=other-helper:x\nstate[]=" + state + "\n");
  ASSERT_EQ(next.exit_code, 0) << next.err;
  EXPECT_NE(next.out.find("\ncontinue=1\n"), std::string::npos) << next.out;
  EXPECT_EQ(credential_event(next.out).tags[1], (std::vector<std::string>{"method", "GET"}));
  // The same request challenged again at once (a server that takes each
  // token once, or one that refuses the key): a new token, the next in the
  // run, and come back again; the last of a run leaves the next refusal to
  // git.
  auto again = helper(caps + where + post + "state[]=" + state + "\n");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("\ncontinue=1\n"), std::string::npos) << again.out;
  // The count rises from the 0 in the returned state to 1, with the same method and URL.
  EXPECT_NE(again.out.find(" 1 POST " + u + "\n"), std::string::npos) << again.out;
  // With a previous place of kMaxTokensInARow - 2, the answer is the one at kMaxTokensInARow - 1,
  // the last of its run. It still carries a token and a state but no continue line, so git treats
  // the next refusal as final. Its time is that of the first event, recent enough to count as the
  // same run.
  const std::string late_in_run = "nostr-credential:" + std::to_string(event.created_at) + " " +
                                  std::to_string(git_credential_nostr::kMaxTokensInARow - 2) + " POST " + u;
  auto last = helper(caps + where + post + "state[]=" + late_in_run + "\n");
  ASSERT_EQ(last.exit_code, 0) << last.err;
  EXPECT_EQ(last.out.find("continue="), std::string::npos) << last.out;
  EXPECT_NE(last.out.find("\nstate[]=nostr-credential:"), std::string::npos) << last.out;
  // A git without the state capability gets the plain answer.
  auto plain = helper("capability[]=authtype\n" + where + post + "state[]=" + state + "\n");
  // Six entries: capability, authtype, credential, ephemeral, quit and the closing empty line. The
  // state line sent along is ignored, because the request did not announce the capability.
  EXPECT_EQ(lines_of(plain.out).size(), 6u) << plain.out;
  EXPECT_EQ(plain.out.find("state"), std::string::npos) << plain.out;
}

TEST(GitCredentialNostr, AskAgainUntilARunOfRefusalsOfOneRequestEnds) {
  using git_credential_nostr::ask_again;
  using git_credential_nostr::state_value;
  const std::string u = "https://relay.example/git/repo.git";
  const std::uint64_t now = 1'700'000'000;
  // Places in a run count from 0, so the last of kMaxTokensInARow tokens has this place.
  const unsigned last = git_credential_nostr::kMaxTokensInARow - 1;
  // in_a_row is the place of the token about to be made. It is one more than the previous place if
  // method and URL are the same and less than 60 seconds have passed: 59 seconds continue the run,
  // 60 start a new one at 0. Missing or unreadable states also start at 0 instead of failing.
  struct Case {
    const char* what;
    std::optional<std::string> previous;
    unsigned in_a_row;
  } cases[] = {
      {"first answer", std::nullopt, 0},
      {"same request, just now", state_value(now, "POST", u), 1},
      {"same request, just now, late in the run", state_value(now, "POST", u, last - 1), last},
      {"same request, 59 s ago, late in the run", state_value(now - 59, "POST", u, last - 1), last},
      {"same request, 60 s ago", state_value(now - 60, "POST", u, last - 1), 0},
      {"after the last of a run", state_value(now, "POST", u, last), last + 1},
      {"another method", state_value(now, "GET", u, 3), 0},
      {"another repository", state_value(now, "POST", u + "x", 3), 0},
      {"no count", std::to_string(now) + " POST " + u, 0},
      {"count out of range", std::to_string(now) + " 99 POST " + u, 0},
      {"no time", "POST " + u, 0},
      {"time not a number", "12x 0 POST " + u, 0},
      {"time too large", "99999999999999999999999 0 POST " + u, 0},
      {"empty", std::string(), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(git_credential_nostr::tokens_in_a_row(c.previous, "POST", u, now), c.in_a_row) << c.what;
    // Derived from the count, so the two functions are held to agree: the helper asks to be called
    // again while the token is before the last place. After the last of a run the count is last +
    // 1, which keeps the answer at no.
    EXPECT_EQ(ask_again(c.previous, "POST", u, now), c.in_a_row < last) << c.what;
  }
}

// git hands the path over decoded; the token names it in the standard URL
// parser's normalised form: "[", "]", "^", "|" raw, what the parser escapes
// escaped.
TEST(GitCredentialNostr, PathsAsGitSendsThem) {
  Scratch s;
  // Since git sends the path decoded, a percent sign in it is literal and becomes %25, while ? and
  // # must be escaped or they would begin a query or fragment. Dot segments are resolved, so
  // git/./a/../b[2].git becomes git/b[2].git. Service endings such as /info/refs are removed as
  // well.
  struct Case {
    std::string path;
    std::string u;
  } cases[] = {
      {"git/my repo.git/info/refs", "https://relay.example/git/my%20repo.git"},
      {"git/caf\xC3\xA9.git/git-upload-pack", "https://relay.example/git/caf%C3%A9.git"},
      {"git/100%.git", "https://relay.example/git/100%25.git"},
      {"git/a?b#c\\d.git", "https://relay.example/git/a%3Fb%23c\\d.git"},
      {"git/team+x/r(1);v=2:@.git", "https://relay.example/git/team+x/r(1);v=2:@.git"},
      {"git/a[1].git/info/refs", "https://relay.example/git/a[1].git"},
      {"git/x^y|z{w}`\"<>.git/git-receive-pack", "https://relay.example/git/x^y|z%7Bw%7D%60%22%3C%3E.git"},
      {"git/tab\there.git", "https://relay.example/git/tab%09here.git"},
      {"git/./a/../b[2].git", "https://relay.example/git/b[2].git"},
  };
  for (const auto& c : cases) {
    auto r = s.request((s.bin / "git-credential-nostr").string(), {"get"}, s.keyfile_config());
    r.stdin_text = "capability[]=authtype\nprotocol=https\nhost=relay.example\npath=" + c.path +
                   "\nwwwauth[]=Nostr method=\"GET\"\n";
    auto out = tw_test::run(r);
    ASSERT_EQ(out.exit_code, 0) << c.path << ": " << out.err;
    EXPECT_EQ(credential_event(out.out).tags[0], (std::vector<std::string>{"u", c.u})) << c.path;
  }
}

TEST(GitCredentialNostr, RealGitRunsTheHelper) {
  Scratch s;
  const std::string c = "credential.https://relay.example/git";
  // credential fill makes git look up a credential just as a fetch would, but without a network.
  // The helper is scoped to the URL, and useHttpPath makes git include the path in the request.
  auto r = s.request("git", {"credential", "fill"},
                     {{c + ".helper", ""}, {c + ".helper", "nostr"}, {c + ".useHttpPath", "true"},
                      {"nostr.keyfile", s.keyfile.string()}});
  // Tracing makes git print the commands it runs to stderr, which is how the check below sees that
  // the helper was started with get.
  r.env.emplace_back("GIT_TRACE", "1");
  r.stdin_text = "protocol=https\nhost=relay.example\npath=git/team/repo.git\n\n";
  auto out = tw_test::run(r);
  // git 2.39 sends no capability lines: the helper declines and git, unable
  // to prompt, gives up.
  EXPECT_NE(out.exit_code, 0);
  EXPECT_NE(out.err.find("git-credential-nostr get"), std::string::npos) << out.err;
  EXPECT_EQ(out.out, "");
}

// ------------------------------------------------------------ the program's name

TEST(HarnessEntry, StemChoosesTheMode) {
  Scratch s;
  // Needs a file system that tells upper from lower case, since the lower-case link already exists
  // in the same directory. The capitalised name must start the harness, while an .exe ending is
  // disregarded.
  fs::create_symlink(kHarness, s.bin / "Git-Sign-Nostr");
  fs::create_symlink(kHarness, s.bin / "git-sign-nostr.exe");
  auto sign = tw_test::run(s.request((s.bin / "git-sign-nostr").string(), {}));
  EXPECT_EQ(sign.err, "error: must specify either -bsau <key> (sign) or --verify <file> (verify)\n");
  auto with_ext = tw_test::run(s.request((s.bin / "git-sign-nostr.exe").string(), {}));
  EXPECT_EQ(with_ext.err, sign.err);
  auto cred = tw_test::run(s.request((s.bin / "git-credential-nostr").string(), {"erase"}));
  EXPECT_EQ(cred.exit_code, 0);
  EXPECT_EQ(cred.out + cred.err, "");
  auto harness = tw_test::run(s.request((s.bin / "Git-Sign-Nostr").string(), {"--help"}));
  // The absence of the signer's usage error shows which mode did not run; the harness option in
  // the help text shows which one did.
  EXPECT_EQ(harness.err.find("error: must specify"), std::string::npos);
  EXPECT_NE(harness.out.find("--agent-command"), std::string::npos) << harness.out << harness.err;
}

// git's helpers through links to either program: the small tw-harness front
// (which the harness's git directory links to, as a person would) and
// tw-harness-full (which answers to the names too). Each signs, and each
// verifies what the other signed.
TEST(HarnessEntry, HelpersWorkThroughLinksToEitherProgram) {
  Scratch s;
  const std::string programs = std::string(TW_BINARY_DIR) + "/src/programs/";
  // Filled by the first loop and read by the second, so that both signatures exist before
  // verification begins.
  std::map<std::string, fs::path> signatures;
  for (const std::string program : {"tw-harness", "tw-harness-full"}) {
    // Each program gets a directory of its own because both need links with the same names. The
    // helpers are run by full path, so the links in s.bin are not used.
    const fs::path bin = s.dir.path() / ("bin-" + program);
    fs::create_directories(bin);
    fs::create_symlink(programs + program, bin / "git-sign-nostr");
    fs::create_symlink(programs + program, bin / "git-credential-nostr");
    // Status lines go to stderr here, so that stdout holds the armour alone and can be saved below
    // as the signature file.
    auto sign = s.request((bin / "git-sign-nostr").string(), {"--status-fd=2", "-bsau", s.agent.pubkey},
                          s.keyfile_config());
    sign.stdin_text = "payload";
    auto signed_run = tw_test::run(sign);
    ASSERT_EQ(signed_run.exit_code, 0) << program << ": " << signed_run.err;
    EXPECT_NE(signed_run.err.find("[GNUPG:] SIG_CREATED "), std::string::npos) << program << ": " << signed_run.err;
    signatures[program] = s.dir.path() / (program + ".asc");
    put(signatures[program], signed_run.out);
    // erase reads no request and needs no key, so it shows simply that the link leads to the
    // credential helper.
    auto cred = tw_test::run(s.request((bin / "git-credential-nostr").string(), {"erase"}));
    EXPECT_EQ(cred.exit_code, 0) << program;
    EXPECT_EQ(cred.out + cred.err, "") << program;
  }
  for (const std::string program : {"tw-harness", "tw-harness-full"}) {
    const fs::path signer = s.dir.path() / ("bin-" + program) / "git-sign-nostr";
    // Two programs and two signatures make four checks, among them a program verifying its own
    // signature. The payload must be the same text that was signed.
    for (const auto& [by, sig] : signatures) {
      // Descriptor 1 is allowed when verifying, as there is no armour on stdout to mix with; the
      // status lines are therefore searched in r.out.
      auto verify = s.request(signer.string(), {"--status-fd=1", "--verify", sig.string(), "-"});
      verify.stdin_text = "payload";
      auto r = tw_test::run(verify);
      EXPECT_EQ(r.exit_code, 0) << program << " verifying " << by << ": " << r.err;
      EXPECT_NE(r.out.find("[GNUPG:] GOODSIG " + s.agent.pubkey), std::string::npos) << program << ": " << r.out;
    }
  }
}

// The front alone (copied without tw-harness-full beside it): git's helpers
// still run, and the harness itself says what is missing.
TEST(HarnessEntry, FrontWithoutItsCompanionSaysSo) {
  Scratch s;
  const fs::path front = s.dir.path() / "alone" / "tw-harness";
  fs::create_directories(front.parent_path());
  // A copy, not a link: a link would lead back to the build directory, where the companion program
  // lies.
  fs::copy_file(kHarness, front);
  // The link points at the copy, so the credential helper, too, runs from a place without the
  // companion.
  fs::create_symlink(front, s.dir.path() / "alone" / "git-credential-nostr");
  auto cred = tw_test::run(s.request((s.dir.path() / "alone" / "git-credential-nostr").string(), {"erase"}));
  EXPECT_EQ(cred.exit_code, 0) << cred.err;
  auto harness = tw_test::run(s.request(front.string(), {"--help"}));
  EXPECT_EQ(harness.exit_code, 1);
  EXPECT_EQ(harness.out, "");
  EXPECT_EQ(harness.err,
            "Error: cannot find tw-harness-full beside this program: No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace git_sign_nostr
