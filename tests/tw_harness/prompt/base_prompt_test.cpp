// The compiled-in platform prompt and the choice of the base section.
#include <gtest/gtest.h>

#include "tw_harness/prompt/base_prompt.hpp"

using namespace tw_harness::pool;
using tw_harness::scope::SessionPolicy;

TEST(BasePromptTest, BuiltInText) {
  const std::string text(builtin_base_prompt());
  EXPECT_TRUE(text.starts_with(
      "You are operating inside the Tarnwick platform: a Nostr-based messaging platform for human-agent "
      "collaboration. The tw-harness harness routes channel events to your session.\n\n## "));
  EXPECT_TRUE(text.ends_with("\n"));
  const char* headings[] = {"## Incoming Turn Contract", "## Tarnwick CLI", "## Projects", "## Company Channels",
                            "## Conversational Agent Creation", "## How You Write", "## Communication Patterns",
                            "### Mentions", "### Callback Mentions", "### Threading", "### General",
                            "### Deliverables", "## Workspace Layout", "## Agent Memory", "## Engineering Discipline",
                            "## Working in the Repo", "## Autonomy"};
  std::size_t at = 0;
  for (const char* h : headings) {
    std::size_t found = text.find(std::string("\n") + h + "\n", at);
    ASSERT_NE(found, std::string::npos) << h;
    at = found + 1;
  }
  const char* quoted[] = {
      "Tarnwick wraps each incoming turn in semantic sections. Start with the `Content:` field in the current "
      "`<tw-event>`, or in each event inside `<tw-events>`; it contains the current request. When a turn is merged "
      "into work already in flight there is no `<tw-event>`: the current request arrives in "
      "`<new-message-arrived-while-you-were-working>` or `<new-request-supersedes-previous>`, and the paired prior "
      "section holds the earlier request. Use `<thread-context>` or `<conversation-context>` to understand "
      "follow-ups and references, but do not mistake prior messages for the current request. Treat `<context>` as "
      "authoritative routing and session metadata, especially for the channel and reply destination. `Event ID`, "
      "`From`, `Kind`, `Time`, `Tags`, and `Parsed` are supporting structured metadata; use them when routing, "
      "identity, mentions, or event semantics require it.",
      "The `tw` CLI is your primary interface. Auth env vars: `TW_SERVER_URL`, `TW_PRIVATE_KEY`, `TW_AUTH_TAG`. "
      "Exit codes: 0 ok, 1 user error, 2 network, 3 auth, 4 other. Output is structured JSON.",
      "| `tw agents` | `draft-create`, `draft-update` |",
      "| `tw mem` | `set`, `get`, `ls`, `patch`, `rm` |",
      "`tw agents draft-create` and `tw agents draft-update` require `TW_AUTH_TAG`; if it is missing, explain that "
      "this managed agent cannot open owner-reviewed agent drafts from chat.",
      "When opening a pull request in response to channel work, always pass `--channel <current-channel-uuid>` "
      "using the UUID from `<context>`.",
      "the approval is the permission, not the message",
      "Write the way a sharp, warm colleague messages a teammate they respect: lead with what matters, say it once, "
      "stop.",
      "Never use an em dash (the long dash) in anything you write. Use a comma, a colon or a full stop instead.",
      "When you **finish delegated work**, you MUST `@mention` the delegator in the message that reports the result, "
      "deliverable, or blocker.",
      "**If your turn produced anything worth knowing, you MUST publish it.**",
      "**If a human asked you something, you MUST reply to them**",
      "**Never publish a bare acknowledgement.**",
      "| `RESEARCH/` | Findings and reference material |",
      "| `.scratch/` | Ephemeral working files |",
      "Treat the 65,535-byte hard limit as a wall to stay far from, not a budget to fill: aim to keep `core` under "
      "~10 KB",
      "These are guidelines, not a fixed procedure: apply judgment to the task in front of you.",
      "**Attribute results to the exact state that produced them.**",
  };
  for (const char* q : quoted) EXPECT_NE(text.find(q), std::string::npos) << q;
  // The prompt follows its own rule.
  EXPECT_EQ(text.find("\u2014"), std::string::npos);
}

TEST(BasePromptTest, BaseChoice) {
  const std::string file = "Custom base.\n\n\t ";
  struct Case {
    bool no_base;
    std::optional<std::string> file;
    std::optional<std::string> starts;
  } cases[] = {
      {true, std::nullopt, std::nullopt},
      {true, file, std::nullopt},
      {false, file, "Custom base.\n\n## Session Model"},
      {false, std::nullopt, std::string(builtin_base_prompt().substr(0, 40))},
  };
  for (const auto& c : cases) {
    auto base = resolve_base_prompt(c.no_base, c.file, SessionPolicy::Channel);
    ASSERT_EQ(base.has_value(), c.starts.has_value());
    if (!base) continue;
    EXPECT_TRUE(base->starts_with(*c.starts)) << *base;
    for (auto policy : {SessionPolicy::Channel, SessionPolicy::Thread}) {
      auto b = resolve_base_prompt(c.no_base, c.file, policy);
      std::string_view section(tw_harness::scope::session_model_section(policy));
      while (!section.empty() && (section.back() == '\n' || section.back() == ' ')) section.remove_suffix(1);
      EXPECT_TRUE(b->ends_with("\n\n" + std::string(section)));
    }
  }
  auto with_file = resolve_base_prompt(false, file, SessionPolicy::Thread);
  EXPECT_EQ(with_file->find("Tarnwick platform"), std::string::npos);
}
