// File-stem rules used for the mode name and the shell's display name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw_dev_mcp::names {

// The last normal component of `path` ("." components and trailing slashes
// ignored); nullopt for "", "/", ".." and the like.
std::optional<std::string_view> file_name(std::string_view path);
// The file name without its last extension (".rg" keeps its dot: a leading
// dot alone does not start an extension); nullopt when there is no file name.
std::optional<std::string_view> file_stem(std::string_view path);
// The lower-cased (ASCII) file stem, or the empty text when there is none or
// it is not valid UTF-8.
std::string mode_name(std::string_view argv0);

}  // namespace tw_dev_mcp::names
