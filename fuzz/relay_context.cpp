// What a turn reads from the relay beside its own events, and what an agent
// reports as usage: thread and direct-message answers, a /count answer,
// kind 0 profile answers, goose usage notifications and a prompt result's
// usage. Each reader answers or refuses without crashing; a context never
// counts fewer messages than it holds, and a count answer never lowers a
// thread's total.
#include <set>
#include <variant>

#include <nlohmann/json.hpp>

#include "fuzz.hpp"
#include "tw_harness/observer/usage.hpp"
#include "tw_harness/prompt/turn_context.hpp"

namespace {

using nlohmann::json;
namespace pool = tw_harness::pool;

void check_totals(const pool::ConversationContext& context, const char* what) {
  std::visit(
      [&](const auto& c) {
        TW_FUZZ_CHECK(c.total >= c.messages.size(), std::string(what) + ": total below the messages it holds");
      },
      context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const json answer = json::parse(tw_fuzz::as_text(data, size), nullptr, false);
  if (answer.is_discarded()) return 0;

  // The root is the first element's id when there is one, so that answers
  // holding their root are reached.
  std::string root(64, 'a');
  if (answer.is_array() && !answer.empty() && answer[0].is_object()) {
    if (auto id = answer[0].find("id"); id != answer[0].end() && id->is_string()) root = id->get<std::string>();
  }
  const std::string agent(64, 'b');
  const std::set<std::string> seen = {std::string(64, 'c')};
  for (const std::uint32_t limit : {0u, 1u, 3u, 50u}) {
    auto thread = pool::parse_nostr_thread_response_with_meta(answer, root, limit, agent, limit % 2 == 1,
                                                              pool::effective_context_limit(limit, limit % 2 == 1),
                                                              seen);
    if (thread.context) {
      check_totals(*thread.context, "thread");
      const auto before = std::get<tw_harness::queue::ThreadContext>(*thread.context).total;
      pool::apply_context_count(*thread.context, answer, thread.root_found);
      pool::apply_context_count(*thread.context, json{{"count", answer.is_array() ? answer.size() : 0}},
                               thread.root_found);
      TW_FUZZ_CHECK(std::get<tw_harness::queue::ThreadContext>(*thread.context).total >= before,
                    "a count answer lowered the thread total");
      check_totals(*thread.context, "counted thread");
    }
    if (auto dm = pool::parse_nostr_dm_response(answer, limit)) check_totals(*dm, "direct messages");
  }
  (void)pool::parse_kind0_profile_lookup(answer);

  (void)tw_harness::usage::UsageUpdatePayload::from_json(answer);
  (void)tw_harness::usage::GooseSessionUpdateNotification::from_json(answer);
  if (auto usage = tw_harness::usage::PromptResponseUsage::from_json(answer)) {
    TW_FUZZ_CHECK(answer.is_object(), "prompt usage read from something other than an object");
  }
  return 0;
}
