#pragma once
// File-system helpers: private temporary directories, atomic writes and
// careful reading of files that hold secrets.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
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
