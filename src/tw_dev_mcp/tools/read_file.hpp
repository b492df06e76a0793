// The read_file tool: a window of a text file as numbered lines.
#pragma once

#include "tw_dev_mcp/workspace/common.hpp"
#include "tw_dev_mcp/workspace/state.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw_dev_mcp::read_file {

struct ReadFileParams {
  std::string path;
  std::optional<std::size_t> offset;
  std::optional<std::size_t> limit;
  std::optional<std::string> workdir;
};

inline constexpr std::size_t kDefaultLimit = 2000;

// Lines split at "\n" with a "\r" before it dropped; a final "\n" starts no
// extra line.
std::vector<std::string_view> split_lines(std::string_view text);

// The windowed text for a file whose contents are `text`; `shown` is the path
// as the caller wrote it.
std::string render_window(std::string_view shown, std::string_view text, std::optional<std::size_t> offset,
                          std::optional<std::size_t> limit);

std::expected<std::string, ToolError> run(const shell::SharedState& state, const ReadFileParams& params);
// The same with an explicit base directory for relative paths (no shared state: runs on any thread).
std::expected<std::string, ToolError> run_in(const std::filesystem::path& base, const ReadFileParams& params);

}  // namespace tw_dev_mcp::read_file
