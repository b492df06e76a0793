// How a tool path becomes a real file, and the guarded reading of text files.
#pragma once

#include "tw_dev_mcp/workspace/common.hpp"
#include "tw_dev_mcp/workspace/state.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tw_dev_mcp::paths {

inline constexpr std::size_t kTextFileLimit = 10'485'760;

// "~" expansion (HOME set, UTF-8 and not empty), then relative to `base`,
// then canonicalised; the error is "path not accessible: ...".
std::expected<std::filesystem::path, std::string> resolve_path(const std::filesystem::path& base,
                                                               std::string_view path);

struct TextFile {
  std::filesystem::path path;  // canonical
  std::string text;            // valid UTF-8
};

struct CappedFile {
  std::filesystem::path path;  // canonical
  std::string shown;           // the path as text, for messages
  std::string data;            // at most limit + 1 bytes (more means the file grew)
};

// Resolves `path` against `base`, checks that it is a regular file of at
// most `limit` bytes, and reads at most limit + 1 bytes of it.
std::expected<CappedFile, ToolError> read_capped_file(const std::filesystem::path& base, std::string_view path,
                                                     std::size_t limit);

// Locates, checks and reads a text file of at most 10 MiB.
std::expected<TextFile, ToolError> read_text_file(const shell::SharedState& state, std::string_view path,
                                                  const std::optional<std::string>& workdir);
// The same with an explicit base directory.
std::expected<TextFile, ToolError> read_text_file_in(const std::filesystem::path& base, std::string_view path);

// "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace tw_dev_mcp::paths
