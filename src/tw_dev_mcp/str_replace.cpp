#include "tw_dev_mcp/str_replace.hpp"

#include "platform/crypto.hpp"
#include "platform/diff.hpp"
#include "platform/utf8.hpp"
#include "tw_dev_mcp/paths.hpp"
#include "tw_dev_mcp/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <limits>
#include <random>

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
  bool have_mode = ::stat(path.c_str(), &st) == 0;
  std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir / (".tmp" + random_suffix());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(last_error());
  }
  if (fd < 0) return std::unexpected(std::make_error_code(std::errc::file_exists));
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = last_error();
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(e);
    }
    off += static_cast<std::size_t>(n);
  }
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
  if (have_mode) (void)::chmod(path.c_str(), st.st_mode & 07777);
  return {};
}

std::string not_found_message(std::string_view shown, std::string_view text, std::string_view old_str) {
  std::string_view first = old_str.substr(0, std::min(old_str.find('\n'), old_str.size()));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  std::string_view needle = platform::utf8::trim(first);
  std::string hint;
  if (!needle.empty()) {
    auto lines = read_file::split_lines(text);
    double best = 0;
    std::size_t best_line = 0;
    std::string_view best_text;
    for (std::size_t i = 0; i < lines.size() && i < 200; ++i) {
      std::string_view t = platform::utf8::trim(lines[i]);
      double s = similarity(t, needle);
      if (s > 0.6 && s >= best) {
        best = s;
        best_line = i + 1;
        best_text = t;
      }
    }
    if (best_line > 0) {
      hint = fmt::format("\nHint: nearest match around line {} (similarity {:.2f}):\n  found:    {}\n  expected: {}",
                         best_line, best, platform::utf8::quoted(best_text), platform::utf8::quoted(needle));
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
  std::size_t first = text.find(p.old_str);
  if (first != std::string::npos) {
    n = 1;
    if (p.replace_all) {
      for (std::size_t at = text.find(p.old_str, first + p.old_str.size()); at != std::string::npos;
           at = text.find(p.old_str, at + p.old_str.size())) {
        ++n;
      }
    } else if (text.find(p.old_str, first + p.old_str.size()) != std::string::npos) {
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
  for (std::size_t at = first; at != std::string::npos;) {
    updated.append(text, pos, at - pos);
    diff::append_edit(edits, text, diff::Edit{at, p.old_str.size(), updated.size(), p.new_str.size()});
    updated += p.new_str;
    pos = at + p.old_str.size();
    if (!p.replace_all) break;
    at = text.find(p.old_str, pos);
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
  std::filesystem::path base = p.workdir ? std::filesystem::path(*p.workdir) : state.workdir();
  return run_in(base, p);
}

}  // namespace tw_dev_mcp::str_replace
