#include "tw_cli/client/output.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ext/stdio_sync_filebuf.h>
#include <iostream>
#include <unistd.h>

#include "tw_cli/client/validate.hpp"

namespace tw_cli::output {
namespace {

int first_errno = 0;

[[noreturn]] void end_as_broken_pipe() {
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(SIGPIPE);
  ::_exit(128 + SIGPIPE);
}

ssize_t write_fd1(void*, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(1, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) end_as_broken_pipe();
      if (first_errno == 0) first_errno = errno;
      return 0;  // stdio marks the stream as failed
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(size);
}

CliError failure(int err) {
  if (err == EPIPE) end_as_broken_pipe();
  return CliError::other(validate::os_error_text(err));
}

}  // namespace

void install() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  std::fflush(stdout);
  cookie_io_functions_t io{};
  io.write = write_fd1;
  FILE* out = fopencookie(nullptr, "w", io);
  if (!out) return;
  // A terminal sees each line as it comes; anything else is written in blocks.
  if (::isatty(1)) std::setvbuf(out, nullptr, _IOLBF, BUFSIZ);
  stdout = out;
  // Never destroyed: std::cout is flushed by the library's own exit
  // handler after every static of ours is gone, and must still find it.
  static auto* const buffer = new __gnu_cxx::stdio_sync_filebuf<char>(out);
  std::cout.rdbuf(buffer);
}

std::expected<void, CliError> write_stdout(std::string_view text) {
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (std::fflush(stdout) == 0 && written) return {};
  return std::unexpected(failure(first_errno ? first_errno : errno ? errno : EIO));
}

std::optional<CliError> finish() {
  errno = 0;
  std::cout.flush();
  const bool flushed = std::fflush(stdout) == 0;
  if (flushed && !std::ferror(stdout) && !std::cout.fail()) return std::nullopt;
  return failure(first_errno ? first_errno : errno ? errno : EIO);
}

}  // namespace tw_cli::output
