#pragma once
// File-system helpers: private temporary directories, atomic writes,
// careful reading of files that hold secrets, and lock files that tell a
// live owner from one that is gone.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace platform::fs {

// A path holding a NUL byte names no file (the system would read it only up
// to the NUL); the functions below refuse one with EINVAL.
bool contains_nul(const std::filesystem::path& path);

// ---------------------------------------------------------------- temp dirs

// The system's temporary directory: $TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_parent();
// The same for error texts, naming where it came from: "TMPDIR=<path>" when
// it comes from the environment, else the path.
std::string describe_temp_parent();

// A directory created with mkdtemp (mode 0700 from the start) and removed
// with its contents when the object is destroyed, unless released.
class TempDir {
 public:
  // Creates "<parent>/<prefix>XXXXXX". Without a parent the system's
  // temporary directory is used ($TMPDIR, else /tmp).
  static std::expected<TempDir, std::error_code> create(
      std::string_view prefix, const std::optional<std::filesystem::path>& parent = std::nullopt);

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  // Keep the directory on destruction; returns its path.
  std::filesystem::path release();
  // Remove now (recursively, without following symbolic links); errors are
  // returned, and the directory counts as gone either way.
  std::error_code remove();

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  bool armed_ = false;
};

// --------------------------------------------------------- the user's folder

// Where a user's folder of `name` can be: the user's home folder as the
// password database names it (none without an entry), and the folder every
// user shares for temporary files.
struct UserFolderPlaces {
  std::optional<std::filesystem::path> home;
  std::filesystem::path shared_temp = "/tmp";
  // The effective user's: its home from the password database and /tmp.
  // Nothing of the environment is read (HOME, TMPDIR, XDG_*): every process
  // of the user finds the same places, however it was started.
  static UserFolderPlaces of_this_user();
};

struct UserFolderError {
  std::filesystem::path path;  // the folder at fault
  std::string reason;          // "belongs to another user (uid N)", a system text, ...
  // "<path>: <reason>"
  std::string message() const;
};

// The effective user's own folder for `name` (one file-name component):
// "<home>/.local/state/<name>", made 0700 where missing, when the home is a
// folder of the user's (or root's) that no one else can write in; else
// "<shared temp>/<name>-<uid>", made 0700, used only while it is a folder of
// the user's with mode 0700. No other user can put, replace or remove
// anything in it. Links are not followed in the shared folder; a FIFO or
// device never blocks the call. An unusable home (missing, not the user's,
// writable by others, read-only, not writable by the user) falls back to the
// shared folder; a folder at fault under a usable home, or a shared folder
// name taken by another user, is an error.
std::expected<std::filesystem::path, UserFolderError> user_folder(
    std::string_view name, const UserFolderPlaces& places = UserFolderPlaces::of_this_user());

// A program's state folder: "$XDG_STATE_HOME/<name>" when `xdg_state_home`
// names an absolute folder (made 0700 where missing; a link, another user's
// folder or one open to others is refused), else the user's own folder of
// `name` above. The error names the folder and the fault.
std::expected<std::filesystem::path, std::string> state_folder(std::string_view name,
                                                               std::optional<std::string_view> xdg_state_home);

// ------------------------------------------------------------------ locks

struct LockError {
  enum class Kind {
    busy,         // another process holds the lock (or this one does)
    symlink,      // the path is a symbolic link
    not_regular,  // a directory, device, fifo, ...
    owner,        // the file belongs to another user
    io,           // any other system failure
  };
  Kind kind = Kind::io;
  std::error_code code;  // io
  pid_t holder = 0;      // busy: the holding process; 0 when the system cannot name it
  uid_t owner = 0;       // owner: the file's owner
  std::string message() const;
};

// An exclusive lock on a file (a write lock over the whole file), held while
// the object lives. The system releases it when the process ends, however it
// ends (SIGKILL included), so a file whose lock nobody holds belongs to an
// owner that is gone, and the system names the process that holds a lock.
// Locks this process holds are kept in a table of the process: taking one
// again is refused as busy, as from any other process, and no descriptor of a
// held file is ever opened and closed beside it (which would drop the lock).
class FileLock {
 public:
  // Opens `path`, creating it (mode 0600) when missing, and takes the lock
  // without waiting. A symbolic link, a file that is not regular and another
  // user's file are refused. With `remove_on_release` the file is removed
  // when the lock is given up (a file left by a killed holder is harmless:
  // the next holder takes it over).
  static std::expected<FileLock, LockError> try_acquire(const std::filesystem::path& path,
                                                        bool remove_on_release = false);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  const std::filesystem::path& path() const { return path_; }

 private:
  friend struct LockAccess;
  FileLock(int fd, std::filesystem::path path, dev_t dev, ino_t ino, bool remove_on_release)
      : fd_(fd), path_(std::move(path)), dev_(dev), ino_(ino), remove_(remove_on_release) {}
  void release();
  int fd_ = -1;
  std::filesystem::path path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool remove_ = false;
};

// A private temporary directory that holds a lock file for the life of the
// value, so that another process can tell it from one whose maker is gone
// (remove_abandoned_temp_dirs). The directory goes first, then the lock.
struct LockedTempDir {
  FileLock lock;
  TempDir dir;
};

// Creates "<parent>/<prefix>XXXXXX" (0700; the system's temporary directory
// without a parent) with the file `lock_name` in it, locked before it appears
// under that name: a directory whose lock file can be taken was left behind.
std::expected<LockedTempDir, std::error_code> create_locked_temp_dir(
    std::string_view prefix, std::string_view lock_name,
    const std::optional<std::filesystem::path>& parent = std::nullopt);

// Removes the directories "<prefix>*" in `parent` (the system's temporary
// directory without one) that this user owns and whose file `lock_name` can
// be locked: what makers of create_locked_temp_dir left when they ended
// without removing them (killed). Left alone: symbolic links, other users'
// directories, directories without the lock file (made otherwise, or still
// being made) and those whose lock is held. Nothing inside is followed.
// Returns the paths removed.
std::vector<std::filesystem::path> remove_abandoned_temp_dirs(
    std::string_view prefix, std::string_view lock_name,
    const std::optional<std::filesystem::path>& parent = std::nullopt);

// ------------------------------------------------------------ atomic writes

struct AtomicWriteOptions {
  // Mode of the new file.
  mode_t mode = 0600;
  // When the target exists, give the new file the target's permission bits
  // instead of `mode`.
  bool keep_existing_mode = false;
  // Also fsync the directory after the rename.
  bool sync_directory = false;
  // Name of the temporary file in the target's directory (created
  // exclusively, one attempt); default "." + name + ".tmp-" + random.
  std::optional<std::string> temp_name;
};

struct FsError {
  std::string operation;  // "create temporary file", "write", "fsync", "rename", ...
  std::error_code code;
  // "<operation>: <system text>"
  std::string message() const;
};

// Writes `data` to a new exclusive temporary file in the target's directory,
// fsyncs it and renames it over `target`. On failure the temporary file is
// removed and the target is untouched.
std::expected<void, FsError> atomic_write(const std::filesystem::path& target,
                                          std::string_view data,
                                          const AtomicWriteOptions& options = {});

// ------------------------------------------------------------ secret files

enum class SecretFailure {
  not_found,     // the path does not exist
  symlink,       // the last component is a symbolic link (when not followed)
  not_regular,   // a directory, device, fifo, ...
  owner,         // not owned by the effective user
  mode,          // permission bits not among the accepted ones
  too_large,     // larger than the limit
  io,            // any other system failure (open, fstat, read, fchmod)
};

struct SecretReadError {
  SecretFailure kind;
  std::error_code code;  // the system error for not_found / io, else empty
  mode_t mode = 0;        // permission bits seen (mode failures)
  uid_t owner = 0;        // the file's owner (owner failures)
  std::uint64_t size = 0;  // size seen (too_large)
  // A short generic description; callers usually print their own text.
  std::string message() const;
};

struct SecretReadOptions {
  std::size_t max_bytes = 64 * 1024;
  // Accepted permission bits (st_mode & 07777); empty accepts any.
  std::vector<mode_t> accepted_modes = {0600};
  // When the mode is not accepted and this is set, the mode is changed to
  // it through the open descriptor instead of failing.
  std::optional<mode_t> repair_mode;
  // Follow a symbolic link in the last path component.
  bool follow_links = false;
  // Require the file to belong to the effective user.
  bool check_owner = true;
  // The user the file must belong to instead of the effective one.
  std::optional<uid_t> owner_uid;
  // Check the permission bits before the owner (the order of the reports).
  bool mode_before_owner = false;

  // For a file that is no secret but that people write (a pack's files, a
  // templates store): any owner and mode, still a regular file read within
  // `max_bytes`, never blocking on a FIFO or a device.
  static SecretReadOptions plain_file(std::size_t max_bytes, bool follow_links) {
    SecretReadOptions o;
    o.max_bytes = max_bytes;
    o.accepted_modes = {};
    o.check_owner = false;
    o.follow_links = follow_links;
    return o;
  }
};

// Opens with O_NOFOLLOW (unless links are followed) and O_NONBLOCK, checks
// type, owner, mode and size on the open descriptor, then reads at most
// max_bytes (a file that grows past the limit while read is too_large).
std::expected<std::string, SecretReadError> read_secret_file(const std::filesystem::path& path,
                                                             const SecretReadOptions& options = {});

}  // namespace platform::fs
