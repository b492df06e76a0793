#include "platform/fs.hpp"

#include "platform/crypto.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <random>

namespace platform::fs {
namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes and reports the close result.
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_;
};

std::string random_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string out;
  for (int i = 0; i < 12; ++i) out.push_back(kChars[gen() % 36]);
  return out;
}

std::string octal_mode(mode_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

}  // namespace

// ---------------------------------------------------------------- TempDir

bool contains_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

std::filesystem::path temp_parent() {
  const char* tmpdir = std::getenv("TMPDIR");
  return (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
}

std::string describe_temp_parent() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') return std::string("TMPDIR=") + tmpdir;
  return "/tmp";
}

std::expected<TempDir, std::error_code> TempDir::create(
    std::string_view prefix, const std::optional<std::filesystem::path>& parent) {
  if (prefix.find('\0') != std::string_view::npos || (parent && contains_nul(*parent))) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  const std::filesystem::path base = parent ? *parent : temp_parent();
  std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) return std::unexpected(last_error());
  TempDir dir{std::filesystem::path(templ)};
  dir.armed_ = true;
  return dir;
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)), armed_(other.armed_) {
  other.armed_ = false;
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    armed_ = other.armed_;
    other.armed_ = false;
  }
  return *this;
}

TempDir::~TempDir() { remove(); }

std::filesystem::path TempDir::release() {
  armed_ = false;
  return path_;
}

std::error_code TempDir::remove() {
  if (!armed_) return {};
  armed_ = false;
  // Does not follow symbolic links. A program working in the directory may
  // remove its own entries meanwhile (a server ending as its TMPDIR goes):
  // the walk then stops on the vanished entry, and is started again on what
  // is left until the tree is gone or fails for another reason. Each walk
  // removes what it reached, so a bounded number of them ends the tree.
  std::error_code ec;
  for (int walk = 0; walk < 1000; ++walk) {
    ec.clear();
    std::filesystem::remove_all(path_, ec);
    if (ec != std::errc::no_such_file_or_directory) return ec;
    std::error_code gone;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path_, gone))) return {};
  }
  return ec;
}

// ------------------------------------------------------------ atomic write

std::string FsError::message() const { return operation + ": " + code.message(); }

std::expected<void, FsError> atomic_write(const std::filesystem::path& target, std::string_view data,
                                          const AtomicWriteOptions& options) {
  if (contains_nul(target)) {
    return std::unexpected(FsError{"target name", std::make_error_code(std::errc::invalid_argument)});
  }
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const std::string name = target.filename().string();
  if (name.empty()) {
    return std::unexpected(FsError{"target name", std::make_error_code(std::errc::is_a_directory)});
  }

  mode_t mode = options.mode & 07777;
  if (options.keep_existing_mode) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  }

  std::filesystem::path tmp;
  Fd fd;
  for (int attempt = 0; attempt < (options.temp_name ? 1 : 100); ++attempt) {
    tmp = dir / (options.temp_name ? *options.temp_name : "." + name + ".tmp-" + random_suffix());
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() >= 0) break;
    if (errno != EEXIST) return std::unexpected(FsError{"create temporary file", last_error()});
  }
  if (fd.get() < 0) {
    return std::unexpected(FsError{"create temporary file", std::make_error_code(std::errc::file_exists)});
  }

  auto fail = [&](const char* op) -> std::unexpected<FsError> {
    FsError err{op, last_error()};
    fd.close();
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(err));
  };

  if (::fchmod(fd.get(), mode) != 0) return fail("set permissions");
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail("fsync");
  if (fd.close() != 0) {
    FsError err{"close", last_error()};
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    FsError err{"rename", last_error()};
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(err));
  }
  if (options.sync_directory) {
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() < 0 || ::fsync(dfd.get()) != 0) {
      return std::unexpected(FsError{"fsync directory", last_error()});
    }
  }
  return {};
}

// ------------------------------------------------------------ secret files

std::string SecretReadError::message() const {
  switch (kind) {
    case SecretFailure::not_found:
      return "not found";
    case SecretFailure::symlink:
      return "is a symbolic link";
    case SecretFailure::not_regular:
      return "not a regular file";
    case SecretFailure::owner:
      return "not owned by the current user";
    case SecretFailure::mode:
      return "unexpected permissions " + octal_mode(mode);
    case SecretFailure::too_large:
      return "file too large (" + std::to_string(size) + " bytes)";
    case SecretFailure::io:
      return code.message();
  }
  return "unknown failure";
}

std::expected<std::string, SecretReadError> read_secret_file(const std::filesystem::path& path,
                                                             const SecretReadOptions& options) {
  auto fail = [](SecretFailure kind, std::error_code code = {}) {
    return std::unexpected(SecretReadError{kind, code});
  };
  if (contains_nul(path)) return fail(SecretFailure::io, std::make_error_code(std::errc::invalid_argument));
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (!options.follow_links) flags |= O_NOFOLLOW;
  Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return fail(SecretFailure::not_found, last_error());
    if (err == ELOOP && !options.follow_links) {
      // ELOOP also comes from a loop in the directories; tell them apart.
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(SecretFailure::symlink);
    }
    errno = err;
    return fail(SecretFailure::io, last_error());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(SecretFailure::io, last_error());
  if (!S_ISREG(st.st_mode)) return fail(SecretFailure::not_regular);
  auto check_owner = [&]() -> std::optional<SecretReadError> {
    if (!options.check_owner || st.st_uid == options.owner_uid.value_or(::geteuid())) return std::nullopt;
    SecretReadError e{SecretFailure::owner, {}};
    e.owner = st.st_uid;
    return e;
  };
  if (!options.mode_before_owner) {
    if (auto e = check_owner()) return std::unexpected(*e);
  }
  const mode_t perm = st.st_mode & 07777;
  if (!options.accepted_modes.empty()) {
    bool accepted = false;
    for (mode_t m : options.accepted_modes)
      if ((m & 07777) == perm) accepted = true;
    if (!accepted) {
      if (!options.repair_mode) {
        SecretReadError e{SecretFailure::mode, {}};
        e.mode = perm;
        return std::unexpected(e);
      }
      if (::fchmod(fd.get(), *options.repair_mode & 07777) != 0) {
        return fail(SecretFailure::io, last_error());
      }
    }
  }
  if (options.mode_before_owner) {
    if (auto e = check_owner()) return std::unexpected(*e);
  }
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > options.max_bytes) {
    SecretReadError e{SecretFailure::too_large, {}};
    e.size = static_cast<std::uint64_t>(st.st_size);
    return std::unexpected(e);
  }
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  while (true) {
    if (got == out.size()) {
      if (got > options.max_bytes) break;
      out.resize(std::min(out.size() * 2 + 64, options.max_bytes + 1));
    }
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = last_error();
      platform::crypto::secure_wipe(out);
      return fail(SecretFailure::io, err);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > options.max_bytes) {
    platform::crypto::secure_wipe(out);
    SecretReadError e{SecretFailure::too_large, {}};
    e.size = got;
    return std::unexpected(e);
  }
  out.resize(got);
  return out;
}

}  // namespace platform::fs
