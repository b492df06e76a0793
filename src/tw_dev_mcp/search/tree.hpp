// The `tree` command: a sorted outline of a directory with line counts,
// honouring ignore rules and hiding hidden entries, capped for a tool result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tw_dev_mcp::tree {

inline constexpr std::size_t kMaxDepth = 50;
inline constexpr std::size_t kMaxEntryLines = 1999;
inline constexpr std::size_t kOutputByteCap = 51'200;
inline constexpr std::uint64_t kLargestCountedFile = 10'485'760;

struct TreeArgs {
  std::string path = ".";
  std::size_t depth = kMaxDepth;
};

// The error is the text after "tree: ".
std::expected<TreeArgs, std::string> parse_args(const std::vector<std::string>& args);

// Lines of a regular file of at most 10 MiB ("\n" bytes, plus one for an
// unterminated last line); 0 for anything else.
std::uint64_t count_lines(const std::filesystem::path& file);
// The same for `name` relative to the open directory `dir_fd`.
std::uint64_t count_lines_at(int dir_fd, const char* name);

// The listing of an existing directory: the header, then the entry lines, and
// "[truncated]" when the walk or the byte cap cut it short. Each line ends
// with a line break.
std::string listing(const TreeArgs& args);

// The command; returns the exit status (0, or 2 for usage errors).
int run(const std::vector<std::string>& args);
// The same, writing on `out` and `err`.
int run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace tw_dev_mcp::tree
