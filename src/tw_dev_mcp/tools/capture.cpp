/*
 * Takes a command's output from pipe to printed result with bounded memory. read_stream drains one
 * pipe into a CapturedStream, finalize_stream turns that into the text to show, and render_result
 * prints a whole ShellOutcome as JSON. Output over the inline limits is saved under the session
 * directory, and only its tail is shown. Bytes stay raw until finalize_stream decodes them, so the
 * artifact holds exactly what was captured.
 */
#include "platform/utf8.hpp"
#include "tw_dev_mcp/tools/shell.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <boost/asio/redirect_error.hpp>

#include <algorithm>
#include <filesystem>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

namespace tw_dev_mcp::shell {

namespace asio = boost::asio;

std::string lossy(std::string_view bytes) { return platform::utf8::decode_lossy(bytes); }

// Reads until end of file or an error, and keeps reading after the cap is reached: a writer facing
// a full pipe would otherwise block and never finish. The pipe is taken by value, so the coroutine
// owns the descriptor across its suspensions.
platform::rt::Task<CapturedStream> read_stream(asio::posix::stream_descriptor pipe) {
  CapturedStream cap;
  std::vector<char> buf(kReadBuffer);
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      // Saturates instead of wrapping, so a huge total can't come out small.
      cap.total = cap.total > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                            : cap.total + n;
      if (!cap.capped) {
        // The subtraction can't go below zero: capped is set as soon as data reaches kKeptBytes,
        // and this branch is then skipped.
        std::size_t take = std::min(n, kKeptBytes - cap.data.size());
        cap.data.append(buf.data(), take);
        if (cap.data.size() >= kKeptBytes) cap.capped = true;
      }
    }
    // Tested after the bytes are stored, so data delivered along with an error still counts. End
    // of file also arrives as an error code.
    if (ec || n == 0) break;
  }
  boost::system::error_code ignored;
  pipe.close(ignored);
  co_return cap;
}

namespace {

std::error_code write_whole_file(const std::filesystem::path& file, std::string_view data) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  std::size_t off = 0;
  // A write may take only part of the data, so off advances by what was accepted and the rest is
  // tried again.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return std::error_code(e, std::generic_category());
    }
    off += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result decides success too.
  if (::close(fd) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

}  // namespace

// Sequence 7 and "stdout" give "000007.stdout.txt"; a number over six digits widens the name and
// isn't cut.
std::string artifact_file_name(std::uint64_t seq, std::string_view stream_name) {
  return fmt::format("{:06}.{}.txt", seq, stream_name);
}

Finalized finalize_stream(SharedState& state, std::uint64_t seq, std::string_view stream_name,
                          CapturedStream capture, std::vector<std::string>& notes) {
  const std::string& data = capture.data;
  // Counts newlines, so a last line without one isn't included.
  std::size_t lines = static_cast<std::size_t>(std::count(data.begin(), data.end(), '\n'));
  // A capped capture is truncated whatever its size; output exactly at either inline limit still
  // goes inline.
  bool truncated = capture.capped || data.size() > kInlineBytes || lines > kInlineLines;
  if (!truncated) return Finalized{lossy(data), false, std::nullopt};

  std::filesystem::path dir = state.session_dir() / "artifacts";
  std::error_code ignored;
  // A failure here needs no report of its own: opening the file then fails and leaves a note.
  std::filesystem::create_directories(dir, ignored);
  std::filesystem::path file = dir / artifact_file_name(seq, stream_name);
  std::optional<std::string> artifact;
  {
    std::error_code ec = write_whole_file(file, data);
    if (ec) {
      notes.push_back(fmt::format("{}: artifact write failed ({}): {} (os error {})", stream_name,
                                  lossy(file.string()), ec.message(), ec.value()));
    } else {
      artifact = lossy(file.string());
      // keep_artifact hands back the paths to delete now; a failed removal is ignored and doesn't
      // affect this result.
      for (const auto& gone : state.keep_artifact(*artifact)) {
        std::error_code rm;
        std::filesystem::remove(gone, rm);
      }
    }
  }

  // The cut may land inside a UTF-8 character, so continuation bytes (10xxxxxx) are skipped. With
  // E2 82 AC and a start on 82, the tail begins after AC.
  std::size_t start = data.size() > kTailBytes ? data.size() - kTailBytes : 0;
  while (start < data.size() && (static_cast<unsigned char>(data[start]) & 0xC0) == 0x80) ++start;
  std::string tail = lossy(std::string_view(data).substr(start));
  // The first number is the size after decoding, which can differ from the raw bytes when some
  // were invalid.
  std::string header = fmt::format("[truncated: showing last {} bytes; {} bytes captured / {} lines / {} bytes total",
                                   tail.size(), data.size(), lines, capture.total);
  if (capture.capped) header += fmt::format(" (capture capped at {} bytes; further output discarded)", kKeptBytes);
  if (artifact) {
    header += "; captured output (first 10MB) at " + *artifact;
  } else {
    header += "; artifact unavailable";
  }
  header += "]\n";
  return Finalized{header + tail, true, artifact};
}

std::string render_result(const ShellOutcome& o) {
  // dump quotes and escapes the string, and throws on invalid UTF-8, so every text given to it
  // must already be decoded.
  auto str = [](const std::string& s) { return nlohmann::json(s).dump(); };
  auto opt = [&](const std::optional<std::string>& s) { return s ? str(*s) : std::string("null"); };
  std::string out = "{\n";
  out += fmt::format("  \"duration_ms\": {},\n", o.duration_ms);
  out += fmt::format("  \"exit_code\": {},\n", o.exit_code);
  if (o.notes.empty()) {
    out += "  \"note\": [],\n";
  } else {
    out += "  \"note\": [\n";
    for (std::size_t i = 0; i < o.notes.size(); ++i) {
      out += "    " + str(o.notes[i]) + (i + 1 < o.notes.size() ? ",\n" : "\n");
    }
    out += "  ],\n";
  }
  out += "  \"stderr\": " + str(o.err.text) + ",\n";
  out += "  \"stderr_artifact\": " + opt(o.err.artifact) + ",\n";
  out += std::string("  \"stderr_truncated\": ") + (o.err.truncated ? "true" : "false") + ",\n";
  out += "  \"stdout\": " + str(o.out.text) + ",\n";
  out += "  \"stdout_artifact\": " + opt(o.out.artifact) + ",\n";
  out += std::string("  \"stdout_truncated\": ") + (o.out.truncated ? "true" : "false") + ",\n";
  out += std::string("  \"timed_out\": ") + (o.timed_out ? "true" : "false") + "\n";
  out += "}";
  return out;
}

}  // namespace tw_dev_mcp::shell
