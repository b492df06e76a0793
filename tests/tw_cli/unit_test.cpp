// Errors, the command tree, validators, links and the write-response readers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>
#include <map>
#include <nlohmann/json.hpp>

#include "cli_parse.hpp"
#include "nostr/nip19.hpp"
#include "platform/net/http.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/client/error.hpp"
#include "tw_cli/client/links.hpp"
#include "tw_cli/client/responses.hpp"
#include "tw_cli/client/standing.hpp"
#include "tw_cli/client/validate.hpp"
#include "tw_cli/commands/cli.hpp"
#include "tw_cli/commands/common.hpp"
#include "tw_cli/dispatch.hpp"

using tw_cli::CliError;
using namespace std::string_literals;

namespace {

// Builds a network failure whose flags alone decide how it is classed. The first cause repeats the
// message on purpose: the texts expected below print that sentence once and then "connection
// refused", so a repeated cause must be dropped when the chain is joined.
tw_cli::error::NetError net(unsigned flags) {
  tw_cli::error::NetError n;
  n.flags = flags;
  n.message = "error sending request for url (http://h/)";
  n.causes = {"error sending request for url (http://h/)", "connection refused"};
  return n;
}

// Sets or unsets one environment variable for the lifetime of the object and puts the former state
// back at the end. An absent value means unset, which differs from an empty string; the timeout
// and git provenance tests depend on that difference. The environment belongs to the whole
// process, so no other thread should be reading it while an instance is being made or destroyed.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, std::optional<std::string> value) : name(std::move(n)) {
    // The text is copied into a string before setenv runs, since the pointer from getenv may no
    // longer be valid once the variable is changed.
    if (const char* o = std::getenv(name.c_str())) old = o;
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  // A variable that was unset before is unset again, not left behind as an empty string, so later
  // tests see the environment they would have had without this one.
  ~ScopedEnv() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

using tw_cli_test::env_of;
using tw_cli_test::parse;

}  // namespace

// Pins the contract scripts rely on: exit code 1 for bad input and not found, 2 for relay, network
// and unknown delivery, 3 for auth and key, 4 for other, 5 for a conflict. The category is finer
// than the exit code, so not_found and user_error share code 1 and stay apart only by name.
TEST(CliErrorTest, CategoriesExitCodesAndTexts) {
  struct Case {
    CliError err;
    std::string category;
    int exit;
    // Tells a caller whether repeating the same command may help. It doesn't follow from the
    // category: relay_error holds both kinds, with 429 retryable and 404 not.
    bool retryable;
    std::string text;
  };
  // HTTP 401 and 403 leave the relay_error group and become auth_error with exit code 3. Among the
  // server errors listed, 502 and 504 are retryable while 500 and 501 are not, so a plain "5xx"
  // test would be wrong. For network failures the flag decides: connect and timeout may be
  // retried, build and redirect may not.
  std::vector<Case> cases = {
      {CliError::user("bad"), "user_error", 1, false, "bad"},
      {CliError::http(401, "no"), "auth_error", 3, false, "relay error 401: no"},
      {CliError::http(403, "no"), "auth_error", 3, false, "relay error 403: no"},
      {CliError::http(404, "gone"), "relay_error", 2, false, "relay error 404: gone"},
      {CliError::http(429, "slow"), "relay_error", 2, true, "relay error 429: slow"},
      {CliError::http(500, "x"), "relay_error", 2, false, "relay error 500: x"},
      {CliError::http(501, "x"), "relay_error", 2, false, "relay error 501: x"},
      {CliError::http(502, "x"), "relay_error", 2, true, "relay error 502: x"},
      {CliError::http(504, "x"), "relay_error", 2, true, "relay error 504: x"},
      {CliError::network(net(tw_cli::error::NetError::connect)), "network_error", 2, true,
       "network error: error sending request for url (http://h/): connection refused"},
      {CliError::network(net(tw_cli::error::NetError::timeout)), "network_error", 2, true,
       "network error: error sending request for url (http://h/): connection refused"},
      {CliError::network(net(tw_cli::error::NetError::build)), "network_error", 2, false,
       "network error: error sending request for url (http://h/): connection refused"},
      {CliError::network(net(tw_cli::error::NetError::redirect)), "network_error", 2, false,
       "network error: error sending request for url (http://h/): connection refused"},
      {CliError::auth("a"), "auth_error", 3, false, "auth error: a"},
      {CliError::key("k"), "key_error", 3, false, "key error: k"},
      {CliError::conflict("c"), "conflict", 5, false, "conflict: c"},
      {CliError::not_found("nf"), "not_found", 1, false, "nf"},
      {CliError::delivery_unknown("d"), "delivery_unknown", 2, false, "delivery unknown: d"},
      {CliError::other("o"), "error", 4, false, "o"},
  };
  // The checks are EXPECT, so one bad row doesn't hide the rest. The four network rows share one
  // text, so the trace alone doesn't tell them apart; compare the category and retryable values in
  // the failure output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err.category(), c.category);
    EXPECT_EQ(c.err.exit_code(), c.exit);
    EXPECT_EQ(c.err.is_retryable(), c.retryable);
    EXPECT_EQ(c.err.message(), c.text);
  }
  // The expected text is a raw string, so its \n is a backslash and the letter n. The line break
  // in the message must come out escaped, which keeps the whole error object on one line for a
  // reader that takes stderr line by line.
  EXPECT_EQ(tw_cli::error::error_object(CliError::user("line1\nline2 \"q\"")),
            R"({"error":"user_error","message":"line1\nline2 \"q\"","retryable":false})");
}

// Uses an error made by the HTTP client itself instead of the hand-built one from net(). The
// expected message is put together from chain_text(), so what is pinned is that both layers word
// the chain alike, not the wording itself.
TEST(CliErrorTest, NetworkTextFromTheHttpClientSkipsRepeatedCauses) {
  auto e = platform::http::Error::make_build("gopherx://h/", "invalid URL: unsupported scheme gopherx");
  auto err = CliError::network(tw_cli::error::NetError::from(e));
  EXPECT_FALSE(err.is_retryable());
  EXPECT_EQ(err.message(), "network error: " + e.chain_text());
}

// Checks the order of precedence: a flag beats the environment, and the environment beats the
// default. The second argument of parse supplies the variables, so the result doesn't hang on the
// shell that runs the tests.
TEST(CommandTreeTest, GlobalOptionsEnvironmentAndDefaults) {
  auto cli = parse({"channels", "list"});
  // The streamed text is evaluated only when the assertion fails, so error() is read only on a
  // result that holds an error. The same pattern recurs throughout these tests.
  ASSERT_TRUE(cli) << cli.error().text;
  EXPECT_EQ(cli->relay, tw_cli::kDefaultRelayUrl);
  EXPECT_FALSE(cli->private_key);
  EXPECT_FALSE(cli->auth_tag);
  EXPECT_EQ(cli->format, tw_cli::OutputFormat::Json);
  EXPECT_EQ(tw_cli::family_name(cli->command), "channels");
  // The command is a variant of families, and the family holds a variant of its own subcommands.
  // The inner std::get throws if the family is the wrong one, so the name check just above gives
  // the clearer failure first.
  EXPECT_TRUE(std::holds_alternative<tw_cli::ChannelsCmd::List>(std::get<tw_cli::ChannelsCmd>(cli->command).cmd));

  // Both sources name a relay here and the flag must win, while the key and the auth tag come from
  // the environment alone.
  cli = parse({"--relay", "http://flag", "--format", "compact", "feed", "get"},
              {{"TW_SERVER_URL", "http://env"}, {"TW_PRIVATE_KEY", ""}, {"TW_AUTH_TAG", "x"}});
  ASSERT_TRUE(cli);
  EXPECT_EQ(cli->relay, "http://flag");
  EXPECT_EQ(cli->private_key, "");  // an empty value is present
  EXPECT_EQ(cli->auth_tag, "x");
  EXPECT_EQ(cli->format, tw_cli::OutputFormat::Compact);

  // The mirror case: the key is given twice, as a flag in the --name=value form and in the
  // environment, and k1 wins over k2. No --relay is given, so the environment's URL replaces the
  // default.
  cli = parse({"--private-key=k1", "mem", "ls"}, {{"TW_SERVER_URL", "http://env"}, {"TW_PRIVATE_KEY", "k2"}});
  ASSERT_TRUE(cli);
  EXPECT_EQ(cli->relay, "http://env");
  EXPECT_EQ(cli->private_key, "k1");
}

// A request for help travels the same path as a mistake: parse returns no command, and the kind of
// the error tells the two apart. Code that handles a failed parse must therefore look at the kind
// before treating it as bad input.
TEST(CommandTreeTest, FailuresAndHelpRequests) {
  using K = platform::args::ErrorKind;
  struct Case {
    std::vector<std::string> args;
    K kind;
  };
  // Global options count only before the family name, so "channels list --format compact" is an
  // unknown argument. Values are matched with their case, so "JSON" is refused. No arguments at
  // all yields the help kind, but "--format json" with nothing after it is a missing subcommand,
  // because something was given. A repeated --format is reported as a conflict although a family
  // and a further word follow.
  std::vector<Case> cases = {
      {{}, K::MissingArgumentHelp},
      {{"channels"}, K::MissingArgumentHelp},
      {{"--help"}, K::DisplayHelp},
      {{"-h"}, K::DisplayHelp},
      {{"help", "channels"}, K::DisplayHelp},
      {{"channels", "--help"}, K::DisplayHelp},
      {{"--version"}, K::UnknownArgument},
      {{"--format", "JSON", "channels", "list"}, K::InvalidValue},
      {{"channels", "list", "--format", "compact"}, K::UnknownArgument},
      {{"channels", "list", "--relay=http://x"}, K::UnknownArgument},
      {{"nosuch"}, K::InvalidSubcommand},
      {{"--relay"}, K::MissingValue},
      {{"--format", "json", "--format", "json", "feed", "x"}, K::ArgumentConflict},
      {{"--format", "json"}, K::MissingSubcommand},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    // ASSERT stops the test here because reading error() from a result that holds a value is
    // undefined. The rows after a failing one are then not run.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text;
  }
  // The accepted counterpart of the rows above: a global option before the family and the
  // subcommand's own option after it.
  auto ok = parse({"--format", "compact", "channels", "list", "--limit", "5"});
  EXPECT_TRUE(ok);
}

// Checks the long and the short help against the same family table the program uses, so a family
// added there is covered without a change here.
TEST(CommandTreeTest, HelpTexts) {
  // The secrets are given recognisable values so that their absence from the help can be tested.
  // With the variables unset, a help text that printed them would still pass.
  auto env = env_of({{"TW_SERVER_URL", "http://relay.example"},
                     {"TW_PRIVATE_KEY", "secret-key-text"},
                     {"TW_AUTH_TAG", "secret-tag-text"}});
  auto root = tw_cli::Cli::definition();
  std::string long_help = platform::args::render_help(root, "tw", true, env);
  std::string short_help = platform::args::render_help(root, "tw", false, env);

  // Only the start of the text is compared, up to the usage line, so options can be added without
  // touching this literal. The JSON line is a raw string because it is full of quotes; the
  // neighbouring literals are joined to it by the compiler.
  EXPECT_TRUE(long_help.starts_with("Tarnwick CLI — interact with a Tarnwick relay\n\nConfiguration (flags override env vars):\n"
                                    "  TW_SERVER_URL     Relay base URL        [default: http://localhost:3000]\n"
                                    "  TW_PRIVATE_KEY   Nostr private key (hex or nsec)  [required]\n"
                                    "  TW_AUTH_TAG      NIP-OA auth tag JSON  [optional]\n\n"
                                    "The 'pack' subcommand runs locally and does not require a relay connection.\n\n"
                                    "Exit codes: 0=ok  1=bad input  2=relay/network error  3=auth error  4=other  5=write conflict\n"
                                    R"(Errors are JSON on stderr: {"error": "<category>", "message": "<detail>"})"
                                    "\n\nUsage: tw [OPTIONS] <COMMAND>"))
      << long_help;
  // The short help has its own first line, with a colon where the long one has a dash, and goes
  // straight on to the usage line without the configuration block.
  EXPECT_TRUE(short_help.starts_with("Tarnwick CLI: interact with a Tarnwick relay\n\nUsage: tw")) << short_help;
  for (const auto* h : {&long_help, &short_help}) {
    // Families in order, then help.
    std::size_t last = 0;
    // Each name must be found further on than the one before it, which ties the printed order to
    // the order of families().
    for (const auto& f : tw_cli::families()) {
      // The line break and two spaces tie the match to the start of a list row, so a mention in
      // running text isn't taken for it. The trailing space stops a name from matching a longer
      // one that begins with the same letters.
      auto pos = h->find("\n  " + std::string(f.name) + " ");
      ASSERT_NE(pos, std::string::npos) << f.name;
      EXPECT_GT(pos, last) << f.name;
      // The search starts at the row just found, so the same words earlier in the help don't
      // count.
      EXPECT_NE(h->find(std::string(f.description), pos), std::string::npos);
      last = pos;
    }
    EXPECT_GT(h->find("\n  help "), last);
    // The relay URL is shown with its current value, while the key and the auth tag show only the
    // name of their variable. The two npos checks below confirm that the values appear nowhere in
    // the text.
    EXPECT_NE(h->find("[env: TW_SERVER_URL=http://relay.example]"), std::string::npos);
    EXPECT_NE(h->find("[env: TW_PRIVATE_KEY]"), std::string::npos);
    EXPECT_NE(h->find("[env: TW_AUTH_TAG]"), std::string::npos);
    EXPECT_EQ(h->find("secret-key-text"), std::string::npos);
    EXPECT_EQ(h->find("secret-tag-text"), std::string::npos);
    EXPECT_NE(h->find("Relay URL (http:// or https://). Overrides TW_SERVER_URL env var"), std::string::npos);
    EXPECT_NE(h->find("Nostr private key (hex or nsec). This is the CLI's identity"), std::string::npos);
    EXPECT_NE(h->find("NIP-OA auth tag JSON (owner attestation). Injected into every signed event"), std::string::npos);
    EXPECT_NE(h->find("Output format: 'json' (default, full fields) or 'compact' (reduced fields)"), std::string::npos);
  }
  EXPECT_NE(long_help.find("- json:    Full normalized JSON (default)"), std::string::npos);
  EXPECT_NE(long_help.find("- compact: Reduced fields for agent scanning"), std::string::npos);

  // "help channels" and a bare "channels" differ in kind, DisplayHelp against MissingArgumentHelp,
  // but must print the same text.
  auto help = parse({"help", "channels"});
  ASSERT_FALSE(help);
  EXPECT_TRUE(help.error().text.starts_with("Create, configure, and manage channels\n\nUsage: tw channels"))
      << help.error().text;
  auto bare = parse({"channels"});
  EXPECT_EQ(bare.error().text, help.error().text);
}

// An auth tag may arrive as JSON or as a list whose quotes were lost, for example in a shell.
// Input that can't be read as either is returned trimmed, not reported as an error, so this step
// never fails.
TEST(DispatcherTest, NormalizeAuthTagInput) {
  struct Case {
    std::string in, out;
  };
  // The unquoted form is repaired only when it splits into exactly four fields. "[ auth ,OWNER ,
  // C,SIG ]" is trimmed outside, split at the commas, and each field is trimmed and quoted; an
  // empty third field is kept as "". Three fields, five fields (a trailing comma makes the fifth)
  // or a quote inside a field leave the text as it was. Valid JSON of another shape, such as 42 or
  // an object, also passes through.
  std::vector<Case> cases = {
      {R"(  ["auth","a","b","c"]  )", R"(["auth","a","b","c"])"},
      {"[auth, OWNER, kind=1&created_at<5, SIG]", R"(["auth","OWNER","kind=1&created_at<5","SIG"])"},
      {"[auth,OWNER,,SIG]", R"(["auth","OWNER","","SIG"])"},
      {"\n[ auth ,OWNER , C,SIG ]\n", R"(["auth","OWNER","C","SIG"])"},
      {"[auth, OWNER, SIG]", "[auth, OWNER, SIG]"},
      {"[auth, OWNER, C, SIG,]", "[auth, OWNER, C, SIG,]"},
      {"[auth, OW\"NER, C, SIG]", "[auth, OW\"NER, C, SIG]"},
      {"{\"a\":1}", "{\"a\":1}"},
      {" 42 ", "42"},
      {" \t ", ""},
      {"garbage", "garbage"},
  };
  for (const auto& c : cases) EXPECT_EQ(tw_cli::normalize_auth_tag_input(c.in), c.out) << c.in;
}

// Five spellings of one UUID are accepted: hyphenated, upper case, without hyphens, in braces and
// as a URN. All give the same lower-case hyphenated text, so values can be compared as strings
// once they are canonical.
TEST(ValidateTest, UuidsAndCanonicalForms) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (std::string form : {canonical, "67E55044-10B1-426F-9247-BB680E5FE0C8"s, "67e5504410b1426f9247bb680e5fe0c8"s,
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}"s, "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"s}) {
    EXPECT_TRUE(tw_cli::validate::validate_uuid(form)) << form;
    // Stops before the next line calls value(), which would throw on a result that holds an error
    // and hide which spelling failed.
    ASSERT_TRUE(tw_cli::validate::parse_uuid(form)) << form;
    EXPECT_EQ(tw_cli::validate::canonical_uuid(form).value(), canonical);
  }
  auto bad = tw_cli::validate::validate_uuid("nope");
  EXPECT_EQ(bad.error().message(), "invalid UUID: nope");
  EXPECT_EQ(bad.error().exit_code(), 1);
  auto bad2 = tw_cli::validate::parse_uuid("nope");
  EXPECT_TRUE(bad2.error().message().starts_with("invalid UUID: "));
  // The two functions word the failure differently: validate_uuid repeats the input, while
  // parse_uuid puts something else after the same prefix. Code that matches on the text can rely
  // on the prefix alone.
  EXPECT_NE(bad2.error().message(), "invalid UUID: nope");
}

// An event ID may be given as 64 hex digits in either case, as a note1 string, or as that string
// with "nostr:" in front. Each form comes back as lower-case hex.
TEST(ValidateTest, EventIdsHex64AndPubkeys) {
  const std::string id = "ea0f4b6a1f3b4e8f8b2f0a8a6c1d2e3f4a5b6c7d8e9f00112233445566778899";
  std::string upper = id;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, and plain char may be signed. Digits pass through unchanged.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string note = nostr::nip19::encode_note(id);
  for (const auto& form : {id, upper, note, "nostr:" + note}) {
    ASSERT_TRUE(tw_cli::validate::parse_event_id(form)) << form;
    EXPECT_EQ(tw_cli::validate::canonical_event_id(form).value(), id) << form;
  }
  // The "nostr:" prefix goes with the note form only, so in front of plain hex it is refused. The
  // last entry swaps the first digit for a z and keeps the length at 64, so it fails on its
  // characters and not on its size.
  for (std::string bad : {"nevent1qqqqqq"s, "nostr:"s + id, std::string(63, 'a'), "z"s + id.substr(1)}) {
    auto r = tw_cli::validate::parse_event_id(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("invalid event ID: ")) << r.error().message();
  }

  EXPECT_TRUE(tw_cli::validate::validate_hex64(upper));
  // One digit short, one digit too many, and the right length with a g at the end: the length and
  // the alphabet are tested apart. The message repeats the whole input, whatever its length.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
    auto r = tw_cli::validate::validate_hex64(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "must be a 64-character hex string: " + bad);
  }
  EXPECT_EQ(tw_cli::validate::canonical_hex64(upper).value(), id);

  // A fresh key on each run means the round trip through npub can't pass by matching a fixed
  // sample. The expected side is the hex the key itself reports.
  auto keys = nostr::SecretKey::generate();
  auto npub = nostr::nip19::encode_npub(keys.public_key());
  EXPECT_EQ(tw_cli::validate::canonical_pubkey(npub).value(), keys.public_key_hex());
  EXPECT_FALSE(tw_cli::validate::canonical_pubkey("npub1xyz"));
}

// Covers the repository name rules and the order they are applied in, which decides the message
// when a name breaks several at once.
TEST(ValidateTest, RepoIdsAndContentSize) {
  struct Case {
    std::string id;
    std::string error;  // empty: accepted
  };
  std::string two_byte = "\xc3\xa9";
  std::string letters30, letters33;
  // Thirty two-byte letters make 60 bytes, within the limit, so that name fails on its characters.
  // Thirty-three make 66 bytes, so it fails on length although it has only 33 letters. Length is
  // thus counted in bytes and checked before the characters.
  for (int i = 0; i < 30; ++i) letters30 += two_byte;
  for (int i = 0; i < 33; ++i) letters33 += two_byte;
  // Seven characters covering each allowed group plus 57 times x make exactly 64, the longest name
  // accepted.
  std::string mix64 = "Az09._-" + std::string(57, 'x');
  std::vector<Case> cases = {
      {"", "repo ID must be 1-64 characters (got 0)"},
      {std::string(65, 'a'), "repo ID must be 1-64 characters (got 65)"},
      {".hidden", "repo ID must not start with '.'"},
      {"a..b", "repo ID must not contain '..'"},
      {"a b", "repo ID contains invalid characters (allowed: a-z A-Z 0-9 . _ -): a b"},
      {letters30, "repo ID contains invalid characters (allowed: a-z A-Z 0-9 . _ -): " + letters30},
      {letters33, "repo ID must be 1-64 characters (got 66)"},
      {mix64, ""},
  };
  for (const auto& c : cases) {
    auto r = tw_cli::validate::validate_repo_id(c.id);
    // The link builder's idea of a usable name must agree with the validator on every row. If a
    // rule changes in one of them, this line fails until the other follows.
    EXPECT_EQ(tw_cli::links::is_linkable_dtag(c.id), c.error.empty()) << c.id;
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.id;
    } else {
      ASSERT_FALSE(r) << c.id;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // The limit itself, 65536 bytes, is accepted and one byte more is refused. The message gives the
  // actual size first and the maximum second.
  EXPECT_TRUE(tw_cli::validate::validate_content_size(std::string(65536, 'x')));
  auto big = tw_cli::validate::validate_content_size(std::string(65537, 'x'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "content exceeds maximum size (65537 > 65536 bytes)");
}

TEST(ValidateTest, ReadHelpersAndSdkErrors) {
  // Neither an empty value nor "--" makes the helper read standard input; both come back as
  // literal text.
  EXPECT_EQ(tw_cli::validate::read_or_stdin("").value(), "");
  EXPECT_EQ(tw_cli::validate::read_or_stdin("--").value(), "--");
  // The quote in the path must appear escaped in the message. Only the part before the system's
  // own reason is compared, since that wording depends on the platform. A file that can't be
  // opened counts as bad input, exit code 1.
  auto missing = tw_cli::validate::read_file_or_stdin("/nonexistent/x\"y");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("failed to read \"/nonexistent/x\\\"y\": ")) << missing.error().message();
  EXPECT_EQ(missing.error().exit_code(), 1);

  // A stream that never ends is refused at the bound instead of taking the memory.
  auto endless = tw_cli::validate::read_file_or_stdin("/dev/zero");
  ASSERT_FALSE(endless);
  // The bound is 64 * 1024 * 1024 bytes. The table below passes its own small limit to read_all,
  // so the edges can be tested without data of that size.
  EXPECT_EQ(endless.error().message(), "failed to read \"/dev/zero\": input larger than 67108864 bytes");

  // read_all: what fits its bound (valid UTF-8), the bound itself, one byte past it.
  struct Case {
    std::string text;
    std::size_t limit;
    std::string error;  // empty: read whole
  };
  // Four bytes fit a limit of four and the fifth breaks it, so the limit is inclusive. In "ab\xff"
  // the bad byte is the third on the first line; both line and column count from 1.
  const std::vector<Case> cases = {
      {"", 4, ""},
      {"abcd", 4, ""},
      {"abcde", 4, "input larger than 4 bytes"},
      {"ab\xff", 4, "invalid UTF-8 byte #xff at line 1 column 3"},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Each text is a few bytes, so it fits in the pipe's buffer and the write doesn't block
    // although nobody is reading yet. The write end must be closed before the read, or read_all
    // would wait for more and never see the end of the input.
    ASSERT_EQ(::write(fds[1], c.text.data(), c.text.size()), static_cast<ssize_t>(c.text.size()));
    ::close(fds[1]);
    // The test keeps ownership of the descriptor and closes it afterwards. The case's limit goes
    // in as the bound, in place of the large one used for files.
    auto r = tw_cli::validate::read_all(fds[0], c.limit);
    ::close(fds[0]);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, c.text);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }

  // Only the class of the error changes on the way out of the SDK: bad input becomes a user error,
  // content that is too large becomes Other. The message is passed on unchanged in both cases.
  auto invalid = tw_cli::validate::sdk_err(tw_sdk::SdkError::invalid_input("status must be open"));
  EXPECT_EQ(invalid.kind(), CliError::Kind::User);
  EXPECT_EQ(invalid.message(), "status must be open");
  auto size = tw_cli::validate::sdk_err(tw_sdk::SdkError::content_too_large(10, 11));
  EXPECT_EQ(size.kind(), CliError::Kind::Other);
  EXPECT_EQ(size.message(), tw_sdk::SdkError::content_too_large(10, 11).message());
}

// A cut diff never ends in half a hunk if a hunk boundary can be found. The marker counts towards
// the limit, so the room left for the diff itself is the limit minus 39 bytes.
TEST(ValidateTest, TruncateDiff) {
  const std::string marker = "\n\n[diff truncated: exceeded size limit]";
  ASSERT_EQ(marker.size(), 39u);
  auto same = tw_cli::validate::truncate_diff("small", 61440);
  EXPECT_FALSE(same.truncated);
  EXPECT_EQ(same.text, "small");

  // 100 000 bytes of hunks; the cut lands before the last hunk header
  // within the budget.
  std::string diff = "diff --git a/x b/x\n";
  std::size_t last_header_in_budget = 0;
  while (diff.size() < 100000) {
    // The size minus one is the position of the line break before the header about to be added.
    // The kept text stops short of that break because the marker brings its own: here 61002 bytes
    // are kept, 61041 with the marker.
    if (diff.size() < 61440 - 39) last_header_in_budget = diff.size() - 1;
    diff += "@@ -1,3 +1,3 @@\n";
    for (int i = 0; i < 40; ++i) diff += "+ line of text\n";
  }
  auto cut = tw_cli::validate::truncate_diff(diff, 61440);
  EXPECT_TRUE(cut.truncated);
  EXPECT_LE(cut.text.size(), 61440u);
  EXPECT_TRUE(cut.text.ends_with(marker));
  EXPECT_EQ(cut.text.size() - marker.size(), last_header_in_budget);

  // No newline: cut at the budget, on a character boundary.
  std::string wide;
  // Three hundred bytes without a line break. A budget of 100 - 39 = 61 would split the
  // twenty-first character after its first byte and leave invalid UTF-8, so the cut moves back to
  // 60.
  for (int i = 0; i < 100; ++i) wide += "\xe2\x82\xac";  // 3-byte characters
  auto w = tw_cli::validate::truncate_diff(wide, 100);
  EXPECT_TRUE(w.truncated);
  EXPECT_EQ(w.text, wide.substr(0, 60) + marker);  // budget 61 -> boundary 60
  // A hunk header at position 0 only: the last newline decides.
  auto h = tw_cli::validate::truncate_diff("\n@@ a\nbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", 50);
  // The budget is 50 - 39 = 11 bytes. Cutting at the header at the very start would keep nothing,
  // so the line break at position 5 is used and the first five bytes stay.
  EXPECT_EQ(h.text, "\n@@ a" + marker);
  // A limit below the marker's own 39 bytes leaves no room for the diff. The marker is still
  // written whole, so in this case alone the result, 39 bytes, is longer than the limit of 10.
  auto tiny = tw_cli::validate::truncate_diff(std::string(100, 'x'), 10);
  EXPECT_EQ(tiny.text, marker);
}

// The label comes from the extension, and letter case matters: "main.rs" is known and "X.RS" is
// not. A bare "dockerfile" matches as a whole name, while "Dockerfile" and "Makefile" give none. A
// dot in a directory name, as in "dir.d/file", isn't an extension, nor is a dot at the end.
TEST(ValidateTest, InferLanguage) {
  std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"src/main.rs", "rust"}, {"a/b.tsx", "typescript"}, {"x.h", "c"},       {"x.hpp", "cpp"},
      {"run.sh", "bash"},      {"dockerfile", "dockerfile"}, {"a.dockerfile", "dockerfile"},
      {"Dockerfile", std::nullopt}, {"notes.txt", std::nullopt}, {"Makefile", std::nullopt},
      {"X.RS", std::nullopt},  {"trailing.", std::nullopt}, {"dir.d/file", std::nullopt},
  };
  for (const auto& [name, label] : cases) {
    auto got = tw_cli::validate::infer_language(name);
    // The result is turned into an optional string so both sides have one type; an unknown name
    // then compares as nullopt and not as an empty label.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, label) << name;
  }
}

// Values go into the link exactly as given, with no percent-encoding: the space in "Own er" and
// the slash in "d/x" stay. A caller that needs a link others can parse has to pass values that fit
// one.
TEST(LinksTest, Builders) {
  EXPECT_EQ(tw_cli::links::issue_link("ID", "Own er", "d/x"), "tarnwick://issue?id=ID&owner=Own er&d=d/x");
  EXPECT_EQ(tw_cli::links::pull_request_link("i", "o", "d"), "tarnwick://pr?id=i&owner=o&d=d");
  EXPECT_EQ(tw_cli::links::project_link("o", "d"), "tarnwick://project?owner=o&d=d");
  EXPECT_EQ(tw_cli::links::repo_link("o", "d"), "tarnwick://repo?owner=o&d=d");
}

TEST(LinksTest, ParseMessageLink) {
  const std::string ch = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const std::string id(64, 'a'), th(64, 'b');
  // The upper-case twin of the event ID, used to show that a parsed link holds the lower-case
  // form.
  const std::string ID(64, 'A');
  struct Ok {
    std::string link;
    tw_cli::links::MessageLink want;
  };
  // The second link differs in every way that must not matter: blanks around it, a slash after
  // "message", the parameters in another order, the ID in upper case and the channel without
  // hyphens. It gives the same channel and ID as the first, plus the optional thread.
  std::vector<Ok> ok = {
      {"tarnwick://message?channel=" + ch + "&id=" + id, {ch, id, std::nullopt}},
      {"  tarnwick://message/?id=" + ID + "&channel=67E5504410B1426F9247BB680E5FE0C8&thread=" + th + "\n", {ch, id, th}},
  };
  for (const auto& c : ok) {
    auto r = tw_cli::links::parse_message_link(c.link);
    ASSERT_TRUE(r) << c.link << ": " << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  struct Bad {
    std::string link, error;
  };
  // The rows also fix which fault is named first. The shape of the link comes before its
  // parameters, and an unknown or repeated parameter before a required one that is absent. An
  // absent channel or ID is named before an empty thread, so "id=...&thread=" complains about the
  // channel. Values are examined after that, each with its own message.
  std::vector<Bad> bad = {
      {"not a link", "invalid Tarnwick message link"},
      {"https://message?channel=" + ch + "&id=" + id, "expected a tarnwick://message link without credentials or a fragment"},
      {"tarnwick://thread?channel=" + ch + "&id=" + id, "expected a tarnwick://message link without credentials or a fragment"},
      {"tarnwick://message/x?channel=" + ch + "&id=" + id, "expected a tarnwick://message link without credentials or a fragment"},
      {"tarnwick://u:p@message?channel=" + ch + "&id=" + id, "expected a tarnwick://message link without credentials or a fragment"},
      {"tarnwick://message?channel=" + ch + "&id=" + id + "#f", "expected a tarnwick://message link without credentials or a fragment"},
      {"tarnwick://message?channel=" + ch + "&id=" + id + "&id=" + id, "Tarnwick message link contains more than one id parameter"},
      {"tarnwick://message?x=1", "Tarnwick message link contains an unsupported query parameter"},
      {"tarnwick://message?id=" + id + "&thread=", "Tarnwick message link is missing channel"},
      {"tarnwick://message?channel=" + ch + "&thread=", "Tarnwick message link is missing id"},
      {"tarnwick://message?channel=" + ch + "&id=" + id + "&thread=", "Tarnwick message link contains an empty thread parameter"},
      {"tarnwick://message?channel=nope&id=" + id, "Tarnwick message link contains an invalid channel UUID"},
      {"tarnwick://message?channel=" + ch + "&id=abc", "Tarnwick message link contains an invalid id event ID"},
      {"tarnwick://message?channel=" + ch + "&id=" + id + "&thread=xyz", "Tarnwick message link contains an invalid thread event ID"},
  };
  for (const auto& c : bad) {
    auto r = tw_cli::links::parse_message_link(c.link);
    ASSERT_FALSE(r) << c.link;
    EXPECT_EQ(r.error().message(), c.error) << c.link;
    EXPECT_EQ(r.error().exit_code(), 1);
  }
}

// The origin of a git event is read from two variables. A channel, when set, takes priority and
// the agent's name is then not used; the name is used only without a channel.
TEST(SharedHelpersTest, GitProvenance) {
  tw_sdk::EventTemplate base{.kind = 1621, .content = "x", .tags = {{"a", "b"}}};
  // Both variables are set or unset for every call, so nothing from the outer environment leaks
  // in. The result is complete before the two guards go out of scope and restore the old values.
  auto with = [&](std::optional<std::string> channel, std::optional<std::string> agent) {
    ScopedEnv c("TW_GIT_ORIGIN_CHANNEL_ID", channel);
    ScopedEnv a("TW_GIT_ORIGIN_AGENT_NAME", agent);
    return tw_cli::commands::with_git_provenance(base);
  };
  EXPECT_EQ(with(std::nullopt, std::nullopt).value().tags, base.tags);
  // The channel is trimmed and made canonical before it goes into the h tag. The size of two shows
  // that only one tag was added, although an agent was named as well.
  auto h = with(" 67E5504410B1426F9247BB680E5FE0C8 ", "bob");
  ASSERT_TRUE(h);
  ASSERT_EQ(h->tags.size(), 2u);
  EXPECT_EQ(h->tags.back(), (nostr::Tag{"h", "67e55044-10b1-426f-9247-bb680e5fe0c8"}));
  // A channel that is set but empty is an error, not the same as unset, and there is no fall back
  // to the agent. The exit code is 4, not the 1 used for bad arguments.
  auto empty_channel = with("", "bob");
  ASSERT_FALSE(empty_channel);
  EXPECT_EQ(empty_channel.error().message(), "invalid git origin channel ID");
  EXPECT_EQ(empty_channel.error().exit_code(), 4);
  auto agent = with(std::nullopt, "  bob  ");
  EXPECT_EQ(agent.value().tags.back(), (nostr::Tag{"tw-origin-agent", "bob"}));
  // The name may have up to 256 of these letters; the first bad value below has 257. The
  // surrounding blanks of "  bob  " were removed above, so a name made of blanks alone ends up
  // empty and is refused.
  EXPECT_TRUE(with(std::nullopt, std::string(256, 'n')));
  // The last two names hold control characters, 0x01 and U+0085 (the bytes c2 85). Their literals
  // are split in two because a hex escape takes every hex digit that follows: written together,
  // \x01b would be read as one escape and swallow the letter b.
  for (std::string bad : {std::string(257, 'n'), "   "s, "a\x01" "b"s, "a\xc2\x85" "b"s}) {
    auto r = with(std::nullopt, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid private-conversation agent name");
  }
}

// Turns the relay's answer into the text to print or into an error. Only accepted, event_id and
// message are kept, and the second argument is the wording for a conflict.
TEST(SharedHelpersTest, ParseWriteResponse) {
  using tw_cli::commands::parse_write_response;
  auto ok = parse_write_response(R"({"accepted":true,"event_id":"e","message":"","x":1})", "changed");
  EXPECT_EQ(ok.value(), R"({"accepted":true,"event_id":"e","message":""})");
  // The relay says accepted for these, yet the write didn't take effect as the current version, so
  // they become conflicts with exit code 5. The match is "duplicate" alone or followed by a colon.
  for (std::string dup : {"duplicate", "duplicate: newer version exists", "duplicate:"}) {
    auto r = parse_write_response(R"({"accepted":true,"event_id":"e","message":")" + dup + R"("})",
                                  "project changed concurrently; retry");
    ASSERT_FALSE(r) << dup;
    EXPECT_EQ(r.error().message(), "conflict: project changed concurrently; retry");
    EXPECT_EQ(r.error().exit_code(), 5);
  }
  // A longer word that merely begins the same way isn't a conflict. This answer also lacks
  // event_id, which isn't an error here.
  EXPECT_TRUE(parse_write_response(R"({"accepted":true,"message":"duplicated elsewhere"})", "c"));
  // Without a message the error ends after its colon and blank. A refusal by the relay gets exit
  // code 4.
  auto rejected = parse_write_response(R"({"accepted":false})", "c");
  EXPECT_EQ(rejected.error().message(), "relay rejected event: ");
  EXPECT_EQ(rejected.error().exit_code(), 4);
  auto not_json = parse_write_response("<html>", "c");
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().message().starts_with("failed to parse relay response: "));
  EXPECT_EQ(not_json.error().exit_code(), 4);
  // Valid JSON that isn't an object is refused with its own reason, separate from the parser's
  // message for "<html>".
  EXPECT_EQ(parse_write_response("[true]", "c").error().message(),
            "failed to parse relay response: expected a JSON object");
}

TEST(ResponsesTest, WriteResponseReaders) {
  // Unlike parse_write_response, this reader never fails: text it can't read, or an object with
  // none of the expected fields, is returned as received.
  EXPECT_EQ(tw_cli::normalize_write_response("not json"), "not json");
  EXPECT_EQ(tw_cli::normalize_write_response(R"({"other":1})"), R"({"other":1})");
  EXPECT_EQ(tw_cli::normalize_write_response(R"({"accepted":true,"event_id":"abc","extra":2})"),
            R"({"accepted":true,"event_id":"abc","message":""})");
  // A field of the wrong type counts as absent, so "yes" isn't taken for true and 5 isn't taken
  // for an ID. Both fall back to false and the empty string.
  EXPECT_EQ(tw_cli::normalize_write_response(R"({"accepted":"yes","event_id":5})"),
            R"({"accepted":false,"event_id":"","message":""})");
  EXPECT_EQ(tw_cli::create_response_with_id_if_accepted("nope", "link", "x"), "{}");
  // The extra field is added only to an accepted answer, so a refused one never carries a link to
  // something that wasn't created. The row below shows that an existing field of that name is
  // replaced.
  EXPECT_EQ(tw_cli::create_response_with_id_if_accepted(R"({"message":"m","accepted":false})", "link", "x"),
            R"({"accepted":false,"message":"m"})");
  EXPECT_EQ(tw_cli::create_response_with_id_if_accepted(R"({"accepted":true,"link":"old"})", "link", "x"),
            R"({"accepted":true,"link":"x"})");
  EXPECT_EQ(tw_cli::extract_relay_message_field(R"({"error":"e","message":"m"})"), "e");
  EXPECT_EQ(tw_cli::extract_relay_message_field(R"({"message":"m"})"), "m");
  // An error field that isn't a string ends the search: the message beside it is not used instead.
  EXPECT_EQ(tw_cli::extract_relay_message_field(R"({"error":5,"message":"m"})"), std::nullopt);
  // The inner value sits in a second JSON text inside the message, after the prefix "response:".
  // Nothing after the prefix, or another prefix such as "resp:", gives no value.
  EXPECT_EQ(tw_cli::extract_relay_response_field(R"({"message":"response:{\"workflow_id\":\"w1\"}"})", "workflow_id"), "w1");
  EXPECT_EQ(tw_cli::extract_relay_response_field(R"({"message":"response:"})", "workflow_id"), std::nullopt);
  EXPECT_EQ(tw_cli::extract_relay_response_field(R"({"message":"resp:{}"})", "workflow_id"), std::nullopt);
  // Text after the value (a NUL byte included) makes the answer unreadable
  // for every reader alike: printed unchanged, no id added, and refused.
  for (std::string_view trailing : {std::string_view("\0", 1), std::string_view("\0\x9e", 2), std::string_view(" x")}) {
    const std::string answer = std::string(R"({"accepted":true,"event_id":"abc","message":""})") + std::string(trailing);
    SCOPED_TRACE(answer);
    EXPECT_EQ(tw_cli::normalize_write_response(answer), answer);
    EXPECT_EQ(tw_cli::create_response_with_id_if_accepted(answer, "link", "x"), "{}");
    EXPECT_EQ(tw_cli::extract_relay_message_field(answer), std::nullopt);
    EXPECT_FALSE(tw_cli::check_write_accepted(answer));
  }
  EXPECT_TRUE(tw_cli::resp_was_success(204));
  EXPECT_FALSE(tw_cli::resp_was_success(300));

  // One event with every odd shape: an empty tag, a tag whose first item is a number, a d tag
  // without a value, and p tags with no role, an empty role and a real one. The readers must step
  // over the first two without throwing.
  auto ev = nlohmann::json::parse(R"({"tags":[[],[5,"x"],["d"],["d","later"],["p","k1"],["p","k2","r",""],["p","k3","r","admin"],["t","v"]]})");
  // The first d tag decides even though it has no value, so the result is empty and "later" isn't
  // used.
  EXPECT_EQ(tw_cli::extract_d_tag(ev), "");
  EXPECT_EQ(tw_cli::extract_tag_value(ev, "t"), "v");
  EXPECT_EQ(tw_cli::extract_tag_value(nlohmann::json::object(), "t"), "");
  auto ps = tw_cli::extract_p_tags(ev);
  ASSERT_EQ(ps.size(), 3u);
  // The role is the fourth item of a p tag. It is "member" when the item is absent (k1) or empty
  // (k2), and is taken as given otherwise (k3).
  EXPECT_EQ(ps[0], (tw_cli::MemberEntry{"k1", "member"}));
  EXPECT_EQ(ps[1], (tw_cli::MemberEntry{"k2", "member"}));
  EXPECT_EQ(ps[2], (tw_cli::MemberEntry{"k3", "admin"}));
  EXPECT_TRUE(tw_cli::is_lower_hex_sha256(std::string(64, 'f')));
  EXPECT_FALSE(tw_cli::is_lower_hex_sha256(std::string(64, 'F')));
  EXPECT_FALSE(tw_cli::is_lower_hex_sha256(std::string(63, 'f')));
}

// Collects the small rules the client is built from: the URL form, the timeout setting, reading a
// retry hint, the bounds of the random pause, and whether a failed write may still have been
// stored.
TEST(ClientPiecesTest, RelayUrlTimeoutsAndRetryHints) {
  using namespace tw_cli::client;
  EXPECT_EQ(normalize_relay_url("wss://relay.example//"), "https://relay.example");
  EXPECT_EQ(normalize_relay_url("ws://h:3000/"), "http://h:3000");
  EXPECT_EQ(normalize_relay_url("http://h"), "http://h");
  EXPECT_EQ(normalize_relay_url("WSS://h"), "WSS://h");

  // Whatever can't serve as a positive number of seconds gives the fallback of 30: unset, empty,
  // zero, negative, text, a leading blank, or a number too large to hold. A plus sign is accepted.
  for (auto [value, secs] : std::vector<std::pair<std::optional<std::string>, int>>{
           {std::nullopt, 30}, {"0", 30}, {"abc", 30}, {" 45", 30}, {"-5", 30}, {"", 30},
           {"45", 45}, {"+45", 45}, {"99999999999999999999999", 30}}) {
    ScopedEnv e("TW_TIMEOUT_SECS", value);
    EXPECT_EQ(env_duration_secs("TW_TIMEOUT_SECS", 30).count(), secs) << value.value_or("<unset>");
  }

  struct Hint {
    std::string text;
    std::optional<std::uint64_t> secs;
  };
  // A hint is the lower-case words, digits, and an s right behind them. The first hint wins, so 12
  // is taken and not 3. "12seconds" passes since only the first letter is looked at, while "12 s"
  // has a blank in between. A number beyond 64 bits gives no hint instead of a wrapped value.
  for (const auto& h : std::vector<Hint>{{"rate-limited: retry in 45s", 45},
                                         {"retry in 12s and retry in 3s", 12},
                                         {"retry in 12 s", std::nullopt},
                                         {"retry in 12seconds", 12},
                                         {"retry in 12", std::nullopt},
                                         {"retry in s", std::nullopt},
                                         {"Retry in 5s", std::nullopt},
                                         {"retry in 99999999999999999999999s", std::nullopt}}) {
    EXPECT_EQ(parse_retry_hint_text(h.text), h.secs) << h.text;
  }
  // The pause is random, so only its upper bound can be tested, and fifty draws make a breach
  // likely to show. The bound grows from 500 to 1500 between the first two attempts.
  for (int i = 0; i < 50; ++i) {
    EXPECT_LE(jitter_delay(0).count(), 500);
    EXPECT_LE(jitter_delay(1).count(), 1500);
  }
  // Ambiguous means the event may have reached the relay although no good answer came back. A
  // timeout leaves that open, but not when the connect flag is set too, since then no connection
  // was made to carry the event. A 504 is open for the same reason as a timeout; a 500 is a
  // definite answer.
  EXPECT_TRUE(is_stored_event_exhaustion_ambiguous(CliError::network(net(tw_cli::error::NetError::timeout))));
  EXPECT_FALSE(is_stored_event_exhaustion_ambiguous(
      CliError::network(net(tw_cli::error::NetError::timeout | tw_cli::error::NetError::connect))));
  EXPECT_FALSE(is_stored_event_exhaustion_ambiguous(CliError::network(net(tw_cli::error::NetError::connect))));
  EXPECT_TRUE(is_stored_event_exhaustion_ambiguous(CliError::http(504, "")));
  EXPECT_FALSE(is_stored_event_exhaustion_ambiguous(CliError::http(500, "")));
  EXPECT_FALSE(is_stored_event_exhaustion_ambiguous(CliError::other("x")));
}

TEST(ParserTest, FamilyDefinitions) {
  using namespace platform::args;
  // Builds a new tree for each run, so nothing one parse does to the definition reaches the next.
  // The subcommand is added through the define callback, which puts that route under test as well.
  auto make = [] {
    CommandDef root;
    root.name = "tw";
    root.subcommand_required = root.arg_required_else_help = true;
    CommandDef fam;
    fam.name = "things";
    fam.about = "Things";
    fam.subcommand_required = fam.arg_required_else_help = true;
    fam.define = [](CommandDef& f) {
      CommandDef send;
      send.name = "send";
      send.about = "Send a thing";
      send.after_help = "Examples:\n  tw things send --channel C hello";
      // The first name is the key used to look a value up afterwards, the second the spelling on
      // the command line. They differ for the "dry" flag below, which is typed as --dry-run.
      send.arg(ArgDef::option("channel", "channel", "CHANNEL", "Channel UUID").req());
      send.arg(ArgDef::option("limit", "limit", "LIMIT", "Max").short_flag('n').checked(check_u32));
      send.arg(ArgDef::option("tag", "tag", "TAG", "Tags").many());
      send.arg(ArgDef::flag("dry", "dry-run", "Do nothing"));
      send.arg(ArgDef::option("mode", "mode", "MODE", "Mode").values({{"a", ""}, {"b", ""}}).with_env("THINGS_MODE"));
      // hyphen_values lets a lone "-" arrive as the content instead of being read as an option.
      send.arg(ArgDef::positional("content", "CONTENT", "Text or - for stdin").req().hyphen_values());
      f.subcommand(std::move(send));
    };
    root.subcommand(std::move(fam));
    return root;
  };
  auto run = [&](std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    auto root = make();
    // The parser expects the program name first, as in argv.
    args.insert(args.begin(), "tw");
    return parse(root, args, env_of(std::move(env)));
  };
  // Mixes the spellings of an option: value as the next word, value joined to the short flag
  // (-n5), and value after an equals sign. The repeated --tag keeps both values in the order
  // given.
  auto m = run({"things", "send", "--channel", "c1", "-n5", "--tag", "x", "--tag=y", "--dry-run", "-"},
               {{"THINGS_MODE", "b"}});
  ASSERT_TRUE(m) << m.error().text;
  // Matches are nested like the command: the outer level holds "things", and the options belong to
  // "send" inside it.
  const Matches* send = m->subcommand()->subcommand();
  ASSERT_NE(send, nullptr);
  EXPECT_EQ(m->subcommand()->subcommand_name(), "send");
  EXPECT_EQ(send->value("channel"), "c1");
  EXPECT_EQ(send->value("limit"), "5");
  EXPECT_EQ(send->values("tag"), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(send->flag("dry"));
  EXPECT_EQ(send->value("mode"), "b");
  // The source is kept beside the value, so a command can tell a mode taken from the environment
  // from one the user typed.
  EXPECT_EQ(send->source("mode"), Matches::Source::Env);
  EXPECT_EQ(send->value("content"), "-");
  // After "--" every word is positional, so "--dry-run" becomes the content and the flag stays
  // unset.
  auto lit = run({"things", "send", "--channel", "c", "--", "--dry-run"});
  ASSERT_TRUE(lit);
  EXPECT_EQ(lit->subcommand()->subcommand()->value("content"), "--dry-run");
  EXPECT_FALSE(lit->subcommand()->subcommand()->flag("dry"));

  struct Bad {
    std::vector<std::string> args;
    ErrorKind kind;
    std::string needle;
  };
  // Only a fragment of each text is compared, so the layout around it may change. A bad value
  // given as -n is reported under the long name --limit, and an absent argument is named in the
  // form used on the usage line. Both ways of asking for help, "things help send" and "help things
  // send", reach the same subcommand.
  std::vector<Bad> bad = {
      {{"things", "send", "hi"}, ErrorKind::MissingRequiredArgument, "--channel <CHANNEL>"},
      {{"things", "send", "--channel", "c"}, ErrorKind::MissingRequiredArgument, "<CONTENT>"},
      {{"things", "send", "--channel", "c", "-n", "x", "hi"}, ErrorKind::InvalidValue, "invalid value 'x' for '--limit <LIMIT>'"},
      {{"things", "send", "--channel", "c", "--mode", "z", "hi"}, ErrorKind::InvalidValue, "[possible values: a, b]"},
      {{"things", "send", "--channel", "c", "--channel", "d", "hi"}, ErrorKind::ArgumentConflict, "cannot be used multiple times"},
      {{"things", "send", "--channel", "c", "hi", "extra"}, ErrorKind::UnknownArgument, "unexpected argument 'extra'"},
      {{"things", "send", "--dry-run=1", "--channel", "c", "hi"}, ErrorKind::UnknownArgument, "unexpected value '1'"},
      {{"things", "nope"}, ErrorKind::InvalidSubcommand, "unrecognized subcommand 'nope'"},
      {{"things", "--dry-run"}, ErrorKind::UnknownArgument, "unexpected argument '--dry-run'"},
      {{"things", "help", "send"}, ErrorKind::DisplayHelp, "Examples:\n  tw things send --channel C hello"},
      {{"help", "things", "send"}, ErrorKind::DisplayHelp, "Usage: tw things send [OPTIONS] --channel <CHANNEL> <CONTENT>"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(testing::PrintToString(b.args));
    auto r = run(b.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, b.kind);
    EXPECT_NE(r.error().text.find(b.needle), std::string::npos) << r.error().text;
  }
}

// Conflicts, "required unless" and "requires" between the options of one
// command, shaped after the families that use them.
TEST(ParserTest, ArgumentRelations) {
  using namespace platform::args;
  auto make = [] {
    CommandDef root;
    root.name = "tw";
    root.subcommand_required = true;
    CommandDef cmd;
    // Unlike the family in the test above, this command doesn't ask for help when called bare.
    // That lets the row without arguments reach the check for required options.
    cmd.name = "cmd";
    // The conflict is declared on this side only, yet it must hold whichever of the two is typed
    // first.
    cmd.arg(ArgDef::option("ttl", "ttl", "SECONDS", "Lifetime").checked(check_u64).conflicts_with("no_ttl"));
    cmd.arg(ArgDef::flag("no_ttl", "no-ttl", "Permanent"));
    cmd.arg(ArgDef::option("text", "text", "TEXT", "Status").required_unless_present("clear"));
    cmd.arg(ArgDef::flag("clear", "clear", "Clear"));
    // The relation runs one way: an owner needs a name, while a name may stand alone.
    cmd.arg(ArgDef::option("owner", "owner", "OWNER", "Owner").requires_arg("name"));
    cmd.arg(ArgDef::option("name", "name", "NAME", "Name"));
    // Declared on the later option only: still refused in either order.
    cmd.arg(ArgDef::option("expires_at", "expires-at", "EXPIRES_AT", "At"));
    cmd.arg(ArgDef::option("expires_in", "expires-in", "EXPIRES_IN", "In").conflicts_with("expires_at"));
    // A default never counts as given.
    cmd.arg(ArgDef::option("mode", "mode", "MODE", "Mode").with_default("a").conflicts_with("clear"));
    // The link and the channel exclude each other, and one of them must be given. The link may
    // come from the environment, so a variable alone can satisfy the rule or cause the conflict.
    cmd.arg(ArgDef::option("link", "link", "LINK", "Link").with_env("CMD_LINK").conflicts_with("channel"));
    cmd.arg(ArgDef::option("channel", "channel", "CHANNEL", "Channel").required_unless_present("link"));
    root.subcommand(std::move(cmd));
    return root;
  };
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<ErrorKind> kind;  // none: accepted
    std::string needle;
  };
  // A conflict names the option defined first, whatever the typing order: --expires-at comes
  // before --expires-in, and --clear before --mode although --mode declares the conflict. Absent
  // options are likewise listed in definition order, --text and then --channel. An environment
  // value counts as given, so CMD_LINK clashes with a typed --channel, whereas the default of
  // --mode clashes with nothing.
  std::vector<Case> cases = {
      {{"--text", "t", "--channel", "c"}, {}, std::nullopt, ""},
      {{"--clear", "--channel", "c"}, {}, std::nullopt, ""},  // --mode's default does not conflict
      {{"--clear"}, {{"CMD_LINK", "l"}}, std::nullopt, ""},     // an env value satisfies "unless"
      {{"--text", "t", "--owner", "o", "--name", "n", "--link", "l"}, {}, std::nullopt, ""},
      {{"--text", "t", "--channel", "c", "--ttl", "60", "--no-ttl"}, {}, ErrorKind::ArgumentConflict,
       "error: the argument '--ttl <SECONDS>' cannot be used with '--no-ttl'\n"},
      {{"--text", "t", "--channel", "c", "--no-ttl", "--ttl", "60"}, {}, ErrorKind::ArgumentConflict,
       "the argument '--ttl <SECONDS>' cannot be used with '--no-ttl'"},
      {{"--text", "t", "--channel", "c", "--expires-in", "5", "--expires-at", "9"}, {}, ErrorKind::ArgumentConflict,
       "the argument '--expires-at <EXPIRES_AT>' cannot be used with '--expires-in <EXPIRES_IN>'"},
      {{"--clear", "--mode", "b", "--channel", "c"}, {}, ErrorKind::ArgumentConflict,
       "the argument '--clear' cannot be used with '--mode <MODE>'"},
      {{"--text", "t", "--channel", "c"}, {{"CMD_LINK", "l"}}, ErrorKind::ArgumentConflict,
       "the argument '--link <LINK>' cannot be used with '--channel <CHANNEL>'"},
      {{"--channel", "c"}, {}, ErrorKind::MissingRequiredArgument,
       "the following required arguments were not provided:\n  --text <TEXT>\n\nUsage:"},
      {{}, {}, ErrorKind::MissingRequiredArgument,
       "not provided:\n  --text <TEXT>\n  --channel <CHANNEL>\n\nUsage:"},
      {{"--text", "t", "--channel", "c", "--owner", "o"}, {}, ErrorKind::MissingRequiredArgument,
       "not provided:\n  --name <NAME>\n\nUsage:"},
      // A conflict is reported before anything missing.
      {{"--ttl", "1", "--no-ttl"}, {}, ErrorKind::ArgumentConflict, "cannot be used with '--no-ttl'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto root = make();
    std::vector<std::string> args = {"tw", "cmd"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = parse(root, args, env_of(c.env));
    // An accepted case ends here, because the checks below read error(), which exists only on a
    // failed parse.
    if (!c.kind) {
      EXPECT_TRUE(r) << r.error().text;
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, *c.kind);
    EXPECT_NE(r.error().text.find(c.needle), std::string::npos) << r.error().text;
  }
}

// A write is sent while it can reach the relay within the window of its
// head read's start (its trip taken as the longest round trip seen), read
// back once the window has passed since the answer, and stands only when
// the relay keeps it; a refusal for the moment is built again from a new
// read and sent again. The clock and the sleeps are the test's.
TEST(StandingWriteTest, SendsWithinTheWindowOfItsReadAndConfirmsAfterIt) {
  using namespace std::chrono;
  using tw_cli::CliError;
  using tw_cli::client::KeptVersion;
  // Starting 600 ms into a second makes rounding to whole seconds visible: a read of 900 ms then
  // crosses into the next second, and the expected times still count from the exact start.
  const system_clock::time_point start = system_clock::time_point(seconds(1'700'000'000)) + milliseconds(600);
  // What one send gets: an answer, or a refusal.
  struct Send {
    std::optional<std::uint16_t> status;  // none: accepted
    std::optional<std::uint64_t> retry_after = std::nullopt;
    // Checked before the status in submit, so a duplicate stands for a conflict whatever else the
    // entry says.
    bool duplicate = false;
  };
  struct Case {
    std::string name;
    milliseconds prepare_takes;             // each head read and build
    std::vector<Send> sends;                // the relay's answer to each send
    std::optional<std::string> kept;        // id the relay keeps at the read back
    std::size_t prepares;                   // head reads made
    std::vector<milliseconds> sent_at;      // from `start`
    // When this is empty and something was sent, the time of a read back isn't checked at all.
    // Only where nothing was sent must there be none.
    std::optional<milliseconds> confirmed;  // when the read back happens
    std::string error;                      // empty: stands
    int exit_code = 5;                      // of the error
  };
  // Three versions a read back can show: the one this write makes, one from another writer, and
  // the old one the change was built on.
  const std::string mine = std::string(64, 'a');
  const std::string theirs = std::string(64, 'b');
  const std::string base = std::string(64, 'c');
  const std::string refused_503 =
      "delivery unknown: event " + mine + " (kind 0): the relay's answer was lost or refused (relay error 503: "
      "busy); it is not kept now, read the record before writing again";
  // The times show a window of 2000 ms: a send at 50 is read back at 2050. For the 429 row, the
  // read ends and the send goes out at 10, the pause of 2 s ends at 2010, the second read takes 10
  // more, the send is at 2020 and the read back at 4020. The slow row needs 1800 for the read and
  // as much again for the trip, 3600 in all, so nothing is sent in any of the three attempts.
  const Case cases[] = {
      {"a quick read", 50ms, {{}}, mine, 1, {50ms}, 2050ms, ""},
      // The second of the read has no say: a read answered 900 ms late is
      // sent at once (900 + 900 of trip is short of the window).
      {"a read answered 900 ms late", 900ms, {{}}, mine, 1, {900ms}, 2900ms, ""},
      {"lost to another version", 10ms, {{}}, theirs, 1, {10ms}, 2010ms,
       "conflict: lost (the relay keeps event " + theirs + ")"},
      {"the relay keeps none", 10ms, {{}}, std::nullopt, 1, {10ms}, 2010ms,
       "conflict: lost (the relay keeps no version)"},
      {"duplicate names the kept one", 10ms, {{.duplicate = true}}, theirs, 1, {10ms}, std::nullopt,
       "conflict: dup (the relay keeps event " + theirs + ")"},
      // Built and sent again after the pause the relay asked for.
      {"429 once, Retry-After 2", 10ms, {{.status = 429, .retry_after = 2}, {}}, mine, 2, {10ms, 2020ms}, 4020ms, ""},
      {"429 every time: delivery unknown, never a conflict", 10ms,
       {{.status = 429, .retry_after = 2}, {.status = 429, .retry_after = 2}, {.status = 429, .retry_after = 2}},
       base, 3, {10ms, 2020ms, 4030ms}, std::nullopt,
       "delivery unknown: the relay refused each of 3 sends of the change for the moment (last: relay error 429: "
       "busy); nothing is known to be written, run the command again",
       2},
      {"503 every time, the old version kept: delivery unknown", 10ms,
       {{.status = 503}, {.status = 503}, {.status = 503}}, base, 3, {10ms, 20ms, 30ms}, 2030ms, refused_503, 2},
      {"503 every time, another writer's version kept: a conflict", 10ms,
       {{.status = 503}, {.status = 503}, {.status = 503}}, theirs, 3, {10ms, 20ms, 30ms}, 2030ms,
       "conflict: lost (the relay keeps event " + theirs + ")"},
      // A version sent after its window could replace one another writer
      // has confirmed meanwhile: nothing goes out.
      {"every read later than the window allows: nothing sent", 1800ms, {}, mine, 3, {}, std::nullopt,
       "network error: none of 3 changes built on reads of the record could be sent in time (the relay answered "
       "the read late, or the send took too long); nothing was written, run the command again",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    system_clock::time_point now = start;
    tw_cli::client::ClientSettings settings;
    // The client sees the test's time through a reference, so now has to outlive it. It is
    // declared earlier in the loop and is therefore destroyed later.
    settings.clock = [&] { return now; };
    // Jittered pauses are none here, so the times are exact.
    settings.jitter = [] { return 0.0; };
    // Sleeping only moves the clock forward. Time advances here and in prepare and nowhere else,
    // which makes the expected times exact and the test quick.
    settings.sleeper = [&](milliseconds d) { now += d; };
    // A relay that refuses connections: the look-ups of a version perhaps
    // stored find nothing.
    auto client = tw_cli::client::TwClient::create("http://127.0.0.1:1", nostr::SecretKey::generate(), std::nullopt,
                                                   std::nullopt, settings);
    ASSERT_TRUE(client);
    std::size_t prepares = 0;
    std::vector<milliseconds> sent;
    std::optional<system_clock::time_point> confirmed;
    tw_cli::client::StandingSteps steps;
    // Stands for reading the current record and building the change on it; the clock moves by the
    // time that read takes. The new version is stamped 101, one above the 100 that built_on
    // reports.
    steps.prepare = [&]() -> std::expected<nostr::Event, CliError> {
      ++prepares;
      now += c.prepare_takes;
      nostr::Event e;
      e.id = mine;
      e.created_at = 101;
      return e;
    };
    steps.built_on = [] { return std::optional<std::uint64_t>(100); };
    steps.submit = [&](const nostr::Event&, system_clock::time_point send_by) -> std::expected<std::string, CliError> {
      // No send may start at or after the deadline handed in, whatever the case expects otherwise.
      EXPECT_LT(now, send_by);
      // The number of sends so far picks the answer, so it must be read before the push below. A
      // send beyond the listed answers makes at() throw and fails the test, which is what guards
      // the case with no answers.
      const Send& s = c.sends.at(sent.size());
      sent.push_back(duration_cast<milliseconds>(now - start));
      if (s.duplicate) return std::unexpected(CliError::conflict("dup"));
      if (s.status) return std::unexpected(CliError::http(*s.status, "busy").with_retry_after(s.retry_after));
      return std::string("{}");
    };
    // The read back. The time is noted on each call, so the last one counts.
    steps.kept = [&]() -> std::expected<std::optional<KeptVersion>, CliError> {
      confirmed = now;
      // An empty optional inside a successful result means the relay holds no version, which is
      // different from a read that failed.
      if (!c.kept) return std::optional<KeptVersion>();
      // The old version carries 100, the stamp of the head the change was built on; the others
      // carry 101. That lets an unchanged record be told from another writer's new one after
      // refused sends.
      return std::optional<KeptVersion>(KeptVersion{*c.kept, *c.kept == base ? 100u : 101u});
    };
    // Becomes the start of the conflict message, followed by what the relay keeps.
    steps.lost = "lost";
    auto r = tw_cli::client::write_standing(*client, steps);
    EXPECT_EQ(prepares, c.prepares);
    EXPECT_EQ(sent, c.sent_at);
    // Compares the absolute time of the read back. A case without an expected time that did send
    // something, such as the duplicate, passes either way.
    if (c.confirmed) {
      ASSERT_TRUE(confirmed);
      EXPECT_EQ(*confirmed, start + *c.confirmed);
    } else if (c.sent_at.empty()) {
      EXPECT_FALSE(confirmed);
    }
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().exit_code(), c.exit_code);
    }
  }
}

// A head read that shows a version older than one this write already saw
// is an answer a relay kept from before: it is read again once such an
// answer is gone, and the version built on the newer head goes out.
TEST(StandingWriteTest, AHeadOlderThanOneSeenIsReadAgain) {
  using namespace std::chrono;
  using tw_cli::CliError;
  using tw_cli::client::KeptVersion;
  system_clock::time_point now = system_clock::time_point(seconds(1'700'000'000));
  tw_cli::client::ClientSettings settings;
  settings.clock = [&] { return now; };
  settings.jitter = [] { return 0.0; };
  settings.sleeper = [&](milliseconds d) { now += d; };
  auto client = tw_cli::client::TwClient::create("http://127.0.0.1:1", nostr::SecretKey::generate(), std::nullopt,
                                                 std::nullopt, settings);
  ASSERT_TRUE(client);
  // The heads the reads show: the first send is refused (429), the next read
  // shows an older head (a kept answer), the one after the newer one again.
  const std::vector<std::uint64_t> heads = {200, 150, 200};
  // Records the head each sent version was built on, so a version built on the older head would
  // show up as 150.
  std::vector<std::uint64_t> sent_on;
  std::size_t reads = 0;
  std::uint64_t head = 0;
  tw_cli::client::StandingSteps steps;
  steps.prepare = [&]() -> std::expected<nostr::Event, CliError> {
    // Each read takes the next head from the list, and a fourth read would throw. The head is kept
    // outside the function because built_on and submit report on the same read.
    head = heads.at(reads++);
    nostr::Event e;
    e.id = std::string(64, 'a');
    e.created_at = head + 1;
    return e;
  };
  // The stamp of the head just read is what lets the write notice that 150 is older than the 200
  // it saw before.
  steps.built_on = [&] { return std::optional<std::uint64_t>(head); };
  steps.submit = [&](const nostr::Event&, system_clock::time_point) -> std::expected<std::string, CliError> {
    sent_on.push_back(head);
    // Only the first send is refused, with a pause of one second, which forces the second read
    // that returns the older head.
    if (sent_on.size() == 1) return std::unexpected(CliError::http(429, "busy").with_retry_after(1));
    return std::string("{}");
  };
  steps.kept = [&]() -> std::expected<std::optional<KeptVersion>, CliError> {
    // The kept version has this write's ID and the stamp 201, one above the newer head, so the
    // write stands.
    return std::optional<KeptVersion>(KeptVersion{std::string(64, 'a'), 201});
  };
  steps.lost = "lost";
  auto r = tw_cli::client::write_standing(*client, steps);
  ASSERT_TRUE(r) << r.error().message();
  // Three reads but two sends: the read that showed 150 led to no send, and both sends were built
  // on 200.
  EXPECT_EQ(reads, 3u);
  EXPECT_EQ(sent_on, (std::vector<std::uint64_t>{200, 200}));
}

// Tells whether the first version replaces the second. The later time wins whatever the IDs are;
// at equal times the lower ID wins, with hex digits accepted in either case. A version doesn't
// replace itself, so equal arguments give false.
TEST(StandingWriteTest, KeptOverIsTheRelaysRule) {
  using tw_cli::client::kept_over;
  EXPECT_TRUE(kept_over(2, "ff", 1, "00"));
  EXPECT_FALSE(kept_over(1, "00", 2, "ff"));
  EXPECT_TRUE(kept_over(5, "0a", 5, "0b"));
  EXPECT_TRUE(kept_over(5, "0A", 5, "0b"));
  EXPECT_FALSE(kept_over(5, "0b", 5, "0a"));
  EXPECT_FALSE(kept_over(5, "0a", 5, "0a"));
}
