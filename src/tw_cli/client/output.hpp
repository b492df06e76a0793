#pragma once
// The standard output of a `tw` process. Commands print through stdio and
// iostreams alike; all of it passes one writer that remembers why a write
// failed, so a full disk or a closed descriptor ends the command with an
// error instead of exit 0 with the output lost. A reader that closed the
// pipe early (`tw ... | head -1`) ends the process quietly, as SIGPIPE does.
#include <expected>
#include <optional>
#include <string_view>

#include "tw_cli/client/error.hpp"

namespace tw_cli::output {

// Routes stdout and std::cout through the writer; once per process.
void install();
// Writes and flushes `text`; the failure as every command reports it.
std::expected<void, CliError> write_stdout(std::string_view text);
// After the command: flushes, and returns the failure of any earlier write.
std::optional<CliError> finish();

}  // namespace tw_cli::output
