#pragma once
// The `tw` command line parsed in process, with the environment it reads
// given as a map.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/args.hpp"
#include "tw_cli/commands/cli.hpp"

namespace tw_cli_test {

inline platform::args::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// `args` after the program name; the usage lines show only its last path
// component, so the full path stands for any installed `tw`.
inline std::expected<tw_cli::Cli, platform::args::ParseError> parse(std::vector<std::string> args,
                                                                    std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), "/usr/local/bin/tw");
  return tw_cli::Cli::try_parse(args, env_of(std::move(env)));
}

}  // namespace tw_cli_test
