// What the git collaboration commands read from the relay and from users:
// repository announcements and their protection tags, project member
// coordinates, assignment and review notes, committer identities. Each
// reader answers or refuses without crashing; a rebind leaves exactly one
// binding, last; an accepted coordinate has a canonical owner; the
// reduction never assigns someone without a latest operation.
#include "fuzz.hpp"
#include "tw_cli/commands/issues.hpp"
#include "tw_cli/commands/patches.hpp"
#include "tw_cli/commands/pr.hpp"
#include "tw_cli/commands/project_channel.hpp"
#include "tw_cli/commands/repos.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace c = tw_cli::commands;
  const std::string_view text = tw_fuzz::as_text(data, size);

  if (auto committer = c::patches::parse_committer(text))
    TW_FUZZ_CHECK(std::count(text.begin(), text.end(), '|') == 3, "committer accepted without four parts");

  if (auto repo = c::project_channel::parse_repo_a_tag(text)) {
    TW_FUZZ_CHECK(repo->owner.size() == 64 && !repo->id.empty(), "coordinate parts out of shape");
    TW_FUZZ_CHECK(std::none_of(repo->owner.begin(), repo->owner.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; }),
                  "coordinate owner not lower case");
  }

  auto events = c::git::parse_events(text);
  if (!events) return 0;
  std::vector<c::issues::AssignmentEvent> notes;
  for (const auto& e : *events) {
    (void)c::repos::protection_rules_json(e);
    auto rebound = c::repos::build_updated_repo_announcement(e, c::repos::BindChannel{"8f14e45f-ceea-467f-a0e6-a3b2c4d5e6f7"});
    if (rebound) {
      const auto& tags = rebound->event.tags;
      auto bindings = std::count_if(tags.begin(), tags.end(), [](const auto& t) { return !t.empty() && t[0] == "tw-channel"; });
      TW_FUZZ_CHECK(bindings == 1 && tags.back()[0] == "tw-channel", "rebind does not leave one binding, last");
      TW_FUZZ_CHECK(tags.front()[0] == "d", "rewrite does not start with its d tag");
      TW_FUZZ_CHECK(rebound->created_at == e.created_at + 1, "rewrite is not one second after its head");
    }
    for (const auto& t : e.tags)
      if (t.size() >= 2 && t[0] == "a") (void)c::project_channel::parse_repo_a_tag(t[1]);
    notes.push_back({e.id, e.pubkey, e.tags, e.created_at});
  }
  const std::string issue(64, '1'), author(64, 'a'), owner(64, 'b');
  auto state = c::issues::reduce_assignment_operations(issue, author, owner, notes);
  for (const auto& a : state.assignees)
    TW_FUZZ_CHECK(state.latest_operation.count(a) == 1, "assigned without a latest operation");
  (void)c::pr::latest_owner_decision(*events, issue, owner, std::string(40, 'c'));
  return 0;
}
