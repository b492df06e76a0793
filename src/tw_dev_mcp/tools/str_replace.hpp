// The str_replace tool: exact find-and-replace with an atomic write and a
// unified diff of the change.
#pragma once

#include "tw_dev_mcp/workspace/common.hpp"
#include "tw_dev_mcp/workspace/state.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/types.h>

namespace tw_dev_mcp::str_replace {

struct StrReplaceParams {
  std::string path;
  std::string old_str;
  std::string new_str;
  bool replace_all = false;
  std::optional<std::string> workdir;
};

inline constexpr std::size_t kArgLimit = 1'048'576;

// Longest common character subsequence over the longer text's byte length
// (each side cut to 512 bytes at a character boundary).
double similarity(std::string_view a, std::string_view b);

// The permission bits (0-7) the owning group has under an ACL given in the
// kernel's attribute form (version 2: u32 version, then entries of u16 tag,
// u16 permission, u32 id, little-endian): its group entry within the mask;
// nullopt when the text is no such ACL.
std::optional<mode_t> acl_group_bits(std::string_view acl);

// Reads or sets one extended attribute of an open file as fgetxattr and
// fsetxattr do (-1 with errno on failure); tests put failing ones in their
// place. An empty member means the system call.
struct AttributeCalls {
  std::function<ssize_t(int fd, const char* name, void* value, std::size_t size)> get;
  std::function<int(int fd, const char* name, const void* value, std::size_t size)> set;
};

// An extended attribute of the old file that the new one could not keep.
struct AttributeFault {
  std::string name;  // empty: the old file's attributes could not be listed
  std::error_code cause;
  bool reading = false;  // the old file's value could not be read
};

// Why a write failed: an operating-system error, and for attributes the new
// file could not keep, each with its cause.
struct WriteError {
  WriteError(std::error_code e, std::vector<AttributeFault> a = {})  // NOLINT: an error converts
      : error(e), attributes(std::move(a)) {}
  std::error_code error;  // the first cause
  std::vector<AttributeFault> attributes;
  // The cause as the tool shows it: the system's error text, or each
  // attribute with its cause ("cannot keep extended attribute "user.a": No
  // space left on device (os error 28)").
  std::string text() const;
};

// Temporary file beside the target, written, renamed over it: always one
// rename, so a reader sees the old or the new text and the file's other hard
// links keep the old one. Owner and group are kept where the process may
// give them, the permission bits too (set-user-ID and set-group-ID only
// with both), and every extended attribute, the ACL among them: one the new
// file cannot keep refuses the write (the old file untouched, no temporary
// left), except those the process could never set (another namespace than
// `user.*`, refused for want of privilege or support). An ACL in force that
// the file system cannot give the new file leaves it narrower, never wider:
// the owning group keeps only the ACL's group entry. Where the kernel does
// not apply ACLs to the file at all, its mode stays as it is. A file the
// process may not write is refused (EACCES) unchanged. `calls` default to
// fgetxattr and fsetxattr. `may_rename`, when given, is asked right before
// the rename: false removes the new file and leaves the target as it was
// (operation_canceled).
std::expected<void, WriteError> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                             const AttributeCalls& calls = {},
                                             const std::function<bool()>& may_rename = {});

// Removes the temporary files of writes not yet renamed into place; for a
// process ending while a write is stuck. Safe from any thread.
void remove_unfinished_temporaries();

// The not-found message (with the nearest-line hint when one scores > 0.6;
// a long line is quoted as an excerpt with its place and length).
std::string not_found_message(std::string_view shown_path, std::string_view text, std::string_view old_str);

std::expected<std::string, ToolError> run(const shell::SharedState& state, const StrReplaceParams& params);
// The same with an explicit base directory for relative paths. `may_write`,
// when given, is asked right before the new text is written, `may_rename`
// right before it is renamed over the file; false leaves the file as it was
// (the call was cancelled meanwhile).
std::expected<std::string, ToolError> run_in(const std::filesystem::path& base, const StrReplaceParams& params,
                                             const std::function<bool()>& may_write = {},
                                             const std::function<bool()>& may_rename = {});

}  // namespace tw_dev_mcp::str_replace
