#include "tw_dev_mcp/tools/str_replace.hpp"

#include "platform/crypto.hpp"
#include "platform/diff.hpp"
#include "platform/utf8.hpp"
#include "tw_dev_mcp/search/find.hpp"
#include "tw_dev_mcp/workspace/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <random>
#include <utility>
#include <vector>

namespace tw_dev_mcp::str_replace {

namespace diff = platform::diff;

namespace {

std::vector<std::uint32_t> chars_of(std::string_view s) {
  std::vector<std::uint32_t> out;
  std::size_t pos = 0;
  while (pos < s.size()) out.push_back(static_cast<std::uint32_t>(platform::utf8::next_char(s, pos)));
  return out;
}

std::string random_suffix() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 6; ++i) out += kAlphabet[rd() % 62];
  return out;
}

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Writes all of `bytes` to `fd`.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Names of temporary files that exist under a name but have not been renamed
// over their target yet. A process ended while a write is stuck (the exit
// grace ran out) removes them, so no half-done edit stays in the user's
// folder; the write then finds its name gone and fails, the file untouched.
struct Unfinished {
  std::mutex mutex;
  std::set<std::string> names;
};
Unfinished& unfinished() {
  static Unfinished* u = new Unfinished;  // outlives every thread that writes
  return *u;
}

// A name in `unfinished` for as long as the object lives.
class UnfinishedName {
 public:
  explicit UnfinishedName(std::string name) : name_(std::move(name)) {
    std::lock_guard lock(unfinished().mutex);
    unfinished().names.insert(name_);
  }
  UnfinishedName(const UnfinishedName&) = delete;
  UnfinishedName& operator=(const UnfinishedName&) = delete;
  ~UnfinishedName() {
    std::lock_guard lock(unfinished().mutex);
    unfinished().names.erase(name_);
  }

 private:
  std::string name_;
};

constexpr const char* kAccessAcl = "system.posix_acl_access";

// One extended attribute of the old file: its value, or why it could not be
// read (errno).
struct Attribute {
  std::string name;
  std::optional<std::string> value;
  int error = 0;
};

// The extended attributes of the open file `fd`, names with values. An
// error when they cannot be listed; none on a file system without
// attributes.
std::expected<std::vector<Attribute>, std::error_code> attributes_of(int fd, const AttributeCalls& calls) {
  // The kernel caps a list and a value at 64 KiB; the size asked first can
  // grow before the read (ERANGE), so a few tries.
  std::string names;
  for (int attempt = 0;; ++attempt) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP || errno == ENOSYS) return std::vector<Attribute>{};
      return std::unexpected(last_error());
    }
    names.resize(static_cast<std::size_t>(size));
    const ssize_t n = size == 0 ? 0 : ::flistxattr(fd, names.data(), names.size());
    if (n >= 0) {
      names.resize(static_cast<std::size_t>(n));
      break;
    }
    if (errno != ERANGE || attempt == 8) return std::unexpected(last_error());
  }
  auto get = [&](const char* name, void* value, std::size_t size) {
    return calls.get ? calls.get(fd, name, value, size) : ::fgetxattr(fd, name, value, size);
  };
  std::vector<Attribute> out;
  for (std::size_t at = 0; at < names.size();) {
    const std::size_t end = std::min(names.find('\0', at), names.size());
    Attribute a{names.substr(at, end - at), std::nullopt, 0};
    at = end + 1;
    if (a.name.empty()) continue;
    for (int attempt = 0; attempt < 8; ++attempt) {
      const ssize_t size = get(a.name.c_str(), nullptr, 0);
      if (size < 0) {
        a.error = errno;
        break;
      }
      std::string v(static_cast<std::size_t>(size), '\0');
      const ssize_t n = size == 0 ? 0 : get(a.name.c_str(), v.data(), v.size());
      if (n >= 0) {
        v.resize(static_cast<std::size_t>(n));
        a.value = std::move(v);
        a.error = 0;
        break;
      }
      a.error = errno;
      if (errno != ERANGE) break;
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Whether failing to read or set attribute `name` with `error` means this
// process could never carry it over, so the edit goes on without it, rather
// than that the edit would lose it, which refuses the edit.
// `user.*` attributes are the file owner's data: setting them takes only
// write access to the new file, which is the process's own, so every
// failure there would lose them. The other namespaces belong to the kernel,
// a file system or a security module (security.selinux,
// security.capability, trusted.*, system.nfs4_acl): setting them takes
// privileges an editing server need not have (CAP_SYS_ADMIN, CAP_SETFCAP, a
// policy's right to relabel) or a module that knows the value, and they
// give the new file its own (a label by the policy, no capabilities).
// Refusing there would refuse every edit of a file labelled on another host
// by a server that is not root. So there "not permitted", "not supported"
// and "not valid here" pass; a lack of space or quota, a value too large, an
// I/O error refuse the edit as for any attribute. The ACL has its own rule.
bool beyond_reach(std::string_view name, int error) {
  if (name.starts_with("user.")) return false;
  return error == EPERM || error == EACCES || error == EOPNOTSUPP || error == EINVAL;
}

// The new file takes the old one's identity. Owner and group where the
// process may give them, first, since a change of owner clears the
// set-user-ID and set-group-ID bits and file capabilities. Then every
// extended attribute, the ACL among them, or the edit is refused naming
// those it could not keep (see beyond_reach). A folder's default ACL may
// have given the new file one of its own: it goes unless it is the old
// file's. Last the permission bits, which on a file with an ACL show its
// mask, so the ACL stays as copied; the set-user-ID and set-group-ID bits
// only when both owner and group are kept (else they would lend another
// identity).
// The ACL: where the kernel does not apply ACLs to the old file (a file
// system mounted `noacl` still lists the one stored, but reading it is "not
// supported"), the mode bits were all the access there was: they stay as
// they are. An ACL in force that the new file cannot hold because its file
// system has none must not leave the new file wider: the owning group then
// gets the ACL's group entry within its mask, not the mask, and the users
// and groups the ACL named get nothing. Any other failure to copy it
// refuses the edit.
std::expected<void, WriteError> take_identity(int fd, int old_fd, const struct stat& old,
                                              const AttributeCalls& calls) {
  if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  struct stat now {};
  const bool both = ::fstat(fd, &now) == 0 && now.st_uid == old.st_uid && now.st_gid == old.st_gid;

  auto attributes = attributes_of(old_fd, calls);
  if (!attributes) return std::unexpected(WriteError{attributes.error(), {{"", attributes.error(), true}}});
  std::optional<std::string> acl_in_force;  // the old file's ACL, applied by the kernel
  bool acl_kept = false;
  std::vector<AttributeFault> faults;
  for (const auto& a : *attributes) {
    const bool is_acl = a.name == kAccessAcl;
    if (!a.value) {
      const bool passes = a.error == ENODATA  // gone meanwhile
                          || (is_acl ? a.error == EOPNOTSUPP : beyond_reach(a.name, a.error));
      if (!passes) faults.push_back({a.name, std::error_code(a.error, std::generic_category()), true});
      continue;
    }
    if (is_acl) acl_in_force = a.value;
    const int set = calls.set ? calls.set(fd, a.name.c_str(), a.value->data(), a.value->size())
                              : ::fsetxattr(fd, a.name.c_str(), a.value->data(), a.value->size(), 0);
    if (set == 0) {
      acl_kept = acl_kept || is_acl;
      continue;
    }
    const int e = errno;
    if (!(is_acl ? e == EOPNOTSUPP : beyond_reach(a.name, e))) {
      faults.push_back({a.name, std::error_code(e, std::generic_category()), false});
    }
  }
  if (!faults.empty()) {
    // Named in one order whatever order the file system lists them in.
    std::ranges::sort(faults, {}, &AttributeFault::name);
    const std::error_code first = faults.front().cause;
    return std::unexpected(WriteError{first, std::move(faults)});
  }
  if (!acl_kept && ::fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) {
    return std::unexpected(WriteError{last_error(), {}});
  }
  mode_t mode = old.st_mode & (both ? 07777 : 01777);
  if (acl_in_force && !acl_kept) {
    const mode_t group = acl_group_bits(*acl_in_force).value_or(0);
    mode = (mode & ~S_IRWXG) | (group << 3);
  }
  (void)::fchmod(fd, mode);
  return {};
}

// The old file, open, with what it was when opened.
struct OldFile {
  int fd;
  struct stat st;
};

// Writes all of `bytes` to the new file `fd`, then gives it the old file's
// identity: after the text, since a write may clear what was set (file
// capabilities; set-user-ID bits for a process that may not keep them).
std::expected<void, WriteError> fill(int fd, std::string_view bytes, const OldFile* old,
                                     const AttributeCalls& calls) {
  if (auto w = write_all(fd, bytes); !w) return std::unexpected(w.error());
  if (old != nullptr) return take_identity(fd, old->fd, old->st, calls);
  return {};
}

// Creates, fills and closes a temporary file named `name`; false when
// `name` exists already.
std::expected<bool, WriteError> write_named(const std::string& name, std::string_view bytes, const OldFile* old,
                                            const AttributeCalls& calls) {
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(last_error());
  }
  auto w = fill(fd, bytes, old, calls);
  const std::error_code closed = ::close(fd) != 0 ? last_error() : std::error_code{};
  if (!w || closed) {
    ::unlink(name.c_str());
    return std::unexpected(w ? WriteError(closed) : std::move(w.error()));
  }
  return true;
}

std::string temp_name(const std::filesystem::path& dir) { return (dir / (".tmp" + random_suffix())).string(); }

// Characters of a hint's quoted line beyond which only an excerpt is shown,
// and how many characters before the shared run the excerpt starts.
constexpr std::size_t kHintExcerptChars = 200;
constexpr std::size_t kHintLead = 50;

// One side of the hint: the text quoted whole when it is short; otherwise
// kHintExcerptChars characters from character `start` (moved back when that
// would run past the end), an ellipsis at each cut end, then the excerpt's
// place in the whole text.
std::string hint_side(std::string_view text, std::size_t start) {
  const std::size_t total = platform::utf8::count_chars(text);
  if (total <= kHintExcerptChars) return platform::utf8::quoted(text);
  start = std::min(start, total - kHintExcerptChars);
  const std::size_t end = start + kHintExcerptChars;
  const std::size_t from = platform::utf8::byte_offset_of_char(text, start);
  const std::size_t to = platform::utf8::byte_offset_of_char(text, end);
  std::string excerpt = start > 0 ? "\u2026" : "";
  excerpt.append(text.substr(from, to - from));
  if (end < total) excerpt += "\u2026";
  return fmt::format("{} (characters {}-{} of {})", platform::utf8::quoted(excerpt), start + 1, end, total);
}

// The hint's two quoted sides. Long lines are shown around the most similar
// part: the longest run the two texts share in the alignment similarity
// made, with the same lead before it on both sides so the excerpts line up.
std::pair<std::string, std::string> hint_sides(std::string_view found, std::string_view expected) {
  const auto a = chars_of(platform::utf8::cut_at_boundary(found, 512));
  const auto b = chars_of(platform::utf8::cut_at_boundary(expected, 512));
  std::size_t run = 0, at_a = 0, at_b = 0;
  for (const auto& op : diff::myers(a, b)) {
    if (op.tag == diff::Op::Tag::equal && op.len > run) {
      run = op.len;
      at_a = op.old_index;
      at_b = op.new_index;
    }
  }
  const std::size_t lead = std::min({kHintLead, at_a, at_b});
  return {hint_side(found, at_a - lead), hint_side(expected, at_b - lead)};
}

}  // namespace

std::optional<mode_t> acl_group_bits(std::string_view acl) {
  constexpr std::uint32_t kVersion = 2;
  constexpr std::uint16_t kGroupObj = 0x04, kMask = 0x10;
  constexpr std::size_t kHeader = 4, kEntry = 8;
  auto le = [&](std::size_t at, std::size_t bytes) {
    std::uint32_t v = 0;
    for (std::size_t i = bytes; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(acl[at + i]);
    return v;
  };
  if (acl.size() < kHeader || (acl.size() - kHeader) % kEntry != 0 || le(0, 4) != kVersion) return std::nullopt;
  std::optional<mode_t> group, mask;
  for (std::size_t at = kHeader; at < acl.size(); at += kEntry) {
    const std::uint32_t tag = le(at, 2);
    const auto perm = static_cast<mode_t>(le(at + 2, 2) & 07);
    if (tag == kGroupObj) group = perm;
    if (tag == kMask) mask = perm;
  }
  if (!group) return std::nullopt;
  return mask ? *group & *mask : *group;
}

std::string WriteError::text() const {
  if (attributes.empty()) return paths::os_error_text(error.value());
  std::string out;
  for (const auto& a : attributes) {
    if (!out.empty()) out += "; ";
    const std::string cause = paths::os_error_text(a.cause.value());
    if (a.name.empty()) {
      out += "cannot list extended attributes: " + cause;
    } else {
      out += fmt::format("cannot {} extended attribute {}: {}", a.reading ? "read" : "keep",
                         platform::utf8::quoted(platform::utf8::decode_lossy(a.name)), cause);
    }
  }
  return out;
}

double similarity(std::string_view a, std::string_view b) {
  if (a == b) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  std::string_view ca = platform::utf8::cut_at_boundary(a, 512);
  std::string_view cb = platform::utf8::cut_at_boundary(b, 512);
  std::size_t common = 0;
  for (const auto& op : diff::myers(chars_of(ca), chars_of(cb))) {
    if (op.tag == diff::Op::Tag::equal) common += op.len;
  }
  return static_cast<double>(common) / static_cast<double>(std::max(ca.size(), cb.size()));
}

std::expected<void, WriteError> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                             const AttributeCalls& calls,
                                             const std::function<bool()>& may_rename) {
  // The old file is read through one descriptor: its mode, owner and
  // attributes all come from the file the rename replaces.
  OldFile old_file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK), {}};
  if (old_file.fd < 0 && errno != ENOENT) return std::unexpected(last_error());
  struct OldClose {
    int fd;
    ~OldClose() {
      if (fd >= 0) ::close(fd);
    }
  } old_close{old_file.fd};
  if (old_file.fd >= 0 && ::fstat(old_file.fd, &old_file.st) != 0) return std::unexpected(last_error());
  // The rename needs only the directory's permission: the file's own is
  // asked here, so a file the process may not write stays as it is.
  if (old_file.fd >= 0 && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    return std::unexpected(last_error());
  }
  const OldFile* old = old_file.fd >= 0 ? &old_file : nullptr;
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");

  // The new text goes first into a file without a name, so a process killed
  // while writing leaves nothing behind; it gets its temporary name only
  // when complete, right before the rename. Where the file system has no
  // unnamed files (or /proc is missing) it is written under its name.
  std::optional<std::string> complete;  // a temporary name holding all of `bytes`
  std::optional<UnfinishedName> listed;
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (auto w = fill(fd, bytes, old, calls); !w) {
      ::close(fd);
      return std::unexpected(w.error());
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100 && !complete; ++attempt) {
      std::string name = temp_name(dir);
      listed.emplace(name);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        complete = std::move(name);
      } else {
        listed.reset();
        if (errno != EEXIST) break;
      }
    }
    const std::error_code closed = ::close(fd) != 0 ? last_error() : std::error_code{};
    if (complete && closed) {
      ::unlink(complete->c_str());
      return std::unexpected(closed);
    }
  }
  for (int attempt = 0; attempt < 100 && !complete; ++attempt) {
    std::string name = temp_name(dir);
    listed.emplace(name);
    auto made = write_named(name, bytes, old, calls);
    if (!made) return std::unexpected(made.error());
    if (*made) complete = std::move(name);
  }
  if (!complete) return std::unexpected(std::make_error_code(std::errc::file_exists));
  if (may_rename && !may_rename()) {
    ::unlink(complete->c_str());
    return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  }
  // One rename: every reader sees the old text or the new, never a mix.
  // Other hard links of the old file keep the old text (as with `sed -i`).
  if (::rename(complete->c_str(), path.c_str()) != 0) {
    auto e = last_error();
    ::unlink(complete->c_str());
    return std::unexpected(e);
  }
  return {};
}

void remove_unfinished_temporaries() {
  std::lock_guard lock(unfinished().mutex);
  for (const auto& name : unfinished().names) ::unlink(name.c_str());
  unfinished().names.clear();
}

std::string not_found_message(std::string_view shown, std::string_view text, std::string_view old_str) {
  std::string_view first = old_str.substr(0, std::min(old_str.find('\n'), old_str.size()));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  std::string_view needle = platform::utf8::trim(first);
  std::string hint;
  if (!needle.empty()) {
    double best = 0;
    std::size_t best_line = 0;
    std::string_view best_text;
    // The first 200 lines, split as read_file splits them.
    std::size_t pos = 0;
    for (std::size_t i = 0; i < 200 && pos < text.size(); ++i) {
      std::size_t nl = text.find('\n', pos);
      std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = nl == std::string_view::npos ? text.size() : nl + 1;
      std::string_view t = platform::utf8::trim(line);
      double s = similarity(t, needle);
      if (s > 0.6 && s >= best) {
        best = s;
        best_line = i + 1;
        best_text = t;
      }
    }
    if (best_line > 0) {
      auto [found, expected] = hint_sides(best_text, needle);
      hint = fmt::format("\nHint: nearest match around line {} (similarity {:.2f}):\n  found:    {}\n  expected: {}",
                         best_line, best, found, expected);
    }
  }
  std::string preview;
  if (platform::utf8::count_chars(old_str) <= 80) {
    preview = std::string(old_str);
  } else {
    preview = std::string(old_str.substr(0, platform::utf8::byte_offset_of_char(old_str, 80))) + "\u2026";
  }
  return "old_str not found in " + std::string(shown) + ".\nold_str (truncated): " + platform::utf8::quoted(preview) +
         hint;
}

namespace {

// Non-overlapping occurrences of the needle, scanned from the left: all of
// them with `all`, else 0, 1 or 2 (more than one); `first` is where the
// first one starts.
struct Matches {
  std::uint64_t count = 0;
  std::size_t first = find::npos;
};
Matches matches(std::string_view text, std::string_view needle, bool all) {
  Matches m;
  m.first = find::first(text, needle);
  if (m.first == find::npos) return m;
  m.count = 1;
  for (std::size_t at = find::first(text, needle, m.first + needle.size()); at != find::npos;
       at = find::first(text, needle, at + needle.size())) {
    ++m.count;
    if (!all) break;
  }
  return m;
}

// Whether the text has line ends and each is a carriage return and a line
// feed.
bool every_line_end_crlf(std::string_view text) {
  std::size_t at = text.find('\n');
  if (at == std::string_view::npos) return false;
  for (; at != std::string_view::npos; at = text.find('\n', at + 1)) {
    if (at == 0 || text[at - 1] != '\r') return false;
  }
  return true;
}

// `s` with each line feed that has no carriage return before it written as
// CRLF (one there already is not doubled).
std::string with_crlf(std::string_view s) {
  std::string out;
  out.reserve(s.size() + static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')));
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out += '\r';
    out += s[i];
  }
  return out;
}

}  // namespace

std::expected<std::string, ToolError> run_in(const std::filesystem::path& base, const StrReplaceParams& p,
                                             const std::function<bool()>& may_write,
                                             const std::function<bool()>& may_rename) {
  if (p.old_str.empty()) return std::unexpected(ToolError{kInvalidParams, "old_str must not be empty"});
  if (p.old_str.size() > kArgLimit || p.new_str.size() > kArgLimit) {
    return std::unexpected(ToolError{kInvalidParams, "old_str/new_str exceeds 1048576 byte limit"});
  }
  auto file = paths::read_text_file_in(base, p.path);
  if (!file) return std::unexpected(std::move(file.error()));
  const std::string& text = file->text;
  const std::string shown = platform::utf8::decode_lossy(file->path.string());

  std::string_view needle = p.old_str;
  std::string_view replacement = p.new_str;
  Matches m = matches(text, needle, p.replace_all);
  // A CRLF file shows without its carriage returns, so a multi-line old_str
  // quoted from what read_file showed has bare line feeds. When it is not
  // found as given and every line of the file ends in CRLF, its line feeds
  // are read as CRLF, and new_str then goes in with CRLF line ends too.
  std::string crlf_old, crlf_new;
  if (m.count == 0 && p.old_str.find('\n') != std::string::npos && every_line_end_crlf(text)) {
    crlf_old = with_crlf(p.old_str);
    if (crlf_old != p.old_str) m = matches(text, crlf_old, p.replace_all);
    if (m.count != 0) {
      crlf_new = with_crlf(p.new_str);
      needle = crlf_old;
      replacement = crlf_new;
    }
  }
  const std::uint64_t n = m.count;
  const std::size_t first = m.first;
  if (n == 0) return std::unexpected(ToolError{kInvalidParams, not_found_message(shown, text, p.old_str)});
  if (n >= 2 && !p.replace_all) {
    return std::unexpected(ToolError{kInvalidParams, "old_str matched multiple locations in " + shown +
                                                         "; provide more surrounding context to make the match unique."});
  }
  // Saturating projection of the new size.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t projected = text.size();
  if (replacement.size() >= needle.size()) {
    std::uint64_t grow = replacement.size() - needle.size();
    std::uint64_t add = (grow != 0 && n > kMax / grow) ? kMax : n * grow;
    projected = projected > kMax - add ? kMax : projected + add;
  } else {
    std::uint64_t shrink = needle.size() - replacement.size();
    std::uint64_t sub = (n > kMax / shrink) ? kMax : n * shrink;
    projected = projected > sub ? projected - sub : 0;
  }
  if (projected > paths::kTextFileLimit) {
    return std::unexpected(ToolError{kInvalidParams, fmt::format("result would exceed {} byte limit ({} bytes projected)",
                                                                 paths::kTextFileLimit, projected)});
  }
  std::string updated;
  updated.reserve(static_cast<std::size_t>(projected));
  // Where each replacement went: the diff builds its hunks from these when
  // an exact line diff would cost too much.
  std::vector<diff::Edit> edits;
  std::size_t pos = 0;
  for (std::size_t at = first; at != find::npos;) {
    updated.append(text, pos, at - pos);
    diff::append_edit(edits, text, diff::Edit{at, needle.size(), updated.size(), replacement.size()});
    updated += replacement;
    pos = at + needle.size();
    if (!p.replace_all) break;
    at = find::first(text, needle, pos);
  }
  updated.append(text, pos, std::string::npos);

  if (may_write && !may_write()) return std::unexpected(ToolError{kInternalError, "cancelled"});
  if (auto w = atomic_write(file->path, updated, {}, may_rename); !w) {
    if (w.error().error == std::errc::operation_canceled) return std::unexpected(ToolError{kInternalError, "cancelled"});
    return std::unexpected(ToolError{kInternalError, "failed to write " + shown + ": " + w.error().text()});
  }
  diff::DiffOptions diff_options;
  diff_options.edits = edits;
  std::string d = diff::unified_diff(text, updated, shown, diff_options);
  std::string count = n == 1 ? "1 occurrence" : std::to_string(n) + " occurrence(s)";
  return "Replaced " + count + " in " + shown + ".\n\n" + d;
}

std::expected<std::string, ToolError> run(const shell::SharedState& state, const StrReplaceParams& p) {
  std::filesystem::path base = state.base_for(p.workdir);
  return run_in(base, p);
}

}  // namespace tw_dev_mcp::str_replace
