#pragma once
// `tw signal add`: one product signal (kind 42001) for the product team.
#include <expected>

#include "tw_cli/commands/families.hpp"
#include "tw_core/builders.hpp"

namespace tw_cli::commands::signal {

inline constexpr std::uint16_t kSignalKind = 42001;

// The unsigned signal event; every check runs before anything is built.
std::expected<tw_sdk::EventTemplate, CliError> build_signal_event(const SignalCmd::Add& command);
Result cmd_add(TwClient& client, const SignalCmd::Add& command);

}  // namespace tw_cli::commands::signal
