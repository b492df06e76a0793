/*
 * Derives names from the text of a path without touching the file system. Each step builds on the
 * one before: last component, then stem, then lower-cased mode name. The first two return views
 * into the caller's text, so that text must outlive them.
 */
#include "tw_dev_mcp/workspace/names.hpp"

#include "platform/utf8.hpp"

namespace tw_dev_mcp::names {

std::optional<std::string_view> file_name(std::string_view path) {
  // Walk components from the end, skipping empty ones and ".".
  std::size_t end = path.size();
  while (end > 0) {
    std::size_t slash = path.rfind('/', end - 1);
    std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view comp = path.substr(begin, end - begin);
    if (comp.empty() || comp == ".") {
      if (slash == std::string_view::npos) break;
      // Drops the skipped component and its slash: "a/b/./" shrinks to "a/b/.", then "a/b", and
      // yields "b".
      end = slash;
      continue;
    }
    if (comp == "..") return std::nullopt;
    return comp;
  }
  return std::nullopt;
}

std::optional<std::string_view> file_stem(std::string_view path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  std::size_t dot = name->rfind('.');
  // Only the last dot counts: "a.tar.gz" gives "a.tar".
  if (dot == std::string_view::npos || dot == 0) return name;
  return name->substr(0, dot);
}

std::string mode_name(std::string_view argv0) {
  auto stem = file_stem(argv0);
  if (!stem || !platform::utf8::is_valid(*stem)) return {};
  return platform::utf8::to_ascii_lower(*stem);
}

}  // namespace tw_dev_mcp::names
