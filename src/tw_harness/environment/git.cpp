/*
 * Prepares a temporary directory and a list of environment entries through which git finds its
 * helpers, identity and key. GitEnvironment::install drives the work: it makes the locked
 * directory, links and key file, derives the HTTP base from the relay URL, reads the caller's
 * numbered git pairs and hands these to build_git_env, which numbers them anew with the managed
 * pairs behind them. A guard object removes the directory on an error return until ownership moves
 * into the result. remove_abandoned finds old directories by the same prefix and lock name that
 * install uses.
 */
#include "tw_harness/environment/git.hpp"

#include "nostr/keys.hpp"
#include "nostr/nip19.hpp"
#include "platform/hex.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

namespace tw_harness::git {
namespace {

// Bounds the loop in inherited_pairs: a count of 1024 is still accepted, 1025 is refused before a
// single key is read.
constexpr std::size_t kMaxInheritedEntries = 1024;
constexpr std::size_t kUserNameChars = 80;

std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

std::string os_error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

constexpr std::string_view kEnvNotPresent = "environment variable not found";
constexpr std::string_view kEnvNotUnicode = "environment variable was not valid unicode";

// A variable that must be present and valid UTF-8.
std::expected<std::string, std::string> required_var(const config::EnvLookup& env, const std::string& name) {
  // An empty value passes; only an absent variable or invalid UTF-8 is an error.
  auto value = env(name);
  if (!value) return std::unexpected(std::string(kEnvNotPresent));
  if (!platform::utf8::is_valid(*value)) return std::unexpected(std::string(kEnvNotUnicode));
  return *value;
}

// An unsigned decimal with an optional leading "+", as git counts are read.
std::expected<std::uint64_t, std::string> parse_count(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  // std::from_chars takes no plus sign, so one is dropped here: "+5" gives 5, while "+" and "++5"
  // are invalid.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  }
  std::uint64_t value = 0;
  // After this check the text is digits only, so from_chars can fail only by overflow. Without it
  // "12x" would be read as 12.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
  }
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(std::string("number too large to fit in target type"));
  }
  (void)ptr;
  return value;
}

// Reads the numbered pairs of whoever started the harness, in index order. No count means no
// pairs, but one missing or invalid entry fails the whole list: with a count of 2 and no
// GIT_CONFIG_KEY_1, pair 0 is given up too.
std::expected<std::vector<EnvEntry>, std::string> inherited_pairs(const config::EnvLookup& env) {
  std::vector<EnvEntry> pairs;
  auto count_text = env("GIT_CONFIG_COUNT");
  if (!count_text) return pairs;
  if (!platform::utf8::is_valid(*count_text)) return std::unexpected(std::string(kEnvNotUnicode));
  auto count = parse_count(*count_text);
  if (!count) return std::unexpected(count.error());
  if (*count > kMaxInheritedEntries) {
    return std::unexpected(std::string("too many inherited Git config entries"));
  }
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto key = required_var(env, "GIT_CONFIG_KEY_" + std::to_string(i));
    if (!key) return std::unexpected(key.error());
    auto value = required_var(env, "GIT_CONFIG_VALUE_" + std::to_string(i));
    if (!value) return std::unexpected(value.error());
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return pairs;
}

// Git strips such characters from the ends of an identity name and refuses a name made of nothing
// else. Values up to 32 cover the control characters and the blank.
bool is_forbidden_name_char(char32_t c) {
  if (c <= 32) return true;
  switch (c) {
    case '"': case '\'': case ',': case ':': case ';': case '<': case '>': case '\\':
      return true;
    default:
      return false;
  }
}

// Gives the host part of user.email. A URL that does not parse or has no host, and a loopback
// relay, get a fixed name; the test is by prefix, so any host starting with "127." counts as
// loopback.
std::string email_host(std::string_view http_base) {
  auto url = platform::url::Url::parse(http_base);
  if (!url || !url->has_host()) return "tarnwick";
  const std::string& host = url->host();
  if (host.starts_with("localhost") || host.starts_with("127.")) return "tarnwick";
  return host;
}

constexpr std::string_view kDirectoryPrefix = "tw-harness-git-";
constexpr std::string_view kLockName = ".lock";

// Removes whatever was made so far when installation fails.
struct Cleanup {
  // Points at install's optional rather than at a directory, so the guard sees its later changes:
  // empty at first, filled once the directory exists, emptied again on success.
  std::optional<platform::fs::LockedTempDir>* dir;
  ~Cleanup() {
    if (dir && *dir) (*dir)->dir.remove();
  }
};

}  // namespace

// build_mcp_servers also uses this test to choose which agent variables reach the tool server.
// GIT_ASKPASS and SSH_ASKPASS are not matched here; they are listed apart in kPromptPrograms.
bool is_managed_env(std::string_view name) {
  if (name.starts_with("GIT_CONFIG_") || name == "PATH" || name == "TW_SERVER_URL" || name == "TW_PRIVATE_KEY" ||
      name == "GIT_TERMINAL_PROMPT") {
    return true;
  }
  return std::any_of(kNoPersonWaiting.begin(), kNoPersonWaiting.end(),
                     [&](const auto& entry) { return entry.first == name; });
}

// "  Ada   Byron " becomes "Ada Byron". "<Ada>" stays as it is, because one usable character is
// enough, while ":;" or a name of blanks alone yields the npub.
std::string git_user_name(const std::optional<std::string>& display_name, std::string_view npub) {
  if (!display_name) return std::string(npub);
  // Split at Unicode white space, join with single blanks.
  std::string joined;
  std::string word;
  std::string_view text = *display_name;
  std::size_t pos = 0;
  // Ends the current word. Doing nothing for an empty word is what makes leading, trailing and
  // repeated white space vanish; the call after the loop is needed for the last word.
  auto flush = [&] {
    if (word.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += word;
    word.clear();
  };
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = platform::utf8::next_char(text, pos);
    if (platform::utf8::is_white_space(c)) {
      flush();
    } else {
      word.append(text.substr(start, pos - start));
    }
  }
  flush();
  // The limit counts characters, not bytes, so a multi-byte character is not split. If the 80th
  // character is a separating blank, the cut ends in it, hence the trim afterwards.
  std::string cut(joined.substr(0, platform::utf8::byte_offset_of_char(joined, kUserNameChars)));
  cut = std::string(platform::utf8::trim_end(cut));
  std::size_t p = 0;
  bool usable = false;
  while (p < cut.size()) {
    if (!is_forbidden_name_char(platform::utf8::next_char(cut, p))) {
      usable = true;
      break;
    }
  }
  return usable ? cut : std::string(npub);
}

std::vector<EnvEntry> build_git_env(const KeyInfo& key, std::string_view http_base,
                                    const std::optional<std::string>& display_name,
                                    const std::vector<EnvEntry>& inherited) {
  const std::string credential = "credential." + std::string(http_base) + "/git";
  // Inherited pairs must stay in front: for a setting with a single value git takes the last one,
  // so the managed values win.
  std::vector<EnvEntry> pairs = inherited;
  pairs.emplace_back("user.name", git_user_name(display_name, key.npub));
  pairs.emplace_back("user.email", key.public_key_hex + "@" + email_host(http_base));
  // An empty helper clears the helpers git has collected so far for a matching URL; the next entry
  // then adds the only one wanted. Swapping the two would clear "nostr" as well. Git runs that
  // helper as git-credential-nostr, found through PATH.
  pairs.emplace_back(credential + ".helper", "");
  pairs.emplace_back(credential + ".helper", "nostr");
  pairs.emplace_back(credential + ".useHttpPath", "true");
  pairs.emplace_back("nostr.keyfile", key.key_file);
  // The x509 format makes git call the program named in gpg.x509.program, which is the second link
  // that install creates.
  pairs.emplace_back("gpg.format", "x509");
  pairs.emplace_back("gpg.x509.program", "git-sign-nostr");
  pairs.emplace_back("commit.gpgSign", "true");
  pairs.emplace_back("tag.gpgSign", "true");
  pairs.emplace_back("user.signingkey", key.public_key_hex);
  pairs.emplace_back("core.askPass", "");

  std::vector<EnvEntry> entries;
  entries.reserve(1 + 2 * pairs.size());
  // The count must equal the number of pairs, since git reads exactly the indexes below it. With 2
  // inherited and the 12 managed pairs it is 14, user.name has index 2, and 29 entries are
  // returned.
  entries.emplace_back("GIT_CONFIG_COUNT", std::to_string(pairs.size()));
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    entries.emplace_back("GIT_CONFIG_KEY_" + std::to_string(i), std::move(pairs[i].first));
    entries.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(i), std::move(pairs[i].second));
  }
  return entries;
}

// build_git_env appends "/git" to the result, so trailing slashes must go: a path of "/x//" ends
// as "/x", and a path of "/" disappears.
std::expected<std::string, std::string> git_http_base(std::string_view relay_url) {
  auto url = platform::url::Url::parse(relay_url);
  if (!url) return std::unexpected(url.error().message());
  std::string scheme;
  if (url->scheme() == "ws" || url->scheme() == "http") {
    scheme = "http";
  } else if (url->scheme() == "wss" || url->scheme() == "https") {
    scheme = "https";
  } else {
    return std::unexpected(std::string("unsupported Git relay URL scheme"));
  }
  if (!url->has_host()) return std::unexpected(std::string("invalid Git relay URL"));
  // Credentials in the relay URL stay out of git's configuration keys.
  std::string text = scheme + "://" + url->authority() + url->path();
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::expected<GitEnvironment, std::string> GitEnvironment::install(const nostr::SecretKey& keys,
                                                                   std::string_view relay_url,
                                                                   std::string_view executable,
                                                                   const config::EnvLookup& env) {
  // Declared before the guard, so the guard is destroyed first and still finds the optional alive.
  std::optional<platform::fs::LockedTempDir> dir;
  Cleanup cleanup{&dir};

  // 1. The private directory.
  // Failures of the file system name the step and the path: a start-up that
  // fails on its environment (a TMPDIR that is gone) says what to mend.
  auto made = platform::fs::create_locked_temp_dir(kDirectoryPrefix, kLockName);
  if (!made) {
    return std::unexpected("failed to create the private temp directory for the agents' git setup under " +
                           platform::fs::describe_temp_parent() + ": " + os_error_text(made.error()));
  }
  dir.emplace(std::move(*made));
  // Refers into the optional's content, so it may be used only until the directory is moved into
  // the result.
  const std::filesystem::path& path = dir->dir.path();
  // Takes the error code by value, so errno is read before building the message can change it.
  auto failed = [&](std::string_view step, const std::filesystem::path& at, int code) {
    return std::unexpected("failed to " + std::string(step) + " " + at.string() + ": " + os_error_text(code));
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failed("read the metadata of", path, errno);
  if (::chmod(path.c_str(), 0700) != 0) return failed("set the mode of", path, errno);

  // 2. The helper links.
  for (const char* name : {"git-credential-nostr", "git-sign-nostr"}) {
    std::error_code ec;
    // A relative target would be resolved from the private directory, not from the working
    // directory, so `executable` has to be an absolute path.
    std::filesystem::create_symlink(std::filesystem::path(executable), path / name, ec);
    if (ec) return failed("create the git helper link", path / name, ec.value());
  }

  // 3. The key file: new, owner-only, no line end. The hex copy is wiped.
  const std::filesystem::path key_path = path / ".nostr-key";
  {
    std::string secret_hex = platform::hex::encode(std::span<const std::uint8_t>(keys.bytes()));
    // Declared after the text it refers to, so it runs before that string is freed, on the early
    // returns of this block too.
    struct Wipe {
      std::string& s;
      ~Wipe() { config::wipe_secret_text(s); }
    } wipe{secret_hex};
    // O_EXCL makes an existing file an error instead of reusing it, and O_CLOEXEC keeps the
    // descriptor out of programs started meanwhile.
    int fd = ::open(key_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return failed("create the git key file", key_path, errno);
    int err = 0;
    // The umask can take bits away from the mode given to open; this sets exactly 0600.
    if (::fchmod(fd, 0600) != 0) err = errno;
    std::size_t written = 0;
    // write may take fewer bytes than offered, so the loop goes on from what was written. An
    // interrupted call is repeated, and a result of 0 becomes EIO so that the loop ends.
    while (err == 0 && written < secret_hex.size()) {
      ssize_t n = ::write(fd, secret_hex.data() + written, secret_hex.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
      } else if (n == 0) {
        err = EIO;
      } else {
        written += static_cast<std::size_t>(n);
      }
    }
    // The descriptor is closed after a failure too. An error from close counts only if none came
    // before, so the first cause is the one reported.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return failed("write the git key file", key_path, err);
  }

  // 4. The key's description.
  std::string key_file = key_path.string();
  if (!platform::utf8::is_valid(key_file)) return std::unexpected(std::string("Git keyfile path is not UTF-8"));
  KeyInfo info{key_file, keys.public_key_hex(), nostr::nip19::encode_npub(keys.public_key())};

  // 5. and 8. The relay's HTTP base.
  auto http_base = git_http_base(relay_url);
  // From here on the directory and key file already exist, so a bad relay URL or a bad inherited
  // pair relies on the guard to remove them.
  if (!http_base) return std::unexpected(http_base.error());

  // 6. Pairs configured by whoever started us come first.
  auto inherited = inherited_pairs(env);
  if (!inherited) return std::unexpected(inherited.error());

  // 7. The display name (an empty value counts as set).
  std::optional<std::string> display_name = env("TW_ACP_DISPLAY_NAME");
  // An invalid name counts as unset and leads to the npub, whereas invalid UTF-8 in the inherited
  // pairs or PATH stops the installation.
  if (display_name && !platform::utf8::is_valid(*display_name)) display_name.reset();

  // 9.
  std::vector<EnvEntry> entries = build_git_env(info, *http_base, display_name, *inherited);

  // 10. PATH with the directory first.
  std::string dir_text = path.string();
  // PATH has no way to escape its separator, so a directory with ":" in its name would be read as
  // two.
  if (dir_text.find(':') != std::string::npos) {
    return std::unexpected(std::string("path segment contains separator `:`"));
  }
  // The directory comes first so that git finds these links before any program of the same name
  // elsewhere.
  std::string path_value = dir_text;
  if (auto inherited_path = env("PATH")) {
    path_value += ':';
    path_value += *inherited_path;
  }
  if (!platform::utf8::is_valid(path_value)) return std::unexpected(std::string("Git PATH is not UTF-8"));
  entries.emplace_back("PATH", std::move(path_value));

  // 11.
  entries.emplace_back("GIT_TERMINAL_PROMPT", "0");
  for (const auto& [name, value] : kNoPersonWaiting) entries.emplace_back(std::string(name), std::string(value));
  {
    std::string secret_hex = platform::hex::encode(std::span<const std::uint8_t>(keys.bytes()));
    entries.emplace_back("TW_PRIVATE_KEY", std::move(secret_hex));
  }
  entries.emplace_back("TW_SERVER_URL", std::string(relay_url));

  // The move alone leaves the optional engaged, and the guard would still call remove. The reset
  // empties it, and from then on the result owns the directory.
  GitEnvironment result(std::move(entries), std::move(*dir));
  dir.reset();
  return result;
}

// Changing the prefix or the lock name would hide directories left by harnesses that used the old
// ones.
std::vector<std::filesystem::path> GitEnvironment::remove_abandoned() {
  return platform::fs::remove_abandoned_temp_dirs(kDirectoryPrefix, kLockName);
}

}  // namespace tw_harness::git
