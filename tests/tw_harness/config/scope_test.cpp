/*
 * Checks which session scope an event falls into, how scopes are labelled, the session-model text
 * added to a prompt, and how thread tags are read. The scope tests and the tag test share
 * tagged_event and ids in mixed case, because the two steps treat case differently:
 * parse_thread_tags returns a root as written, and SessionScope::derive lower-cases it.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "tw_harness/config/queue.hpp"
#include "tw_harness/config/scope.hpp"

namespace {

using namespace tw_harness::scope;
using tw_harness::queue::parse_thread_tags;
using platform::uuid::Uuid;

const Uuid kScopeChannel = *Uuid::parse("123e4567-e89b-12d3-a456-426614174000");
// 64 characters with an upper-case end, so that lower-casing shows when an event becomes its own
// root.
const std::string kOwnId = std::string(60, 'e') + "ABCD";
// Both spellings are the same 64 hex digits, 10 written out and 54 repeated; they differ only in
// case.
const std::string kRootUpper = "0A1B2C3D4E" + std::string(54, 'F');
const std::string kRootLower = "0a1b2c3d4e" + std::string(54, 'f');
const std::string kReply(64, 'b');

// The event is filled in by hand and not signed; its id matters because a message outside a thread
// roots at itself.
nostr::Event tagged_event(nostr::Tags tags) {
  nostr::Event e;
  e.id = kOwnId;
  e.kind = 9;
  e.tags = std::move(tags);
  return e;
}

TEST(SessionScope, Derive) {
  nostr::Tags thread = {{"e", kRootUpper, "", "root"}, {"e", kReply, "", "reply"}};
  struct Case {
    const char* name;
    SessionPolicy policy;
    bool dm;
    nostr::Tags tags;
    SessionScope expected;
  };
  // The direct-message flag and the channel policy are settled before the tags count: both give
  // the conversation although the event has a root. Under the thread policy a lone reply marker
  // makes the event replied to the root, while a lone root marker is no reply and the event roots
  // at itself.
  const Case cases[] = {
      {"dm under thread policy", SessionPolicy::Thread, true, thread, SessionScope::conversation(kScopeChannel)},
      {"channel policy", SessionPolicy::Channel, false, thread, SessionScope::conversation(kScopeChannel)},
      {"no e tags roots at itself", SessionPolicy::Thread, false, {},
       SessionScope::thread(kScopeChannel, std::string(60, 'e') + "abcd")},
      {"root lower-cased", SessionPolicy::Thread, false, thread, SessionScope::thread(kScopeChannel, kRootLower)},
      {"only a reply marker", SessionPolicy::Thread, false, {{"e", kReply, "", "reply"}},
       SessionScope::thread(kScopeChannel, kReply)},
      {"only a root marker", SessionPolicy::Thread, false, {{"e", kRootUpper, "", "root"}},
       SessionScope::thread(kScopeChannel, std::string(60, 'e') + "abcd")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SessionScope::derive(c.policy, kScopeChannel, c.dm, tagged_event(c.tags)), c.expected);
  }
  // Two events that differ only in the case of the root share one scope.
  nostr::Tags lower = {{"e", kRootLower, "", "root"}, {"e", kReply, "", "reply"}};
  auto a = SessionScope::derive(SessionPolicy::Thread, kScopeChannel, false, tagged_event(thread));
  auto b = SessionScope::derive(SessionPolicy::Thread, kScopeChannel, false, tagged_event(lower));
  EXPECT_EQ(a, b);
  // Equal scopes must also hash alike: a and b fill one place and the conversation the other, so
  // three entries leave two.
  std::unordered_set<SessionScope> set{a, b, SessionScope::conversation(kScopeChannel)};
  EXPECT_EQ(set.size(), 2u);
}

TEST(SessionScope, LabelsAndDebugForm) {
  // The label shows the first eight characters of the root; a shorter root, as on the next line,
  // is shown whole.
  EXPECT_EQ(SessionScope::thread(kScopeChannel, kRootLower).telemetry_label(), "thread:0a1b2c3d");
  EXPECT_EQ(SessionScope::thread(kScopeChannel, "abc").telemetry_label(), "thread:abc");
  EXPECT_EQ(SessionScope::conversation(kScopeChannel).telemetry_label(), "conversation");
  EXPECT_EQ(SessionScope::conversation(kScopeChannel).debug_string(),
            "Conversation { channel_id: 123e4567-e89b-12d3-a456-426614174000 }");
  EXPECT_EQ(SessionScope::thread(kScopeChannel, "ab").debug_string(),
            "Thread { channel_id: 123e4567-e89b-12d3-a456-426614174000, root_event_id: \"ab\" }");
  EXPECT_EQ(to_string(SessionPolicy::Channel), "channel");
  EXPECT_EQ(to_string(SessionPolicy::Thread), "thread");
}

TEST(SessionModel, Sections) {
  // The lengths pin the whole text in bytes, so any edit to a section needs a new number here.
  EXPECT_EQ(session_model_section(SessionPolicy::Channel).size(), 875u);
  EXPECT_EQ(session_model_section(SessionPolicy::Thread).size(), 973u);
  for (auto policy : {SessionPolicy::Channel, SessionPolicy::Thread}) {
    std::string_view section = session_model_section(policy);
    EXPECT_TRUE(section.starts_with("## Session Model\n\nYou are one "));
    EXPECT_TRUE(section.ends_with("has it handled.\n"));
    EXPECT_NE(section.find("When a human references work \"you\" are doing in another channel"),
              std::string_view::npos);
    std::string out = append_session_model(policy, "Base prompt.\n\n  \n");
    // The blanks and line ends after "prompt." are trimmed and replaced by one empty line, and the
    // section loses its own last line end.
    EXPECT_EQ(out, "Base prompt.\n\n" + std::string(section.substr(0, section.size() - 1)));
    EXPECT_TRUE(out.ends_with("handled."));
  }
  EXPECT_NE(session_model_section(SessionPolicy::Channel)
                .find("Threads within a channel share that channel's session."),
            std::string_view::npos);
  EXPECT_NE(session_model_section(SessionPolicy::Thread)
                .find("or a sibling channel thread, that work belongs to a different session"),
            std::string_view::npos);
}

TEST(ThreadTags, Parse) {
  // A "p" without a value is skipped and an upper-case "P" is another tag. A key mentioned twice
  // is listed twice, since duplicates are kept.
  auto tags = parse_thread_tags(tagged_event({{"p"},
                                       {"P", "K1"},
                                       {"p", "K2", "wss://relay"},
                                       {"e", kRootUpper, "", "root"},
                                       {"p", "K2"},
                                       {"e", kReply, "", "reply"}}));
  EXPECT_EQ(tags.mentioned_pubkeys, (std::vector<std::string>{"K2", "K2"}));
  EXPECT_EQ(tags.root, kRootUpper);
  EXPECT_EQ(tags.parent, kReply);

  // A root marker alone does not make a reply, so both fields stay empty; a reply marker alone,
  // below, fills both with the same id.
  auto lone_root = parse_thread_tags(tagged_event({{"e", kRootUpper, "", "root"}}));
  EXPECT_EQ(lone_root.root, std::nullopt);
  EXPECT_EQ(lone_root.parent, std::nullopt);
  auto lone_reply = parse_thread_tags(tagged_event({{"e", kReply, "", "reply"}}));
  EXPECT_EQ(lone_reply.root, kReply);
  EXPECT_EQ(lone_reply.parent, kReply);
}

}  // namespace
