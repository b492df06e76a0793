/*
 * Turns a path given to a tool into a canonical one and reads the file behind it under a size
 * limit. Data flows through three layers: path resolution, then a capped read of raw bytes, then
 * the text reader, which adds the growth and UTF-8 checks. Errors carry a code by cause: an
 * unresolvable path, a wrong file type or an excessive size gives kInvalidParams, while a failed
 * stat, open or read gives kInternalError.
 */
#include "tw_dev_mcp/workspace/paths.hpp"

#include "platform/fs.hpp"
#include "platform/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace tw_dev_mcp::paths {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

namespace {

// The decoder's description of the bad sequence at `at` (its length, or an
// incomplete sequence at the end of the input).
std::string utf8_error_text(std::string_view data, std::size_t at) {
  // The cast matters where char is signed: a byte such as 0xE2 would otherwise be negative and
  // fail the range tests below.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  unsigned char lead = b(at);
  std::size_t need = 0;
  // Bounds for the second byte only. Some leads narrow them: E0 and F0 to exclude overlong forms,
  // ED to exclude surrogates, F4 to stay at or below U+10FFFF. Later bytes use the full 80..BF
  // range.
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) need = 1;
  else if (lead == 0xE0) { need = 2; lo = 0xA0; }
  else if (lead >= 0xE1 && lead <= 0xEC) need = 2;
  else if (lead == 0xED) { need = 2; hi = 0x9F; }
  else if (lead >= 0xEE && lead <= 0xEF) need = 2;
  else if (lead == 0xF0) { need = 3; lo = 0x90; }
  else if (lead >= 0xF1 && lead <= 0xF3) need = 3;
  else if (lead == 0xF4) { need = 3; hi = 0x8F; }
  // Counts the lead plus the continuation bytes accepted before the bad one. For E2 82 41, 82 fits
  // and 41 does not, so the length is 2; a byte that cannot start a sequence leaves need at 0 and
  // the length at 1.
  std::size_t len = 1;
  if (need > 0) {
    for (std::size_t k = 1; k <= need; ++k) {
      // The input ended while the sequence was still well formed, as with E2 82 at the very end,
      // so it is reported as cut off rather than invalid.
      if (at + k >= data.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", at);
      unsigned char c = b(at + k);
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) break;
      ++len;
    }
  }
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, at);
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_path(const std::filesystem::path& base,
                                                               std::string_view path) {
  std::string expanded(path);
  const char* home_env = std::getenv("HOME");
  std::string home = home_env ? home_env : "";
  // Only "~" alone or "~/..." is expanded. A form such as "~name" stays as written and is then
  // taken relative to the base.
  if (!home.empty() && platform::utf8::is_valid(home) && !path.empty() && path.front() == '~') {
    if (path == "~") {
      expanded = home;
    } else if (path.size() >= 2 && path[1] == '/') {
      // Extra slashes after the tilde are dropped, so with HOME "/home/u" both "~/a" and "~//a"
      // become "/home/u/a".
      std::size_t i = 1;
      while (i < path.size() && path[i] == '/') ++i;
      // Joining the empty rest gives the home with a trailing separator.
      expanded = home;
      if (expanded.back() != '/') expanded += '/';
      expanded += path.substr(i);
    }
  }
  std::filesystem::path joined = (!expanded.empty() && expanded.front() == '/')
                                     ? std::filesystem::path(expanded)
                                     : base / std::filesystem::path(expanded);
  // The system would read the path only up to a NUL byte and so resolve
  // another file than the one named.
  if (platform::fs::contains_nul(joined)) {
    return std::unexpected("path not accessible: " + platform::utf8::decode_lossy(joined.string()) +
                           " (file name contained an unexpected NUL byte)");
  }
  char buf[PATH_MAX];
  // realpath resolves links and ".." and fails unless the whole path exists, so this function
  // cannot be used for a file yet to be created.
  if (::realpath(joined.c_str(), buf) == nullptr) {
    int e = errno;
    return std::unexpected("path not accessible: " + platform::utf8::decode_lossy(joined.string()) + " (" +
                           os_error_text(e) + ")");
  }
  return std::filesystem::path(buf);
}

std::expected<CappedFile, ToolError> read_capped_file(const std::filesystem::path& base, std::string_view path,
                                                     std::size_t limit) {
  auto resolved = resolve_path(base, path);
  if (!resolved) return std::unexpected(ToolError{kInvalidParams, resolved.error()});
  const std::filesystem::path& p = *resolved;
  const std::string shown = platform::utf8::decode_lossy(p.string());
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    return std::unexpected(ToolError{kInternalError, "cannot stat " + shown + ": " + os_error_text(errno)});
  }
  // This has to precede the open: opening a FIFO for reading would block until a writer appeared.
  if (!S_ISREG(st.st_mode)) return std::unexpected(ToolError{kInvalidParams, "not a regular file: " + shown});
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    return std::unexpected(ToolError{
        kInvalidParams, fmt::format("file too large: {} is {} bytes (limit {} bytes)", shown, st.st_size, limit)});
  }
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ToolError{kInternalError, "cannot open " + shown + ": " + os_error_text(errno)});
  // Read straight into the text (no bounce buffer, and no zero-filling of
  // what the reads overwrite anyway), at most limit + 1 bytes.
  std::string data;
  std::size_t got = 0;
  int error = 0;
  // Asking for one byte more than the reported size lets the first round also meet the end of the
  // file: 100,000 bytes reported means 100,001 requested. The 65536 minimum serves files whose
  // reported size is too small, and limit + 1 caps the total.
  std::size_t want = std::min(std::max<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, 65536), limit + 1);
  for (;;) {
    bool end = false;
    // Growing keeps the bytes already read, so each round resumes at `got`. The returned count
    // becomes the string's size, which keeps unwritten buffer space out of the text.
    data.resize_and_overwrite(want, [&](char* buf, std::size_t size) {
      while (got < size) {
        const ssize_t n = ::read(fd, buf + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          // Saved at once, because the close after the loop may change errno.
          error = errno;
          break;
        }
        if (n == 0) {
          end = true;
          break;
        }
        got += static_cast<std::size_t>(n);
      }
      return got;
    });
    // A full limit + 1 bytes also ends the loop, which stops a file that keeps growing from being
    // read without end.
    if (error != 0 || end || got >= limit + 1) break;
    want = std::min(got + 65536, limit + 1);
  }
  ::close(fd);
  if (error != 0) return std::unexpected(ToolError{kInternalError, "cannot read " + shown + ": " + os_error_text(error)});
  return CappedFile{p, shown, std::move(data)};
}

std::expected<TextFile, ToolError> read_text_file_in(const std::filesystem::path& base, std::string_view path) {
  auto file = read_capped_file(base, path, kTextFileLimit);
  if (!file) return std::unexpected(std::move(file.error()));
  std::string& data = file->data;
  // The size was within the limit at stat time, so an extra byte means growth since then. Testing
  // this before UTF-8 matters: the capped read may have cut a character in half, which would be
  // reported as bad encoding.
  if (data.size() > kTextFileLimit) {
    return std::unexpected(
        ToolError{kInvalidParams, fmt::format("file grew past {} bytes during read", kTextFileLimit)});
  }
  std::size_t valid = platform::utf8::valid_up_to(data);
  if (valid != data.size()) {
    return std::unexpected(
        ToolError{kInternalError, "not valid UTF-8: " + file->shown + ": " + utf8_error_text(data, valid)});
  }
  return TextFile{std::move(file->path), std::move(data)};
}

// A call's own workdir replaces the server's as the base; it is not joined to it.
std::expected<TextFile, ToolError> read_text_file(const shell::SharedState& state, std::string_view path,
                                                  const std::optional<std::string>& workdir) {
  return read_text_file_in(state.base_for(workdir), path);
}

}  // namespace tw_dev_mcp::paths
