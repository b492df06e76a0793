// `tw feed get`: the caller's activity feed, newest entry first.
#include "tw_cli/commands/feed.hpp"

#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>

#include "platform/utf8.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/client/responses.hpp"
#include "tw_cli/commands/messages.hpp"

namespace tw_cli {

// Turns `tw feed get` into one relay query and prints the answer. define sets the number checks
// that parsed_number relies on in from_matches, which hands a Get to dispatch; cmd_get_feed then
// builds the filter, queries, sorts and prints. A failure at any step goes back to the caller as a
// CliError, before anything is printed.
void FeedCmd::define(args::CommandDef& family) {
  using args::ArgDef;
  args::CommandDef get;
  get.name = "get";
  get.about = "Get recent activity feed entries";
  // hyphen_values lets a negative timestamp such as -5 be read as the value and not as another
  // option.
  get.arg(ArgDef::option("since", "since", "SINCE", "Unix timestamp — return entries after this time")
              .checked(args::check_i64)
              .hyphen_values());
  get.arg(ArgDef::option("limit", "limit", "LIMIT", "Maximum number of results to return").checked(args::check_u32));
  get.arg(ArgDef::option("types", "types", "TYPES",
                         "Comma-separated feed types to include: mentions, needs_action, activity, agent_activity"));
  family.subcommand(std::move(get));
}

std::expected<FeedCmd, CliError> FeedCmd::from_matches(const args::Matches& family) {
  const args::Matches* m = family.subcommand();
  if (!m || family.subcommand_name() != "get") return std::unexpected(CliError::user("error: 'tw feed' requires a subcommand"));
  return FeedCmd{Get{parsed_number<std::int64_t>(*m, "since"), parsed_number<std::uint32_t>(*m, "limit"), m->value("types")}};
}

namespace commands::feed {

using nlohmann::json;

// Splits at commas and trims each piece: "mentions, activity" gives two entries. The first unknown
// piece fails the whole text, and so does an empty one, as in "mentions," or "". Order and
// duplicates are kept.
std::expected<std::vector<std::string>, CliError> parse_feed_types(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    const std::string_view piece =
        platform::utf8::trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (std::find(kFeedTypes.begin(), kFeedTypes.end(), piece) == kFeedTypes.end()) {
      std::string all;
      for (auto t : kFeedTypes) all += (all.empty() ? "" : ", ") + std::string(t);
      return std::unexpected(
          CliError::user("invalid feed type " + platform::utf8::quoted(piece) + ": must be one of: " + all));
    }
    out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Result cmd_get_feed(TwClient& client, const FeedCmd::Get& args, OutputFormat format) {
  // Without --limit the filter asks for 20 entries, and larger wishes are capped at 50: 200
  // becomes 50, 5 stays 5.
  json filter = {{"#p", {client.pubkey_hex()}}, {"limit", args.limit ? std::min<std::uint32_t>(*args.limit, 50) : 20}};
  if (args.since) filter["since"] = *args.since;
  if (args.types) {
    // Checked before the query, so a misspelt type costs no request.
    auto types = parse_feed_types(*args.types);
    if (!types) return std::unexpected(types.error());
    filter["feed_types"] = *types;
  }
  bool cut = false;
  auto body = client.query_multi_whole(std::span<const json>(&filter, 1), &cut);
  if (!body) return std::unexpected(body.error());
  auto events = parse_relay_events(*body);
  if (!events) return std::unexpected(events.error());
  // Newest first; an entry without a usable time is older than any with one.
  messages::sort_by_created_at(*events, true, -1);
  std::cout << format_events(client::normalize_events(*events), format) << '\n' << std::flush;
  // Reads the limit back from the filter, so the note gets the capped or default number and not
  // the one typed.
  note_list_cut(cut, filter["limit"].get<std::uint32_t>());
  return {};
}

Result dispatch(FeedCmd cmd, TwClient& client, const OutputFormat& format) {
  return cmd_get_feed(client, std::get<FeedCmd::Get>(cmd.cmd), format);
}

}  // namespace commands::feed
}  // namespace tw_cli
