// What `tw moderation` reads: the relay's answer to each moderation write
// (and to every other write: the same readers), the expiry given by the
// user and the status filter of the reports read. The printed form of a
// write answer is the relay's text unchanged or one object with exactly
// "accepted", "event_id" and "message"; it says accepted exactly when the
// command succeeds; a refusal always has its text. An expiry is a time from
// 0 up, never a wrapped sum; the status reads back from the reports path.
#include <cstring>

#include <nlohmann/json.hpp>

#include "fuzz.hpp"
#include "platform/url.hpp"
#include "tw_cli/client/responses.hpp"
#include "tw_cli/commands/moderation.hpp"
#include "tw_core/builders_workflow.hpp"

namespace {

using nlohmann::json;
namespace mod = tw_cli::commands::moderation;

// Passing false for exceptions makes malformed text come back as a discarded value instead of
// throwing, and that becomes nullopt. A literal null is valid JSON and still comes back as a
// value, so callers test the type as well.
std::optional<json> parse(std::string_view text) {
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

void check_write_answer(std::string_view text) {
  const std::string printed = tw_cli::normalize_write_response(text);
  const auto outcome = tw_cli::check_write_accepted(text);
  // An answer passed through unchanged is the relay's own text and may have another shape, so only
  // a rewritten one is held to the three members. Indexing a missing key on this non-const object
  // adds a null, which then fails its type check.
  if (printed != text) {
    auto v = parse(printed);
    TW_FUZZ_CHECK(v && v->is_object() && v->size() == 3, "printed answer out of shape: " + printed);
    TW_FUZZ_CHECK((*v)["accepted"].is_boolean() && (*v)["event_id"].is_string() && (*v)["message"].is_string(),
                  "printed answer members of other types: " + printed);
    TW_FUZZ_CHECK((*v)["accepted"].get<bool>() == outcome.has_value(),
                  "printed acceptance differs from the outcome: " + printed);
  }
  if (outcome) {
    // This holds for unchanged answers too, and it compares bytes: "accepted" has to come first,
    // with no spaces.
    TW_FUZZ_CHECK(printed.starts_with("{\"accepted\":true,"), "an accepted write printed otherwise: " + printed);
  } else {
    const std::string& m = outcome.error().detail();
    TW_FUZZ_CHECK(m.starts_with("relay rejected event: ") || m.starts_with("failed to parse relay response: "),
                  "a refused write without its text: " + m);
  }

  const std::string created = tw_cli::create_response_with_id_if_accepted(text, "tw-fuzz-member", "tw-fuzz-value");
  auto c = parse(created);
  TW_FUZZ_CHECK(c.has_value(), "created answer is not JSON: " + created);
  const bool named = c->is_object() && c->contains("tw-fuzz-member") && (*c)["tw-fuzz-member"] == "tw-fuzz-value";
  // If the input itself mentions the member name, finding it in the result would not prove it was
  // added, so the comparison is left out for such inputs.
  if (text.find("tw-fuzz-member") == std::string_view::npos)
    TW_FUZZ_CHECK(named == outcome.has_value(), "created id given without acceptance or missing: " + created);

  (void)tw_cli::extract_relay_message_field(text);
  if (auto inner = tw_cli::extract_relay_response_field(text, "event_id"))
    TW_FUZZ_CHECK(text.find("response:") != std::string_view::npos, "response field read from elsewhere");
}

// Takes eight bytes off the front of the caller's view, in the host's byte order; memcpy is used
// because the input may not be aligned. With fewer than eight left it gives 0 and consumes
// nothing: a 20-byte input fills the first two numbers, and the third is 0.
std::int64_t take_i64(std::string_view& text) {
  std::int64_t v = 0;
  if (text.size() >= sizeof v) {
    std::memcpy(&v, text.data(), sizeof v);
    text.remove_prefix(sizeof v);
  }
  return v;
}

void check_expiry(std::string_view text) {
  const std::int64_t in = take_i64(text), at = take_i64(text), now = take_i64(text);
  // Covers each combination of the two options. When both are given, the checks below expect the
  // relative one to win.
  for (const auto& [expires_in, expires_at] :
       {std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>{in, std::nullopt},
        {std::nullopt, at}, {in, at}, {std::nullopt, std::nullopt}}) {
    auto expiry = mod::resolve_expiry(expires_in, expires_at, now);
    std::int64_t sum = 0;
    // The sum is worked out here independently of resolve_expiry, with overflow reported rather
    // than wrapped. With now = 100, an expires_in of -100 gives 0 and must be accepted, while -101
    // gives -1 and must be refused.
    const bool wraps = expires_in && __builtin_add_overflow(now, *expires_in, &sum);
    if (!expiry) {
      TW_FUZZ_CHECK(wraps || (expires_in ? sum < 0 : *expires_at < 0), "a valid expiry refused");
      continue;
    }
    TW_FUZZ_CHECK(!wraps, "a wrapped expiry accepted");
    if (!expires_in && !expires_at) {
      // The result has two layers: the outer one says whether the request was valid, the inner one
      // whether there is an expiry. Giving neither option is valid and leaves the inner one empty.
      TW_FUZZ_CHECK(!*expiry, "an expiry invented");
      continue;
    }
    TW_FUZZ_CHECK(*expiry && **expiry >= 0 && **expiry == (expires_in ? sum : *expires_at), "expiry not the asked time");
    // The cast to unsigned keeps the value because the check above has already required it to be 0
    // or more.
    auto ban = tw_sdk::builders::build_moderation_ban(std::string(64, 'a'), static_cast<std::uint64_t>(**expiry),
                                                      std::nullopt);
    TW_FUZZ_CHECK(ban && ban->tags.size() == 2 && ban->tags[1][1] == std::to_string(**expiry),
                  "ban expiration not the resolved time");
  }
}

void check_reports_path(std::string_view text) {
  const std::string status(text.substr(0, text.find('\n')));
  const std::string path = mod::reports_path(tw_cli::ModerationCmd::Reports{status, 7});
  // The status comes last in the path, so everything after this prefix is its escaped form. A raw
  // '&' or '#' there would cut the value short when the query is read.
  const std::string head = "/moderation/reports?limit=7&status=";
  TW_FUZZ_CHECK(path.starts_with(head), "reports path out of shape: " + path);
  const std::string query = path.substr(head.size());
  TW_FUZZ_CHECK(query.find_first_of("&#? ") == std::string::npos, "status not escaped: " + path);
  TW_FUZZ_CHECK(platform::url::percent_decode(query) == status, "status does not read back: " + path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tw_fuzz::as_text(data, size);
  // Each check gets its own copy of the view, so the bytes check_expiry consumes are still there
  // for check_reports_path.
  check_write_answer(text);
  check_expiry(text);
  check_reports_path(text);
  return 0;
}
