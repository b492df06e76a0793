#include "tw_dev_mcp/str_replace.hpp"

#include "platform/crypto.hpp"
#include "platform/diff.hpp"
#include "platform/utf8.hpp"
#include "tw_dev_mcp/find.hpp"
#include "tw_dev_mcp/paths.hpp"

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

// The extended attributes of the open file `fd`, names with values; a value
// that could not be read (the attribute went meanwhile, or the process may
// not read it) is nullopt. An error when they cannot be listed; none on a
// file system without attributes.
using Attributes = std::vector<std::pair<std::string, std::optional<std::string>>>;
std::expected<Attributes, std::error_code> attributes_of(int fd) {
  // The kernel caps a list and a value at 64 KiB; the size asked first can
  // grow before the read (ERANGE), so a few tries.
  std::string names;
  for (int attempt = 0;; ++attempt) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP || errno == ENOSYS) return Attributes{};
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
  Attributes out;
  for (std::size_t at = 0; at < names.size();) {
    const std::size_t end = std::min(names.find('\0', at), names.size());
    std::string name = names.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    std::optional<std::string> value;
    for (int attempt = 0; attempt < 8; ++attempt) {
      const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
      if (size < 0) break;
      std::string v(static_cast<std::size_t>(size), '\0');
      const ssize_t n = size == 0 ? 0 : ::fgetxattr(fd, name.c_str(), v.data(), v.size());
      if (n >= 0) {
        v.resize(static_cast<std::size_t>(n));
        value = std::move(v);
        break;
      }
      if (errno != ERANGE) break;
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// The new file takes the old one's identity. Owner and group where the
// process may give them, first, since a change of owner clears the
// set-user-ID and set-group-ID bits and file capabilities. Then the
// extended attributes, the ACL among them, as `sed -i` keeps it. A
// folder's default ACL may have given the new file one of its own: it goes
// unless it is the old file's. Last the permission bits, which on a file
// with an ACL show its mask, so the ACL stays as copied; the set-user-ID and
// set-group-ID bits only when both owner and group are kept (else they
// would lend another identity). An ACL that could not be carried over must
// not leave the new file wider: the owning group then gets the ACL's group
// entry within its mask, not the mask, and the users and groups the ACL
// named get nothing.
std::expected<void, std::error_code> take_identity(int fd, int old_fd, const struct stat& old,
                                                   const SetAttribute& set_attribute) {
  if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  struct stat now {};
  const bool both = ::fstat(fd, &now) == 0 && now.st_uid == old.st_uid && now.st_gid == old.st_gid;

  bool old_acl = false;  // the old file has an ACL, or may have one
  std::optional<std::string> acl_text;
  bool acl_kept = false;
  if (auto attributes = attributes_of(old_fd); !attributes) {
    old_acl = true;
  } else {
    for (const auto& [name, value] : *attributes) {
      const bool is_acl = name == kAccessAcl;
      if (is_acl) {
        old_acl = true;
        acl_text = value;
      }
      if (!value) continue;
      const int set = set_attribute ? set_attribute(fd, name.c_str(), value->data(), value->size())
                                    : ::fsetxattr(fd, name.c_str(), value->data(), value->size(), 0);
      if (is_acl && set == 0) acl_kept = true;
    }
  }
  if (!acl_kept && ::fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) {
    return std::unexpected(last_error());
  }
  mode_t mode = old.st_mode & (both ? 07777 : 01777);
  if (old_acl && !acl_kept) {
    const mode_t group = acl_text ? acl_group_bits(*acl_text).value_or(0) : 0;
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
std::expected<void, std::error_code> fill(int fd, std::string_view bytes, const OldFile* old,
                                          const SetAttribute& set_attribute) {
  if (auto w = write_all(fd, bytes); !w) return w;
  if (old != nullptr) return take_identity(fd, old->fd, old->st, set_attribute);
  return {};
}

// Creates, fills and closes a temporary file named `name`; false when
// `name` exists already.
std::expected<bool, std::error_code> write_named(const std::string& name, std::string_view bytes,
                                                 const OldFile* old, const SetAttribute& set_attribute) {
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(last_error());
  }
  auto w = fill(fd, bytes, old, set_attribute);
  const std::error_code closed = ::close(fd) != 0 ? last_error() : std::error_code{};
  if (!w || closed) {
    ::unlink(name.c_str());
    return std::unexpected(w ? closed : w.error());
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

std::expected<void, std::error_code> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                                  const SetAttribute& set_attribute,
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
    if (auto w = fill(fd, bytes, old, set_attribute); !w) {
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
    auto made = write_named(name, bytes, old, set_attribute);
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

  std::uint64_t n = 0;
  std::size_t first = find::first(text, p.old_str);
  if (first != find::npos) {
    n = 1;
    if (p.replace_all) {
      for (std::size_t at = find::first(text, p.old_str, first + p.old_str.size()); at != find::npos;
           at = find::first(text, p.old_str, at + p.old_str.size())) {
        ++n;
      }
    } else if (find::first(text, p.old_str, first + p.old_str.size()) != find::npos) {
      n = 2;
    }
  }
  if (n == 0) return std::unexpected(ToolError{kInvalidParams, not_found_message(shown, text, p.old_str)});
  if (n >= 2 && !p.replace_all) {
    return std::unexpected(ToolError{kInvalidParams, "old_str matched multiple locations in " + shown +
                                                         "; provide more surrounding context to make the match unique."});
  }
  // Saturating projection of the new size.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t projected = text.size();
  if (p.new_str.size() >= p.old_str.size()) {
    std::uint64_t grow = p.new_str.size() - p.old_str.size();
    std::uint64_t add = (grow != 0 && n > kMax / grow) ? kMax : n * grow;
    projected = projected > kMax - add ? kMax : projected + add;
  } else {
    std::uint64_t shrink = p.old_str.size() - p.new_str.size();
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
    diff::append_edit(edits, text, diff::Edit{at, p.old_str.size(), updated.size(), p.new_str.size()});
    updated += p.new_str;
    pos = at + p.old_str.size();
    if (!p.replace_all) break;
    at = find::first(text, p.old_str, pos);
  }
  updated.append(text, pos, std::string::npos);

  if (may_write && !may_write()) return std::unexpected(ToolError{kInternalError, "cancelled"});
  if (auto w = atomic_write(file->path, updated, {}, may_rename); !w) {
    if (w.error() == std::errc::operation_canceled) return std::unexpected(ToolError{kInternalError, "cancelled"});
    return std::unexpected(ToolError{kInternalError, "failed to write " + shown + ": " + paths::os_error_text(w.error().value())});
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
