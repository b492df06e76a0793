/*
 * Loads a whole file through one descriptor in stages: open, refuse a directory, compare the size
 * with the limit, read to the end, check the encoding, then normalise the text. Failed system
 * calls share one helper that words errno.
 */
#include "tw_harness/config/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/utf8.hpp"
#include "platform/utf8_files.hpp"

namespace tw_harness::config {

namespace {

ConfigError os_error(int err) {
  return ConfigError::io(std::string(std::strerror(err)) + " (os error " + std::to_string(err) +
                         ")");
}

}  // namespace

std::expected<TextFile, ConfigError> read_text_file(const std::filesystem::path& path,
                                                    std::optional<std::size_t> limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  // Closes the descriptor on each return below; errno has already been turned into text by then.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
  // A file of exactly the limit passes; one byte more is reported by its size without being read.
  if (limit && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > *limit) {
    return TextFile{{}, static_cast<std::uint64_t>(st.st_size)};
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (limit && out.size() > *limit) {
      // Not a regular file, or it grew while read: the count is what was
      // read (a stream need not end).
      return TextFile{{}, static_cast<std::uint64_t>(out.size())};
    }
  }
  // Checked on the raw bytes, before normalising, so that the fault is located in the file as
  // stored.
  if (auto fault = platform::utf8::encoding_fault(out)) {
    return std::unexpected(ConfigError::io(path.string() + ": " + fault->message()));
  }
  return TextFile{platform::utf8::as_written(out), std::nullopt};
}

}  // namespace tw_harness::config
