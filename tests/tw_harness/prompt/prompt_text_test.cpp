// Prompt text: event blocks, labels, one-line texts, slash commands, context
// lines, project homes and whole prompts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "nostr/nip19.hpp"
#include "tw_harness/prompt/prompt_text.hpp"

using namespace tw_harness::queue;
using tw_harness::prompt_project::pick_authoritative_project_home;
using json = nlohmann::json;

namespace {

// The same channel as a typed id for the calls and, in kCh, as text for the expected output, so
// the two must be changed together.
const auto kTextChannel = *platform::uuid::Uuid::parse("0f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
const std::string kCh = "0f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string kAlice = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
// These keys and ids are one digit repeated 64 times, which gives them the right length and lets a
// failed comparison show at once which one was printed.
const std::string kBot(64, 'b');
const std::string kRoot(64, 'e');
const std::string kParent(64, 'f');

// The parse result is dereferenced unchecked, so pass only hex that from_hex accepts. The tests
// use it with kAlice alone.
std::string npub(const std::string& hex) { return nostr::nip19::encode_npub(*nostr::PublicKey::from_hex(hex)); }

// The id is the first character repeated 64 times, not a hash of the event, and there is no
// signature, so these events suit only code that does not verify them. The default time is
// 2025-01-02T03:04:05 UTC, which the golden text in the first test spells out.
nostr::Event ev(std::string id_char, nostr::Tags tags = {}, std::string content = "hello", std::string author = kAlice,
                std::uint64_t created_at = 1735787045) {
  nostr::Event e;
  e.id = std::string(64, id_char[0]);
  e.pubkey = author;
  e.created_at = created_at;
  e.kind = 9;
  e.tags = std::move(tags);
  e.content = std::move(content);
  return e;
}

// Every event gets the prompt tag "mention", which shows up in the expected headings. The vectors
// are taken by value and moved from, so a test can put the same event in several batches.
FlushBatch batch_of(std::vector<nostr::Event> events, std::vector<nostr::Event> cancelled = {},
                    std::optional<CancelMode> mode = std::nullopt,
                    SessionScope scope = SessionScope::conversation(kTextChannel)) {
  FlushBatch b{{}, {}, scope, kTextChannel, mode};
  for (auto& e : events) b.events.push_back({std::move(e), "mention", {}});
  for (auto& e : cancelled) b.cancelled_events.push_back({std::move(e), "mention", {}});
  return b;
}

// The values are a display name, a second name used when the first is absent, and a flag that
// marks an agent. The map has to stay below kAlice and kBot, because globals in one file are
// initialized in the order they are defined.
const ProfileLookup kProfiles = {
    {kAlice, {"Alice", std::nullopt, false}},
    {kBot, {"Helper Bot", std::nullopt, true}},
    {std::string(64, 'c'), {std::nullopt, "carol@example.org", true}},
};

}  // namespace

TEST(EventBlockTest, Lines) {
  // With a name the channel line reads "general (#id)"; without one it is the bare id. The content
  // keeps its line break and its angle brackets, as an event block does not escape them.
  const std::string block_head = "Event ID: " + std::string(64, 'a') + "\nChannel: general (#" + kCh +
                                 ")\nKind: 9\nFrom: Alice (npub: " + npub(kAlice) + ", hex: " + kAlice +
                                 ")\nTime: 2025-01-02T03:04:05+00:00\nContent: line1\nline2 <raw>";
  auto e = ev("a", {}, "line1\nline2 <raw>");
  // An event without thread or mention tags ends at its Tags line, with no Parsed line after it.
  EXPECT_EQ(format_event_block(kTextChannel, "general", e, &kProfiles), block_head + "\nTags: []");

  // Thread reply with parent != root and two mentions of the same key.
  auto r = ev("a", {{"e", kRoot, "", "root"}, {"e", kParent, "", "reply"}, {"p", kBot}, {"p", kBot}}, "x");
  std::string block = format_event_block(kTextChannel, std::nullopt, r, &kProfiles);
  EXPECT_NE(block.find("\nChannel: " + kCh + "\n"), std::string::npos);
  // The key is tagged twice and listed twice: mentions are not reduced to distinct keys.
  EXPECT_TRUE(block.ends_with("\nParsed: parent=" + kParent + ", root=" + kRoot + ", mentions=[Helper Bot (" + kBot +
                              "), Helper Bot (" + kBot + ")]"))
      << block;
  EXPECT_NE(block.find("\nTags: [[\"e\",\"" + kRoot + "\",\"\",\"root\"],"), std::string::npos);

  // Parent equal to the root shows only the root; no profiles: npub and hex.
  auto same = ev("a", {{"e", kRoot, "", "root"}, {"e", kRoot, "", "reply"}});
  block = format_event_block(kTextChannel, std::nullopt, same, nullptr);
  EXPECT_TRUE(block.ends_with("\nParsed: root=" + kRoot)) << block;
  // Without a profile the npub takes the place of the name, and only the hex key is in the
  // parentheses.
  EXPECT_NE(block.find("\nFrom: " + npub(kAlice) + " (hex: " + kAlice + ")\n"), std::string::npos);

  // A time outside the calendar is shown as seconds.
  auto far = ev("a", {}, "x", kAlice, 9000000000000000000ull);
  EXPECT_NE(format_event_block(kTextChannel, std::nullopt, far, nullptr).find("\nTime: 9000000000000000000\n"),
            std::string::npos);
}

TEST(EventBlockTest, LabelsAndActors) {
  // The first profile has a display name of blanks only, which counts as absent, so the second
  // name is used. The other has 100 characters, and the label is cut to 64 without an ellipsis.
  ProfileLookup p = {
      {kAlice, {"   ", "alice@example.org", false}},
      {kBot, {std::string(100, 'x'), std::nullopt, true}},
  };
  // The blanks around the key are trimmed before the lookup.
  EXPECT_EQ(resolve_prompt_label("  " + std::string(kAlice) + " ", &p), "alice@example.org");
  EXPECT_EQ(resolve_prompt_label(kBot, &p), std::string(64, 'x'));
  EXPECT_EQ(resolve_prompt_label(kBot, nullptr), std::nullopt);
  // A key that is not in the map gives no label, just as a missing map does. The caller then has
  // to fall back, as format_prompt_actor does with the bare key.
  EXPECT_EQ(resolve_prompt_label(std::string(64, '9'), &p), std::nullopt);
  EXPECT_EQ(format_prompt_actor(kBot, nullptr), kBot);
  EXPECT_EQ(format_prompt_actor(kAlice, &p), "alice@example.org (" + kAlice + ")");
}

// Line breaks and the blanks around them become one space, and a text with nothing else gives no
// value. The ellipsis comes on top of the limit: 70 letters with a limit of 64 give 64 letters and
// the ellipsis, while exactly 64 stay as they are. The limit counts characters, not bytes: the
// accented letter takes two bytes in UTF-8, yet two of them fit a limit of 2.
TEST(EventBlockTest, CollapsePromptLine) {
  struct Case {
    std::string text;
    std::size_t max;
    std::optional<std::string> out;
  } cases[] = {
      {"one\n\n\r\n  \rtwo  ", 64, "one two"},
      {std::string(70, 'a'), 64, std::string(64, 'a') + "\u2026"},
      {std::string(64, 'a'), 64, std::string(64, 'a')},
      {"\n \r\n  ", 64, std::nullopt},
      {"\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(collapse_prompt_line(c.text, c.max), c.out) << c.text;
}

// A turn counts as agents only when the author and each mentioned key are known to be agents. One
// key without a profile, or no profiles at all, makes it human-facing, so missing data leads to
// the human case.
TEST(EventBlockTest, HumanFacing) {
  const std::string carol(64, 'c');
  // This key has no entry in kProfiles, unlike the one above, which is marked as an agent.
  const std::string unknown(64, 'd');
  struct Case {
    std::string author;
    std::vector<std::string> mentions;
    bool with_profiles;
    bool human;
  } cases[] = {
      {kBot, {}, true, false},
      {kBot, {carol}, true, false},
      {kBot, {carol, unknown}, true, true},
      {kBot, {kAlice}, true, true},
      {kAlice, {kBot}, true, true},
      {kBot, {}, false, true},
      {" " + kBot.substr(0, 60) + "BBBB", {}, true, false},  // trimmed and lower-cased
  };
  for (const auto& c : cases)
    EXPECT_EQ(turn_is_human_facing(c.author, c.mentions, c.with_profiles ? &kProfiles : nullptr), c.human);
}

// Mentions in front of the command are skipped, and the rest is returned from the slash on,
// trailing blank included. An unlisted mention is skipped as one word, so "@someone /compact"
// works but "@Other Person /compact" leaves "Person" in front. "@Helper Bot" is skipped whole
// because the name is in the list.
TEST(EventBlockTest, SlashCommands) {
  const std::vector<std::string> names = {"Helper Bot", "bot", "x"};
  struct Case {
    std::string content;
    std::optional<std::string> out;
  } cases[] = {
      {"/compact ", "/compact "},
      {"  /review this now", "/review this now"},
      {"@bot /compact", "/compact"},
      {"@someone /compact", "/compact"},
      {"@Helper Bot /compact", "/compact"},
      {"@Other Person /compact", std::nullopt},
      {"nostr:npub1abcdef /compact", "/compact"},
      {"nostr:nprofile1qqqq @bot  /x y", "/x y"},
      {"/ compact", std::nullopt},
      {"/-x", std::nullopt},
      {"/", std::nullopt},
      {"@", std::nullopt},
      {"please /compact", std::nullopt},
      {"@bot", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(slash_command_for_batch(batch_of({ev("a", {}, c.content)}), names), c.out) << c.content;
  // A command counts only when its event is alone in the batch. A second event or a cancelled one
  // turns it off, even though the first event is a command.
  EXPECT_EQ(slash_command_for_batch(batch_of({ev("a", {}, "/x"), ev("b", {}, "/y")}), names), std::nullopt);
  EXPECT_EQ(slash_command_for_batch(batch_of({ev("a", {}, "/x")}, {ev("b")}), names), std::nullopt);
}

// A single line follows the label directly, while several lines go below it with an indent of two
// spaces, and a blank line between them stays without indent. Windows line ends and U+2028 count
// as line breaks. The 600 letters are cut to 500 plus an ellipsis, and angle brackets and
// ampersands are escaped.
TEST(ContextLinesTest, Description) {
  struct Case {
    std::optional<std::string> description;
    std::string out;
  } cases[] = {
      {"first\n\nthird", "\nDescription:\n  first\n\n  third"},
      {"\n  \n\t\n", ""},
      {std::string(600, 'd'), "\nDescription: " + std::string(500, 'd') + "\u2026"},
      {"a <b> & c   ", "\nDescription: a &lt;b&gt; &amp; c"},
      {"one\r\ntwo\u2028three  \n", "\nDescription:\n  one\n  two\n  three"},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    PromptChannelInfo info{"general", "stream", c.description, std::nullopt};
    std::string out;
    // The function adds to what the string already holds, so each case starts with an empty one.
    // With no info, or a blank description, it adds nothing.
    append_channel_description(out, &info);
    EXPECT_EQ(out, c.out);
  }
  std::string none;
  append_channel_description(none, nullptr);
  EXPECT_EQ(none, "");
}

TEST(ContextLinesTest, ProjectHome) {
  // The project's values are name, slug, owner, coordinate, repository owner and repository id.
  // The line break in the name must come out as a space, since the name has to fit on the one
  // Project line.
  PromptChannelInfo info{"general", "stream", std::nullopt,
                         PromptProjectInfo{"Big\nProject", "big", kAlice, "30621:" + kAlice + ":big", kBot, "repo-1"}};
  std::string out;
  append_project_home(out, &info, kTextChannel);
  // The channel id in both commands comes from the last argument, as the info holds none. The
  // ellipses inside the quotes are literal parts of the text, not signs of a cut.
  EXPECT_EQ(out, "\nProject: Big Project\nProject slug: big\nProject owner: " + kAlice +
                     "\nProject coordinate: 30621:" + kAlice + ":big\nDefault repository: repo-1 (owner " + kBot +
                     ")\nThis channel is that project's home. Tasks, repositories, and files created here belong to "
                     "this project. Do not run `tw projects create`. Create a repository with `tw repos create --id "
                     "<id> --name \"\u2026\" --channel " + kCh + "`. Create tasks with `tw issues create --channel " +
                     kCh + " --subject \"\u2026\" --content \"\u2026\"`.");
  // A name of 200 letters is cut to 160 plus an ellipsis.
  info.project->name = std::string(200, 'n');
  out.clear();
  append_project_home(out, &info, kTextChannel);
  EXPECT_NE(out.find("\nProject: " + std::string(160, 'n') + "\u2026\n"), std::string::npos);
  info.project.reset();
  out.clear();
  append_project_home(out, &info, kTextChannel);
  EXPECT_EQ(out, "");
}

namespace {

// The channel given here becomes the first tw-channel tag, and one passed in extra_tags comes
// after it. The "shadowed" repository below depends on that order.
json repo(const std::string& owner, const std::string& id, const std::string& channel, json extra_tags = json::array(),
          bool unlisted = false) {
  // json::array is needed here: in a plain brace list, pairs that start with a string would become
  // an object with the keys "d" and "tw-channel" instead of a list of tags.
  json tags = json::array({{"d", id}, {"tw-channel", channel}});
  for (auto& t : extra_tags) tags.push_back(t);
  if (unlisted) tags.push_back({"tw-visibility", "unlisted"});
  return {{"kind", 30617}, {"pubkey", owner}, {"tags", tags}};
}

// No channel tag is added, so a project belongs to a channel only through extra_tags. The "a"
// value is used exactly as given, which lets a case pass a malformed one.
json project(const std::string& owner, const std::string& slug, const std::string& a_value,
             json extra_tags = json::array(), bool unlisted = false) {
  json tags = json::array({{"d", slug}, {"name", "Proj " + slug}, {"a", a_value}});
  for (auto& t : extra_tags) tags.push_back(t);
  if (unlisted) tags.push_back({"tw-visibility", "unlisted"});
  return {{"kind", 30621}, {"pubkey", owner}, {"tags", tags}};
}

}  // namespace

TEST(ProjectHomeTest, PickAuthoritative) {
  const std::string other_channel = "11111111-2222-4333-8444-555555555555";
  const std::string maint(64, 'a');
  const json here = json::array({{"tw-channel", kCh}});
  // The maintainer key of "lib" is put together from two pieces but equals kAlice in full. That is
  // why her project may use this repository although another key published it.
  const json repos = json::array({
      repo(kAlice, "app", kCh),
      repo(maint, "lib", kCh, json::array({{"maintainers", kAlice.substr(0, 60) + "1798"}})),
      repo(kBot, "theirs", kCh),
      repo(kAlice, "elsewhere", other_channel),
      repo(kAlice, "shadowed", other_channel, json::array({{"tw-channel", kCh}})),
      repo(kAlice, "a:b:c", kCh),
  });
  // A case without a slug expects no home at all. For a home, the project and its repository must
  // both be in the channel, and the project's author must own or maintain the repository. Two
  // projects that qualify cancel each other out, unless one of them is unlisted and so does not
  // take part.
  struct Case {
    const char* name;
    std::vector<json> projects;
    std::optional<std::string> slug;
    // Most cases use the repository "app", so only those that expect another one name it. The
    // value is not read when no home is expected.
    std::string repo_id = "app";
  } cases[] = {
      {"owner's repository", {project(kAlice, "p1", "30617:" + kAlice + ":app", here)}, "p1"},
      {"maintained repository", {project(kAlice, "p1", "30617:" + maint + ":lib", here)}, "p1", "lib"},
      {"repository of someone else", {project(kAlice, "p1", "30617:" + kBot + ":theirs", here)}, std::nullopt},
      {"repository of another channel", {project(kAlice, "p1", "30617:" + kAlice + ":elsewhere", here)}, std::nullopt},
      {"first tw-channel of a repository decides", {project(kAlice, "p1", "30617:" + kAlice + ":shadowed", here)}, std::nullopt},
      {"any tw-channel of a project counts",
       {project(kAlice, "p1", "30617:" + kAlice + ":app", json::array({{"tw-channel", other_channel}, {"tw-channel", kCh}}))},
       "p1"},
      {"ambiguous", {project(kAlice, "p1", "30617:" + kAlice + ":app", here), project(kAlice, "p2", "30617:" + kAlice + ":app", here)}, std::nullopt},
      {"unlisted one ignored",
       {project(kAlice, "p1", "30617:" + kAlice + ":app", here, true), project(kAlice, "p2", "30617:" + kAlice + ":app", here)},
       "p2"},
      {"identifier with colons", {project(kAlice, "p1", "30617:" + kAlice + ":a:b:c", here)}, "p1", "a:b:c"},
      {"space before the kind", {project(kAlice, "p1", " 30617:" + kAlice + ":app", here)}, std::nullopt},
      {"no channel tag", {project(kAlice, "p1", "30617:" + kAlice + ":app")}, std::nullopt},
  };
  std::vector<json> repo_list(repos.begin(), repos.end());
  for (const auto& c : cases) {
    auto home = pick_authoritative_project_home(c.projects, repo_list, kCh);
    // This stops the test on a mismatch, so the values below are dereferenced only when both
    // exist.
    ASSERT_EQ(home.has_value(), c.slug.has_value()) << c.name;
    if (!home) continue;
    EXPECT_EQ(home->slug, *c.slug) << c.name;
    EXPECT_EQ(home->name, "Proj " + *c.slug) << c.name;
    EXPECT_EQ(home->owner, kAlice) << c.name;
    // The coordinate is the project's kind, author and slug joined by colons, not the "a" value,
    // which names the repository.
    EXPECT_EQ(home->coordinate, "30621:" + kAlice + ":" + *c.slug) << c.name;
    EXPECT_EQ(home->default_repo_id, c.repo_id) << c.name;
  }
}

TEST(FormatPromptTest, ChannelConversationGolden) {
  PromptChannelInfo info{"general", "stream", "About us", std::nullopt};
  auto e = ev("a", {{"t", "x"}});
  PromptInputs in;
  in.channel_info = &info;
  // The standing sections count as part of the system prompt here, so only the context and the
  // event are left.
  in.standing_in_system_prompt = true;
  auto blocks = format_prompt(batch_of({e}), in);
  ASSERT_EQ(blocks.size(), 2u);
  // The event has no "e" tag, so it is a top-level message and the reply instruction names its own
  // id, 64 times "a", as the root of a new thread.
  EXPECT_EQ(blocks[0], "<context>\nScope: channel\nSession scope: channel\nChannel: general (#" + kCh +
                           ")\nDescription: About us\nHint: Use `tw messages get --channel " + kCh +
                           "` for recent messages if needed.\nIMPORTANT: This is a new top-level message. For ordinary "
                           "replies in this turn, use `--reply-to " + std::string(64, 'a') +
                           "` on `tw messages send` \u2014 the triggering message is the thread root. Do NOT reply into "
                           "any other (older) thread. If the human explicitly asks for a channel-root, top-level, or "
                           "broadcast post, send that message without `--reply-to`.\n</context>");
  // A lone event has the prompt tag as an attribute and gets no numbered heading.
  EXPECT_EQ(blocks[1], "<tw-event type=\"mention\">\n" + format_event_block(kTextChannel, "general", e, nullptr) +
                           "\n</tw-event>");
  EXPECT_NE(blocks[1].find("\nTags: [[\"t\",\"x\"]]"), std::string::npos);
}

TEST(FormatPromptTest, ThreadsDmsAndHints) {
  PromptChannelInfo stream{"general", "stream", std::nullopt, std::nullopt};
  // The description is there to show that a direct message prompt leaves it out, as checked near
  // the end of this test.
  PromptChannelInfo dm{"dm", "dm", "ignored", std::nullopt};
  // Root and parent differ, so the expected text shows which of the two each line takes: in a
  // channel, the reply instruction and the fetch command both use the root.
  auto reply = ev("a", {{"e", kRoot, "", "root"}, {"e", kParent, "", "reply"}, {"p", kBot}});
  // Thread view in a channel: root, parent, hint 3, reply into the thread.
  PromptInputs in;
  in.channel_info = &stream;
  in.standing_already_delivered = true;
  auto blocks = format_prompt(batch_of({reply}), in);
  // "Scope" follows the event, which is in a thread, while "Session scope" follows the batch,
  // which covers the whole channel. The two can differ.
  EXPECT_EQ(blocks[0], "<context>\nScope: thread\nSession scope: channel\nChannel: general (#" + kCh +
                           ")\nThread root: " + kRoot + "\nParent: " + kParent +
                           "\nUse `tw messages thread --channel " + kCh + " --event " + kRoot +
                           "` to fetch thread context.\nIMPORTANT: For ordinary replies in this turn, use `--reply-to " +
                           kRoot +
                           "` on `tw messages send` so the conversation stays threaded. If the human explicitly asks "
                           "for a channel-root, top-level, or broadcast post, send that message without `--reply-to`. "
                           "If the requested destination is ambiguous, ask before sending.\n</context>");

  // Hints in a thread view.
  ThreadContext full{true, false, 2, {{std::string(64, '1'), kAlice, "2025-01-01T00:00:00+00:00", "root <msg>"}}};
  ThreadContext partial = full;
  partial.truncated = true;
  ConversationContext full_ctx = full, partial_ctx = partial;
  auto other_thread = ev("b", {{"e", std::string(64, '7'), "", "root"}, {"e", std::string(64, '7'), "", "reply"}});
  // The hint depends on three things: whether context is included, whether earlier context was
  // delivered, and which threads the batch touches. With included context the advice to use the
  // command is left out only when the context is complete, nothing was delivered before and one
  // thread is involved. The line break that ends the third expected hint checks that nothing
  // follows it.
  struct HintCase {
    const ConversationContext* ctx;
    bool delivered;
    std::vector<nostr::Event> events;
    std::string hint;
  } hints[] = {
      {nullptr, false, {reply}, "\nUse `tw messages thread"},
      {nullptr, true, {reply}, "\nEarlier thread context is already available in this session."},
      {&full_ctx, false, {reply}, "\nThread context included below.\n"},
      {&full_ctx, true, {reply}, "\nThread context included below. Use"},
      {&partial_ctx, false, {reply}, "\nThread context included below. Use"},
      {&full_ctx, false, {other_thread, reply}, "\nThread context included below. Use"},
  };
  for (const auto& h : hints) {
    PromptInputs x = in;
    x.conversation = h.ctx;
    x.earlier_context_delivered = h.delivered;
    auto b = format_prompt(batch_of(h.events), x);
    // The hint is searched for rather than compared as a whole, because the rest of the context
    // block is covered by the golden text above.
    EXPECT_NE(b[0].find(h.hint), std::string::npos) << h.hint << "\n" << b[0];
  }
  PromptInputs with_ctx = in;
  with_ctx.conversation = &partial_ctx;
  with_ctx.profiles = &kProfiles;
  auto ctx_blocks = format_prompt(batch_of({reply}), with_ctx);
  ASSERT_EQ(ctx_blocks.size(), 3u);
  // The author is shown by name and key, and the message text keeps its angle brackets, unlike a
  // channel description.
  EXPECT_EQ(ctx_blocks[1], "<thread-context included=\"1\" total=\"2\" truncated=\"true\">\n[1] Alice (" + kAlice +
                               ") (2025-01-01T00:00:00+00:00): root <msg>\n</thread-context>");

  // A thread scope whose last event has no root: the scope's root and the new-thread instruction.
  auto top = ev("c");
  auto tb = format_prompt(batch_of({top}, {}, std::nullopt, SessionScope::thread(kTextChannel, kRoot)), in);
  EXPECT_NE(tb[0].find("Session scope: thread\n"), std::string::npos);
  EXPECT_NE(tb[0].find("\nThread root: " + kRoot + "\n"), std::string::npos);
  EXPECT_NE(tb[0].find("This is a new top-level message. For ordinary replies in this turn, use `--reply-to " +
                       std::string(64, 'c')),
            std::string::npos);

  // Direct messages: no reply instruction outside a thread, the last event's id inside one.
  PromptInputs d = in;
  d.channel_info = &dm;
  auto dm_top = format_prompt(batch_of({top}), d);
  EXPECT_EQ(dm_top[0], "<context>\nScope: dm\nSession scope: dm conversation\nChannel: dm (#" + kCh +
                           ")\nUse `tw messages get --channel " + kCh + "` for conversation context.\n</context>");
  auto dm_thread = format_prompt(batch_of({reply}), d);
  EXPECT_NE(dm_thread[0].find("\nThread root: " + kRoot + "\nParent: " + kParent), std::string::npos);
  EXPECT_NE(dm_thread[0].find("`--reply-to " + std::string(64, 'a') + "`"), std::string::npos);
  EXPECT_EQ(dm_thread[0].find("Description"), std::string::npos);

  // An agent writing to agents only: no reply instruction.
  auto bot_msg = ev("d", {{"p", std::string(64, 'c')}}, "hi", kBot);
  PromptInputs agents = in;
  // Without profiles every key would count as human, and the instruction would be there.
  agents.profiles = &kProfiles;
  EXPECT_EQ(format_prompt(batch_of({bot_msg}), agents)[0].find("IMPORTANT"), std::string::npos);
  // The mentioned key has no profile, so it may be a human, and the instruction comes back.
  auto bot_to_unknown = ev("d", {{"p", std::string(64, '9')}}, "hi", kBot);
  EXPECT_NE(format_prompt(batch_of({bot_to_unknown}), agents)[0].find("IMPORTANT"), std::string::npos);
}

TEST(FormatPromptTest, SeveralAndCancelledEvents) {
  PromptInputs in;
  in.standing_already_delivered = true;
  auto a = ev("a");
  auto b = ev("b");
  auto c = ev("c");
  auto plain = format_prompt(batch_of({a, b}), in);
  ASSERT_EQ(plain.size(), 2u);
  // Two or more events share one section with a count, and each gets a numbered heading with its
  // prompt tag. No channel info is set, so the blocks show the bare channel id.
  EXPECT_EQ(plain[1], "<tw-events count=\"2\">\n--- Event 1 (mention) ---\n" + format_event_block(kTextChannel, std::nullopt, a, nullptr) +
                          "\n\n--- Event 2 (mention) ---\n" + format_event_block(kTextChannel, std::nullopt, b, nullptr) +
                          "\n</tw-events>");
  // A batch with cancelled events but no mode is worded like Steer. Only Supersede has section
  // names and a note of its own.
  struct Case {
    std::optional<CancelMode> mode;
    const char* earlier;
    const char* now;
    const char* note_start;
  } cases[] = {
      {CancelMode::Steer, "what-you-were-working-on", "new-message-arrived-while-you-were-working",
       "Note: A new message arrived while you were working."},
      {std::nullopt, "what-you-were-working-on", "new-message-arrived-while-you-were-working",
       "Note: A new message arrived while you were working."},
      {CancelMode::Supersede, "previous-request-interrupted-before-completion", "new-request-supersedes-previous",
       "Note: The previous request was interrupted. Please address the new request.\nIf the new request"},
  };
  for (const auto& k : cases) {
    auto one = format_prompt(batch_of({c}, {a}, k.mode), in);
    // The blocks are the context, the cancelled events, the new events and the closing note, in
    // that order.
    ASSERT_EQ(one.size(), 4u);
    // Here even a single event has its numbered heading, and the section has no count attribute.
    // The count appears from two events on, as the batch with b and c shows.
    EXPECT_EQ(one[1], std::string("<") + k.earlier + ">\n--- Event 1 (mention) ---\n" +
                          format_event_block(kTextChannel, std::nullopt, a, nullptr) + "\n</" + k.earlier + ">");
    EXPECT_EQ(one[2], std::string("<") + k.now + ">\n--- Event 1 (mention) ---\n" +
                          format_event_block(kTextChannel, std::nullopt, c, nullptr) + "\n</" + k.now + ">");
    EXPECT_TRUE(one[3].starts_with(k.note_start)) << one[3];
    auto two = format_prompt(batch_of({b, c}, {a}, k.mode), in);
    EXPECT_TRUE(two[2].starts_with(std::string("<") + k.now + " count=\"2\">\n")) << two[2];
  }
  // Attribute values are escaped, tags are not.
  FlushBatch odd = batch_of({a});
  odd.events[0].prompt_tag = "a&b<c>\"d\"";
  EXPECT_TRUE(format_prompt(odd, in)[1].starts_with("<tw-event type=\"a&amp;b&lt;c&gt;&quot;d&quot;\">\n"));
  // With no new and no cancelled events there is no prompt at all, not even the context block.
  EXPECT_TRUE(format_prompt(FlushBatch{{}, {}, SessionScope::conversation(kTextChannel), kTextChannel, std::nullopt}, in).empty());
}

TEST(FormatPromptTest, StandingSections) {
  // An empty string gives no section, but one of blanks only gives a section with an empty body,
  // as the third value shows. The memory text loses its label line, and the canvas is already
  // framed and stays as it is, so six values make four sections.
  StandingContext s{"base text  \n", "", "   ", "[Agent Memory: core]\nI am me", "", "<channel-canvas>\nc\n</channel-canvas>"};
  auto sections = s.sections();
  EXPECT_EQ(sections, (std::vector<std::string>{"<base>\nbase text\n</base>", "<agent-instructions>\n\n</agent-instructions>",
                                                "<core-memory>\nI am me\n</core-memory>",
                                                "<channel-canvas>\nc\n</channel-canvas>"}));
  // Either flag is enough to leave the standing sections out; they are sent only when both are
  // false.
  struct Case {
    bool in_system, delivered;
    bool first;
  } cases[] = {{false, false, true}, {true, false, false}, {false, true, false}, {true, true, false}};
  for (const auto& c : cases) {
    PromptInputs in;
    in.standing = s;
    in.standing_in_system_prompt = c.in_system;
    in.standing_already_delivered = c.delivered;
    auto blocks = format_prompt(batch_of({ev("a")}), in);
    EXPECT_EQ(blocks.front() == sections.front(), c.first);
    // The four standing sections come before the context and the event, which makes six blocks.
    // Without them the two others remain.
    EXPECT_EQ(blocks.size(), c.first ? 6u : 2u);
  }
}
