// Long-form note records without a relay: slugs, addresses, reading an
// event into a snapshot, the printed form, the builders and the orderings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../test_util.hpp"
#include "nostr/nip19.hpp"
#include "support/factories.hpp"
#include "tw_cli/commands/note_records.hpp"

namespace {

namespace notes = tw_cli::commands::notes;
using notes::NoteSnapshot;

using tw_cli_test::repeat;

// parse_slug returns the text unchanged or the first rule it breaks: empty, then too long, then
// the first character outside the allowed set.
TEST(NoteSlug, AcceptsAndRefusesInOrder) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // The é cases separate characters from bytes. 50 of them are 100 bytes and 41 are 82, both over
  // 80 bytes but under 80 characters, so the character is what gets reported; 81 of them are too
  // long by count. Quotes, backslash, tab and line feed appear escaped in the message.
  const std::vector<Case> cases = {
      {"a", ""},
      {"release-notes_v1.2", ""},
      {repeat("a", 80), ""},
      {"", "slug cannot be empty"},
      {repeat("a", 81), "slug too long (81 > 80 chars)"},
      // Too long wins over a bad character.
      {"A" + repeat("a", 80), "slug too long (81 > 80 chars)"},
      // Characters are counted, not bytes.
      {repeat("\xC3\xA9", 50), "slug contains invalid character '\xC3\xA9'; allowed: a-z 0-9 - _ ."},
      {repeat("\xC3\xA9", 41), "slug contains invalid character '\xC3\xA9'; allowed: a-z 0-9 - _ ."},
      {repeat("\xC3\xA9", 81), "slug too long (81 > 80 chars)"},
      {"abC-D", "slug contains invalid character 'C'; allowed: a-z 0-9 - _ ."},
      {"a b", "slug contains invalid character ' '; allowed: a-z 0-9 - _ ."},
      {"a/b", "slug contains invalid character '/'; allowed: a-z 0-9 - _ ."},
      {"it's", "slug contains invalid character '\\''; allowed: a-z 0-9 - _ ."},
      {"say\"hi", "slug contains invalid character '\"'; allowed: a-z 0-9 - _ ."},
      {"back\\slash", "slug contains invalid character '\\\\'; allowed: a-z 0-9 - _ ."},
      {"tab\there", "slug contains invalid character '\\t'; allowed: a-z 0-9 - _ ."},
      {"nl\n", "slug contains invalid character '\\n'; allowed: a-z 0-9 - _ ."},
  };
  for (const auto& c : cases) {
    auto r = notes::parse_slug(c.text);
    if (c.error.empty()) {
      // The streamed message is evaluated when the assertion fails, so error() is not called on a
      // result that holds a value.
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.text);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().detail(), c.error) << c.text;
      // A bad slug is the user's mistake, which is the kind the process tests see as exit code 1.
      EXPECT_EQ(r.error().kind(), tw_cli::CliError::Kind::User);
    }
  }
}

// parse_naddr takes an naddr, the same with a "nostr:" prefix, or "kind:pubkey:identifier" text,
// and gives one address form for all three.
TEST(NoteAddress, NaddrAndCoordinateText) {
  const auto author = tw_test::seeded_keys(7);
  // The same key in capital hex, used to show that the parsed pubkey comes back in lower case.
  const std::string upper_hex = [&] {
    std::string s = author.pubkey;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  auto naddr_of = [&](std::uint32_t kind, std::string d) {
    // The address carries a relay hint, so the cases also show that a hint does not get in the way
    // of parsing.
    nostr::nip19::AddressPointer a{std::move(d), author.pubkey, kind, {"wss://relay.example"}};
    return nostr::nip19::encode_naddr(a).value();
  };
  struct Case {
    std::string text;
    std::string identifier;  // when accepted
    std::string error;       // exact, or a prefix ending in ": "
  };
  // In coordinate text the first two colons separate the fields and the rest belongs to the
  // identifier, so "Mixed:Case Id" survives whole. An address that parses but has the wrong kind
  // or an empty identifier gets its own message; text that cannot be parsed gets the "invalid
  // naddr/coordinate" prefix.
  const std::vector<Case> cases = {
      {naddr_of(30023, "hello"), "hello", ""},
      {"nostr:" + naddr_of(30023, "hello"), "hello", ""},
      {"30023:" + author.pubkey + ":hello", "hello", ""},
      // The identifier is not held to the slug rules.
      {"30023:" + upper_hex + ":Mixed:Case Id", "Mixed:Case Id", ""},
      {naddr_of(30617, "repo"), "", "coordinate kind is 30617, expected 30023"},
      {"1:" + author.pubkey + ":x", "", "coordinate kind is 1, expected 30023"},
      {"30023:" + author.pubkey + ":", "", "kind:30023 coordinate is missing its d-tag/slug"},
      {naddr_of(30023, ""), "", "kind:30023 coordinate is missing its d-tag/slug"},
      {"hello", "", "invalid naddr/coordinate: "},
      {"30023:nothex:hello", "", "invalid naddr/coordinate: "},
      {"x:" + author.pubkey + ":hello", "", "invalid naddr/coordinate: "},
      {"naddr1qqqqqq", "", "invalid naddr/coordinate: "},
  };
  for (const auto& c : cases) {
    auto r = notes::parse_naddr(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
      EXPECT_EQ(r->kind, 30023u);
      // For the capital-hex case this holds only if the key was lowered while parsing.
      EXPECT_EQ(r->pubkey, author.pubkey);
      EXPECT_EQ(r->identifier, c.identifier);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().kind(), tw_cli::CliError::Kind::User);
      // Expected errors ending in ": " are compared as prefixes, since the decoder's own wording
      // follows.
      if (c.error.ends_with(": "))
        EXPECT_TRUE(r.error().detail().starts_with(c.error)) << r.error().detail();
      else
        EXPECT_EQ(r.error().detail(), c.error);
    }
  }
}

// Key, body and time are fixed, so the cases differ in tags and kind alone and the loop can check
// the remaining fields against constants.
nostr::Event note_event(nostr::Tags tags, std::uint16_t kind = 30023) {
  return tw_test::make_event(tw_test::seeded_keys(3), kind, "# body\n", std::move(tags), 1700000000);
}

TEST(NoteSnapshotRead, LastTagWinsAndUnreadableValuesAreAbsent) {
  // The tags of an event and the fields expected from them. An absent summary and an empty one are
  // different values here, hence the optional.
  struct Case {
    nostr::Tags tags;
    std::string slug, title;
    std::optional<std::string> summary;
    std::vector<std::string> topics;
    std::optional<std::uint64_t> published_at;
  };
  // A tag with a name but no value reads as an empty string: {"d"} gives the slug "" and
  // {"summary"} a present, empty summary. Empty t values are dropped and repeated ones kept.
  // published_at must be a whole unsigned 64-bit number, with a leading "+" allowed:
  // 18446744073709551615 is the largest that fits, and one more reads as absent. An entirely empty
  // tag is skipped.
  const std::vector<Case> cases = {
      {{{"d", "one"}, {"d", "two"}}, "two", "", std::nullopt, {}, std::nullopt},
      {{{"d"}, {"title"}, {"summary"}}, "", "", "", {}, std::nullopt},
      {{{"d", "x"}, {"t", ""}, {"t", "x"}, {"t", "x"}, {"t"}}, "x", "", std::nullopt, {"x", "x"}, std::nullopt},
      {{{"d", "x"}, {"title", "A"}, {"title", "B"}, {"summary", "s1"}, {"summary", "s2"}}, "x", "B", "s2", {},
       std::nullopt},
      {{{"d", "x"}, {"published_at", "+17"}}, "x", "", std::nullopt, {}, 17},
      {{{"d", "x"}, {"published_at", "18446744073709551615"}}, "x", "", std::nullopt, {}, UINT64_MAX},
      {{{"d", "x"}, {"published_at", "18446744073709551616"}}, "x", "", std::nullopt, {}, std::nullopt},
      {{{"d", "x"}, {"published_at", "-5"}}, "x", "", std::nullopt, {}, std::nullopt},
      {{{"d", "x"}, {"published_at", "1e3"}}, "x", "", std::nullopt, {}, std::nullopt},
      {{{"d", "x"}, {"published_at", "+"}}, "x", "", std::nullopt, {}, std::nullopt},
      {{{"d", "x"}, {"published_at", " 5"}}, "x", "", std::nullopt, {}, std::nullopt},
      // A later unreadable value hides an earlier readable one.
      {{{"d", "x"}, {"published_at", "5"}, {"published_at", ""}}, "x", "", std::nullopt, {}, std::nullopt},
      {{{"d", "x"}, {}, {"published_at", "5"}, {"other", "y"}}, "x", "", std::nullopt, {}, 5},
  };
  // The index labels failures, because many of the cases share the same slug and title.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto ev = note_event(c.tags);
    auto s = NoteSnapshot::from_event(ev);
    ASSERT_TRUE(s.has_value()) << i << ": " << s.error().message();
    EXPECT_EQ(s->slug, c.slug) << i;
    EXPECT_EQ(s->title, c.title) << i;
    EXPECT_EQ(s->summary, c.summary) << i;
    EXPECT_EQ(s->tags, c.topics) << i;
    EXPECT_EQ(s->published_at, c.published_at) << i;
    EXPECT_EQ(s->id, ev.id);
    EXPECT_EQ(s->pubkey, ev.pubkey);
    EXPECT_EQ(s->created_at, 1700000000u);
    EXPECT_EQ(s->content, "# body\n");
  }

  auto no_d = NoteSnapshot::from_event(note_event({{"title", "t"}}));
  ASSERT_FALSE(no_d.has_value());
  // Kind Other and not User: the fault lies in the event received, not in what was typed.
  EXPECT_EQ(no_d.error().kind(), tw_cli::CliError::Kind::Other);
  EXPECT_EQ(no_d.error().detail(), "kind:30023 event is missing the required `d` tag");
  // 30024 is one above the accepted kind. It has a valid d tag, so the kind check alone can refuse
  // it.
  auto wrong = NoteSnapshot::from_event(note_event({{"d", "x"}}, 30024));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().detail(), "expected kind:30023, got 30024");

  // One bad event fails the whole list.
  std::vector<nostr::Event> list{note_event({{"d", "a"}}), note_event({}), note_event({{"d", "b"}})};
  auto all = notes::snapshots_from_events(list);
  // The bad event sits between two good ones, so neither the readable start nor the rest is
  // returned in part.
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().detail(), "kind:30023 event is missing the required `d` tag");
}

// The printed form is compared as text, because parsing it would lose the key order and the
// indentation that readers of the output see.
TEST(NotePrinting, PrettyJsonInFixedOrder) {
  NoteSnapshot s;
  s.id = std::string(64, 'e');
  s.pubkey = tw_test::seeded_keys(3).pubkey;
  s.slug = "hello";
  s.title = "";
  s.tags = {"a", "b"};
  s.created_at = 42;
  s.content = "line\n\"q\" \xC3\xA9";
  const std::string naddr = notes::encode_note_naddr(s.pubkey, "hello").value();
  auto text = notes::snapshot_json(s);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  // Absent summary and published_at are printed as null and not left out, so the set of keys is
  // the same for every note. created_at appears under the name updated_at.
  EXPECT_EQ(*text, "{\n"
                   "  \"id\": \"" + s.id + "\",\n"
                   "  \"pubkey\": \"" + s.pubkey + "\",\n"
                   "  \"naddr\": \"" + naddr + "\",\n"
                   "  \"coordinate\": \"30023:" + s.pubkey + ":hello\",\n"
                   "  \"slug\": \"hello\",\n"
                   "  \"title\": \"\",\n"
                   "  \"summary\": null,\n"
                   "  \"tags\": [\n    \"a\",\n    \"b\"\n  ],\n"
                   "  \"published_at\": null,\n"
                   "  \"updated_at\": 42,\n"
                   "  \"content\": \"line\\n\\\"q\\\" \xC3\xA9\"\n"
                   "}");
  // Summary present but empty, published_at a number, no topic tags.
  s.summary = "";
  s.published_at = 7;
  s.tags.clear();
  auto j = nlohmann::json::parse(notes::snapshot_json(s).value());
  EXPECT_EQ(j["summary"], "");
  EXPECT_EQ(j["published_at"], 7);
  // An empty list stays on one line, unlike the filled one above, which has one element per line.
  EXPECT_NE(notes::snapshot_json(s).value().find("\"tags\": [],"), std::string::npos);

  EXPECT_EQ(notes::snapshot_list_json({}).value(), "[]");
  // The same snapshot twice gives two entries: the list is printed as handed in, without removing
  // duplicates.
  auto list = notes::snapshot_list_json(std::vector<NoteSnapshot>{s, s});
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->starts_with("[\n  {\n    \"id\": ")) << *list;
  EXPECT_EQ(nlohmann::json::parse(*list).size(), 2u);
}

// Builds a snapshot for the ordering test. The pubkey is the first character of `pubkey_char`
// repeated 64 times, so one letter is enough to tell the snapshots apart afterwards.
NoteSnapshot snap(std::string pubkey_char, std::uint64_t created_at, std::string title) {
  NoteSnapshot s;
  s.pubkey = std::string(64, pubkey_char[0]);
  s.created_at = created_at;
  s.title = std::move(title);
  return s;
}

TEST(NoteOrder, NewestFirstKeepsRelayOrderAmongEquals) {
  // a and c share created_at 5 and stand in that order with b between them, so a sort that is not
  // stable could swap them. The input is not sorted, so the candidate list has to order its own
  // output.
  std::vector<NoteSnapshot> v{snap("a", 5, "five"), snap("b", 9, ""), snap("c", 5, "five again"), snap("d", 1, "one")};
  EXPECT_EQ(notes::format_note_candidates(v),
            "  " + std::string(64, 'b') + " 9 (untitled)\n" +
            "  " + std::string(64, 'a') + " 5 five\n" +
            "  " + std::string(64, 'c') + " 5 five again\n" +
            "  " + std::string(64, 'd') + " 1 one\n");
  EXPECT_EQ(notes::format_note_candidates({}), "");
  notes::sort_snapshots_newest_first(v);
  // Reads the sorted order back as one letter per snapshot: 9, 5, 5, 1 gives b, a, c, d.
  std::string order;
  for (const auto& s : v) order += s.pubkey[0];
  EXPECT_EQ(order, "bacd");
}

// validate_get_args sees only which options were given, not their values, so the combinations can
// be checked without parsing a command line.
TEST(NoteGetArgs, CombinationsInOrder) {
  struct Case {
    bool naddr, name, author, latest;
    std::string error;
  };
  // The first four rows fix the precedence: the choice between --naddr and --name comes before the
  // rest, and --author is named before --latest when both stand beside --naddr. The last three
  // rows are the accepted combinations that carry an option or stand alone.
  const std::vector<Case> cases = {
      {false, false, false, false, "exactly one of --naddr or --name is required"},
      {true, true, true, true, "exactly one of --naddr or --name is required"},
      {true, false, true, true, "--author only applies with --name; --naddr already identifies the author"},
      {true, false, false, true, "--latest only applies with --name; --naddr already identifies one note"},
      {false, true, true, true, "--latest and --author are mutually exclusive"},
      {true, false, false, false, ""},
      {false, true, true, false, ""},
      {false, true, false, true, ""},
  };
  for (const auto& c : cases) {
    auto r = notes::validate_get_args(c.naddr, c.name, c.author, c.latest);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().detail(), c.error);
      EXPECT_EQ(r.error().kind(), tw_cli::CliError::Kind::User);
    }
  }
}

// Returns a copy of the tags, in the plain type that the expected lists are written in.
nostr::Tags tags_of(const notes::NoteVersion& v) { return v.event.tags; }

TEST(NoteBuilders, SetCarriesAndReplaces) {
  // The stored version is dated 150 and was first published at 100. Both lie before the 200 used
  // as the clock below, so each of the three times can be recognised in the result.
  NoteSnapshot stored;
  stored.slug = "s";
  stored.title = "Old";
  stored.summary = "old summary";
  stored.tags = {"x", "y"};
  stored.published_at = 100;
  stored.created_at = 150;

  // One call to build_set_event. In `title`, `summary` and `topics` no value means carry from the
  // stored note, and a value replaces it, even an empty one: an empty `topics` list clears the
  // tags.
  struct Case {
    const char* what;
    bool has_stored;
    std::optional<std::string> title, summary;
    std::optional<std::vector<std::string>> topics;
    nostr::Tags expected;
  };
  const std::vector<Case> cases = {
      {"first publish", false, "T", std::nullopt, std::nullopt,
       {{"d", "s"}, {"title", "T"}, {"published_at", "200"}}},
      {"first publish, empty title and summary", false, "", "", std::vector<std::string>{"a", "a"},
       {{"d", "s"}, {"title", ""}, {"summary", ""}, {"t", "a"}, {"t", "a"}, {"published_at", "200"}}},
      {"carry everything", true, std::nullopt, std::nullopt, std::nullopt,
       {{"d", "s"}, {"title", "Old"}, {"summary", "old summary"}, {"t", "x"}, {"t", "y"}, {"published_at", "100"}}},
      {"replace everything", true, "New", "", std::vector<std::string>{"z"},
       {{"d", "s"}, {"title", "New"}, {"summary", ""}, {"t", "z"}, {"published_at", "100"}}},
      {"clear tags", true, std::nullopt, std::nullopt, std::vector<std::string>{},
       {{"d", "s"}, {"title", "Old"}, {"summary", "old summary"}, {"published_at", "100"}}},
  };
  for (const auto& c : cases) {
    // Left empty for a first publish, which is how the builder knows that there is nothing to
    // carry.
    std::optional<NoteSnapshot> st;
    if (c.has_stored) st = stored;
    auto v = notes::build_set_event(st, "s", c.title, c.summary, c.topics, "body", 200);
    ASSERT_TRUE(v.has_value()) << c.what << ": " << v.error().message();
    EXPECT_EQ(v->event.kind, 30023) << c.what;
    EXPECT_EQ(v->event.content, "body") << c.what;
    // The stored version is older than the clock (150 against 200), so the new one simply takes
    // the clock's time.
    EXPECT_EQ(v->created_at, 200u) << c.what;
    // Compares order as well as content. published_at is 200 on a first publish and stays 100 when
    // a stored note has it.
    EXPECT_EQ(tags_of(*v), c.expected) << c.what;
  }

  // A stored note whose published_at is unreadable is stamped afresh.
  NoteSnapshot unstamped = stored;
  unstamped.published_at.reset();
  // An absent summary is carried as absent: the expected tags have no summary tag, not an empty
  // one.
  unstamped.summary.reset();
  // The empty body is accepted here; refusing one from stdin is the command's job and not the
  // builder's.
  auto restamped = notes::build_set_event(unstamped, "s", std::nullopt, std::nullopt, std::nullopt, "", 300);
  ASSERT_TRUE(restamped.has_value());
  EXPECT_EQ(tags_of(*restamped), (nostr::Tags{{"d", "s"}, {"title", "Old"}, {"t", "x"}, {"t", "y"},
                                              {"published_at", "300"}}));

  // A stored version not older than the clock (the previous set in this
  // same second, a clock behind the author's other device): the new one is
  // dated one second after it, so it replaces the stored one.
  for (std::uint64_t stored_at : {200u, 260u}) {
    NoteSnapshot recent = stored;
    recent.created_at = stored_at;
    auto next = notes::build_set_event(recent, "s", std::nullopt, std::nullopt, std::nullopt, "b", 200);
    ASSERT_TRUE(next.has_value());
    // With the clock at 200, a stored 200 gives 201 and a stored 260 gives 261. An equal date
    // would not be enough to guarantee that the new version wins.
    EXPECT_EQ(next->created_at, stored_at + 1);
    // Moving the date forward leaves published_at alone, and it is still the last tag.
    EXPECT_EQ(tags_of(*next).back(), (nostr::Tag{"published_at", "100"}));
  }

  // A summary does not make up for a missing title, and there is no stored note to take one from.
  auto no_title = notes::build_set_event(std::nullopt, "s", std::nullopt, "sum", std::nullopt, "b", 1);
  ASSERT_FALSE(no_title.has_value());
  EXPECT_EQ(no_title.error().detail(), "--title is required on first publish (NIP-23)");
  EXPECT_EQ(no_title.error().kind(), tw_cli::CliError::Kind::User);
}

// build_rm_event needs nothing but the coordinate, so a deletion can be built without knowing the
// id of any version.
TEST(NoteBuilders, RmNamesOnlyTheCoordinate) {
  const auto me = tw_test::seeded_keys(3).pubkey;
  auto e = notes::build_rm_event(notes::coord_for(me, "gone"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, 5);
  EXPECT_EQ(e->content, "");
  // The whole tag list is compared, so an extra tag, such as one naming an event id, would fail
  // here.
  EXPECT_EQ(e->tags, (nostr::Tags{{"a", "30023:" + me + ":gone"}}));
}

}  // namespace
