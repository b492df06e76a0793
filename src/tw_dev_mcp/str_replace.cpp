#include "tw_dev_mcp/str_replace.hpp"

#include "platform/crypto.hpp"
#include "platform/diff.hpp"
#include "platform/utf8.hpp"
#include "tw_dev_mcp/find.hpp"
#include "tw_dev_mcp/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>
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

// Writes all of `bytes` at `offset` of `fd`.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes, off_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Overwrites the file itself, for a file whose identity a rename would lose:
// every hard link keeps seeing it, and its owner and group stay. The room is
// reserved first, so a full disk is found before a byte is overwritten.
std::expected<void, std::error_code> write_in_place(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(last_error());
  auto fail = [&](std::error_code e) {
    ::close(fd);
    return std::unexpected(e);
  };
  if (!bytes.empty() && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes.size())) != 0 &&
      (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
    return fail(last_error());
  }
  if (auto w = write_all(fd, bytes, 0); !w) return fail(w.error());
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return fail(last_error());
  if (::close(fd) != 0) return std::unexpected(last_error());
  return {};
}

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

std::expected<void, std::error_code> atomic_write(const std::filesystem::path& path, std::string_view bytes) {
  struct stat st {};
  const bool have_stat = ::stat(path.c_str(), &st) == 0;
  if (have_stat) {
    // The rename needs only the directory's permission: the file's own is
    // asked here, so a file the process may not write stays as it is.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return std::unexpected(last_error());
    // A rename would leave the file's other names with the old text.
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) return write_in_place(path, bytes);
  }
  std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir / (".tmp" + random_suffix());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(last_error());
  }
  if (fd < 0) return std::unexpected(std::make_error_code(std::errc::file_exists));
  auto fail = [&](std::error_code e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  };
  if (have_stat) {
    // The new file takes the old one's owner and group; where the process
    // may not give them (another user's file it may write), the file is
    // overwritten in place instead, which keeps them.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return write_in_place(path, bytes);
    }
    // After the owner: a change of owner clears the set-user-ID bits.
    (void)::fchmod(fd, st.st_mode & 07777);
  }
  if (auto w = write_all(fd, bytes, 0); !w) return fail(w.error());
  if (::close(fd) != 0) {
    auto e = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto e = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  return {};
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
                                             const std::function<bool()>& may_write) {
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
  if (auto w = atomic_write(file->path, updated); !w) {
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
