// The git configuration as git's signing program and credential helper read
// it: the input is the user's git config file, and real git answers
// "git config --get" for the keys they read (nostr.keyfile, nostr.authtag,
// user.signingkey). A value read is valid UTF-8, trimmed and within the
// output limit, and the three reading modes agree with each other; a fault
// is an error text in the strict mode. The attestation read from the
// configuration keeps its shape, and the credential helper never refuses
// an attestation the signer accepts. Git runs in a scratch directory with
// no system configuration and nothing from the environment.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "fuzz.hpp"
#include "git_nostr/config.hpp"
#include "git_nostr/credential.hpp"
#include "git_nostr/envelope.hpp"
#include "platform/utf8.hpp"

namespace {

namespace gsn = git_sign_nostr;
namespace fs = std::filesystem;

bool lower_hex(std::string_view s, std::size_t length) {
  return s.size() == length && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The scratch directory: a bare repository for git to find instead of the
// checkout around the working directory, and the user's config file.
struct GitScratch {
  fs::path dir;
  fs::path config;
  GitScratch() {
    std::string tmpl = (fs::temp_directory_path() / "tw-fuzz-git-config-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) tw_fuzz::fail("cannot make a scratch directory", __FILE__, __LINE__);
    dir = tmpl;
    const fs::path repo = dir / "repo";
    fs::create_directories(repo / "objects");
    fs::create_directories(repo / "refs");
    write(repo / "HEAD", "ref: refs/heads/main\n");
    write(repo / "config", "[core]\n\trepositoryformatversion = 0\n\tbare = true\n");
    config = dir / "config";
    write(config, "");
    for (const char* name : {"GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_CONFIG", "GIT_WORK_TREE",
                             "GIT_CEILING_DIRECTORIES", "TW_AUTH_TAG", "NOSTR_PRIVATE_KEY", "TW_PRIVATE_KEY"})
      ::unsetenv(name);
    ::setenv("GIT_DIR", repo.c_str(), 1);
    ::setenv("GIT_CONFIG_GLOBAL", config.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  }
  ~GitScratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static void write(const fs::path& p, std::string_view text) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (f == nullptr) tw_fuzz::fail("cannot write " + p.string(), __FILE__, __LINE__);
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !ok) tw_fuzz::fail("cannot write " + p.string(), __FILE__, __LINE__);
  }
};

GitScratch& git_scratch() {
  static GitScratch s;
  return s;
}

// One key read in the three modes; the plain value.
std::optional<std::string> read_key(std::string_view key) {
  const auto raw = gsn::git_config_raw(key);
  const auto plain = gsn::git_config(key);
  const auto strict = gsn::git_config_strict(key);
  const std::string k(key);
  if (raw) {
    TW_FUZZ_CHECK(platform::utf8::is_valid(*raw), k + ": value is not UTF-8");
    TW_FUZZ_CHECK(platform::utf8::trim(*raw) == *raw, k + ": value not trimmed");
    TW_FUZZ_CHECK(raw->size() <= gsn::kMaxGitOutput, k + ": value beyond the output limit");
    TW_FUZZ_CHECK(plain == (raw->empty() ? std::nullopt : raw), k + ": plain and raw readings differ");
    TW_FUZZ_CHECK(strict && *strict == plain, k + ": strict and plain readings differ");
  } else {
    TW_FUZZ_CHECK(!plain, k + ": plain value without a raw one");
    TW_FUZZ_CHECK(strict ? !strict->has_value() : !strict.error().empty(), k + ": strict reading differs or has no text");
  }
  return plain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  GitScratch::write(git_scratch().config, tw_fuzz::as_text(data, size));

  (void)read_key("nostr.keyfile");

  if (auto configured = read_key("user.signingkey")) {
    auto id = gsn::normalize_key_id(*configured);
    if (id) TW_FUZZ_CHECK(lower_hex(*id, 64), "signing key id not canonical: " + *id);
    if (lower_hex(platform::utf8::to_ascii_lower(*configured), 64))
      TW_FUZZ_CHECK(id && *id == platform::utf8::to_ascii_lower(*configured), "a hex signing key id refused");
  }

  (void)read_key("nostr.authtag");
  auto signer = gsn::load_auth_tag();
  auto helper = git_credential_nostr::load_auth_tag();
  if (!signer) TW_FUZZ_CHECK(!signer.error().empty(), "signer refused the attestation without a text");
  if (!helper) TW_FUZZ_CHECK(!helper.error().empty(), "helper refused the attestation without a text");
  if (helper && *helper) TW_FUZZ_CHECK((*helper)->size() == 4 && (**helper)[0] == "auth", "helper attestation out of shape");
  if (signer && *signer) {
    const gsn::Attestation& a = **signer;
    TW_FUZZ_CHECK(lower_hex(a.owner, 64) && lower_hex(a.signature, 128) && gsn::validate_conditions(a.conditions),
                  "signer attestation out of shape");
    const std::vector<std::string> tag = {"auth", a.owner, a.conditions, a.signature};
    TW_FUZZ_CHECK(helper && *helper && **helper == tag, "the helper refuses or changes an attestation the signer accepts");
  }
  return 0;
}
