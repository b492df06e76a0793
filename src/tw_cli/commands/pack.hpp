#pragma once
// `tw pack validate` and `tw pack inspect`: local checks of a persona pack
// directory, printed as plain text lines.
#include <expected>
#include <string>
#include <string_view>

#include "tw_cli/client/error.hpp"

namespace tw_persona::resolve {
struct ResolvedPack;
}

namespace tw_cli::commands::pack {

using Result = std::expected<void, CliError>;

// Issues on stderr, then the verdict on stdout or "Validation failed.".
Result cmd_validate(const std::string& path);
// The pack's metadata and every persona's effective configuration.
Result cmd_inspect(const std::string& path);

// The text `tw pack inspect` prints for a resolved pack.
std::string inspect_text(const tw_persona::resolve::ResolvedPack& pack);

}  // namespace tw_cli::commands::pack
