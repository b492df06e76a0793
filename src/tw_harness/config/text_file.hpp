#pragma once
// Reading the harness's own text files (prompt files, the rules file).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "tw_harness/config/config.hpp"

namespace tw_harness::config {

struct TextFile {
  std::string text;
  // Set (to the size in bytes) instead of `text` when the file is larger
  // than the limit; such a file is not kept in memory.
  std::optional<std::uint64_t> too_large;
};

// The whole file as UTF-8 text, read as its author meant it whatever the
// editor: a leading byte-order mark dropped, CRLF and lone CR read as line
// feeds. Failures are Io errors with the system's text ("No such file or
// directory (os error 2)"); a file that is not UTF-8 is named with the
// place of its first fault ("<path>: invalid UTF-8 byte #xff at line 2
// column 5", or a UTF-16 byte-order mark and "save it as UTF-8").
std::expected<TextFile, ConfigError> read_text_file(const std::filesystem::path& path,
                                                    std::optional<std::size_t> limit = {});

}  // namespace tw_harness::config
