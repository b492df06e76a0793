/*
 * Checks how a TOML rules file becomes subscription rules, and how such rules and the subscribe
 * mode become one filter per channel. The loading tests pass their text through load, which writes
 * it to a temporary file so that load_rules meets real bytes on disk. The filter tests skip TOML:
 * they build rules with covering_rule and compare the map from resolve_channel_filters with the
 * single answers of resolve_dynamic_channel_filter. Errors are checked by their message, since the
 * wording is part of what is pinned.
 */
#include <gtest/gtest.h>

#include "../test_support.hpp"
#include "platform/log.hpp"
#include "tw_harness/config/config.hpp"

namespace {

using namespace tw_harness::config;
using platform::log::CaptureGuard;
using platform::uuid::Uuid;
using tw_harness::filter::ChannelScope;
using tw_harness::filter::SubscriptionRule;
using tw_harness_test::TempDir;

// The same id stands as a literal in the TOML of LoadsRulesInFileOrder, so a change here must be
// made there too.
const std::string kX = "123e4567-e89b-12d3-a456-426614174000";
const std::string kY = "00000000-0000-4000-8000-000000000001";
const std::string kZ = "00000000-0000-4000-8000-000000000002";

// The parse result is dereferenced unchecked, so s must be a well-formed id; entries such as
// "junk" go into a scope or a channel list as plain text instead.
Uuid rule_channel(const std::string& s) { return *Uuid::parse(s); }

// The directory lives until the return, so the file is there for the whole of load_rules. Tests
// that need the path itself use their own TempDir.
std::expected<std::vector<SubscriptionRule>, ConfigError> load(const std::string& toml) {
  TempDir dir;
  return load_rules(dir.write("rules.toml", toml));
}

// The names r0 to r(n-1) are all different, so only the number of rules can make load_rules refuse
// the text, not its check for duplicate names.
std::string many_rules(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "[[rules]]\nname = \"r" + std::to_string(i) + "\"\nchannels = \"all\"\n";
  }
  return out;
}

TEST(RulesFile, LoadsRulesInFileOrder) {
  // The text has an unknown key at the top level and another inside a rule; both must be passed
  // over without an error.
  auto rules = load(R"(
other = 1
[[rules]]
name = "alerts"
channels = ["123e4567-e89b-12d3-a456-426614174000", "not-a-uuid"]
kinds = [9, 7]
require_mention = true
filter = 'str_contains(content, "deploy") && kind == 9'
prompt_tag = "@deploy"
unknown_key = "ignored"

[[rules]]
name = "everything"
channels = "all"
)");
  // The message after << is evaluated only when the assertion fails, which matters because error()
  // may not be asked of a result that holds a value.
  ASSERT_TRUE(rules.has_value()) << rules.error().message();
  ASSERT_EQ(rules->size(), 2u);
  const auto& a = (*rules)[0];
  EXPECT_EQ(a.name, "alerts");
  // The entry that is no id is kept as written: loading does not check list entries, and matching
  // against channels comes later.
  EXPECT_EQ(a.channels, ChannelScope::channels({kX, "not-a-uuid"}));
  // The kinds keep the order of the file, 9 before 7, and are not sorted.
  EXPECT_EQ(a.kinds, (std::vector<std::uint32_t>{9, 7}));
  EXPECT_TRUE(a.require_mention);
  EXPECT_EQ(a.prompt_tag, "@deploy");
  // tag() gives the prompt tag when there is one and otherwise the rule's name, as the second rule
  // shows with "everything".
  EXPECT_EQ(a.tag(), "@deploy");
  ASSERT_NE(a.compiled_filter, nullptr);
  EXPECT_EQ(a.consecutive_timeouts->load(), 0u);
  const auto& b = (*rules)[1];
  EXPECT_EQ(b.channels, ChannelScope::all());
  EXPECT_TRUE(b.kinds.empty());
  EXPECT_FALSE(b.require_mention);
  EXPECT_EQ(b.filter, std::nullopt);
  EXPECT_EQ(b.compiled_filter, nullptr);
  EXPECT_EQ(b.tag(), "everything");
  // Copies share the counter.
  SubscriptionRule copy = a;
  copy.consecutive_timeouts->store(3);
  EXPECT_EQ(a.consecutive_timeouts->load(), 3u);
}

// A rules file from any editor reads as its LF twin: a byte-order mark,
// CRLF and lone CR line ends, in a multi-line prompt tag too; a file that is
// not UTF-8 is named with the place of its first fault.
TEST(RulesFile, FilesFromAnyEditorReadAsWritten) {
  // The closing quotes follow "line two" directly, so the tag has one inner line end and none at
  // its end.
  const std::string lf =
      "[[rules]]\nname = \"alerts\"\nchannels = \"all\"\nprompt_tag = \"\"\"\nline one\nline two\"\"\"\nkinds = [9]\n";
  // Swaps every line end, those inside the multi-line tag included, so the tag comes out as "line
  // one\nline two" only if the loader turns the ends back into LF.
  auto ends = [&](std::string_view end) {
    std::string out;
    for (char c : lf) c == '\n' ? out += end : out += c;
    return out;
  };
  // Four forms of one text: LF, CRLF, lone CR, and CRLF behind the three bytes of the UTF-8
  // byte-order mark.
  for (const std::string& text : {lf, ends("\r\n"), ends("\r"), "\xEF\xBB\xBF" + ends("\r\n")}) {
    auto rules = load(text);
    ASSERT_TRUE(rules.has_value()) << rules.error().message();
    ASSERT_EQ(rules->size(), 1u);
    EXPECT_EQ((*rules)[0].name, "alerts");
    EXPECT_EQ((*rules)[0].prompt_tag, "line one\nline two");
    EXPECT_EQ((*rules)[0].kinds, (std::vector<std::uint32_t>{9}));
  }
  TempDir dir;
  // Columns count from 1: in the second line the opening quote is column 8 and c, a, f are 9 to
  // 11, so the bad byte is at 12. The other text needs its explicit length of 6 because it
  // contains zero bytes, at which a plain literal would end.
  const std::pair<std::string, std::string> refused[] = {
      {"[[rules]]\r\nname = \"caf\xE9\"\r\n", "invalid UTF-8 byte #xe9 at line 2 column 12"},
      {std::string("\xFF\xFE[\0[\0", 6), "UTF-16 byte-order mark at line 1 column 1: save it as UTF-8"},
  };
  for (const auto& [text, fault] : refused) {
    // Written here and not through load, because the expected message contains the path.
    const auto path = dir.write("refused.toml", text);
    auto rules = load_rules(path);
    ASSERT_FALSE(rules.has_value()) << fault;
    EXPECT_EQ(rules.error().message(), "failed to read file: " + path.string() + ": " + fault);
  }
}

// An empty file, an empty list and a file without the key all load successfully; the lack of rules
// is only logged.
TEST(RulesFile, ZeroRules) {
  for (const char* text : {"", "rules = []\n", "title = \"x\"\n"}) {
    // Made before the load and anew for each text, so the count of one record below belongs to a
    // single load.
    CaptureGuard guard;
    auto rules = load(text);
    ASSERT_TRUE(rules.has_value()) << rules.error().message();
    EXPECT_TRUE(rules->empty());
    auto records = guard.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message,
              "config file contains zero rules: agent will receive no events in Config mode");
    EXPECT_EQ(records[0].fields.at(0).key, "path");
  }
}

TEST(RulesFile, Errors) {
  struct Case {
    const char* name;
    std::string toml;
    std::string message;  // exact, or the beginning when `prefix`
    // Set where only the start of the message is pinned, as for the malformed TOML, whose details
    // after "config file error: " are left open.
    bool prefix = false;
  };
  // 4093 blanks and the 4 letters of "true" make 4097 bytes, one more than the limit. The
  // expression itself is valid, so only its length can be the fault.
  const std::string filter_4097 = std::string(4097 - 4, ' ') + "true";
  // Escapes pass through two readers: "\\t" here is \t in the file and a tab in the name, so the
  // blank name is a space and a tab. The case with both a bad filter and bad channels expects the
  // filter's message, which pins the order of the two checks.
  const std::vector<Case> cases = {
      {"101 rules", many_rules(101), "config file error: too many rules (101, max 100)"},
      {"blank name", "[[rules]]\nname = \" \\t\"\nchannels = \"all\"\n",
       "config file error: rule name must not be empty"},
      {"duplicate name",
       "[[rules]]\nname = \"alert\"\nchannels = \"all\"\n[[rules]]\nname = \"alert\"\nchannels = "
       "\"all\"\n",
       "config file error: duplicate rule name: alert"},
      {"channels All", "[[rules]]\nname = \"x\"\nchannels = \"All\"\n",
       "config file error: rule 'x': channels must be \"all\" or a list, got \"All\""},
      {"channels quoted form escapes", "[[rules]]\nname = \"x\"\nchannels = \"a\\\"b\\n\"\n",
       "config file error: rule 'x': channels must be \"all\" or a list, got \"a\\\"b\\n\""},
      {"channels of another type", "[[rules]]\nname = \"x\"\nchannels = 5\n",
       "config file error: data did not match any variant of untagged enum ChannelScope", true},
      {"channels list with a number", "[[rules]]\nname = \"x\"\nchannels = [\"a\", 1]\n",
       "config file error: data did not match any variant of untagged enum ChannelScope", true},
      {"filter too long",
       "[[rules]]\nname = \"x\"\nchannels = \"all\"\nfilter = \"" + filter_4097 + "\"\n",
       "config file error: rule 'x': filter too long (4097 bytes, max 4096)"},
      {"filter does not compile",
       "[[rules]]\nname = \"x\"\nchannels = \"all\"\nfilter = \"kind ==\"\n",
       "config file error: rule 'x': invalid filter expression: unexpected end of expression"},
      {"filter checked before channels",
       "[[rules]]\nname = \"x\"\nchannels = \"All\"\nfilter = \"(\"\n",
       "config file error: rule 'x': invalid filter expression: unexpected end of expression"},
      {"duplicate key", "[[rules]]\nname = \"x\"\nname = \"y\"\nchannels = \"all\"\n",
       "config file error: ", true},
      {"malformed toml", "[[rules]\n", "config file error: ", true},
      {"missing channels", "[[rules]]\nname = \"x\"\n", "config file error: missing field `channels`",
       true},
      {"kinds out of range", "[[rules]]\nname = \"x\"\nchannels = \"all\"\nkinds = [-1]\n",
       "config file error: invalid value in `kinds`", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rules = load(c.toml);
    ASSERT_FALSE(rules.has_value());
    // The kind is the same for every row, from broken TOML to a rule that breaks a limit.
    EXPECT_EQ(rules.error().kind(), ConfigError::Kind::ConfigFile);
    if (c.prefix) {
      EXPECT_TRUE(rules.error().message().starts_with(c.message)) << rules.error().message();
    } else {
      EXPECT_EQ(rules.error().message(), c.message);
    }
  }
}

TEST(RulesFile, Limits) {
  // The limit is inclusive: 100 rules load, while the 101 of the Errors test are refused.
  auto hundred = load(many_rules(100));
  ASSERT_TRUE(hundred.has_value());
  EXPECT_EQ(hundred->size(), 100u);

  // Names are compared untrimmed.
  auto names = load(
      "[[rules]]\nname = \"alert\"\nchannels = \"all\"\n[[rules]]\nname = \"alert \"\nchannels = "
      "\"all\"\n");
  ASSERT_TRUE(names.has_value());

  // 4092 blanks plus 4 letters are exactly 4096 bytes, the longest filter accepted, and it must
  // still compile.
  std::string filter_4096 = std::string(4096 - 4, ' ') + "true";
  auto exact = load("[[rules]]\nname = \"x\"\nchannels = \"all\"\nfilter = \"" + filter_4096 + "\"\n");
  ASSERT_TRUE(exact.has_value()) << exact.error().message();
  EXPECT_NE((*exact)[0].compiled_filter, nullptr);

  TempDir dir;
  // A file that cannot be opened is reported without its path, unlike the files refused for their
  // encoding.
  auto missing = load_rules(dir.path() / "missing.toml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "failed to read file: No such file or directory (os error 2)");
}

// A Config is built with a key, so a fresh one is generated; the filters compared in these tests
// do not depend on it.
Config config_with(SubscribeMode mode) {
  Config c{.keys = nostr::SecretKey::generate()};
  c.subscribe = mode;
  return c;
}

// Builds a rule directly, so the checks of load_rules do not run on it; fields not set here keep
// their defaults.
SubscriptionRule covering_rule(std::string name, ChannelScope scope, std::vector<std::uint32_t> kinds,
                      bool mention) {
  SubscriptionRule r;
  r.name = std::move(name);
  r.channels = std::move(scope);
  r.kinds = std::move(kinds);
  r.require_mention = mention;
  return r;
}

TEST(ChannelFilters, ConfigMode) {
  Config c = config_with(SubscribeMode::Config);
  c.channels = std::vector<std::string>{kZ};  // ignored in config mode
  const std::vector<Uuid> discovered = {rule_channel(kX), rule_channel(kY), rule_channel(kZ)};
  const std::vector<SubscriptionRule> rules = {
      covering_rule("A", ChannelScope::all(), {9}, true),
      covering_rule("B", ChannelScope::channels({kX}), {9, 7}, false),
  };
  auto filters = resolve_channel_filters(c, discovered, rules);
  // The size is asserted before the lookups, so a missing or extra channel stops the test here.
  ASSERT_EQ(filters.size(), 3u);
  // Both rules cover this channel: the kinds {9} and {9, 7} join to {9, 7}, and one rule without
  // the mention requirement is enough to lift it. The other two channels are covered by A alone
  // and keep its filter.
  EXPECT_EQ(filters[rule_channel(kX)], (ChannelFilter{std::vector<std::uint32_t>{9, 7}, false}));
  EXPECT_EQ(filters[rule_channel(kY)], (ChannelFilter{std::vector<std::uint32_t>{9}, true}));
  EXPECT_EQ(filters[rule_channel(kZ)], (ChannelFilter{std::vector<std::uint32_t>{9}, true}));

  // A covering rule without kinds makes every kind wanted; an upper-case entry covers here.
  std::string upper = "123E4567-E89B-12D3-A456-426614174000";
  const std::vector<SubscriptionRule> rules2 = {
      covering_rule("A", ChannelScope::channels({upper}), {9}, true),
      covering_rule("B", ChannelScope::channels({upper, "junk"}), {}, true),
  };
  auto f2 = resolve_channel_filters(c, discovered, rules2);
  ASSERT_EQ(f2.size(), 1u);
  // No kinds means every kind, so B's empty list outweighs A's {9}. The mention requirement stays
  // because both rules ask for it.
  EXPECT_EQ(f2[rule_channel(kX)], (ChannelFilter{std::nullopt, true}));

  // This call gets one channel and no list of discovered ones; a channel no rule covers gives no
  // filter at all, not an empty one.
  EXPECT_EQ(resolve_dynamic_channel_filter(c, rule_channel(kX), rules2), (ChannelFilter{std::nullopt, true}));
  EXPECT_EQ(resolve_dynamic_channel_filter(c, rule_channel(kY), rules2), std::nullopt);
  EXPECT_TRUE(resolve_channel_filters(c, discovered, {}).empty());
}

TEST(ChannelFilters, MentionsAndAllModes) {
  const std::vector<Uuid> discovered = {rule_channel(kX), rule_channel(kY)};
  // This rule would give every channel kind 1 without a mention, so it would show in the results
  // if either mode read the rules.
  const std::vector<SubscriptionRule> ignored = {covering_rule("A", ChannelScope::all(), {1}, false)};

  Config m = config_with(SubscribeMode::Mentions);
  auto f = resolve_channel_filters(m, discovered, ignored);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[rule_channel(kY)], (ChannelFilter{std::vector<std::uint32_t>{9, 46010, 40007}, true}));
  // The two settings act apart: the flag lifts the mention requirement, and the configured kinds
  // replace the default list instead of adding to it.
  m.no_mention_filter = true;
  m.kinds = std::vector<std::uint32_t>{1};
  EXPECT_EQ(resolve_channel_filters(m, discovered, ignored)[rule_channel(kX)],
            (ChannelFilter{std::vector<std::uint32_t>{1}, false}));

  Config all = config_with(SubscribeMode::All);
  // Only one entry counts: the repeated id collapses, one channel was not discovered, and "junk"
  // is no id.
  all.channels = std::vector<std::string>{kX, kZ, "junk", kX};
  auto fa = resolve_channel_filters(all, discovered, ignored);
  ASSERT_EQ(fa.size(), 1u);
  EXPECT_EQ(fa[rule_channel(kX)], (ChannelFilter{std::nullopt, false}));

  // The configured list still decides for a single channel, so one outside it is refused. The next
  // one is listed and accepted although it was never discovered.
  EXPECT_EQ(resolve_dynamic_channel_filter(all, rule_channel(kY), ignored), std::nullopt);
  EXPECT_EQ(resolve_dynamic_channel_filter(all, rule_channel(kZ), ignored), (ChannelFilter{std::nullopt, false}));
  // Without a list there is no restriction, so the channel refused above now gets a filter.
  all.channels.reset();
  EXPECT_EQ(resolve_dynamic_channel_filter(all, rule_channel(kY), ignored), (ChannelFilter{std::nullopt, false}));
  EXPECT_EQ(resolve_dynamic_channel_filter(config_with(SubscribeMode::Mentions), rule_channel(kY), ignored),
            (ChannelFilter{std::vector<std::uint32_t>{9, 46010, 40007}, true}));
}

}  // namespace
