// Pure parts of the relay connection: message parsing, error tables, jitter,
// the task state and the discovery helpers.
#include <gtest/gtest.h>
#include <netdb.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <set>
#include <optional>
#include <utility>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "platform/log.hpp"
#include "platform/rt/rt_core.hpp"
#include "tw_harness/relay/message.hpp"
#include "tw_harness/relay/notice_log.hpp"
#include "tw_harness/relay/relay.hpp"
#include "tw_harness/relay/relay_test_util.hpp"
#include "tw_harness/relay/rest.hpp"
#include "tw_harness/relay/state.hpp"
#include "tw_harness/relay/task.hpp"

namespace {

using namespace tw_harness::relay;
using nlohmann::json;
using platform::uuid::Uuid;
namespace ws = platform::ws;

// The key is generated on the first call and kept for the run, so events made here share one
// pubkey, and the id changes only with created_at and content. Two calls with equal arguments give
// one and the same id; a test that needs distinct events must vary one of the two, as the
// duplicate checks further down do.
nostr::Event signed_event(std::uint64_t created_at = 1700000000, std::string content = "hi") {
  static const nostr::SecretKey key = nostr::SecretKey::generate();
  nostr::UnsignedEvent u;
  u.created_at = created_at;
  u.kind = 9;
  u.content = std::move(content);
  return nostr::sign_event(u, key);
}

// The parse result is dereferenced without a check, so the text must be a valid UUID; a typing
// error in a literal is undefined behaviour, not a failed expectation.
Uuid uuid(std::string_view text) { return *Uuid::parse(text); }

// ---------------------------------------------------------------- parse_relay_message

TEST(ParseRelayMessage, KnownMessages) {
  auto ev = signed_event();
  // The frame is joined from text instead of being built as JSON, so the event reaches the parser
  // byte for byte as nostr::to_json wrote it.
  auto m = parse_relay_message("[\"EVENT\",\"ch-x\"," + nostr::to_json(ev) + "]");
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->get<RelayMessage::Event>());
  EXPECT_EQ(m->get<RelayMessage::Event>()->subscription_id, "ch-x");
  EXPECT_EQ(m->get<RelayMessage::Event>()->event.id, ev.id);

  m = parse_relay_message(R"(["OK","abc",true,"fine","extra"])");
  ASSERT_TRUE(m && m->get<RelayMessage::Ok>());
  EXPECT_TRUE(m->get<RelayMessage::Ok>()->accepted);
  EXPECT_EQ(m->get<RelayMessage::Ok>()->message, "fine");

  // An OK without its third element is still an OK: it reads as not accepted with an empty
  // message, and is not refused as malformed.
  m = parse_relay_message(R"(["OK","abc"])");
  ASSERT_TRUE(m && m->get<RelayMessage::Ok>());
  EXPECT_FALSE(m->get<RelayMessage::Ok>()->accepted);
  EXPECT_EQ(m->get<RelayMessage::Ok>()->message, "");

  // Only the JSON boolean true accepts. The string "true" in that place counts as a refusal, while
  // the message after it is still read.
  m = parse_relay_message(R"(["OK","abc","true","m"])");
  ASSERT_TRUE(m && m->get<RelayMessage::Ok>());
  EXPECT_FALSE(m->get<RelayMessage::Ok>()->accepted);
  EXPECT_EQ(m->get<RelayMessage::Ok>()->message, "m");

  m = parse_relay_message(R"(["EOSE","s1"])");
  ASSERT_TRUE(m && m->get<RelayMessage::Eose>());
  EXPECT_EQ(m->get<RelayMessage::Eose>()->subscription_id, "s1");

  m = parse_relay_message(R"(["CLOSED","s1"])");
  ASSERT_TRUE(m && m->get<RelayMessage::Closed>());
  EXPECT_EQ(m->get<RelayMessage::Closed>()->message, "");

  // A NOTICE needs no text to be recognised: with the element absent, or with the number 5 in its
  // place, the message is empty and the frame still parses.
  for (const char* text : {R"(["NOTICE"])", R"(["NOTICE",5])"}) {
    m = parse_relay_message(text);
    ASSERT_TRUE(m && m->get<RelayMessage::Notice>()) << text;
    EXPECT_EQ(m->get<RelayMessage::Notice>()->message, "");
  }

  m = parse_relay_message(R"(["AUTH","chal"])");
  ASSERT_TRUE(m && m->get<RelayMessage::Auth>());
  EXPECT_EQ(m->get<RelayMessage::Auth>()->challenge, "chal");
}

// Two members of one name could let a reader check one value and show the other, so the whole
// frame must fail as a JSON fault instead of one of the two contents being picked.
TEST(ParseRelayMessage, SignedEventWithARepeatedMemberIsRefused) {
  auto ev = signed_event(1700000000, "signed");
  // substr(1) drops the event's opening brace, because the literal before it has already opened
  // the object with the false content. The signed content then comes second, under the same name.
  const std::string text = "[\"EVENT\",\"ch-x\",{\"content\":\"evil\"," + nostr::to_json(ev).substr(1) + "]";
  auto m = parse_relay_message(text);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), RelayError::Kind::Json);
  // Only the start of the message is compared: the column that follows depends on where
  // nostr::to_json puts the content member and on the lengths of the values before it.
  EXPECT_TRUE(m.error().message().starts_with(R"(JSON error: duplicate object member name: "content" at line 1 )"))
      << m.error().message();
}

// A lone surrogate escape in one event (valid JSON, which a signer may have
// signed as it stands) leaves the frame readable: the event reads with
// U+FFFD in its place, fails its id check and is dropped alone.
TEST(ParseRelayMessage, ALoneSurrogateFailsOnlyItsEventsIdCheck) {
  // The X is a placeholder. The event is signed with it, and the escape is put into the text
  // afterwards, so the id and signature in the frame belong to the content "odd X one".
  const auto ev = signed_event(1700000000, "odd X one");
  std::string text = "[\"EVENT\",\"ch-x\"," + nostr::to_json(ev) + "]";
  text.replace(text.find("odd X"), 5, "odd \\ud83d");
  auto m = parse_relay_message(text);
  ASSERT_TRUE(m && m->get<RelayMessage::Event>()) << (m ? "another message" : m.error().message());
  const nostr::Event& read = m->get<RelayMessage::Event>()->event;
  // The three bytes are U+FFFD in UTF-8. The content read is therefore not the one that was
  // signed, which is what makes the id check below fail.
  EXPECT_EQ(read.content, "odd \xEF\xBF\xBD one");
  const auto checked = verification_job(read);
  ASSERT_FALSE(checked);
  const auto* bad_id = std::get_if<tw_core::error::VerificationError::InvalidEventId>(&checked.error().value());
  ASSERT_NE(bad_id, nullptr);
  // The error carries the id as the frame gave it, not the one computed from the content, so it
  // can be matched with what the relay sent.
  EXPECT_EQ(bad_id->received, ev.id);
}

// Compares the id and signature along with the content fields, so a reader that gets one field
// wrong is noticed even where the id it copied is right.
bool same_event(const nostr::Event& a, const nostr::Event& b) {
  return a.id == b.id && a.pubkey == b.pubkey && a.created_at == b.created_at && a.kind == b.kind &&
         a.tags == b.tags && a.content == b.content && a.sig == b.sig;
}

// Replaces the first occurrence only. A `from` that does not occur is reported and the text
// returned unchanged, because replace at npos would throw and end the test before the other cases
// ran.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Joins n copies with commas between them and none in front, so the result fits straight between
// the brackets of a tags array: many_tags("[]", 3) gives [],[],[].
std::string many_tags(const std::string& tag, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + tag;
  return out;
}

// The plain EVENT reader takes the common frames and reads them as the full
// reader does; every other frame it leaves, and the frame job then gives the
// full reader's result (the event, or the same fault).
TEST(ParseRelayMessage, PlainEventReaderAgreesWithTheFullReader) {
  // The content holds a two-byte character, escaped quotes, a newline and a four-byte character,
  // so even the unmodified frame takes the plain reader through escapes and multi-byte text.
  const auto ev = signed_event(1700000000, "caf\xC3\xA9 \"q\"\n\xF0\x9F\x98\x80");
  const std::string body = nostr::to_json(ev);
  auto frame = [](const std::string& event) { return "[\"EVENT\",\"ch-x\"," + event + "]"; };
  // Edits the JSON text after signing, so the id and signature stay those of the original. Such a
  // frame may parse well and still fail verification, and the loop below compares that failure
  // too.
  auto member = [&](std::string_view from, std::string_view to) { return frame(replaced(body, from, to)); };
  const std::string created = "\"created_at\":1700000000";
  // Stops after "caf", before the first multi-byte character. A case that replaces it puts its
  // bytes at the front of the content and leaves the rest of the string as a valid tail.
  const std::string content = "\"content\":\"caf";
  struct Case {
    std::string name;
    std::string text;
    bool plain;  // taken by the plain reader
  };
  // `plain` says only whether the plain reader takes the frame, not whether the frame is valid: an
  // unknown member is left to the full reader. The numeric cases sit on both sides of a limit:
  // 18446744073709551615 is the largest 64-bit value and one more is left; kind 65535 is the
  // largest 16-bit value and 65536 is left.
  std::vector<Case> cases = {
      {"as written", frame(body), true},
      {"sorted members and white space", " [ \"EVENT\" ,\t\"ch-x\",\r\n" + nostr::to_json_sorted(ev) + " ] \n", true},
      {"escapes", R"(["EVENT","ch-\u0078",{"id":"\u0030","pubkey":"p\/","created_at":0,"kind":65535,)"
                  R"("tags":[[],["e","\ud83d\ude00",""]],"content":"\b\f\n\r\t\"\\ \u00e9","sig":"s"}])", true},
      {"largest created_at", member(created, "\"created_at\":18446744073709551615"), true},
      // Left to the full reader, which reads or refuses them.
      {"repeated member", "[\"EVENT\",\"ch-x\",{\"content\":\"evil\"," + body.substr(1) + "]", false},
      {"unknown member", "[\"EVENT\",\"ch-x\",{\"extra\":{\"a\":1}," + body.substr(1) + "]", false},
      {"extra element", "[\"EVENT\",\"ch-x\"," + body + ",1]", false},
      {"trailing text", frame(body) + "x", false},
      {"byte order mark", "\xEF\xBB\xBF" + frame(body), false},
      {"another message", R"(["NOTICE","EVENT"])", false},
      {"missing member", member(",\"sig\":\"" + ev.sig + "\"", ""), false},
      {"fraction", member(created, "\"created_at\":1700000000.0"), false},
      {"exponent", member(created, "\"created_at\":17e8"), false},
      {"negative", member(created, "\"created_at\":-1"), false},
      {"minus zero", member(created, "\"created_at\":-0"), false},
      {"leading zero", member(created, "\"created_at\":01"), false},
      {"too large", member(created, "\"created_at\":18446744073709551616"), false},
      {"kind too large", member("\"kind\":9", "\"kind\":65536"), false},
      {"number tag value", member("\"tags\":[]", "\"tags\":[[\"a\",1]]"), false},
      {"tag not an array", member("\"tags\":[]", "\"tags\":[\"a\"]"), false},
      {"lone high surrogate", member(content, "\"content\":\"\\ud800caf"), false},
      {"lone low surrogate", member(content, "\"content\":\"\\udc00caf"), false},
      {"invalid UTF-8", member(content, "\"content\":\"\xC3(caf"), false},
      {"control character", member(content, "\"content\":\"\x01" "caf"), false},
      {"unknown escape", member(content, "\"content\":\"\\xcaf"), false},
      {"cut escape", member(content, "\"content\":\"\\u12zcaf"), false},
      {"cut frame", frame(body).substr(0, 100), false},
      // Tags of tiny values past the reader's value budget: refused by it.
      {"a million empty tags", member("\"tags\":[]", "\"tags\":[" + many_tags("[]", 1'000'000) + "]"), false},
      {"two thousand p tags", member("\"tags\":[]", "\"tags\":[" + many_tags("[\"p\",\"" + std::string(64, 'f') + "\"]", 2000) + "]"), true},
  };
  // The reader takes long runs a word at a time: each of these at every
  // place of a long content, the last word's bytes included.
  const struct {
    const char* name;
    std::string_view text;
    bool plain;
  } inserts[] = {{"an escaped quote", "\\\"", true},  {"an escaped backslash", "\\\\", true},
                 {"a control character", "\x1f", false}, {"a tab", "\t", false},
                 {"DEL", "\x7f", true},                  {"a two-byte character", "\xC3\xA9", true},
                 {"invalid UTF-8", "\xC3(", false},      {"a cut character", "\xE2\x82", false},
                 // A run's end in the same word as the bytes before it.
                 {"a two-byte character before an escape", "\xC3\xA9\\n", true},
                 {"invalid UTF-8 before an escape", "\xC3\\n", false},
                 {"a cut character before a quote", "\xE2\x82\\\"", false}};
  // The run has 32 bytes and the insertion point goes from 0 to 17, so with eight-byte words the
  // inserted text meets each offset within a word at least twice, with at least 15 plain bytes
  // still to come. The eleven inserts at 18 places add 198 cases.
  const std::string run = "abcdefghijklmnopqrstuvwxyz012345";
  for (const auto& insert : inserts)
    for (std::size_t at = 0; at <= 17; ++at)
      cases.push_back({std::string(insert.name) + " at " + std::to_string(at),
                       member(content, "\"content\":\"" + run.substr(0, at) + std::string(insert.text) + run.substr(at)),
                       insert.plain});
  // For one text there are three results: the full reader's, the plain reader's and that of the
  // frame job. The full reader's is the reference, and the other two are held against it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto full = parse_relay_message(c.text);
    const auto plain = read_plain_event_frame(c.text);
    // Checked in both directions: a frame taken that should be left is a failure, and so is a
    // common frame left to the slower way, which would otherwise pass unnoticed because the result
    // is the same.
    EXPECT_EQ(plain.has_value(), c.plain);
    if (plain) {
      // A frame the plain reader takes must be one the full reader accepts as an EVENT. Were the
      // full reader to refuse it, the plain way would let in what the other keeps out.
      ASSERT_TRUE(full && full->get<RelayMessage::Event>());
      EXPECT_EQ(plain->subscription_id, full->get<RelayMessage::Event>()->subscription_id);
      EXPECT_TRUE(same_event(plain->event, full->get<RelayMessage::Event>()->event));
    }
    // The job is given the same text, not the results above, so it has to choose the reader
    // itself. Its outcome must not reveal which one it used.
    PreparedFrame job = prepare_frame(c.text);
    ASSERT_EQ(job.parsed.has_value(), full.has_value());
    if (!full) {
      // For a refused frame the error texts must match word for word. There is nothing to verify
      // then, so the loop goes on with the next case.
      EXPECT_EQ(job.parsed.error().message(), full.error().message());
      continue;
    }
    const auto* event = full->get<RelayMessage::Event>();
    // A verification result is present exactly when the frame is an EVENT. For the NOTICE in the
    // table the job parses the message and leaves `verified` empty.
    ASSERT_EQ(job.verified.has_value(), event != nullptr);
    if (!event) continue;
    // The id is expected whether or not the event verifies, so the caller can name the event that
    // failed.
    EXPECT_EQ(job.event_id, event->event.id);
    const auto checked = verification_job(event->event);
    // `verified` has two layers: the optional tells whether there was an event to check, and the
    // value inside tells whether the check passed. Many edited frames parse but fail here, because
    // their id no longer fits their content.
    ASSERT_EQ(job.verified->has_value(), checked.has_value());
    if (checked) {
      EXPECT_TRUE(same_event(**job.verified, *checked));
    } else {
      EXPECT_EQ(job.verified->error().message(), checked.error().message());
    }
  }
}

TEST(ParseRelayMessage, Failures) {
  struct Case {
    std::string text;
    RelayError::Kind kind;
    std::string message;  // empty: only the kind is checked
  };
  // The kinds split by what is wrong: text that is not a JSON array, or an event object that does
  // not read, is Json; a valid array of the wrong shape is UnexpectedMessage and is quoted back.
  // The duplicate-name column is that of the second name's closing quote: in the "evil" case that
  // name fills columns 32 to 40, in the NOTICE case 22 to 24. The NOTICE is refused although its
  // own text "n" is well formed.
  const std::vector<Case> cases = {
      {"[]", RelayError::Kind::UnexpectedMessage, "Unexpected message: []"},
      {"[1,2]", RelayError::Kind::UnexpectedMessage, "Unexpected message: [1,2]"},
      {R"(["EVENT","membership-notif"])", RelayError::Kind::UnexpectedMessage,
       R"(Unexpected message: ["EVENT","membership-notif"])"},
      {R"(["EVENT",5,{}])", RelayError::Kind::UnexpectedMessage, R"(Unexpected message: ["EVENT",5,{}])"},
      {R"(["EVENT","s",{"id":"x"}])", RelayError::Kind::Json, ""},
      {R"(["OK",1])", RelayError::Kind::UnexpectedMessage, R"(Unexpected message: ["OK",1])"},
      {R"(["EOSE"])", RelayError::Kind::UnexpectedMessage, ""},
      {R"(["CLOSED",null,"m"])", RelayError::Kind::UnexpectedMessage, ""},
      {R"(["AUTH"])", RelayError::Kind::UnexpectedMessage, ""},
      {R"(["event","s",{}])", RelayError::Kind::UnexpectedMessage, "Unexpected message: unknown message type: event"},
      {R"({"EVENT":1})", RelayError::Kind::Json, "JSON error: invalid type: map, expected a sequence"},
      {R"("NOTICE")", RelayError::Kind::Json, ""},
      {"not json", RelayError::Kind::Json, ""},
      // A name given twice is refused wherever it sits, not read as its last value.
      {R"(["EVENT","s",{"content":"evil","content":"x"}])", RelayError::Kind::Json,
       R"(JSON error: duplicate object member name: "content" at line 1 column 40)"},
      {R"(["NOTICE","n",{"a":1,"a":2}])", RelayError::Kind::Json,
       R"(JSON error: duplicate object member name: "a" at line 1 column 24)"},
  };
  for (const auto& c : cases) {
    auto m = parse_relay_message(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().kind(), c.kind) << c.text;
    // Where the detail comes from the JSON reader the table leaves the message empty, so its
    // wording may change without breaking the case; the kind is still compared.
    if (!c.message.empty()) {
      EXPECT_EQ(m.error().message(), c.message) << c.text;
    }
    if (c.kind == RelayError::Kind::Json) {
      EXPECT_TRUE(m.error().message().starts_with("JSON error: ")) << c.text;
    }
  }
}

TEST(RelayIds, ChannelFromSubIdAndHTag) {
  const std::string id = "0b6a4ab6-3c1e-4a38-9b1e-6f3a0e1d2c3b";
  EXPECT_EQ(channel_id_from_sub_id("ch-" + id), uuid(id));
  // Upper-case digits and the form without hyphens name the same channel, so the id must be
  // compared as a parsed UUID and not as the text after "ch-".
  EXPECT_EQ(channel_id_from_sub_id("ch-0B6A4AB6-3C1E-4A38-9B1E-6F3A0E1D2C3B"), uuid(id));
  EXPECT_EQ(channel_id_from_sub_id("ch-0b6a4ab63c1e4a389b1e6f3a0e1d2c3b"), uuid(id));
  EXPECT_FALSE(channel_id_from_sub_id("ch-"));
  EXPECT_FALSE(channel_id_from_sub_id("membership-notif"));
  EXPECT_FALSE(channel_id_from_sub_id("ch-nope"));

  nostr::Event ev;
  // Four h tags in turn: one without a value, one that is not a UUID, the wanted id, and a second
  // valid id. The first two are passed over instead of ending the search, and the first valid one
  // wins over the later one.
  ev.tags = {{"h"}, {"h", "not-a-uuid"}, {"h", id}, {"h", "11111111-1111-4111-8111-111111111111"}};
  EXPECT_EQ(extract_h_tag_uuid(ev), uuid(id));
  // A valid UUID under another tag name does not count as the channel.
  ev.tags = {{"e", id}};
  EXPECT_FALSE(extract_h_tag_uuid(ev));
}

// ---------------------------------------------------------------- errors

TEST(RelayErrorTexts, DisplayTexts) {
  EXPECT_EQ(RelayError::json("x").message(), "JSON error: x");
  EXPECT_EQ(RelayError::auth_failed("no").message(), "Auth failed: no");
  EXPECT_EQ(RelayError::no_auth_challenge().message(), "No auth challenge received");
  EXPECT_EQ(RelayError::connection_closed().message(), "Connection closed");
  EXPECT_EQ(RelayError::timeout().message(), "Timeout");
  EXPECT_EQ(RelayError::http("h").message(), "HTTP error: h");
  EXPECT_EQ(RelayError::unexpected_message("u").message(), "Unexpected message: u");
  // The text of the inner WebSocket error is kept whole after the prefix, so code that searches
  // messages, as is_dns_error does, still finds its markers in the wrapped error.
  EXPECT_EQ(RelayError::websocket(ws::Error::http(503)).message(), "WebSocket error: " + ws::Error::http(503).message());
}

TEST(ConnectErrors, TerminalTable) {
  using TC = ws::TlsCause;
  struct Case {
    std::string name;
    RelayError error;
    bool terminal;
  };
  // A refused login is judged by the start of its text: "error:" and "rate-limited:" after
  // optional blanks are not terminal, and the comparison minds case, so "Error:" is. I/O errors
  // are not terminal except with one of five TLS causes. Among HTTP statuses 408, 429 and the 5xx
  // ones tried (500, 503, 599) are not terminal, while 401 and 404 are.
  const std::vector<Case> cases = {
      {"json", RelayError::json("x"), true},
      {"http", RelayError::http("x"), true},
      {"unexpected", RelayError::unexpected_message("x"), true},
      {"no challenge", RelayError::no_auth_challenge(), false},
      {"closed", RelayError::connection_closed(), false},
      {"timeout", RelayError::timeout(), false},
      {"auth error:", RelayError::auth_failed("error: try later"), false},
      {"auth blanks error:", RelayError::auth_failed("  error: busy"), false},
      {"auth restricted", RelayError::auth_failed("restricted: no"), true},
      {"auth Error:", RelayError::auth_failed("Error: x"), true},
      {"auth rate-limited", RelayError::auth_failed("rate-limited: too many logins, retry in 5s"), false},
      {"auth blanks rate-limited", RelayError::auth_failed(" rate-limited: slow down"), false},
      {"auth Rate-limited", RelayError::auth_failed("Rate-limited: x"), true},
      {"ws closed", RelayError::websocket(ws::Error(ws::Error::Kind::connection_closed, "")), false},
      {"ws already closed", RelayError::websocket(ws::Error(ws::Error::Kind::already_closed, "")), false},
      {"ws io", RelayError::websocket(ws::Error::io("connection refused")), false},
      {"ws io dns", RelayError::websocket(ws::Error::io(ws::lookup_failure_text(EAI_NONAME))), false},
      {"ws io tls other", RelayError::websocket(ws::Error::io("tls", TC::other)), false},
      {"ws io no certs", RelayError::websocket(ws::Error::io("tls", TC::no_certificates_presented)), true},
      {"ws io name type", RelayError::websocket(ws::Error::io("tls", TC::unsupported_name_type)), true},
      {"ws io incompatible", RelayError::websocket(ws::Error::io("tls", TC::peer_incompatible)), true},
      {"ws io bad cert", RelayError::websocket(ws::Error::io("tls", TC::invalid_certificate)), true},
      {"ws io bad crl", RelayError::websocket(ws::Error::io("tls", TC::invalid_certificate_revocation_list)), true},
      {"ws tls", RelayError::websocket(ws::Error(ws::Error::Kind::tls, "")), true},
      {"ws capacity", RelayError::websocket(ws::Error(ws::Error::Kind::capacity, "")), true},
      {"ws handshake", RelayError::websocket(ws::Error::protocol(ws::ProtocolViolation::handshake_not_finished)),
       false},
      {"ws reset", RelayError::websocket(ws::Error::protocol(ws::ProtocolViolation::reset_without_closing_handshake)),
       false},
      {"ws protocol other", RelayError::websocket(ws::Error::protocol(ws::ProtocolViolation::other)), true},
      {"ws buffer full", RelayError::websocket(ws::Error(ws::Error::Kind::write_buffer_full, "")), false},
      {"ws utf8", RelayError::websocket(ws::Error(ws::Error::Kind::utf8, "")), true},
      {"ws attack", RelayError::websocket(ws::Error(ws::Error::Kind::attack_attempt, "")), true},
      {"ws url", RelayError::websocket(ws::Error(ws::Error::Kind::url, "")), true},
      {"ws 408", RelayError::websocket(ws::Error::http(408)), false},
      {"ws 429", RelayError::websocket(ws::Error::http(429)), false},
      {"ws 500", RelayError::websocket(ws::Error::http(500)), false},
      {"ws 503", RelayError::websocket(ws::Error::http(503)), false},
      {"ws 599", RelayError::websocket(ws::Error::http(599)), false},
      {"ws 401", RelayError::websocket(ws::Error::http(401)), true},
      {"ws 404", RelayError::websocket(ws::Error::http(404)), true},
      {"ws malformed http", RelayError::websocket(ws::Error(ws::Error::Kind::http_format, "")), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_terminal_connect_error(c.error), c.terminal) << c.name;
}

TEST(ConnectErrors, RateLimitedLoginWaitsAtLeastTheRelaysHint) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    RelayError error;
    platform::rt::Clock::duration ladder;
    platform::rt::Clock::duration wait;
  };
  // The wait is the larger of the ladder step and the relay's hint: with a hint of 5 s, a step of
  // 800 ms becomes 5 s and a step of 12.8 s stays. A hint is capped at 24 h, so a huge number
  // cannot stop the retries for good. It counts only after "rate-limited:"; the same words after
  // "error:" change nothing.
  const std::vector<Case> cases = {
      {"hint longer than the ladder", RelayError::auth_failed("rate-limited: busy, retry in 5s"), 800ms, 5s},
      {"ladder longer than the hint", RelayError::auth_failed("rate-limited: busy, retry in 5s"), 12800ms, 12800ms},
      {"no hint", RelayError::auth_failed("rate-limited: busy"), 800ms, 800ms},
      {"a huge hint is a day", RelayError::auth_failed("rate-limited: retry in 99999999999"), 800ms, 24h},
      {"other refusal", RelayError::auth_failed("error: retry in 30"), 800ms, 800ms},
      {"not a refusal", RelayError::timeout(), 800ms, 800ms},
  };
  for (const auto& c : cases) EXPECT_EQ(login_retry_wait(c.error, c.ladder), c.wait) << c.name;
}

TEST(ConnectErrors, DnsTable) {
  struct Case {
    RelayError error;
    bool dns;
  };
  // The decision rests on the message text and not on the kind of error: an HTTP error with the
  // right words counts. The match minds case, so "No such host is known" is a DNS failure and "no
  // such host" is not.
  const std::vector<Case> cases = {
      {RelayError::websocket(ws::Error::io(ws::lookup_failure_text(EAI_NONAME))), true},
      {RelayError::websocket(ws::Error::io(ws::lookup_failure_text(EAI_AGAIN))), true},
      {RelayError::websocket(ws::Error::io("getaddrinfo: nodename nor servname provided")), true},
      {RelayError::websocket(ws::Error::io("Name or service not known")), true},
      {RelayError::http("No such host is known"), true},
      {RelayError::http("no such host"), false},
      {RelayError::websocket(ws::Error::io("Connection refused")), false},
      {RelayError::timeout(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_dns_error(c.error), c.dns) << c.error.message();
  // Every resolver failure of our WebSocket client carries the marker.
  for (int code : {EAI_NONAME, EAI_AGAIN, EAI_FAIL, EAI_NODATA, EAI_SERVICE, EAI_SOCKTYPE})
    EXPECT_TRUE(is_dns_error(RelayError::websocket(ws::Error::io(ws::lookup_failure_text(code))))) << code;
}

// ---------------------------------------------------------------- jitter

TEST(Jitter, FactorFromSubSecondNanos) {
  using namespace std::chrono;
  struct Case {
    nanoseconds sub;
    double factor;
  };
  // The factor is 0.8 + 0.4 * n / 4294967295, where n is the nanosecond part of the wall clock. As
  // n stays below 1,000,000,000, the fraction reaches only about 0.233 and the factor about
  // 0.8931, which is where the upper bound of 893200 microseconds below comes from.
  const std::vector<Case> cases = {
      {nanoseconds(0), 0.8},
      {nanoseconds(999'999'999), 0.8 + 0.4 * 999999999.0 / 4294967295.0},
      {nanoseconds(500'000'000), 0.8 + 0.4 * 500000000.0 / 4294967295.0},
  };
  for (const auto& c : cases) {
    // The whole seconds are the same in all cases and only the part below the second differs, so a
    // difference in the result can come from nothing else.
    platform::rt::ManualClock clock(steady_clock::time_point{}, system_clock::time_point(seconds(1'700'000'000) + c.sub));
    const auto d = jittered_duration(1, 0, clock);
    EXPECT_NEAR(duration<double>(d).count(), c.factor, 1e-9);
    EXPECT_GE(d, milliseconds(800));
    EXPECT_LE(d, microseconds(893200));
    // The two arguments are added before the factor is applied: 2 s and 500,000,000 ns make 2.5 s,
    // which at the factor 0.8 gives 2 s.
    EXPECT_NEAR(duration<double>(jittered_duration(2, 500'000'000, clock)).count(), 2.5 * c.factor, 1e-9);
  }
  // This time lies 4.7 s before the Unix epoch. It counts as a nanosecond part of zero, so 10 s
  // becomes exactly 8 s; the 300 ms do not enter, and no negative remainder can push the factor
  // below 0.8.
  platform::rt::ManualClock before(steady_clock::time_point{}, system_clock::time_point(-seconds(5) + milliseconds(300)));
  EXPECT_EQ(jittered_duration(10, 0, before), seconds(8));
}

// ---------------------------------------------------------------- state

TEST(TwoGenDedupTest, RotatesAtHalfCapacity) {
  TwoGenDedup d;
  auto id = [](int i) { return "id" + std::to_string(i); };
  // The 6000th insert fills the current generation, which at once becomes the previous one. That
  // is why the current size reads 0 right after it, not 6000.
  for (int i = 0; i < 6000; ++i) ASSERT_TRUE(d.insert(id(i)));
  EXPECT_EQ(d.current_size(), 0u);
  EXPECT_EQ(d.previous_size(), 6000u);
  // An id found in the previous generation is refused without being copied into the current one.
  // If it were copied, these 6000 repeats would fill the current generation and rotate again.
  for (int i = 0; i < 6000; ++i) ASSERT_FALSE(d.insert(id(i)));  // still seen
  // Adds 5999 ids, from 6000 to 11998, which leaves room for one more. Id 0 is thus still known
  // here, and the next insert is the one that drops the whole first generation.
  for (int i = 6000; i < 11999; ++i) ASSERT_TRUE(d.insert(id(i)));
  EXPECT_TRUE(d.contains(id(0)));  // one short of the second rotation
  ASSERT_TRUE(d.insert(id(11999)));
  EXPECT_FALSE(d.contains(id(0)));
  EXPECT_FALSE(d.contains(id(5999)));
  EXPECT_TRUE(d.contains(id(6000)));
  EXPECT_TRUE(d.insert(id(0)));  // forgotten
  // Id 6000 is now in the previous generation while new ids go into the current one, so this shows
  // that remove looks in both.
  d.remove(id(6000));
  EXPECT_FALSE(d.contains(id(6000)));
}

// The duplicate check holds ids by the bytes they name: one id in either
// case is one event, other text is kept apart from every real id, and
// removing or forgetting one leaves the rest as they were.
TEST(TwoGenDedupTest, IdsAreTheirBytes) {
  const std::string lower(64, 'a');
  const std::string upper(64, 'A');
  struct Case {
    const char* name;
    std::string first;
    std::string second;
    bool same;
  };
  // 64 hex digits are read as 32 bytes, whatever their case. Anything else, such as 63 digits or a
  // letter beyond f, is kept as text and equals only the same text, so it cannot collide with a
  // real id.
  const std::vector<Case> cases = {
      {"upper-case rendering", lower, upper, true},
      {"mixed case", "ab" + std::string(62, 'c'), "aB" + std::string(62, 'C'), true},
      {"other hex", lower, std::string(63, 'a') + "b", false},
      {"63 digits", lower, std::string(63, 'a'), false},
      {"not hex", std::string(64, 'z'), std::string(63, 'z') + "y", false},
      {"text against an id", std::string(64, 'g'), lower, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoGenDedup d;
    ASSERT_TRUE(d.insert(c.first));
    EXPECT_EQ(d.contains(c.second), c.same);
    EXPECT_EQ(d.insert(c.second), !c.same);
    // Removing the second id takes the first with it only if both name the same bytes. Where they
    // differ, both were inserted, and the first must outlive the removal of the second.
    d.remove(c.second);
    EXPECT_EQ(d.contains(c.first), !c.same);
  }
}

TEST(WindowIdsTest, ForgetsByTimeAcrossRemovals) {
  // Gives 64 hex digits padded with zeros, the form of a real event id; the buffer has one more
  // byte for the terminator.
  auto id = [](int i) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064x", i);
    return std::string(buf);
  };
  WindowIds w;
  // Out of order, as a relay's stored answer and live events interleave.
  const std::vector<std::pair<int, std::uint64_t>> in = {{1, 50}, {2, 10}, {3, 30}, {4, 20}, {5, 40}};
  for (const auto& [i, at] : in) w.insert(id(i), at);
  w.insert(id(2), 99);  // known already: keeps its time
  w.remove(id(4));
  // Id 4 first had the time 20 and now has 60. A record left over from its first stay must not
  // make the next forget drop it, and in the same way id 3 must go by its new time 5, not by 30.
  w.insert(id(4), 60);  // back, later
  w.remove(id(3));
  w.insert(id(3), 5);   // back, earlier
  // The times now are 50, 10, 5, 60 and 40 for ids 1 to 5. Forgetting before 25 drops 2 and 3,
  // before 45 drops 5, and before 61 drops the last two. Id 2 goes with its first time 10: the
  // repeated insert at 99 did not renew it.
  w.forget_before(25);
  EXPECT_EQ(w.size(), 3u);
  for (int i : {2, 3}) EXPECT_FALSE(w.contains(id(i))) << i;
  for (int i : {1, 4, 5}) EXPECT_TRUE(w.contains(id(i))) << i;
  w.forget_before(45);
  EXPECT_EQ(w.size(), 2u);
  EXPECT_FALSE(w.contains(id(5)));
  w.forget_before(61);
  EXPECT_EQ(w.size(), 0u);
  // Many removals without a forget leave the window whole.
  for (int i = 0; i < 1000; ++i) {
    w.insert(id(i), 100 + i);
    // Half of the ids are removed soon after they come in, with no forget between, so whatever the
    // window does to clear out removed entries happens here and must not lose one that is still
    // held.
    if (i % 2) w.remove(id(i));
  }
  EXPECT_EQ(w.size(), 500u);
  // The even ids are left, with times from 100 to 1098. The bound is exclusive: id 498 at 598
  // goes, id 500 at exactly 600 stays, and so 250 of the 500 remain.
  w.forget_before(100 + 500);
  EXPECT_EQ(w.size(), 250u);
  EXPECT_TRUE(w.contains(id(998)));
  EXPECT_FALSE(w.contains(id(498)));
}

TEST(BgStateTest, UpperCaseIdIsTheSameEvent) {
  const Uuid ch = uuid("11111111-1111-4111-8111-111111111111");
  nostr::Event e;
  e.id = "0f" + std::string(62, 'e');
  e.created_at = 1'700'000'000;
  BgState s;
  ASSERT_TRUE(s.record_event(ch, e));
  nostr::Event again = e;
  // The cast to unsigned char comes first because toupper is undefined for negative values, which
  // a plain char may hold.
  for (auto& c : again.id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(s.record_event(ch, again));
  // The event is forgotten through the upper-case form although it was recorded in lower case, and
  // the original is then new again, so the duplicate set and the channel's window both go by the
  // bytes.
  s.forget_event(ch, again.id);
  EXPECT_TRUE(s.record_event(ch, e));
}

TEST(EventChannelCapacity, Parsing) {
  struct Case {
    const char* value;
    std::size_t expected;
  };
  // Only digits with at most one plus sign in front are a number. Blanks, a minus sign, a second
  // plus, an empty value and a number too large to hold all give the default of 256, not an error.
  // Zero is a valid number but is raised to 1, so the channel has room for at least one event.
  const std::vector<Case> cases = {{nullptr, 256}, {"", 256},   {"abc", 256}, {"-5", 256}, {" 64", 256},
                                   {"64 ", 256},   {"0", 1},    {"1", 1},     {"+300", 300}, {"+64", 64},
                                   {"+", 256},     {"++5", 256}, {"99999999999999999999999", 256}, {"1000000", 1000000}};
  for (const auto& c : cases)
    EXPECT_EQ(event_channel_capacity_from(c.value), c.expected) << (c.value ? c.value : "(unset)");
  ::setenv("TW_ACP_EVENT_BUFFER", "+12", 1);
  // The variable is read at the call and not kept from an earlier one: setting it gives 12 here,
  // and after it is removed the same function gives the default again.
  EXPECT_EQ(event_channel_capacity(), 12u);
  ::unsetenv("TW_ACP_EVENT_BUFFER");
  EXPECT_EQ(event_channel_capacity(), 256u);
}

TEST(BgStateTest, RecordEventAndSince) {
  platform::rt::ManualClock clock;  // Unix time 1700000000
  BgState s(clock);
  const Uuid ch = uuid("11111111-1111-4111-8111-111111111111");
  auto a = signed_event(1000, "a");
  auto b = signed_event(950, "b");
  // The first delivery tells that the event is new and the repeat that it is not; only the return
  // value separates them, so callers must go by it before they hand an event on.
  EXPECT_TRUE(s.record_event(ch, a));
  EXPECT_FALSE(s.record_event(ch, a));
  EXPECT_TRUE(s.record_event(ch, b));
  EXPECT_EQ(s.newest_seen.at(ch), 1000u);  // an older event keeps the newer mark
  // A resubscription reaches 120 s behind the newest mark.
  EXPECT_EQ(s.channel_since(ch), 880u);
  // A recovery mark can only move the since back: 700 is older than 1000 - 120 = 880 and wins,
  // while 900 is newer and 880 stays.
  s.recovery_marks[ch] = 700;
  EXPECT_EQ(s.channel_since(ch), 700u);
  s.recovery_marks[ch] = 900;
  EXPECT_EQ(s.channel_since(ch), 880u);
  // ... but never before the since the subscription began from.
  s.recovery_marks.erase(ch);
  s.subscribe_since[ch] = 990;
  EXPECT_EQ(s.channel_since(ch), 990u);

  const Uuid other = uuid("22222222-2222-4222-8222-222222222222");
  // With no mark, no watermark and no recorded since there is nothing to ask from, and the result
  // is empty instead of zero.
  EXPECT_FALSE(s.channel_since(other));
  // With no event seen, the sources apply as they are, without the 120 s overlap: the recovery
  // mark gives 50, after it is erased the startup watermark gives 10, and the channel's own since
  // of 20 then comes before the watermark.
  s.recovery_marks[other] = 50;
  EXPECT_EQ(s.channel_since(other), 50u);
  s.recovery_marks.erase(other);
  s.startup_watermark = 10;
  EXPECT_EQ(s.channel_since(other), 10u);
  s.subscribe_since[other] = 20;
  EXPECT_EQ(s.channel_since(other), 20u);
}

// A since mark never passes the time the event was received, whatever its
// created_at says; the REQ of a resubscription asks from 125 s before it.
TEST(BgStateTest, MarksStopAtTheReceiveTime) {
  const std::uint64_t now = 1'700'000'000;
  struct Case {
    const char* name;
    std::int64_t created_offset;  // from now
    std::uint64_t mark;
  };
  const std::vector<Case> cases = {
      {"past", -80, now - 80},
      {"now", 0, now},
      {"55 s ahead", 55, now},
      {"a day ahead", 86'400, now},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::rt::ManualClock clock;
    BgState s(clock);
    s.startup_watermark = now - 900;
    const Uuid ch = uuid("11111111-1111-4111-8111-111111111111");
    // The sum is made in signed numbers, because an offset of -80 turned into an unsigned value
    // first would only come out right by wrapping round.
    const auto at = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + c.created_offset);
    ASSERT_TRUE(s.record_event(ch, signed_event(at, c.name)));
    // An event dated a day ahead leaves the mark at the receive time. Taken at its word, it would
    // make the next REQ ask only for events from tomorrow on, and those sent in the meantime would
    // be lost.
    EXPECT_EQ(s.newest_seen.at(ch), c.mark);
    const auto req = json::parse(channel_req_text(ch, ChannelFilter{}, "ab", s.channel_since(ch), now));
    // Element 2 of the REQ is the filter, after the word REQ and the subscription id. Of the 125
    // s, channel_since takes off 120 and the writing of the request the other 5: a mark of
    // 1,700,000,000 is asked as 1,699,999,875.
    EXPECT_EQ(req[2]["since"], c.mark - 125);

    ASSERT_TRUE(s.record_membership_notice(signed_event(at, std::string(c.name) + " notice")));
    // Recording a notice and moving the membership mark are two calls, so the mark is compared
    // only after the second; it is held to the receive time just as a channel's is.
    s.advance_membership_watermark(at);
    EXPECT_EQ(s.membership_since, c.mark);
    const auto membership_req = json::parse(membership_req_text("ab", membership_since(s), now));
    EXPECT_EQ(membership_req[2]["since"], c.mark - 125);
  }
}

// Every event a resubscription may bring again is known, however many others
// were delivered since: the two generations alone forget after 6000 to
// 12000 ids. Ids older than the window are let go.
TEST(BgStateTest, TheOverlapWindowRemembersBeyondTheGenerations) {
  using namespace std::chrono;
  const std::uint64_t now = 1'700'000'000;
  const Uuid ch = uuid("11111111-1111-4111-8111-111111111111");
  auto event = [](int i, std::uint64_t at) {
    // Builds an unsigned event with an id and a time only, which is enough for the duplicate check
    // and saves signing 13,000 events.
    nostr::Event e;
    char id[65];
    std::snprintf(id, sizeof id, "%064x", i);
    e.id = id;
    e.created_at = at;
    return e;
  };
  constexpr int kBurst = 13'000;  // more than the two generations hold
  // The two kinds of subscription record their events through different calls and keep separate
  // windows. These two functions hide that, so that one sequence of steps checks both.
  struct Sub {
    const char* name;
    std::function<bool(BgState&, const nostr::Event&)> deliver;
    std::function<std::size_t(const BgState&)> window_size;
  };
  const std::vector<Sub> subs = {
      {"channel", [&](BgState& s, const nostr::Event& e) { return s.record_event(ch, e); },
       [&](const BgState& s) { return s.channel_window_ids.at(ch).size(); }},
      {"membership",
       [](BgState& s, const nostr::Event& e) {
         // The watermark moves only for a notice that is new, after the duplicate check. A
         // repeated notice returns before it and leaves the mark alone.
         if (!s.record_membership_notice(e)) return false;
         s.advance_membership_watermark(e.created_at);
         return true;
       },
       [](const BgState& s) { return s.membership_window_ids.size(); }},
  };
  for (const auto& sub : subs) {
    SCOPED_TRACE(sub.name);
    platform::rt::ManualClock clock(steady_clock::time_point{}, system_clock::time_point(seconds(now)));
    BgState s(clock);
    // The watermark lies 15 minutes back, well before the burst and before what a resubscription
    // could ask for, so it does not narrow the window.
    apply_command_to_state(s, RelayCommand{RelayCommand::SetStartupWatermark{now - 900}});
    // A burst within one minute, the first one dated an hour ahead.
    ASSERT_TRUE(sub.deliver(s, event(0, now + 3600)));
    // The times run from now - 60 to now - 1 and start over every 60 events, so the ids come in
    // neither by time nor with a time of their own.
    for (int i = 1; i < kBurst; ++i) ASSERT_TRUE(sub.deliver(s, event(i, now - 60 + i % 60)));
    // Shows that the generations alone would fail here: they rotate at the 6000th and the 12,000th
    // id, and the second rotation drops event 0. The refusals that follow can therefore come only
    // from the window.
    EXPECT_FALSE(s.dedup.contains(event(0, now).id));
    // All of them again, as a resubscription from 125 s back brings them: none is new.
    ASSERT_FALSE(sub.deliver(s, event(0, now + 3600)));
    for (int i = 1; i < kBurst; ++i) ASSERT_FALSE(sub.deliver(s, event(i, now - 60 + i % 60))) << i;
    // Ten minutes on, what a resubscription can no longer ask for is let go;
    // the one still ahead of the new since stays.
    clock.advance(minutes(10));
    // This delivery both moves the mark to now + 600 and lets old ids go. The next request can
    // reach back to now + 475, so the burst, which ended at now - 1, is out of reach.
    ASSERT_TRUE(sub.deliver(s, event(kBurst, now + 600)));
    // The two left are the event just delivered and event 0, whose time of now + 3600 is still
    // ahead of the new since.
    EXPECT_EQ(sub.window_size(s), 2u);
    EXPECT_FALSE(sub.deliver(s, event(0, now + 3600)));
  }
}

TEST(BgStateTest, RateGate) {
  using namespace std::chrono;
  // The steady clock starts an hour in, so a gate's end cannot be mistaken for a default time
  // point of zero. The wall clock is at a whole second, which fixes the jitter factor at 0.8.
  platform::rt::ManualClock clock(steady_clock::time_point{} + hours(1), system_clock::time_point(seconds(1'700'000'000)));
  BgState s(clock);
  EXPECT_FALSE(s.check_rate_gate());
  // A hint of 0 does not mean "no wait": a base of 5 s is used in its place, which gives the 4 s
  // below.
  auto d = s.set_rate_limit_gate(0);
  EXPECT_EQ(d - clock.now(), seconds(4));  // 5 s at the 0.8 factor
  // A hint of 1 s would end sooner than the gate already set, so the call returns the end that
  // stands. The returned time is thus the gate in force, not the one asked for.
  EXPECT_EQ(s.set_rate_limit_gate(1), d);
  auto long_gate = s.set_rate_limit_gate(30);
  EXPECT_EQ(long_gate - clock.now(), seconds(24));
  EXPECT_EQ(s.set_rate_limit_gate(1), long_gate);  // a shorter hint does not shorten it
  EXPECT_EQ(s.check_rate_gate(), long_gate);
  // Moves to exactly the end of the gate, 30 s * 0.8 = 24 s on. The gate counts as over at that
  // instant, and the check also clears it, so checking changes the state.
  clock.advance(seconds(24));
  EXPECT_FALSE(s.check_rate_gate());
  EXPECT_FALSE(s.rate_gate_until);

  EXPECT_EQ(parse_rate_limit_retry_secs("rate-limited: slow down, retry in 12s"), 12u);
  // The first hint in the text is taken, even where a later one is longer.
  EXPECT_EQ(parse_rate_limit_retry_secs("retry in 3s or retry in 9s"), 3u);
  EXPECT_FALSE(parse_rate_limit_retry_secs("retry in a moment"));
  EXPECT_FALSE(parse_rate_limit_retry_secs("Retry in 5s"));
  // A number that does not fit gives no hint at all instead of a wrapped or cut value.
  EXPECT_FALSE(parse_rate_limit_retry_secs("retry in 99999999999999999999s"));
  EXPECT_FALSE(parse_rate_limit_retry_secs("no hint"));
}

TEST(BgStateTest, CommandsAsIntent) {
  using namespace std::chrono;
  platform::rt::ManualClock clock(steady_clock::time_point{}, system_clock::time_point(seconds(1'700'000'000)));
  BgState s(clock);
  const Uuid ch = uuid("11111111-1111-4111-8111-111111111111");
  ChannelFilter f;
  f.require_mention = true;
  // Commands are applied here to the state alone, with no connection. What they leave behind is
  // the set of wishes from which subscriptions can be written once there is one.
  apply_command_to_state(s, RelayCommand{RelayCommand::Subscribe{ch, f, 100}});
  apply_command_to_state(s, RelayCommand{RelayCommand::Subscribe{ch, ChannelFilter{}, 200}});
  EXPECT_EQ(s.subscription_ids.at(ch), "ch-11111111-1111-4111-8111-111111111111");
  EXPECT_EQ(s.subscribe_since.at(ch), 100u);  // the first since stays
  EXPECT_FALSE(s.channel_filters.at(ch).require_mention);  // the filter is replaced
  apply_command_to_state(s, RelayCommand{RelayCommand::Unsubscribe{ch}});
  EXPECT_FALSE(s.subscription_ids.contains(ch));
  // A command that could not be carried out still records what was wanted. The since is 300 and
  // not the earlier 100, so the unsubscribe above had cleared that one as well.
  retain_failed_command_intent(s, RelayCommand{RelayCommand::Subscribe{ch, f, 300}});
  EXPECT_EQ(s.subscribe_since.at(ch), 300u);

  const Uuid other = uuid("22222222-2222-4222-8222-222222222222");
  apply_command_to_state(s, RelayCommand{RelayCommand::Subscribe{other, f, std::nullopt}});
  EXPECT_EQ(s.subscribe_since.at(other), 1'700'000'000u);  // the current time without a watermark

  // The two marks treat a repeat differently: the startup watermark takes the later 600, while the
  // membership since, once set to 500, stays, so a second watermark cannot skip notices that have
  // not been read.
  apply_command_to_state(s, RelayCommand{RelayCommand::SetStartupWatermark{500}});
  apply_command_to_state(s, RelayCommand{RelayCommand::SetStartupWatermark{600}});
  EXPECT_EQ(s.startup_watermark, 600u);
  EXPECT_EQ(s.membership_since, 500u);
  const Uuid third = uuid("33333333-3333-4333-8333-333333333333");
  apply_command_to_state(s, RelayCommand{RelayCommand::Subscribe{third, f, std::nullopt}});
  // Without a since of its own, a subscription begins at the startup watermark when there is one,
  // and only otherwise at the current time.
  EXPECT_EQ(s.subscribe_since.at(third), 600u);

  apply_command_to_state(s, RelayCommand{RelayCommand::SubscribeMembership{}});
  apply_command_to_state(s, RelayCommand{RelayCommand::SubscribeObserverControl{}});
  EXPECT_TRUE(s.membership_wanted);
  EXPECT_TRUE(s.observer_control_wanted);

  nostr::Event typing;
  typing.kind = 20002;
  nostr::Event frame;
  frame.kind = 24200;
  frame.id = "f1";
  // With no connection the typing event (kind 20002) is dropped, while the observer frame (kind
  // 24200) is parked for later. The queue therefore holds one event after two publishes.
  apply_command_to_state(s, RelayCommand{RelayCommand::PublishEvent{typing}});
  apply_command_to_state(s, RelayCommand{RelayCommand::PublishEvent{frame}});
  ASSERT_EQ(s.parked_observer_frames.size(), 1u);
  EXPECT_EQ(s.parked_observer_frames.front().id, "f1");
}

TEST(BgStateTest, AccessDenied) {
  BgState s;
  const Uuid ch = uuid("11111111-1111-4111-8111-111111111111");
  const std::string sub = "ch-11111111-1111-4111-8111-111111111111";
  // Sets a recovery mark and a replay time besides the subscription itself, so that the checks
  // after a refusal have something in each place that must be gone.
  auto subscribe = [&] {
    apply_command_to_state(s, RelayCommand{RelayCommand::Subscribe{ch, ChannelFilter{}, 1}});
    s.recovery_marks[ch] = 5;
    s.last_replay_at[sub] = platform::rt::Clock::time_point{};
  };
  subscribe();
  // The refusal text must match exactly: with a full stop at the end it is not taken as loss of
  // access, and the channel stays.
  EXPECT_FALSE(drop_channel_on_access_denied(s, sub, "restricted: channel access revoked."));
  // The text would match, but this subscription id names no channel, so there is nothing to drop
  // and the call reports false.
  EXPECT_FALSE(drop_channel_on_access_denied(s, "membership-notif", "restricted: not a channel member"));
  EXPECT_TRUE(s.subscription_ids.contains(ch));
  // Clearing the subscription alone would not be enough: a recovery mark or filter left behind
  // would let the recovery choose the channel again and ask for what the relay has refused.
  EXPECT_TRUE(drop_channel_on_access_denied(s, sub, "restricted: channel access revoked"));
  EXPECT_FALSE(s.subscription_ids.contains(ch));
  EXPECT_FALSE(s.recovery_marks.contains(ch));
  EXPECT_FALSE(s.last_replay_at.contains(sub));
  EXPECT_FALSE(s.channel_filters.contains(ch));
  subscribe();
  EXPECT_TRUE(drop_channel_on_access_denied(s, sub, "restricted: not a channel member"));
}

TEST(BgStateTest, ObserverQueues) {
  BgState s;
  auto frame = [](int i) {
    nostr::Event e;
    e.kind = 24200;
    e.id = "id" + std::to_string(i);
    return e;
  };
  // The queue holds 256 frames. The 257th pushes out the oldest, id0, and the loss is counted, so
  // the newest frames are the ones kept.
  for (int i = 0; i < 257; ++i) s.track_observer_in_flight(frame(i));
  EXPECT_EQ(s.observer_in_flight.size(), 256u);
  EXPECT_EQ(s.observer_in_flight.front().id, "id1");
  EXPECT_EQ(s.observer_frames_dropped, 1u);

  s.acknowledge_observer_frame("id5");
  // An id that is not in the queue changes nothing, which is why the size goes from 256 to 255
  // after two calls.
  s.acknowledge_observer_frame("nope");
  EXPECT_EQ(s.observer_in_flight.size(), 255u);
  // A rejected frame is moved, not copied: it leaves the frames in flight (255 to 254) and goes to
  // the front of the parked ones, since it is older than what waits there.
  s.requeue_rejected_observer_frame("id7");
  EXPECT_EQ(s.parked_observer_frames.front().id, "id7");
  EXPECT_EQ(s.observer_in_flight.size(), 254u);

  BgState t;
  for (int i = 0; i < 256; ++i) t.park_gated_observer_frame(frame(i));
  for (int i = 1000; i < 1010; ++i) t.track_observer_in_flight(frame(i));
  // The ten frames in flight go in front of the 256 parked ones, which makes 266. The queue is
  // then cut from its front, so just those ten are lost, and id0 is first again.
  t.requeue_observer_in_flight();
  EXPECT_TRUE(t.observer_in_flight.empty());
  EXPECT_EQ(t.parked_observer_frames.size(), 256u);
  EXPECT_EQ(t.parked_observer_frames.front().id, "id0");  // the ten requeued frames went first
  EXPECT_EQ(t.observer_frames_dropped, 10u);
  // The queue is full, so parking one more drops id0 from the front; the count of lost frames goes
  // on from 10 to 11.
  t.park_gated_observer_frame(frame(2000));
  EXPECT_EQ(t.parked_observer_frames.front().id, "id1");
  EXPECT_EQ(t.observer_frames_dropped, 11u);

  BgState u;
  u.track_observer_in_flight(frame(1));
  u.track_observer_in_flight(frame(2));
  u.park_gated_observer_frame(frame(3));
  // Below the limit nothing is lost, and the order of sending is kept: the frames in flight come
  // first, in their own order, and then the one parked after them.
  u.requeue_observer_in_flight();
  ASSERT_EQ(u.parked_observer_frames.size(), 3u);
  EXPECT_EQ(u.parked_observer_frames[0].id, "id1");
  EXPECT_EQ(u.parked_observer_frames[1].id, "id2");
  EXPECT_EQ(u.parked_observer_frames[2].id, "id3");
}

TEST(Recovery, NextChannelOrder) {
  using namespace std::chrono;
  BgState s;
  EXPECT_FALSE(recovery::next_channel(s));
  const Uuid a = uuid("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  const Uuid b = uuid("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");
  const Uuid c = uuid("cccccccc-cccc-4ccc-8ccc-cccccccccccc");
  for (const auto& ch : {a, b, c}) {
    apply_command_to_state(s, RelayCommand{RelayCommand::Subscribe{ch, ChannelFilter{}, 1}});
    // The marks make the channels candidates for a replay. Their values do not set the order:
    // membership has the lower mark of 5 below, and channel a is still chosen first.
    s.recovery_marks[ch] = 10;
  }
  s.membership_wanted = true;
  s.membership_recovery_mark = 5;
  const platform::rt::Clock::time_point t0{};
  // Never replayed first; among those the smaller subscription id.
  EXPECT_EQ(recovery::next_channel(s), ReplayTarget(a));
  s.last_replay_at["ch-" + a.to_string()] = t0 + seconds(5);
  EXPECT_EQ(recovery::next_channel(s), ReplayTarget(b));
  s.last_replay_at["ch-" + b.to_string()] = t0 + seconds(5);
  s.last_replay_at["ch-" + c.to_string()] = t0 + seconds(1);
  // Membership has not been replayed yet, so it comes before channel c, replayed at 1 s, although
  // its id sorts after all the channel ids.
  EXPECT_EQ(recovery::next_channel(s), ReplayTarget(MembershipTarget{}));
  s.last_replay_at["membership-notif"] = t0 + seconds(1);
  // Tie at 1 s: "ch-c..." sorts before "membership-notif".
  EXPECT_EQ(recovery::next_channel(s), ReplayTarget(c));
  s.last_replay_at["ch-" + c.to_string()] = t0 + seconds(9);
  EXPECT_EQ(recovery::next_channel(s), ReplayTarget(MembershipTarget{}));
  // A membership request is now under way, so it is left out although its last replay, at 1 s, is
  // the oldest. Next are a and b at 5 s, before c at 9 s.
  s.membership_pending = true;
  // a and b tie at 5 s: the smaller id.
  EXPECT_EQ(recovery::next_channel(s), ReplayTarget(a));
  // A channel waiting out a rate limit and one waiting for its resubscription to be tried again
  // are both passed over, which leaves only c, the one replayed last.
  s.rate_limited_pending[a] = BgState::Deadline{};
  s.resubscribe_retry.insert(b);
  EXPECT_EQ(recovery::next_channel(s), ReplayTarget(c));
  // Channel c still has its recovery mark, but without a filter no request can be written for it,
  // so the result is empty.
  s.channel_filters.erase(c);
  EXPECT_FALSE(recovery::next_channel(s));
}

// ---------------------------------------------------------------- discovery helpers

TEST(Discovery, ChannelTypeFromTags) {
  struct Case {
    json tags;
    std::string type;
  };
  // A hidden tag makes a dm whatever else is there. Otherwise the last t tag decides, and one
  // without a text value sets the type back to "stream", as in the case of dm followed by a bare
  // t. Elements that are not arrays, or whose first value is not text, are passed over.
  const std::vector<Case> cases = {
      {json::array(), "stream"},
      {json::parse(R"([["hidden"],["t","private"]])"), "dm"},
      {json::parse(R"([["t","dm"]])"), "dm"},
      {json::parse(R"([["private"]])"), "private"},
      {json::parse(R"([["t","private"]])"), "private"},
      {json::parse(R"([["t","dm"],["t","stream"]])"), "stream"},
      {json::parse(R"([["t","dm"],["t"]])"), "stream"},
      {json::parse(R"([["t","stream"],["t","dm"]])"), "dm"},
      {json::parse(R"([[1,"dm"],"t",["t",5]])"), "stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(channel_type_from_tags(c.tags), c.type) << c.tags.dump();
}

TEST(Discovery, MergeDiscoveredChannels) {
  const Uuid a = uuid("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  const Uuid b = uuid("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");
  const Uuid c = uuid("cccccccc-cccc-4ccc-8ccc-cccccccccccc");
  const Uuid d = uuid("dddddddd-dddd-4ddd-8ddd-dddddddddddd");
  const Uuid e = uuid("eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee");
  auto tags = [](std::string inner) { return json::parse(R"({"tags":)" + inner + "}"); };
  // Channel b has an archived record followed by one without the mark, d has two records with
  // different names, and c has neither a name nor a usable description. The last three records
  // have no valid channel id and must be skipped without disturbing the others.
  json meta = json::array({
      tags(R"([["d",")" + a.to_string() + R"("],["name","  General "],["about","  the place  "]])"),
      tags(R"([["d",")" + b.to_string() + R"("],["archived","true"]])"),
      tags(R"([["d",")" + b.to_string() + R"("],["name","B"]])"),
      tags(R"([["d",")" + c.to_string() + R"("],["about","   "],["hidden"]])"),
      tags(R"([["d",")" + d.to_string() + R"("],["name","first"]])"),
      tags(R"([["d",")" + d.to_string() + R"("],["name","second"],["archived","TRUE"],["t","private"]])"),
      tags(R"([["d","not-a-uuid"],["name","x"]])"),
      tags("[]"),
      json::parse(R"({"kind":39000})"),
  });
  auto r = merge_discovered_channels({a, b, c, d, e, a}, meta);
  // Of the six ids asked for, a occurs twice and counts once, and b is left out as archived. The
  // size is asserted first because at() below would throw for an absent channel.
  ASSERT_EQ(r.size(), 4u);
  // The name keeps its blanks while the description is trimmed; a description of blanks only, as
  // for c, becomes none.
  EXPECT_EQ(r.at(a), (DiscoveredChannel{"  General ", "stream", "the place"}));
  // One record marked archived is enough, even when a later record of the same channel lacks the
  // mark.
  EXPECT_FALSE(r.contains(b));
  EXPECT_EQ(r.at(c), (DiscoveredChannel{"unknown", "dm", std::nullopt}));
  // The later record wins for the name and type. Its archived value "TRUE" does not count, as only
  // the lower-case "true" does.
  EXPECT_EQ(r.at(d), (DiscoveredChannel{"second", "private", std::nullopt}));
  // A channel without any record is still returned, with "unknown" as its type, whereas a record
  // that does not state a type gives "stream".
  EXPECT_EQ(r.at(e), (DiscoveredChannel{"unknown", "unknown", std::nullopt}));

  // Metadata that is not an array is treated as no metadata, so the channels asked for are still
  // there.
  auto none = merge_discovered_channels({a}, json::object());
  EXPECT_EQ(none.at(a), (DiscoveredChannel{"unknown", "unknown", std::nullopt}));
}

TEST(RestBase, FromRelayUrl) {
  EXPECT_EQ(rest_base_url("wss://relay.example.com/"), "https://relay.example.com");
  // All the slashes at the end go, not just one, so that a path beginning with a slash can be
  // appended.
  EXPECT_EQ(rest_base_url("ws://127.0.0.1:7777///"), "http://127.0.0.1:7777");
  // The scheme is replaced wherever it occurs in the text, in the query as well, and slashes
  // inside the URL stay.
  EXPECT_EQ(rest_base_url("wss://a/x?next=ws://b"), "https://a/x?next=http://b");
}

TEST(Verification, JobOnTheBlockingPool) {
  auto good = signed_event(1700000001, "pool");
  auto bad = good;
  // The id and signature stay those of the good event, so the computed id differs from the stated
  // one and the check ends with the id error.
  bad.content = "changed";
  // The lambda captures by reference and its coroutine uses the closure while it runs. run_io
  // keeps the closure as its parameter until the io_context has finished, so the captures stay
  // valid.
  relay_test::run_io([&]() -> boost::asio::awaitable<void> {
    auto r = co_await verify_on_pool(good);
    EXPECT_TRUE(r && *r);
    // EXPECT goes on after a failure, so the value is tested again before it is dereferenced.
    // ASSERT could not be used instead: it expands to a plain return, which a coroutine does not
    // allow.
    if (r && *r) {
      EXPECT_EQ((*r)->id, good.id);
    }
    r = co_await verify_on_pool(bad);
    EXPECT_TRUE(r && !*r);
    if (r && !*r) {
      EXPECT_TRUE(r->error().is_invalid_event_id());
    }
  });
}

TEST(Defaults, ProductionLimits) {
  RelayOptions o;
  EXPECT_EQ(o.connect.timings.open, std::chrono::seconds(30));
  EXPECT_EQ(o.connect.timings.challenge, std::chrono::seconds(20));
  EXPECT_EQ(o.connect.timings.ok, std::chrono::seconds(20));
  EXPECT_EQ(o.connect.timings.send, std::chrono::seconds(10));
  EXPECT_EQ(o.http_timeout, std::chrono::seconds(10));
  EXPECT_EQ(o.http_connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(o.shutdown_wait, std::chrono::seconds(5));
  // No clock is set by default; a caller that wants to control time has to supply one.
  EXPECT_EQ(o.connect.clock, nullptr);
  EXPECT_EQ(kCommandChannelCapacity, 64u);
}

}  // namespace

// ---------------------------------------------------------------- NOTICE log

namespace {

using NoticeTime = NoticeLog::TimePoint;

// What a NoticeLog wrote, with the time of the call that wrote it.
struct NoticeLines {
  // The sink stamps a line with this value, not with the time given to the log, so a test must set
  // it before a call that may write.
  NoticeTime now{};
  std::vector<std::pair<NoticeTime, std::string>> lines;
  NoticeLog::Write sink() {
    // The line is copied because a string_view does not own its text. The function holds `this`,
    // so the struct must stay in place and outlive the NoticeLog that writes to it.
    return [this](std::string_view line) { lines.emplace_back(now, std::string(line)); };
  }
  // NOTICEs the lines account for: one for each shown, the numbers of the counts.
  std::uint64_t accounted() const {
    std::uint64_t n = 0;
    for (const auto& [at, line] : lines) {
      unsigned long long k = 0;
      // The three forms are told apart by their beginnings. sscanf returns 1 as soon as the number
      // is read, so "time" and "times", or NOTICE and NOTICEs, are both counted. An unknown form
      // fails the test instead of being left out of the sum.
      if (line.starts_with("relay NOTICE: ")) ++n;
      else if (std::sscanf(line.c_str(), "relay NOTICE repeated %llu more time", &k) == 1) n += k;
      else if (std::sscanf(line.c_str(), "%llu other relay NOTICE", &k) == 1) n += k;
      else ADD_FAILURE() << "unexpected line: " << line;
    }
    return n;
  }
  // The most lines written within one second.
  std::size_t busiest_second() const {
    std::size_t most = 0;
    // Two indexes move over lines in order of time: for line i, j is the first line less than a
    // second older. With lines at 0, 400, 999 and 1000 ms, the last one moves j to 400 ms, because
    // exactly one second apart is no longer within one, and the largest count is 3.
    for (std::size_t i = 0, j = 0; i < lines.size(); ++i) {
      while (lines[i].first - lines[j].first >= std::chrono::seconds(1)) ++j;
      most = std::max(most, i - j + 1);
    }
    return most;
  }
};

}  // namespace

// Whatever the relay sends, every NOTICE ends up on a line of its own or in
// a count, and a second never holds more than a few lines.
TEST(NoticeLog, EveryNoticeIsShownOrCountedAndFewLinesASecond) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    int count;
    std::function<std::string(int)> text;
    std::function<microseconds(int)> gap;  // before NOTICE i
    std::optional<std::size_t> shown;      // NOTICEs with a line of their own, when known
  };
  auto every_ms = [](int) { return microseconds(1000); };
  // The cases press on different limits: one text repeated, more new texts than may be shown, a
  // mixture, and silence between bursts. The number shown is given only where it is plain: a text
  // that keeps coming is shown once, while one that returns after 2 s of quiet is shown all 20
  // times.
  const std::vector<Case> cases = {
      {"one text 1,000 a second for 30 s", 30000, [](int) { return std::string("slow down"); }, every_ms, 1},
      {"a new text each time, 1,000 a second", 30000, [](int i) { return "bad filter #" + std::to_string(i); },
       every_ms, std::nullopt},
      {"two texts in turn", 5000, [](int i) { return std::string(i % 2 ? "a" : "b"); }, every_ms, 2},
      {"mostly one text, a third new", 30000,
       [](int i) { return i % 3 == 0 ? "e" + std::to_string(i) : std::string("slow down"); }, every_ms, std::nullopt},
      {"bursts of 500 with 3 s of quiet between", 5000, [](int i) { return "burst " + std::to_string(i % 7); },
       [](int i) { return i % 500 == 0 ? microseconds(3'000'000) : microseconds(100); }, std::nullopt},
      {"one text every 2 s: shown each time", 20, [](int) { return std::string("maintenance at noon"); },
       [](int) { return microseconds(2'000'000); }, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NoticeLines out;
    std::size_t shown = 0;
    {
      // The log lives in an inner block so that it is destroyed before the lines are added up;
      // counts it still holds at that point are part of the sum as well.
      NoticeLog log(out.sink());
      out.now = NoticeTime(hours(1));
      for (int i = 0; i < c.count; ++i) {
        out.now += c.gap(i);
        if (log.note(c.text(i), out.now)) ++shown;
      }
      out.now += seconds(30);  // the counts of the last second come at the next tick, or at the end
      log.tick(out.now);
    }
    // This is the rule that nothing is lost: lines shown and numbers in the counts must together
    // give the number of NOTICEs sent, for example 30,000 from one shown line and the counts of
    // its repeats.
    EXPECT_EQ(out.accounted(), static_cast<std::uint64_t>(c.count));
    // A second laid anywhere can touch two of the log's windows, so new texts count twice; to
    // these come one repeat count for each text held and one line for all the other NOTICEs.
    EXPECT_LE(out.busiest_second(), 2 * NoticeLog::kNewTextsPerWindow + NoticeLog::kTextsHeld + 1);
    if (c.shown) {
      EXPECT_EQ(shown, *c.shown);
    }
  }
}

TEST(NoticeLog, ShownOnceThenCounted) {
  using namespace std::chrono;
  NoticeLines out;
  NoticeLog log(out.sink());
  const NoticeTime t0(hours(1));
  const std::string huge(1 << 20, 'x');
  struct Step {
    milliseconds at;
    std::string text;
    bool shown;
  };
  // A, the long text and C use up the three new texts of the first second, so D and E are only
  // counted. The two repeats of A do not use up that allowance.
  const std::vector<Step> steps = {
      {0ms, "A", true}, {100ms, "A", false}, {200ms, huge, true}, {300ms, "A", false},
      {400ms, "C", true}, {500ms, "D", false},  // a fourth new text in one second
      {600ms, "E", false},
  };
  for (const auto& s : steps) {
    out.now = t0 + s.at;
    EXPECT_EQ(log.note(s.text, out.now), s.shown) << s.at.count();
    // Nothing to tell after the first line; from the first repeat on, the
    // counts are due when the second they began in is over.
    EXPECT_EQ(log.next_flush(), s.at == 0ms ? std::nullopt : std::optional(t0 + NoticeLog::kWindow)) << s.at.count();
  }
  out.now = t0 + 999ms;
  // One millisecond before the window ends nothing is written, so the lines are still the three
  // texts shown.
  log.tick(out.now);
  EXPECT_EQ(out.lines.size(), 3u) << "no count before the second is over";
  out.now = t0 + 1000ms;
  log.tick(out.now);
  EXPECT_EQ(log.next_flush(), std::nullopt) << "every count told";
  // A went on repeating: still counted, not shown again; C went quiet and is shown again.
  out.now = t0 + 1500ms;
  // A was repeated in the window just closed, so it is still held as a running text and only
  // counted. C came once and was not repeated, so at 1500 ms it counts as new and gets a line
  // again.
  EXPECT_FALSE(log.note("A", out.now));
  // The second window began at 1000 ms, when the first ended, and not at the NOTICE at 1500 ms, so
  // the count is due at 2000 ms.
  EXPECT_EQ(log.next_flush(), t0 + 1000ms + NoticeLog::kWindow);
  EXPECT_TRUE(log.note("C", out.now));
  // Writes the count still open without waiting for the window to end; without this call the last
  // repeat of A would not yet be among the lines.
  log.finish();
  std::vector<std::string> lines;
  for (const auto& [at, line] : out.lines) lines.push_back(line);
  // Asserted, not just expected, because the checks below index into the list up to 6.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "relay NOTICE: A");
  EXPECT_TRUE(lines[1].starts_with("relay NOTICE: xxx")) << lines[1].substr(0, 40);
  // A text of 1,048,576 bytes is cut to a line of less than 1200, and the line states the full
  // length, so the reader can see that it was cut.
  EXPECT_LT(lines[1].size(), 1200u);
  EXPECT_TRUE(lines[1].ends_with("(1048576 bytes in all)")) << lines[1].substr(lines[1].size() - 40);
  EXPECT_EQ(lines[2], "relay NOTICE: C");
  EXPECT_EQ(lines[3], "relay NOTICE repeated 2 more times: A");
  EXPECT_EQ(lines[4], "2 other relay NOTICEs not logged: more than 3 new texts a second");
  EXPECT_EQ(lines[5], "relay NOTICE: C");
  EXPECT_EQ(lines[6], "relay NOTICE repeated 1 more time: A");
}

namespace {

// A relay's stored events as (id, created_at), answered as a capping relay
// answers a REQ: those inside [since, until], newest first, at most the
// asked limit (`default_limit` without one), never more than `cap`.
struct CappedStore {
  std::vector<std::pair<std::string, std::uint64_t>> events;
  std::size_t cap = 0;  // 0: no cap
  std::size_t default_limit = 0;  // 0: `cap`
  bool honours_until = true;

  std::vector<std::pair<std::string, std::uint64_t>> answer(std::optional<std::uint64_t> until,
                                                            std::optional<std::uint64_t> limit = {}) const {
    auto sorted = events;
    // The sort is stable, so events of one second keep the order in which they were stored. A cap
    // then cuts that second at the same place in each answer, and asking again with the same limit
    // brings nothing new.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    // Zero stands for no bound. With a default of 100 and a cap of 1000, a request without a limit
    // gets 100 events and one with a limit of 1000 gets up to 1000; with a cap of 100, both get
    // 100.
    std::size_t most = limit ? *limit : default_limit;
    if (cap != 0 && (most == 0 || most > cap)) most = cap;
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto& e : sorted) {
      // The bound includes its own second, so an answer asked from the oldest time seen brings the
      // events of that second again. The cursor has to recognise them.
      if (honours_until && until && e.second > *until) continue;
      if (most != 0 && out.size() == most) break;
      out.push_back(e);
    }
    return out;
  }
};

struct WholeRead {
  std::vector<std::string> got;
  std::size_t asked = 0;
  std::size_t sent = 0;  // events the relay sent, again or not
  std::vector<std::uint64_t> gaps;  // seconds named as possibly cut
};

// Reads the store whole; the ids handed on and the number of answers asked.
// `known`: what the relay gave in one answer before, by limit.
WholeRead read_whole(const CappedStore& store, std::uint64_t largest_limit = kLargestAskedLimit,
                     const PageCursor::AnswerSizes& known = {}) {
  PageCursor cursor;
  cursor.set_limits(std::nullopt, largest_limit);
  cursor.know(known);
  WholeRead r;
  // One round asks with the cursor's current bound and limit, offers it all the events of the
  // answer, and then ends the answer. Only end_answer decides on the next bound, so it must come
  // after the whole answer was offered; an empty result means the read is complete.
  for (;;) {
    ++r.asked;
    // The bound and the limit are read once, before the first event is offered, so what take does
    // to the cursor cannot change the answer that is being read.
    for (const auto& [id, at] : store.answer(cursor.until(), cursor.limit())) {
      ++r.sent;
      if (cursor.take(id, at)) r.got.push_back(id);
    }
    const bool more = cursor.end_answer().has_value();
    // The gap is fetched before the loop may end, so one named along with the last answer is not
    // lost.
    if (auto gap = cursor.take_gap()) r.gaps.push_back(*gap);
    if (!more) break;
    if (r.asked > 10000) break;  // a fault in the cursor, not a bound of the read
  }
  return r;
}

}  // namespace

TEST(PageCursor, ReadsEveryEventOnceWhateverTheRelayCapsAt) {
  struct Case {
    const char* name;
    std::size_t events;
    std::uint64_t per_second;  // events sharing one created_at
    std::size_t cap;
    std::size_t answers;  // asked in all
  };
  // Each further page repeats the second at its bound. At a cap of 100 and one event a second, the
  // first answer brings 100 and the next ones 99 new: 21 answers make 2080, and the 22nd brings
  // the last 20. With ten events a second only 90 of 100 are new, which takes 24 answers.
  const std::vector<Case> cases = {
      {"no events: one answer", 0, 1, 100, 1},
      {"uncapped: one more answer shows the first was whole", 2100, 1, 0, 2},
      {"cap above the count", 50, 1, 100, 2},
      {"cap of 100, one event a second", 2100, 1, 100, 22},
      {"cap of 100, ten events a second", 2100, 10, 100, 24},
      {"cap of 500", 2100, 1, 500, 5},
  };
  for (const auto& c : cases) {
    CappedStore store;
    store.cap = c.cap;
    for (std::size_t i = 0; i < c.events; ++i)
      store.events.emplace_back("e" + std::to_string(i), 1'000'000 + i / c.per_second);
    auto r = read_whole(store);
    EXPECT_EQ(r.got.size(), c.events) << c.name;
    // The list is compared by its length and as a set. The length alone would not notice one event
    // read twice while another was lost.
    EXPECT_EQ(std::set<std::string>(r.got.begin(), r.got.end()).size(), c.events) << c.name << ": one event twice";
    EXPECT_EQ(r.asked, c.answers) << c.name;
    EXPECT_TRUE(r.gaps.empty()) << c.name;
  }
}

// Seconds holding more events than one answer: the second is asked again
// with the largest limit, and where the relay still cuts it the read steps
// below it, names it, and loses nothing older. It used to end at the first
// answer made only of one second (the next page, `until` that second,
// brought the same events back).
TEST(PageCursor, ASecondFullerThanAnAnswerIsAskedWithTheLargestLimitThenSteppedBelow) {
  // All events of the burst share this time and the older ones lie one second apart before it, so
  // it is also the only second that can be named as cut.
  constexpr std::uint64_t kBurst = 2'000'000;
  struct Case {
    const char* name;
    std::size_t older;         // one a second before the burst
    std::size_t burst;         // all in one second
    std::size_t cap;           // never more in one answer (0: none)
    std::size_t default_limit; // without a limit (0: the cap)
    std::uint64_t largest;     // the largest limit the cursor asks
    std::size_t read;          // events read in all
    std::vector<std::uint64_t> gaps;
    std::size_t answers;
  };
  // In the first case 100 events of one second come back, the request with a limit of 1000 brings
  // all 190, and a third answer shows there is no more. With a cap of 100 the second request
  // brings the same 100, so the read goes on below that second and gets the 40 older ones: 140
  // read and the second named. With nothing older, no gap is named although 50 events were not
  // read.
  const std::vector<Case> cases = {
      {"library default 100 of 1000: all read", 40, 150, 1000, 100, 1000, 190, {}, 3},
      {"cap of 100 that ignores larger limits: the second named, older read", 40, 150, 100, 0, 1000, 140, {kBurst}, 3},
      {"cap of 100, nothing older: nothing to show the cut", 0, 150, 100, 0, 1000, 100, {}, 3},
      {"more in one second than the largest limit", 40, 1500, 1000, 100, 1000, 1040, {kBurst}, 3},
      {"a published maximum of 500 is asked, not more", 40, 600, 500, 100, 500, 540, {kBurst}, 3},
      {"member lists of 300 channels written in one second", 0, 300, 1000, 100, 1000, 300, {}, 3},
      {"a few events of one second on a relay that does not cap", 0, 3, 0, 0, 1000, 3, {}, 3},
  };
  for (const auto& c : cases) {
    CappedStore store;
    store.cap = c.cap;
    store.default_limit = c.default_limit;
    for (std::size_t i = 0; i < c.older; ++i) store.events.emplace_back("o" + std::to_string(i), kBurst - 1 - i);
    for (std::size_t i = 0; i < c.burst; ++i) store.events.emplace_back("b" + std::to_string(i), kBurst);
    auto r = read_whole(store, c.largest);
    EXPECT_EQ(r.got.size(), c.read) << c.name;
    EXPECT_EQ(std::set<std::string>(r.got.begin(), r.got.end()).size(), r.got.size()) << c.name << ": one event twice";
    // The older events are counted apart from the total, because they are what a read that stuck
    // at the full second would lose, and the total alone would not say which events are absent.
    std::size_t older = 0;
    for (const auto& id : r.got) older += id.starts_with("o") ? 1 : 0;
    EXPECT_EQ(older, c.older) << c.name << ": an older event lost";
    EXPECT_EQ(r.gaps, c.gaps) << c.name;
    EXPECT_EQ(r.asked, c.answers) << c.name;
  }
}

// An answer with fewer events than the relay gave before in one answer at
// the same limit was not cut, so it ends the read: a channel's one or few
// mentions after a reconnect used to be read in three answers (its second
// asked again with the largest limit, then below it), each event sent two
// or three times. Without such knowledge, or with an answer as large as
// the largest seen, the read goes on as before.
TEST(PageCursor, AnAnswerShortOfOneTheRelayGaveEndsTheRead) {
  struct Case {
    const char* name;
    std::size_t events;
    std::uint64_t per_second;
    std::size_t cap;
    PageCursor::AnswerSizes known;
    std::size_t answers;
    std::size_t sent;
  };
  // The known sizes are kept by limit, with nullopt for a request without one. A size known only
  // at 1000 cannot judge the first answer, so the second is asked again at 1000, and there 1 is
  // short of 50 and ends the read. In the last case answers of 100, 100 and 52 events make 252
  // sent for 250 read, as two came twice.
  const std::vector<Case> cases = {
      {"one event, 50 in an answer before", 1, 1, 100, {{std::nullopt, 50}}, 1, 1},
      {"one event, nothing known", 1, 1, 100, {}, 3, 2},
      {"seven events of seven seconds, 100 before", 7, 1, 100, {{std::nullopt, 100}}, 1, 7},
      {"seven events of seven seconds, nothing known", 7, 1, 100, {}, 2, 8},
      {"known at the largest limit only: the second asked again, then done", 1, 1, 100, {{1000, 50}}, 2, 2},
      {"as many as the cap: read on below", 250, 1, 100, {{std::nullopt, 100}}, 3, 252},
  };
  for (const auto& c : cases) {
    CappedStore store;
    store.cap = c.cap;
    for (std::size_t i = 0; i < c.events; ++i)
      store.events.emplace_back("e" + std::to_string(i), 1'000'000 + i / c.per_second);
    auto r = read_whole(store, kLargestAskedLimit, c.known);
    EXPECT_EQ(std::set<std::string>(r.got.begin(), r.got.end()).size(), c.events) << c.name;
    EXPECT_EQ(r.got.size(), c.events) << c.name << ": one event twice";
    EXPECT_EQ(r.asked, c.answers) << c.name;
    // The number sent is checked as well as the number of answers, because it shows what the relay
    // had to send again: one event read without prior knowledge is sent twice over three answers,
    // the last one being empty.
    EXPECT_EQ(r.sent, c.sent) << c.name;
  }
}

TEST(PageCursor, ARelayThatIgnoresUntilEndsTheReadInsteadOfLooping) {
  CappedStore store;
  store.cap = 100;
  store.honours_until = false;
  for (std::size_t i = 0; i < 300; ++i) store.events.emplace_back("e" + std::to_string(i), 1'000'000 + i);
  // The second answer holds the same newest 100 events as the first, and take refuses them all. An
  // answer with nothing new ends the read, so the 200 older events stay unread instead of being
  // asked for without end.
  auto r = read_whole(store);
  EXPECT_EQ(r.got.size(), 100u);
  EXPECT_EQ(r.asked, 2u);
}

TEST(PageCursor, BelowABoundOnlyOlderOrUnseenEventsAtTheBoundAreNew) {
  PageCursor c = PageCursor::below(100);
  // The refused event is newer than the bound and leaves no trace: the next bound is 90, the
  // oldest of the events taken.
  EXPECT_FALSE(c.take("newer", 101));
  EXPECT_TRUE(c.take("at", 100));
  EXPECT_TRUE(c.take("older", 90));
  EXPECT_EQ(c.end_answer(), std::optional<std::uint64_t>(90));
  EXPECT_FALSE(c.take("older", 90));
  EXPECT_FALSE(c.take("at", 100));
  // The second answer held only events already taken, so there is no further bound to ask from.
  EXPECT_EQ(c.end_answer(), std::nullopt);
}

// ---------------------------------------------------------------- subscription slots

namespace {

Uuid nth_channel(std::size_t i) {
  char text[40];
  // The number goes into the last twelve digits, counted from 1, so the ids sort in the order of
  // i. The text has 36 characters and a terminator, which fits the buffer of 40.
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012zx", i + 1);
  return *Uuid::parse(text);
}

// Channels subscribed into a state as `apply_command_to_state` records them.
void subscribe_all(BgState& st, std::size_t n, const ChannelFilter& filter = {}) {
  for (std::size_t i = 0; i < n; ++i)
    apply_command_to_state(st, RelayCommand{RelayCommand::Subscribe{nth_channel(i), filter, std::nullopt}});
}

// Every subscribed channel sits in exactly one slot, and the slots the
// relay would hold stay within its limit.
void expect_every_channel_placed_within(const BgState& st, std::size_t channels) {
  // Looks at the placement from both sides: a set finds a channel that sits in two slots, and
  // slot_of must name the slot where the channel was found. The size at the end shows that none
  // was left out.
  std::set<Uuid> seen;
  for (std::size_t i = 0; i < st.slots.size(); ++i)
    for (const auto& c : st.slots[i].channels) {
      EXPECT_TRUE(seen.insert(c).second) << c.to_string() << " in two slots";
      EXPECT_EQ(st.slot_of.at(c), i);
    }
  EXPECT_EQ(seen.size(), channels);
  EXPECT_LE(st.slots.size(), st.live_slots());
  // The budget of the connection has three parts: channel slots, page reads and the reserved
  // subscriptions. Their sum must stay within the relay's limit, which is taken as at least 4
  // here.
  EXPECT_LE(st.slots.size() + st.page_read_slots() + kReservedSubscriptions, std::max<std::size_t>(st.subscription_limit(), 4));
}

}  // namespace

// Within the assumed 20, a channel keeps a REQ of its own while there is
// room; past it channels share, evenly, and never more slots than fit.
TEST(SubscriptionSlots, ChannelsShareSubscriptionsOnlyPastTheRoomThereIs) {
  struct Case {
    std::size_t channels;
    std::size_t slots;
    std::size_t most_in_one;
  };
  // 20: 2 kept for membership and control, 3 for page reads, 15 for channels.
  const Case cases[] = {{1, 1, 1}, {15, 15, 1}, {19, 15, 2}, {21, 15, 2}, {60, 15, 4}, {300, 15, 20}};
  // With 15 slots the fullest one holds the number of channels divided by 15 and rounded up: 19
  // gives 2, 60 gives 4 and 300 gives 20.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels");
    BgState st;
    subscribe_all(st, c.channels);
    expect_every_channel_placed_within(st, c.channels);
    EXPECT_EQ(st.slots.size(), c.slots);
    std::size_t most = 0;
    for (const auto& slot : st.slots) most = std::max(most, slot.channels.size());
    EXPECT_EQ(most, c.most_in_one);
    // A channel alone in its slot uses the subscription id made from its own UUID, while a shared
    // slot is named by its index. The id thus changes when a second channel joins, so the old id
    // cannot be used for the slot any more.
    EXPECT_EQ(st.slot_sub_id(0), c.most_in_one == 1 ? channel_sub_id(nth_channel(0)) : "chs-0");
  }
}

// Channels of two filters are kept apart where the slots allow it, so that
// a shared REQ is one filter object; the REQ lists at most 200 `#h` values
// in one object.
TEST(SubscriptionSlots, ASharedRequestHoldsOneFilterObjectPerFilter) {
  BgState st;
  const ChannelFilter mentions{std::vector<std::uint32_t>{9}, true};
  const ChannelFilter everything{};
  // The two filters alternate, 20 channels each, so placing the channels by order alone would mix
  // them in the 15 slots.
  for (std::size_t i = 0; i < 40; ++i)
    apply_command_to_state(st, RelayCommand{RelayCommand::Subscribe{nth_channel(i), i % 2 ? mentions : everything,
                                                                     std::nullopt}});
  for (const auto& slot : st.slots) {
    std::set<bool> kinds;
    for (const auto& c : slot.channels) kinds.insert(st.channel_filters.at(c).require_mention);
    EXPECT_EQ(kinds.size(), 1u);
  }
  std::vector<Uuid> many;
  std::map<Uuid, std::uint64_t> floors;
  for (std::size_t i = 0; i < 450; ++i) {
    many.push_back(nth_channel(i));
    floors[nth_channel(i)] = 1000 + i;
    // The filters are set directly, without subscribing, because shared_objects needs only the
    // filter and the floor of a channel. This also gives the first 40 channels one filter, so the
    // split below comes from the number of channels alone.
    st.channel_filters[nth_channel(i)] = mentions;
  }
  const auto objects = shared_objects(st, many, floors);
  // 450 channels make objects of 200, 200 and 50. An object takes the lowest floor among its
  // channels, so none of them misses events; the price is that the others may be sent some they
  // have already seen.
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(objects[0].channels.size(), 200u);
  EXPECT_EQ(objects[0].floor, 1000u);
  EXPECT_EQ(objects[2].channels.size(), 50u);
  const json req = json::parse(shared_req_text("chs-3", objects, std::string(64, 'a')));
  // The five elements are the word REQ, the subscription id and the three filter objects. Element
  // 3 is therefore the second object, which begins with channel 200 and its floor of 1000 + 200 =
  // 1200.
  ASSERT_EQ(req.size(), 5u);
  EXPECT_EQ(req[1], "chs-3");
  EXPECT_EQ(req[2]["#h"].size(), 200u);
  EXPECT_EQ(req[2]["#p"], json::array({std::string(64, 'a')}));
  EXPECT_EQ(req[2]["kinds"], json::array({9}));
  EXPECT_EQ(req[3]["since"], 1200u);
}

// A relay that refuses a subscription as one too many, or publishes a
// smaller limit: the slots beyond it are given up (to be closed) and their
// channels placed in the others; the membership and control subscriptions
// keep their room.
TEST(SubscriptionSlots, ALowerLimitMergesSlotsAndKeepsEveryChannel) {
  BgState st;
  subscribe_all(st, 30);
  // Puts the state where it would be after the requests were sent: the slot knows the id written,
  // has nothing left to write, and is found by that id. Without this there would be no open
  // subscription for fit_slots to name for closing.
  for (std::size_t i = 0; i < st.slots.size(); ++i) {
    st.slots[i].written = st.slot_sub_id(i);
    st.slots[i].dirty = false;
    st.slot_by_sub[st.slots[i].written] = i;
  }
  // The limits are lowered one after the other on the same state, so the second round starts from
  // slots that have already been merged once.
  for (std::size_t limit : {12u, 5u}) {
    SCOPED_TRACE(limit);
    st.refused_limit = limit;
    const auto closing = st.fit_slots();
    EXPECT_FALSE(closing.empty());
    // An id to be closed must no longer lead to a slot, because the slot of that index may now
    // hold other channels, and a late frame under the old id would be taken for one of theirs.
    for (const auto& sub : closing) EXPECT_FALSE(st.slot_by_sub.contains(sub)) << sub;
    expect_every_channel_placed_within(st, 30);
    // The three parts must fit even where the limit is only 5, so the room for page reads and
    // channels shrinks while the reserved subscriptions stay.
    EXPECT_GE(st.subscription_limit(), st.live_slots() + st.page_read_slots() + kReservedSubscriptions);
  }
  // A published limit larger than the assumed one spreads new channels
  // over more slots, one each while there is room.
  BgState roomy;
  roomy.published_limit = 5000;
  subscribe_all(roomy, 300);
  EXPECT_EQ(roomy.slots.size(), 300u);
}

// Whether an event is one of a channel subscription's: its kinds, the
// agent's mention where asked, and not older than the since written.
TEST(SubscriptionSlots, AnEventMatchesAFilterByKindMentionAndSince) {
  const std::string agent(64, 'a');
  // The event carries no id or signature, as the filter looks only at its kind, its tags and its
  // time.
  auto event = [&](std::uint16_t kind, bool mentions, std::uint64_t at) {
    nostr::Event e;
    e.kind = kind;
    e.created_at = at;
    e.tags = {{"h", nth_channel(0).to_string()}};
    if (mentions) e.tags.push_back({"p", agent});
    return e;
  };
  const ChannelFilter mentions{std::vector<std::uint32_t>{9, 40007}, true};
  struct Case {
    const char* name;
    ChannelFilter filter;
    nostr::Event e;
    bool matches;
  } cases[] = {
      {"mention of a listed kind", mentions, event(9, true, 100), true},
      {"no mention", mentions, event(9, false, 100), false},
      {"kind not listed", mentions, event(7, true, 100), false},
      {"older than the since", mentions, event(9, true, 99), false},
      {"every kind, no mention asked", ChannelFilter{}, event(7, false, 100), true},
  };
  // The since is 100 for all cases and includes its own second: the event at 100 matches and the
  // one at 99 does not. A filter without kinds lets the unlisted kind 7 through.
  for (const auto& c : cases) EXPECT_EQ(matches_channel_filter(c.filter, c.e, agent, 100), c.matches) << c.name;
}
