#include "platform/fs.hpp"

#include "platform/crypto.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <utility>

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
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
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

// --------------------------------------------------------- the user's folder

UserFolderPlaces UserFolderPlaces::of_this_user() {
  UserFolderPlaces places;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 4096);
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int err = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (err == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
      places.home = std::filesystem::path(found->pw_dir);
    }
    break;
  }
  return places;
}

std::string UserFolderError::message() const { return path.string() + ": " + reason; }

namespace {

// Whether a folder can be made where the user's folder would be: these
// answers hold for every process of the user alike (a read-only or locked
// home), so falling back on them keeps every process on the same folder.
bool cannot_make_here(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// Opens the folder `name` in `dirfd`, making it (0700) when it is missing.
// O_DIRECTORY refuses a FIFO or device before it is opened, so nothing
// blocks. Sets errno and returns -1 on failure.
int open_or_make_folder(int dirfd, const char* name, bool follow) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int fd = ::openat(dirfd, name, flags);
    if (fd >= 0 || errno != ENOENT) return fd;
    if (::mkdirat(dirfd, name, 0700) != 0 && errno != EEXIST) return -1;
  }
  errno = ENOENT;
  return -1;
}

std::string owner_fault(const struct stat& st) {
  return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
}

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The fallback: one folder of the user's in the shared folder, 0700, never a
// link and never another user's.
std::expected<std::filesystem::path, UserFolderError> shared_user_folder(std::string_view name,
                                                                         const std::filesystem::path& shared) {
  const uid_t me = ::geteuid();
  const std::string own = std::string(name) + "-" + std::to_string(me);
  const std::filesystem::path path = shared / own;
  auto fault = [&](std::string reason) { return std::unexpected(UserFolderError{path, std::move(reason)}); };
  Fd parent(::open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return std::unexpected(UserFolderError{shared, system_text(errno)});
  Fd dir(open_or_make_folder(parent.get(), own.c_str(), false));
  if (dir.get() < 0) {
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      // A link under O_DIRECTORY and O_NOFOLLOW gives either: the entry tells.
      struct stat named {};
      const bool link = ::fstatat(parent.get(), own.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(named.st_mode);
      return fault(link ? "is a symbolic link" : "is not a folder");
    }
    return fault(system_text(err));
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return fault(system_text(errno));
  if (st.st_uid != me) return fault(owner_fault(st));
  if ((st.st_mode & 07777) != 0700) return fault("is not private (mode " + octal_mode(st.st_mode) + ")");
  return path;
}

}  // namespace

std::expected<std::filesystem::path, UserFolderError> user_folder(std::string_view name,
                                                                  const UserFolderPlaces& places) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || contains_nul(places.shared_temp) ||
      (places.home && contains_nul(*places.home))) {
    return std::unexpected(UserFolderError{std::filesystem::path(name), system_text(EINVAL)});
  }
  const uid_t me = ::geteuid();
  if (!places.home || !places.home->is_absolute()) return shared_user_folder(name, places.shared_temp);
  const std::filesystem::path& home = *places.home;
  // The home: the user's or root's, and no one else's to write in, else
  // the shared folder serves.
  Fd at(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (at.get() < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == ELOOP || cannot_make_here(err)) {
      return shared_user_folder(name, places.shared_temp);
    }
    return std::unexpected(UserFolderError{home, system_text(err)});
  }
  struct stat st {};
  if (::fstat(at.get(), &st) != 0) return std::unexpected(UserFolderError{home, system_text(errno)});
  if ((st.st_uid != me && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return shared_user_folder(name, places.shared_temp);
  }
  // Below it the user's own folders (links the user made are followed):
  // each is the user's (root's on the way), no one else's to write in.
  const std::string last(name);
  const char* const steps[] = {".local", "state", last.c_str()};
  std::filesystem::path path = home;
  for (const char* step : steps) {
    path /= step;
    const bool final_step = step == last.c_str();
    Fd next(open_or_make_folder(at.get(), step, true));
    if (next.get() < 0) {
      const int err = errno;
      if (cannot_make_here(err)) return shared_user_folder(name, places.shared_temp);
      return std::unexpected(UserFolderError{path, err == ENOTDIR ? "is not a folder" : system_text(err)});
    }
    if (::fstat(next.get(), &st) != 0) return std::unexpected(UserFolderError{path, system_text(errno)});
    if (st.st_uid != me && (final_step || st.st_uid != 0)) return std::unexpected(UserFolderError{path, owner_fault(st)});
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return std::unexpected(UserFolderError{path, "is writable by others (mode " + octal_mode(st.st_mode) + ")"});
    }
    at.reset(next.release());
  }
  // A folder an earlier run made, in a home now mounted read-only (a
  // service's ProtectHome=read-only): nothing can be made in it, so the
  // shared folder serves, as it does when the folder could not be made.
  struct statvfs volume {};
  if (::fstatvfs(at.get(), &volume) == 0 && (volume.f_flag & ST_RDONLY) != 0) {
    return shared_user_folder(name, places.shared_temp);
  }
  return path;
}

namespace {

// A folder of the user's that no one else can enter, made where missing.
std::expected<void, std::string> private_folder(const std::filesystem::path& folder) {
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(folder.string() + ": " + system_text(errno));
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return std::unexpected(folder.parent_path().string() + ": " + ec.message());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(folder.string() + ": " + system_text(errno));
    if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(folder.string() + ": " + system_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(folder.string() + ": not a folder");
  if (st.st_uid != ::geteuid())
    return std::unexpected(folder.string() + ": belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  if ((st.st_mode & 077) != 0)
    return std::unexpected(folder.string() + ": open to other users (mode " + octal_mode(st.st_mode) + ")");
  return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> state_folder(std::string_view name,
                                                               std::optional<std::string_view> xdg_state_home) {
  if (xdg_state_home && !xdg_state_home->empty() && xdg_state_home->front() == '/' &&
      xdg_state_home->find('\0') == std::string_view::npos) {
    const std::filesystem::path folder = std::filesystem::path(*xdg_state_home) / name;
    if (auto made = private_folder(folder); !made) return std::unexpected(made.error());
    return folder;
  }
  auto folder = user_folder(name);
  if (!folder) return std::unexpected(folder.error().message());
  return *folder;
}

// ------------------------------------------------------------------ locks

std::string LockError::message() const {
  switch (kind) {
    case Kind::busy:
      return holder > 0 ? "held by process " + std::to_string(holder) : "held by another process";
    case Kind::symlink:
      return "is a symbolic link";
    case Kind::not_regular:
      return "not a regular file";
    case Kind::owner:
      return "owned by another user (uid " + std::to_string(owner) + ")";
    case Kind::io:
      return code.message();
  }
  return "unknown failure";
}

namespace {

// The files whose lock this process holds, by device and inode. The system's
// record locks belong to the process, so it would grant this process a lock
// it already holds, and closing any descriptor of such a file would drop it:
// the table answers for this process instead.
struct HeldLocks {
  std::mutex mutex;
  std::set<std::pair<dev_t, ino_t>> held;
};

HeldLocks& held_locks() {
  static HeldLocks table;
  return table;
}

constexpr int kLockAttempts = 16;

}  // namespace

// What the free functions below need of a FileLock's insides.
struct LockAccess {
  // Takes the lock of `name` in `dirfd` (AT_FDCWD for a path). `create`
  // makes a missing file. `shown` is the path kept in the lock.
  static std::expected<FileLock, LockError> acquire_at(int dirfd, const char* name, bool create,
                                                       std::filesystem::path shown, bool remove_on_release) {
    auto fail = [](LockError::Kind kind, int code = 0) {
      LockError e;
      e.kind = kind;
      if (code != 0) e.code = std::error_code(code, std::generic_category());
      return std::unexpected(e);
    };
    auto busy = [](pid_t holder) {
      LockError e;
      e.kind = LockError::Kind::busy;
      e.holder = holder;
      return std::unexpected(e);
    };
    auto& table = held_locks();
    std::lock_guard guard(table.mutex);
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
      struct stat named {};
      if (::fstatat(dirfd, name, &named, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(named.st_mode)) return fail(LockError::Kind::symlink);
        if (table.held.contains({named.st_dev, named.st_ino})) return busy(::getpid());
      } else if (errno != ENOENT || !create) {
        return fail(LockError::Kind::io, errno);
      }
      const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (create ? O_CREAT : 0);
      const int fd = ::openat(dirfd, name, flags, 0600);
      if (fd < 0) {
        const int err = errno;
        if (err == ELOOP) return fail(LockError::Kind::symlink);
        return fail(LockError::Kind::io, err);
      }
      Fd owned(fd);
      struct stat st {};
      if (::fstat(fd, &st) != 0) return fail(LockError::Kind::io, errno);
      if (table.held.contains({st.st_dev, st.st_ino})) {
        // The name came to point at a file this process holds: closing this
        // descriptor would drop that lock, so it stays open.
        (void)owned.release();
        return busy(::getpid());
      }
      if (!S_ISREG(st.st_mode)) return fail(LockError::Kind::not_regular);
      if (st.st_uid != ::geteuid()) {
        LockError e;
        e.kind = LockError::Kind::owner;
        e.owner = st.st_uid;
        return std::unexpected(e);
      }
      struct flock whole {};
      whole.l_type = F_WRLCK;
      whole.l_whence = SEEK_SET;
      if (::fcntl(fd, F_SETLK, &whole) != 0) {
        const int err = errno;
        if (err != EACCES && err != EAGAIN) return fail(LockError::Kind::io, err);
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        if (::fcntl(fd, F_GETLK, &probe) != 0) return fail(LockError::Kind::io, errno);
        if (probe.l_type == F_UNLCK) continue;  // its holder ended as we asked
        return busy(probe.l_pid > 0 ? probe.l_pid : 0);
      }
      // A holder removes its file as it lets go: a lock on a file that no
      // longer has the name guards nothing, so the name is taken again.
      struct stat now {};
      if (::fstatat(dirfd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
          now.st_ino != st.st_ino) {
        continue;
      }
      table.held.insert({st.st_dev, st.st_ino});
      return FileLock(owned.release(), std::move(shown), st.st_dev, st.st_ino, remove_on_release);
    }
    return fail(LockError::Kind::io, EAGAIN);
  }

  static void rename_to(FileLock& lock, std::filesystem::path path) { lock.path_ = std::move(path); }
};

std::expected<FileLock, LockError> FileLock::try_acquire(const std::filesystem::path& path, bool remove_on_release) {
  if (contains_nul(path)) {
    LockError e;
    e.code = std::make_error_code(std::errc::invalid_argument);
    return std::unexpected(e);
  }
  return LockAccess::acquire_at(AT_FDCWD, path.c_str(), true, path, remove_on_release);
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      dev_(other.dev_),
      ino_(other.ino_),
      remove_(other.remove_) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    dev_ = other.dev_;
    ino_ = other.ino_;
    remove_ = other.remove_;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (fd_ < 0) return;
  auto& table = held_locks();
  std::lock_guard guard(table.mutex);
  if (remove_) {
    // Only while the name is still this file, and while the lock is held.
    struct stat named {};
    if (::lstat(path_.c_str(), &named) == 0 && named.st_dev == dev_ && named.st_ino == ino_) ::unlink(path_.c_str());
  }
  ::close(std::exchange(fd_, -1));
  table.held.erase({dev_, ino_});
}

std::expected<LockedTempDir, std::error_code> create_locked_temp_dir(
    std::string_view prefix, std::string_view lock_name, const std::optional<std::filesystem::path>& parent) {
  if (lock_name.empty() || lock_name.find('/') != std::string_view::npos ||
      lock_name.find('\0') != std::string_view::npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  auto dir = TempDir::create(prefix, parent);
  if (!dir) return std::unexpected(dir.error());
  // Locked under a name nobody looks for, then moved into place: a lock file
  // that can be taken is never one whose maker is still setting it up.
  const std::filesystem::path fresh = dir->path() / (std::string(lock_name) + ".new");
  auto lock = FileLock::try_acquire(fresh);
  if (!lock) {
    return std::unexpected(lock.error().code ? lock.error().code : std::make_error_code(std::errc::device_or_resource_busy));
  }
  const std::filesystem::path final_path = dir->path() / std::string(lock_name);
  if (::rename(fresh.c_str(), final_path.c_str()) != 0) return std::unexpected(last_error());
  LockAccess::rename_to(*lock, final_path);
  return LockedTempDir{std::move(*lock), std::move(*dir)};
}

namespace {

constexpr int kMaxRemovalDepth = 64;

// Removes what `dirfd` holds, except `keep` at the top, without following a
// symbolic link: links are removed as names, directories entered by
// descriptor. False when something could not be removed.
bool remove_contents_at(int dirfd, const char* keep, int depth) {
  if (depth > kMaxRemovalDepth) return false;
  const int listing = ::dup(dirfd);
  if (listing < 0) return false;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || (keep != nullptr && name == keep)) continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  bool all = true;
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0 || !remove_contents_at(sub.get(), nullptr, depth + 1)) {
        all = false;
        continue;
      }
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) all = false;
    } else if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      all = false;
    }
  }
  return all;
}

}  // namespace

std::vector<std::filesystem::path> remove_abandoned_temp_dirs(std::string_view prefix, std::string_view lock_name,
                                                              const std::optional<std::filesystem::path>& parent) {
  std::vector<std::filesystem::path> removed;
  if (prefix.empty() || lock_name.empty() || lock_name.find('/') != std::string_view::npos) return removed;
  const std::filesystem::path base = parent ? *parent : temp_parent();
  if (contains_nul(base)) return removed;
  Fd parent_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent_fd.get() < 0) return removed;
  std::vector<std::string> candidates;
  {
    const int listing = ::dup(parent_fd.get());
    DIR* d = listing < 0 ? nullptr : ::fdopendir(listing);
    if (d == nullptr) {
      if (listing >= 0) ::close(listing);
      return removed;
    }
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name.starts_with(prefix)) candidates.emplace_back(name);
    }
    ::closedir(d);
  }
  const std::string lock_file(lock_name);
  const uid_t me = ::geteuid();
  for (const auto& name : candidates) {
    struct stat entry {};
    if (::fstatat(parent_fd.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(entry.st_mode) || entry.st_uid != me) continue;
    Fd dir(::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) continue;
    struct stat opened {};
    if (::fstat(dir.get(), &opened) != 0 || opened.st_dev != entry.st_dev || opened.st_ino != entry.st_ino ||
        opened.st_uid != me) {
      continue;
    }
    auto lock = LockAccess::acquire_at(dir.get(), lock_file.c_str(), false, base / name / lock_file, false);
    if (!lock) continue;  // held, missing, or not a lock file of ours
    // Still the entry that was opened, and now nobody else's.
    struct stat again {};
    if (::fstatat(parent_fd.get(), name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || again.st_dev != entry.st_dev ||
        again.st_ino != entry.st_ino) {
      continue;
    }
    // The lock file goes last, while the lock is still held.
    if (!remove_contents_at(dir.get(), lock_file.c_str(), 0)) continue;
    if (::unlinkat(dir.get(), lock_file.c_str(), 0) != 0) continue;
    if (::unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR) != 0) continue;
    removed.push_back(base / name);
  }
  return removed;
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
