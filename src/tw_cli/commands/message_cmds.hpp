#pragma once
// The parsed command lines of the conversation families beside `tw
// messages`: `tw dms`, `tw reactions` and `tw feed`.
#include <charconv>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tw_cli/client/error.hpp"
#include "platform/args.hpp"

namespace tw_cli {
namespace args = platform::args;

// The value of a numeric option the parser has checked (an optional "+",
// then digits of the type's range).
template <class T>
std::optional<T> parsed_number(const args::Matches& m, std::string_view id) {
  auto v = m.value(id);
  if (!v) return std::nullopt;
  std::string_view s = *v;
  if (s.starts_with('+')) s.remove_prefix(1);
  T out{};
  std::from_chars(s.data(), s.data() + s.size(), out);
  return out;
}

struct DmsCmd {
  struct List {
    std::optional<std::uint32_t> limit;
  };
  struct Open {
    std::vector<std::string> pubkeys;
  };
  struct AddMember {
    std::string channel;
    std::string pubkey;
  };
  struct Hide {
    std::string channel;
  };
  std::variant<List, Open, AddMember, Hide> cmd;

  static void define(args::CommandDef& family);
  static std::expected<DmsCmd, CliError> from_matches(const args::Matches& family);
};

struct ReactionsCmd {
  struct Add {
    std::string event;
    std::string emoji;
    std::optional<std::string> emoji_url;
  };
  struct Remove {
    std::string event;
    std::string emoji;
    std::optional<std::string> emoji_url;
  };
  struct Get {
    std::string event;
    std::optional<std::uint32_t> limit;
  };
  std::variant<Add, Remove, Get> cmd;

  static void define(args::CommandDef& family);
  static std::expected<ReactionsCmd, CliError> from_matches(const args::Matches& family);
};

struct FeedCmd {
  struct Get {
    std::optional<std::int64_t> since;
    std::optional<std::uint32_t> limit;
    std::optional<std::string> types;
  };
  std::variant<Get> cmd;

  static void define(args::CommandDef& family);
  static std::expected<FeedCmd, CliError> from_matches(const args::Matches& family);
};

}  // namespace tw_cli
