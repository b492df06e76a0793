// The pure parts of the channel families: command lines, channel summaries,
// option checks, the templates file, roster resolution steps, GIF answers
// and emoji imports.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "../cli_parse.hpp"
#include "platform/crypto.hpp"
#include "support/factories.hpp"
#include "tw_cli/commands/channel_roster.hpp"
#include "tw_cli/commands/channel_templates.hpp"
#include "tw_cli/commands/channels.hpp"
#include "tw_cli/commands/cli.hpp"
#include "tw_cli/commands/emoji.hpp"
#include "tw_cli/commands/gifs.hpp"

using nlohmann::json;
using tw_cli::CliError;
namespace ch = tw_cli::commands::channels;
namespace ct = tw_cli::commands::channel_templates;
namespace gifs = tw_cli::commands::gifs;
namespace emoji = tw_cli::commands::emoji;

namespace {

using tw_cli_test::parse;

// Builds the least an event needs for the tag readers. Both parameters are json rather than typed
// values, so tests can pass malformed input such as a number among the tags or a negative time.
json event_with_tags(json tags, json created_at = 7) {
  return json{{"tags", std::move(tags)}, {"created_at", std::move(created_at)}, {"pubkey", "p"}};
}

// ------------------------------------------------------------------ command lines

TEST(ChannelsCommandLine, ParsedValues) {
  // With only the query given, the limit must default to 1000 and matching must not be exact.
  auto search = parse({"channels", "search", "--query", "x"});
  ASSERT_TRUE(search) << search.error().text;
  auto& s = std::get<tw_cli::ChannelsCmd::Search>(std::get<tw_cli::ChannelsCmd>(search->command).cmd);
  EXPECT_EQ(s.limit, 1000u);
  EXPECT_FALSE(s.exact);

  auto list = parse({"channels", "list"});
  ASSERT_TRUE(list);
  auto& l = std::get<tw_cli::ChannelsCmd::List>(std::get<tw_cli::ChannelsCmd>(list->command).cmd);
  // Options that were not given stay empty instead of taking a default, so the command can still
  // tell them from explicit values.
  EXPECT_FALSE(l.limit);
  EXPECT_FALSE(l.visibility);
  EXPECT_FALSE(l.member);

  auto create = parse({"channels", "create", "--name", "x", "--type", "forum", "--template", "t"});
  ASSERT_TRUE(create) << create.error().text;
  auto& c = std::get<tw_cli::ChannelsCmd::Create>(std::get<tw_cli::ChannelsCmd>(create->command).cmd);
  EXPECT_EQ(c.channel_type, tw_cli::ChannelType::Forum);
  // Naming a template does not fill in the visibility at parse time; it stays empty until the
  // command runs.
  EXPECT_FALSE(c.visibility);
  EXPECT_EQ(c.template_name, "t");

  auto update = parse({"channels", "update", "--channel", "c", "--ttl", "60"});
  ASSERT_TRUE(update);
  auto& u = std::get<tw_cli::ChannelsCmd::Update>(std::get<tw_cli::ChannelsCmd>(update->command).cmd);
  EXPECT_EQ(u.ttl, 60u);
  EXPECT_FALSE(u.no_ttl);

  // A value that starts with a dash must be taken as the content and not be read as an unknown
  // option.
  auto canvas = parse({"canvas", "set", "--channel", "c", "--content", "-x"});
  ASSERT_TRUE(canvas) << canvas.error().text;
  EXPECT_EQ(std::get<tw_cli::CanvasCmd::Set>(std::get<tw_cli::CanvasCmd>(canvas->command).cmd).content, "-x");

  // The input is positional and the output uses the short option form.
  auto media = parse({"media", "get", "abc", "-o", "out.bin"});
  ASSERT_TRUE(media) << media.error().text;
  auto& g = std::get<tw_cli::MediaCmd::Get>(std::get<tw_cli::MediaCmd>(media->command).cmd);
  EXPECT_EQ(g.input, "abc");
  EXPECT_EQ(g.output, "out.bin");
}

// ------------------------------------------------------------------ reading

TEST(ChannelSummaryTest, LastTagWinsAndMissingKeysDropTheSummary) {
  // The second name replaces the first, and "private" after "public" decides the visibility. A
  // topic tag without a value gives null, as does the absent purpose, while the empty array and
  // the bare 5 are skipped without spoiling the rest. The outer json::array is needed because
  // nlohmann would turn a plain list of string-led pairs into an object.
  auto s = ch::ChannelSummary::from_event(event_with_tags(
      json::array({{"d", "id"}, {"name", "first"}, {"name", "second"}, {"t", "forum"}, {"public"}, {"private", "x"},
                   {"archived", "true"}, {"ttl", "-5"}, {"topic"}, {"about", "a"}, json::array(), 5})));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->to_json(),
            R"({"channel_id":"id","name":"second","channel_type":"forum","visibility":"private","archived":true,)"
            R"("about":"a","topic":null,"purpose":null,"ttl_seconds":-5})");
  // A summary needs both an id and a name. Either one missing, or tags that are not an array,
  // yields no summary at all.
  EXPECT_FALSE(ch::ChannelSummary::from_event(event_with_tags(json::array({{"name", "n"}}))));
  EXPECT_FALSE(ch::ChannelSummary::from_event(event_with_tags(json::array({{"d", "id"}}))));
  EXPECT_FALSE(ch::ChannelSummary::from_event(json{{"tags", "x"}}));

  struct Ttl {
    const char* text;
    std::optional<std::int64_t> value;
  };
  // The text must be a whole signed 64-bit number: a leading plus is accepted, INT64_MAX still
  // fits and one more does not. A unit suffix, an empty text or a lone sign leave the ttl empty,
  // but the summary itself is still built.
  for (const auto& [text, value] : std::vector<Ttl>{{"+7", 7},
                                                    {"9223372036854775807", INT64_MAX},
                                                    {"9223372036854775808", std::nullopt},
                                                    {"10s", std::nullopt},
                                                    {"", std::nullopt},
                                                    {"+", std::nullopt}}) {
    auto t = ch::ChannelSummary::from_event(event_with_tags(json::array({{"d", "i"}, {"name", "n"}, {"ttl", text}})));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->ttl_seconds, value) << text;
  }
  // The flag is compared exactly with "true", so other spellings of yes leave the channel
  // unarchived.
  for (const char* archived : {"TRUE", "1", "yes"}) {
    auto t = ch::ChannelSummary::from_event(event_with_tags(json::array({{"d", "i"}, {"name", "n"}, {"archived", archived}})));
    EXPECT_FALSE(t->archived) << archived;
  }
}

// Rows follow the opposite rule to summaries: the first name wins. They also fall back instead of
// failing, so the numeric d tag becomes an empty id, the time -3 becomes 0 and the absent
// description becomes an empty text.
TEST(ChannelRowTest, FirstTagAndFallbacks) {
  EXPECT_EQ(ch::extract_channel_metadata(event_with_tags(json::array({{"name", "a"}, {"name", "b"}, {"d", 5}}), -3)),
            (json{{"channel_id", ""}, {"created_at", 0}, {"description", ""}, {"name", "a"}}));
  // The last argument asks for an exact match. Without it a part of the name is enough; with it
  // the whole name must match, though case is still ignored.
  EXPECT_TRUE(ch::name_matches("Design Review", "design", false));
  EXPECT_FALSE(ch::name_matches("Design Review", "design", true));
  EXPECT_TRUE(ch::name_matches("Design", "design", true));
  EXPECT_FALSE(ch::name_matches("ÉTÉ", "été", false));  // only A-Z fold
}

// ------------------------------------------------------------------ checks

TEST(ChannelChecksTest, TtlBounds) {
  EXPECT_EQ(ch::validate_ttl_seconds(0).error().message(), "--ttl must be a positive number of seconds (got: 0)");
  EXPECT_EQ(ch::validate_ttl_seconds(1).value(), 1);
  EXPECT_EQ(ch::validate_ttl_seconds(2147483647).value(), 2147483647);
  // The first value is one past the limit. UINT64_MAX checks that the range test comes before any
  // narrowing, since the value would turn into -1 when cast to a signed type.
  for (std::uint64_t big : {std::uint64_t{2147483648ull}, std::uint64_t{UINT64_MAX}}) {
    auto r = ch::validate_ttl_seconds(big);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "--ttl is too large (max 2147483647 seconds)");
    EXPECT_EQ(r.error().exit_code(), 1);
  }
}

// The second argument is the raw environment value. Unset, empty, or nothing but blanks and commas
// means no restriction. Otherwise it is a comma-separated list whose entries are trimmed and then
// compared with case kept, so "OWNER_ONLY" does not permit "owner_only".
TEST(ChannelChecksTest, AddPolicyTable) {
  struct Case {
    std::string policy;
    std::optional<std::string> env;
    std::optional<std::string> error;
  };
  // The text ends at the equals sign because the message quotes the variable as it was set, blanks
  // included. Each refused case appends its own raw value and the closing bracket.
  const std::string refused = "channel_add_policy 'owner_only' is not permitted on this deployment (TW_ACP_ALLOWED_CHANNEL_ADD_POLICIES=";
  for (const auto& c : std::vector<Case>{
           {"owner_only", std::nullopt, std::nullopt},
           {"owner_only", "", std::nullopt},
           {"owner_only", " , ,", std::nullopt},
           {"owner_only", "anyone,nobody", refused + "anyone,nobody)"},
           {"owner_only", " anyone , nobody ", refused + " anyone , nobody )"},
           {"owner_only", "nobody, owner_only ,anyone", std::nullopt},
           {"owner_only", "OWNER_ONLY", refused + "OWNER_ONLY)"},
           {"Anyone", std::nullopt, "--policy must be 'anyone', 'owner_only', or 'nobody' (got: Anyone)"},
       }) {
    auto r = ch::check_add_policy(c.policy, c.env);
    // An empty error means the policy must be accepted; otherwise the whole message is compared,
    // and the failure must count as a user error.
    if (!c.error) {
      EXPECT_TRUE(r) << c.policy << " / " << c.env.value_or("<unset>");
    } else {
      ASSERT_FALSE(r) << c.policy;
      EXPECT_EQ(r.error().message(), *c.error);
      EXPECT_EQ(r.error().kind(), CliError::Kind::User);
    }
  }
}

// Upper case and surrounding blanks are tolerated on input, but the result is the plain lower-case
// hex key, so later comparisons can be exact.
TEST(ChannelChecksTest, MemberKeysInEveryAcceptedForm) {
  auto keys = tw_test::seeded_keys(9);
  std::string upper = keys.pubkey;
  // The cast to unsigned char is required because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& form : {keys.pubkey, upper, "  " + keys.pubkey + " "})
    EXPECT_EQ(ch::normalize_member_pubkey(form).value(), keys.pubkey) << form;
  auto bad = ch::normalize_member_pubkey(" abc ");
  ASSERT_FALSE(bad);
  // The message quotes the input before trimming, which is why two blanks follow the colon and one
  // ends the text.
  EXPECT_EQ(bad.error().message(), "invalid member pubkey (hex or npub):  abc ");
}

// ------------------------------------------------------------------ templates file

class TemplatesFileTest : public testing::Test {
 protected:
  // The process id keeps test processes that run at the same time out of each other's directory.
  // Tests within one process reuse the path, which works because TearDown removes it.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tw-templates-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Each call overwrites the same file, so a path from an earlier call then leads to the new text.
  // Binary mode keeps odd bytes as given, and the stream is closed before the path is returned.
  std::filesystem::path write(const std::string& text) {
    auto p = dir / "channel-templates.json";
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
};

// Faults must give both reason and position. Columns count from 1 and mostly point at the last
// character read: in the duplicate case the second "name" key ends at column 19, and a missing
// field is noticed at the closing brace. A map at the top level is refused before anything is
// consumed, hence column 0.
TEST_F(TemplatesFileTest, FormatTable) {
  struct Case {
    std::string text;
    std::string fault;  // empty: loads
  };
  // Unknown fields are ignored, yet their content must still be valid JSON, as the broken "extra"
  // array shows. Null is accepted for description and canvas_template but refused for channel_type
  // and agents, so leaving those out is not the same as setting them to null.
  for (const auto& c : std::vector<Case>{
           {" [ ] \n", ""},
           {R"([{"name":"a","extra":{"deep":[1,{"x":null}]}}])", ""},
           {R"([{"name":"a","description":null,"canvas_template":null}])", ""},
           {R"([{"name":"a","agents":{"teams":[{"teamId":"t","note":1}]}}])", ""},
           {"\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
           {"x[]", "expected value at line 1 column 1"},
           {"[] x", "trailing characters at line 1 column 4"},
           {R"([{"name":"a","name":"b"}])", "duplicate field `name` at line 1 column 19"},
           {R"([{"name":"a","extra":{"deep":[1,}}])", "expected value at line 1 column 33"},
           {R"([{"name":"a","channel_type":null}])", "invalid type: null, expected a string at line 1 column 32"},
           {R"([{"description":"d"}])", "missing field `name` at line 1 column 20"},
           {R"([{"name":"a","agents":{"personas":[{}]}}])", "missing field `personaId` at line 1 column 37"},
           {R"([{"name":"a","agents":{"teams":[{"teamId":5}]}}])", "invalid type: integer `5`, expected a string at line 1 column 43"},
           {R"([{"name":"a","agents":null}])", "invalid type: null, expected struct TemplateAgentRoster at line 1 column 26"},
           {R"({"name":"a"})", "invalid type: map, expected a sequence at line 1 column 0"},
           {R"([5])", "invalid type: integer `5`, expected struct ChannelTemplateRecord at line 1 column 2"},
       }) {
    auto r = ct::parse_templates(c.text);
    if (c.fault.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // result that loaded.
      EXPECT_TRUE(r) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.fault) << c.text;
    }
  }
}

TEST_F(TemplatesFileTest, DefaultsLookupAndErrors) {
  // "Team" and "team" differ only in case, which makes the order in the file decide between them.
  auto path = write(R"([{"name":"Design Review"},{"name":"Team","channel_type":"forum","agents":{"personas":[{"personaId":"p1"}]}},
                        {"name":"team","visibility":"private"},{"name":"Été"}])");
  auto found = ct::find_template(path, "DESIGN review");
  ASSERT_TRUE(found);
  // The record has nothing but a name, so these values are the defaults: type "stream", visibility
  // "open" and an empty roster.
  EXPECT_EQ(found->channel_type, "stream");
  EXPECT_EQ(found->visibility, "open");
  EXPECT_FALSE(found->description);
  EXPECT_FALSE(found->canvas_template);
  EXPECT_TRUE(found->agents.personas.empty());

  auto team = ct::find_template(path, "TEAM");
  ASSERT_TRUE(team);
  EXPECT_EQ(team->name, "Team");  // the first match wins
  ASSERT_EQ(team->agents.personas.size(), 1u);
  EXPECT_EQ(team->agents.personas[0].persona_id, "p1");

  // Only ASCII letters fold, so "ÉTÉ" does not find "Été", and the trailing blank in "Team " is
  // not trimmed. The message lists the names in file order, including both spellings of team.
  for (const char* missing : {"ÉTÉ", "Team ", "nope"}) {
    auto r = ct::find_template(path, missing);
    ASSERT_FALSE(r) << missing;
    EXPECT_EQ(r.error().kind(), CliError::Kind::NotFound);
    EXPECT_EQ(r.error().message(), std::string("no channel template named '") + missing +
                                       "' (available: Design Review, Team, team, Été)");
  }
  auto none = ct::find_template(write("[]"), "x");
  EXPECT_EQ(none.error().message(), "no channel template named 'x' (available: <none>)");

  // A store that does not exist is a NotFound error with advice on how to get one, unlike the read
  // failures below.
  auto absent = ct::find_template(dir / "missing.json", "x");
  EXPECT_EQ(absent.error().kind(), CliError::Kind::NotFound);
  EXPECT_EQ(absent.error().message(), "no channel templates store found at " + (dir / "missing.json").string() +
                                          " (create a template in Tarnwick Desktop first, or pass --templates-file)");
  // A directory gets the system's own reason, not the "not a regular file" text that devices and
  // pipes receive.
  auto directory = ct::load_templates(dir);
  EXPECT_EQ(directory.error().message(), "failed to read " + dir.string() + ": Is a directory (os error 21)");
  // Invalid UTF-8 counts as a failure to read, not to parse, so no line or column is given.
  auto bad_utf8 = ct::load_templates(write("[\xff]"));
  EXPECT_EQ(bad_utf8.error().kind(), CliError::Kind::Other);
  EXPECT_TRUE(bad_utf8.error().message().starts_with("failed to read ")) << bad_utf8.error().message();
  // The parser's fault is passed on behind the file's path; column 3 is the closing brace of the
  // empty record.
  auto malformed = ct::load_templates(write("[{}]"));
  EXPECT_EQ(malformed.error().message(), "failed to parse " + (dir / "channel-templates.json").string() +
                                             ": missing field `name` at line 1 column 3");
}

// Only a regular file is read, and within a bound: a device that never ends
// and a FIFO without a writer are refused at once, an oversized file with
// its size; a link to a good file is read.
TEST_F(TemplatesFileTest, RefusesWhatIsNotAFileOfBoundedSize) {
  // Opening a FIFO for reading normally blocks until a writer appears, so a loader that did so
  // would hang this test instead of failing it.
  const auto fifo = dir / "pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::filesystem::path& odd : {std::filesystem::path("/dev/zero"), fifo}) {
    auto r = ct::load_templates(odd);
    ASSERT_FALSE(r) << odd;
    EXPECT_EQ(r.error().kind(), CliError::Kind::Other);
    EXPECT_EQ(r.error().message(), "failed to read " + odd.string() + ": not a regular file");
  }

  const auto big = dir / "big.json";
  std::ofstream(big, std::ios::binary) << "[]";
  // One byte past the limit is the smallest size that must be refused, and the message gives both
  // the actual size and the limit.
  std::filesystem::resize_file(big, ct::kMaxTemplatesFileBytes + 1);  // sparse: nothing is written
  EXPECT_EQ(ct::load_templates(big).error().message(),
            "failed to read " + big.string() + ": file too large: " + std::to_string(ct::kMaxTemplatesFileBytes + 1) +
                " bytes (max " + std::to_string(ct::kMaxTemplatesFileBytes) + ")");

  // The check applies to the target of the link, not to the link itself, so a linked store keeps
  // working.
  const auto link = dir / "link.json";
  std::filesystem::create_symlink(write(R"([{"name":"a"}])"), link);
  auto linked = ct::load_templates(link);
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(linked->at(0).name, "a");
}

// The order of choice is the given path, then XDG_DATA_HOME, then HOME with .local/share added. A
// given path is returned as it stands, even when it is relative.
TEST(TemplatesPathTest, OverrideThenDataHome) {
  EXPECT_EQ(ct::resolve_templates_path(std::string("rel/t.json")).value(), "rel/t.json");
  ::setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(ct::resolve_templates_path(std::nullopt).value(),
            "/data/" + std::string(ct::kDesktopAppIdentifier) + "/templates/channel-templates.json");
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(ct::resolve_templates_path(std::nullopt).value(),
            "/home/u/.local/share/" + std::string(ct::kDesktopAppIdentifier) + "/templates/channel-templates.json");
  const char* home = std::getenv("HOME");
  std::string saved = home ? home : "";
  ::unsetenv("HOME");
  // With neither variable set there is no directory to fall back on, so the result is an error and
  // not a relative path.
  EXPECT_EQ(ct::resolve_templates_path(std::nullopt).error().message(), "could not resolve platform app-data directory");
  ::setenv("HOME", saved.c_str(), 1);
}

// ------------------------------------------------------------------ roster steps

TEST(RosterTest, HintsFromResults) {
  auto a = tw_test::seeded_keys(11), b = tw_test::seeded_keys(12), who = tw_test::seeded_keys(13);
  std::vector<std::string> candidates{a.pubkey, b.pubkey};
  // The event is signed by a third key and names its subject in the p tag, so a hint can only come
  // from the tag and not from the author. Extra tags are appended to build answers with more than
  // one subject.
  auto presence = [&](const tw_test::KeyPair& subject, std::string status, nostr::Tags extra = {}) {
    nostr::Tags tags{{"p", subject.pubkey}};
    for (auto& t : extra) tags.push_back(t);
    return json::parse(nostr::to_json(tw_test::make_event(who, 40902, std::move(status), tags)));
  };
  // The second profile has a negative time, which must be dropped: b is later shown without a
  // date.
  json profiles = json::array({{{"pubkey", a.pubkey}, {"created_at", 1767571200}}, {{"pubkey", b.pubkey}, {"created_at", -1}}});
  auto hints = ch::hints_from_results(candidates, json::array({presence(a, "away")}).dump(), profiles.dump());
  EXPECT_EQ(hints[a.pubkey].status, "away");
  // The presence answer was valid but held nothing for b, and that silence is read as offline.
  EXPECT_EQ(hints[b.pubkey].status, "offline");
  EXPECT_EQ(ch::format_candidate(a.pubkey, &hints[a.pubkey]), a.pubkey + " [away, profile updated 2026-01-05]");
  EXPECT_EQ(ch::format_candidate(b.pubkey, &hints[b.pubkey]), b.pubkey + " [offline]");
  // Without a hint the key is printed alone, with no empty brackets.
  EXPECT_EQ(ch::format_candidate(b.pubkey, nullptr), b.pubkey);

  // One element with two p tags spoils the whole presence answer; the dates stay.
  auto spoiled = ch::hints_from_results(
      candidates, json::array({presence(a, "away"), presence(b, "online", {{"p", a.pubkey}})}).dump(), profiles.dump());
  // A spoiled answer leaves the status unknown for both keys. Reporting offline here would present
  // a guess as a fact.
  EXPECT_FALSE(spoiled[a.pubkey].status);
  EXPECT_FALSE(spoiled[b.pubkey].status);
  EXPECT_EQ(spoiled[a.pubkey].profile_updated, 1767571200u);
  // Another kind, or a subject outside the candidates, does too; so does a failed query.
  // An ephemeral presence update (kind 20001) is not the record asked for.
  auto other_kind = json::parse(nostr::to_json(tw_test::make_event(who, 20001, "online", {{"p", a.pubkey}})));
  EXPECT_FALSE(ch::hints_from_results(candidates, json::array({other_kind}).dump(), "[]")[a.pubkey].status);
  // The signer is not among the candidates, so a record about it does not belong to the answer
  // that was asked for.
  EXPECT_FALSE(ch::hints_from_results(candidates, json::array({presence(who, "x")}).dump(), "[]")[a.pubkey].status);
  // The failed presence query is passed in as an error value, and with no profiles either the map
  // stays empty.
  auto failed = ch::hints_from_results(candidates, std::unexpected(CliError::other("presence hint timeout")), "[]");
  EXPECT_TRUE(failed.empty());
  // 253402300800 is the first second of the year 10000, which no longer fits a four-digit year, so
  // the date is left out and the bare key remains.
  ch::CandidateHint far_future{std::nullopt, 253402300800u};
  EXPECT_EQ(ch::format_candidate("k", &far_future), "k");
}

// The personas cover the outcomes: "solo" has one instance, "gone" only an archived one, "none"
// has no instance at all, and "mixed" has two of which one is archived.
TEST(RosterTest, FinalizeGroupsSkipsAndRefusesDuplicates) {
  const std::string k1(64, '1'), k2(64, 'b'), k3(64, 'c'), k4(64, 'd');
  std::vector<std::string> personas{"solo", "gone", "none", "mixed"};
  std::vector<ch::ResolvedAgent> items{{"solo", k1}, {"gone", k2}, {"mixed", k3}, {"mixed", k4}};
  std::ostringstream warn;
  // Archived keys compare in lower case.
  auto r = ch::finalize_roster_resolution(personas, items, std::vector<std::string>{std::string(64, 'B'), k3}, {}, warn);
  // Archived keys are removed before duplicates are counted. With k3 gone, "mixed" has just k4
  // left and is no longer ambiguous.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->agents, (std::vector<ch::ResolvedAgent>{{"solo", k1}, {"mixed", k4}}));
  // The reason tells a persona that lost its instances to the archive from one that never had any.
  // Skipped personas do not make the resolution fail.
  EXPECT_EQ(r->skipped, (std::vector<ch::SkippedSlug>{{"gone", "all instances archived"}, {"none", "no live instances"}}));
  EXPECT_EQ(r->archived_excluded, (std::vector<ch::ArchivedExclusion>{{"gone", k2}, {"mixed", k3}}));
  EXPECT_TRUE(warn.str().empty());

  // Untrusted snapshot: warning line, no archive filtering, and the
  // duplicate error carries the warning and the candidates' hints.
  ch::HintMap hints{{k4, {"online", std::nullopt}}};
  // The same items now fail because the snapshot is an error: k3 is kept, so "mixed" has two
  // instances. Only k4 has a hint, so only k4 is followed by brackets.
  auto dup = ch::finalize_roster_resolution(personas, items, std::unexpected(CliError::other("boom")), hints, warn);
  ASSERT_FALSE(dup);
  const std::string warning = "archived-identities snapshot untrusted, proceeding without archive filtering: boom";
  // The warning line is written even though the resolution then fails, and the error repeats its
  // text.
  EXPECT_EQ(warn.str(), (json{{"warning", warning}}.dump() + "\n"));
  EXPECT_EQ(dup.error().kind(), CliError::Kind::User);
  EXPECT_EQ(dup.error().message(),
            "persona 'mixed' has 2 live instances for this owner (" + k3 + ", " + k4 +
                " [online]); pass a template with a single instance per persona, or resolve the duplicate in "
                "Tarnwick Desktop before creating the channel (warning: " +
                warning + ")");
}

// ------------------------------------------------------------------ gifs

TEST(GifsTest, SafePathTable) {
  // A path must start with a slash, while doubled slashes further in are accepted.
  for (const char* safe : {"/gif/search", "/a//b", "/"}) EXPECT_TRUE(gifs::safe_relay_path(safe)) << safe;
  // A leading double slash would name a host in a URL reference, and dot segments could climb out
  // of the path. Percent signs, queries, fragments and backslashes are refused as well, so "/a%2e"
  // cannot bring a dot in encoded form.
  for (const char* unsafe : {"", "gif/search", "//x", "/a/../b", "/a/./b", "/a%2e", "/a?x=1", "/a#f", "/a\\b", "/.."})
    EXPECT_FALSE(gifs::safe_relay_path(unsafe)) << unsafe;
}

// The checks run in a fixed order: extension, descriptor, provider, search path, share path. Cases
// with two faults pin it down: provider "KLIPY" with the bad search path "x" must report the
// provider, and a missing search path is reported before the bad share path "//x".
TEST(GifsTest, DescriptorChecksInOrder) {
  const std::string gif_ok = R"("gif":{"provider":"klipy","search":"/gif/search","share":"/gif/share"})";
  struct Case {
    std::string info;
    std::string error;  // empty: accepted
  };
  // The extension list must be an array, but entries that are not strings, such as 5, are passed
  // over. A descriptor that is itself a string counts as present with an empty provider.
  for (const auto& c : std::vector<Case>{
           {"{" + gif_ok + R"(,"supported_extensions":["x",5,"tw-gif"]})", ""},
           {R"({"supported_extensions":"tw-gif",)" + gif_ok + "}",
            R"(this relay does not support GIF search (missing "tw-gif" in supported_extensions))"},
           {"[1]", R"(this relay does not support GIF search (missing "tw-gif" in supported_extensions))"},
           {R"({"supported_extensions":["tw-gif"]})", R"(relay advertises tw-gif but has no "gif" descriptor)"},
           {R"({"supported_extensions":["tw-gif"],"gif":"klipy"})", R"(unsupported GIF provider "" (only "klipy" is supported))"},
           {R"({"supported_extensions":["tw-gif"],"gif":{"provider":"KLIPY","search":"x"}})",
            R"(unsupported GIF provider "KLIPY" (only "klipy" is supported))"},
           {R"({"supported_extensions":["tw-gif"],"gif":{"provider":"klipy","share":"//x"}})",
            R"(relay gif descriptor search path is not a safe relay-relative path: "")"},
           {R"({"supported_extensions":["tw-gif"],"gif":{"provider":"klipy","search":"/s","share":"/a\"b?"}})",
            R"(relay gif descriptor share path is not a safe relay-relative path: "/a\"b?")"},
       }) {
    auto r = gifs::parse_gif_descriptor_info(json::parse(c.info));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->search, "/gif/search");
    } else {
      ASSERT_FALSE(r) << c.info;
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().exit_code(), 4);
    }
  }
}

// The id is the SHA-256 of the secret key's bytes, one zero byte and the relay URL. It therefore
// stays the same for one key on one relay and differs between relays.
TEST(GifsTest, CustomerIdAndLocale) {
  auto keys = tw_test::seeded_keys(5);
  auto id = gifs::customer_id(keys.secret.bytes(), "http://relay");
  std::string material(keys.secret.bytes().begin(), keys.secret.bytes().end());
  // Appended as a char, because a string literal holding just a zero byte would add nothing. The
  // byte separates the key from the URL.
  material += '\0';
  material += "http://relay";
  EXPECT_EQ(id, platform::crypto::sha256_hex(material));
  EXPECT_NE(id, gifs::customer_id(keys.secret.bytes(), "http://relay2"));
  EXPECT_EQ(id, gifs::customer_id(keys.secret.bytes(), "http://relay"));

  struct Case {
    std::optional<std::string> lang;
    std::string locale;
  };
  // The part from the dot on is cut off, then the rest is limited to five characters, so
  // "zh_Hant_TW" becomes "zh_Ha". The limit counts characters and not bytes, as five of the
  // two-byte "é" survive. "C", an unset value and invalid UTF-8 fall back to "en_US".
  for (const auto& c : std::vector<Case>{{"de_DE.UTF-8", "de_DE"},
                                         {"fr_CA.UTF-8", "fr_CA"},
                                         {"C.UTF-8", "en_US"},
                                         {"C", "en_US"},
                                         {std::nullopt, "en_US"},
                                         {"pt", "pt"},
                                         {"zh_Hant_TW.UTF-8", "zh_Ha"},
                                         {"ééééééé", "ééééé"},
                                         {"\xff\xfe", "en_US"}})
    EXPECT_EQ(gifs::locale_from_lang(c.lang), c.locale) << c.lang.value_or("<unset>");
}

TEST(GifsTest, RenditionsAndEntries) {
  // Width and height are json so that the items below can carry fractions, negative numbers and
  // strings.
  auto r = [](const char* url, json w, json h) { return json{{"url", url}, {"width", w}, {"height", h}}; };
  // For "both" the md size is preferred over hd and the sm webp serves as preview; "xs" has a
  // single rendition, which fills both places. The others must vanish: a wrong type, an empty
  // slug, no files, or renditions that are unusable because of a fractional, negative or textual
  // size or an empty URL.
  json items = json::array({
      {{"type", "gif"}, {"slug", "both"}, {"title", "  Cat  "},
       {"file", {{"md", {{"gif", r("md.gif", 10, 20)}}}, {"hd", {{"gif", r("hd.gif", 30, 40)}}}, {"sm", {{"webp", r("sm.webp", 1, 1)}}}}}},
      {{"type", "gif"}, {"slug", "xs"}, {"title", "   "}, {"file", {{"xs", {{"gif", r("xs.gif", 5, 6)}}}}}},
      {{"type", "sticker"}, {"slug", "s"}, {"file", {{"md", {{"gif", r("m", 1, 1)}}}}}},
      {{"type", "gif"}, {"slug", ""}, {"file", {{"md", {{"gif", r("m", 1, 1)}}}}}},
      {{"type", "gif"}, {"slug", "nofile"}},
      {{"type", "gif"}, {"slug", "frac"}, {"file", {{"md", {{"gif", r("m", 100.5, 1)}}}, {"sm", {{"gif", r("", 1, 1)}}}}}},
      {{"type", "gif"}, {"slug", "neg"}, {"file", {{"md", {{"gif", r("m", -1, 1)}}}, {"xs", {{"gif", r("x", "1", 1)}}}}}},
  });
  auto entries = gifs::normalize_gif_response(json{{"data", {{"data", items}}}}.dump());
  ASSERT_TRUE(entries) << entries.error().message();
  // Titles are trimmed, and one made of blanks becomes "GIF". The text is compared as a whole, so
  // the order of the keys matters too.
  EXPECT_EQ(gifs::gif_entries_json(*entries),
            R"([{"cdn_url":"md.gif","slug":"both","title":"Cat","width":10,"height":20,"preview_url":"sm.webp"},)"
            R"({"cdn_url":"xs.gif","slug":"xs","title":"GIF","width":5,"height":6,"preview_url":"xs.gif"}])");
  // No results is a valid answer, while an envelope whose outer "data" is already the array is
  // refused.
  EXPECT_EQ(gifs::gif_entries_json(gifs::normalize_gif_response(R"({"data":{"data":[]}})").value()), "[]");
  EXPECT_EQ(gifs::normalize_gif_response(R"({"data":[]})").error().message(),
            "GIF search response missing expected envelope data.data array");
  EXPECT_TRUE(gifs::normalize_gif_response("nope").error().message().starts_with("invalid GIF search response: "));
}

// ------------------------------------------------------------------ emoji import

TEST(EmojiImportTest, ChecksDedupeAndMerge) {
  // ":A:" is reduced to "a" before duplicates are looked for, so it collides with the first entry
  // and is dropped, leaving two. Unknown fields are ignored both in an entry and beside the list.
  auto input = emoji::parse_import(
      R"({"emojis":[{"shortcode":"a","url":"u1"},{"shortcode":":A:","url":"u2"},{"shortcode":"b","url":"u3","x":1}],"other":2})");
  ASSERT_TRUE(input);
  ASSERT_EQ(input->size(), 2u);
  EXPECT_EQ((*input)[0].shortcode, "a");
  EXPECT_EQ((*input)[0].url, "u1");
  // The existing set comes first and wins: "b" keeps its own URL although the import has another,
  // and the new "a" is appended at the end.
  auto merged = emoji::merge_import({{"b", "own-b"}, {"c", "own-c"}}, *input);
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].url, "own-b");
  EXPECT_EQ(merged[2].shortcode, "a");

  struct Case {
    std::string text;
    std::string error;
  };
  // One bad entry refuses the whole import. The number in the message is the position in the array
  // counted from 0, so the third entry is emojis[2] even though the two before it are fine.
  for (const auto& c : std::vector<Case>{
           {"[]", R"(input must be a JSON object with an "emojis" array)"},
           {R"({"emojis":{}})", R"(input must be a JSON object with an "emojis" array)"},
           {R"({"emojis":[{"shortcode":"a","url":"u"},{"shortcode":"b","url":"u"},{"shortcode":"c"}]})",
            R"(emojis[2]: missing "url" field)"},
           {R"({"emojis":[{"url":"u"}]})", R"(emojis[0]: missing "shortcode" field)"},
           {R"({"emojis":[{"shortcode":"a b","url":"u"}]})",
            "emojis[0]: invalid shortcode: invalid input: emoji shortcode may only contain ASCII letters, digits, "
            "hyphens, and underscores"},
       }) {
    auto r = emoji::parse_import(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().exit_code(), 1);
  }
  // Only the prefix is compared, since the rest is the JSON parser's own wording.
  EXPECT_TRUE(emoji::parse_import("{").error().message().starts_with("invalid JSON: "));
}

}  // namespace
