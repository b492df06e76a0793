// Media helpers, the content sniffer, relay message parsing and the draft
// frame field checks: pure functions, no network.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "nostr/blossom.hpp"
#include "nostr/nip44.hpp"
#include "platform/sniff.hpp"
#include "support/factories.hpp"
#include "tw_cli/client/agent_management.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/client/media.hpp"
#include "tw_ws_client/message.hpp"

using namespace std::string_literals;
using tw_cli::CliError;
namespace tc = tw_cli::client;

namespace {

// Exactly 64 lowercase hex digits. The bad inputs below are cut from it: dropping the first digit
// leaves 63, and putting "A" in its place keeps the length but breaks the lowercase rule.
const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds the first 18 bytes of an ELF header: identification padded to 16 bytes, then the two-byte
// little-endian object type at offset 16. Here 2 means executable and 3 shared object; only the
// low byte is written, so the type must fit in it.
std::string elf(unsigned type) {
  // The literal is split after \x7F because a hex escape swallows every hex digit that follows,
  // and the E of ELF is one.
  std::string s = "\x7F" "ELF\x02\x01\x01"s;
  s.resize(16, '\0');
  s += static_cast<char>(type);
  s += '\0';
  return s;
}

// Builds the smallest layout that links an MZ header to a PE signature. The buffer is grown to
// 0x80 first so that both later writes land inside it.
std::string pe() {
  std::string s = "MZ";
  s.resize(0x80, '\0');
  // The four bytes at 0x3C hold the little-endian offset of the signature. Setting the low byte to
  // 0x40 is enough, since the resize left the other three zero.
  s[0x3C] = '\x40';
  // The s suffix keeps the two NULs, making the replacement four bytes long. A plain literal would
  // end at the first NUL and shorten the buffer by two.
  s.replace(0x40, 4, "PE\0\0"s);
  return s;
}

}  // namespace

TEST(SniffTest, NamesTypesFromLeadingBytesOnly) {
  struct Case {
    std::string head;
    std::string mime;
  };
  // Rows holding NUL bytes need the s suffix or they would be cut short. The two ftyp rows differ
  // only in the brand after it, which decides between mp4 and quicktime. Markup is matched after
  // whitespace or a byte order mark and in either case, but on whole tags: <p> is HTML while <pre>
  // is not. Text that merely starts with BM is not taken for a bitmap, and an empty head gets the
  // fallback type.
  const std::vector<Case> cases = {
      {"\xFF\xD8\xFF\xE0rest"s, "image/jpeg"},
      {"\x89PNG\r\n\x1A\n...."s, "image/png"},
      {"GIF89a....", "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"\0\0\0\x18" "ftypisom\0\0\0\0"s, "video/mp4"},
      {"\0\0\0\x18" "ftypqt  \0\0\0\0"s, "video/quicktime"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x82\x84webm"s, "video/webm"},
      {"ID3\x03\0\0"s, "audio/mpeg"},
      {"%PDF-1.7\n", "application/pdf"},
      {"PK\x03\x04\x14\0\0\0"s, "application/zip"},
      {elf(2), "application/x-executable"},
      {elf(3), "application/x-sharedlib"},
      {pe(), "application/vnd.microsoft.portable-executable"},
      {"\xCF\xFA\xED\xFE\x07\0\0\x01"s, "application/x-mach-binary"},
      {"  <svg xmlns=\"http://www.w3.org/2000/svg\">", "image/svg+xml"},
      {"<?xml version=\"1.0\"?>\n<svg>", "image/svg+xml"},
      {"\xEF\xBB\xBF<!DOCTYPE html><html>"s, "text/html"},
      {"\n<HTML>", "text/html"},
      {"<p>hi</p>", "text/html"},
      {"<pre>not a tag we sniff", "application/octet-stream"},
      {"BMW report, plain text", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"hello world", "application/octet-stream"},
  };
  // PrintToString escapes the binary bytes, so a failing row stays readable in the test log.
  for (const auto& c : cases) EXPECT_EQ(platform::sniff::mime_type(c.head), c.mime) << testing::PrintToString(c.head);
}

TEST(UploadClassTest, ClassesCapsAndLimits) {
  struct Case {
    std::string mime;
    // When set, false means an image or video with its own cap and true means a generic file.
    std::optional<bool> generic;  // none: refused
    std::string error;
  };
  // Refusals come in two kinds with different texts. SVG, HTML and executables are rejected as
  // active content, SVG even though it is an image type; other audio and video types are rejected
  // as unsupported media. A string without a slash, such as "text", passes as generic.
  const std::vector<Case> cases = {
      {"image/png", false, ""},
      {"video/mp4", false, ""},
      {"application/pdf", true, ""},
      {"application/octet-stream", true, ""},
      {"text", true, ""},
      {"image/svg+xml", std::nullopt, "unsupported file type: image/svg+xml (executables and active web content are rejected)"},
      {"text/html", std::nullopt, "unsupported file type: text/html (executables and active web content are rejected)"},
      {"application/x-sharedlib", std::nullopt, "unsupported file type: application/x-sharedlib (executables and active web content are rejected)"},
      {"audio/mpeg", std::nullopt, "unsupported media type: audio/mpeg (images: jpeg/png/gif/webp, video: mp4)"},
      {"video/webm", std::nullopt, "unsupported media type: video/webm (images: jpeg/png/gif/webp, video: mp4)"},
      {"Image/PNG", true, ""},  // exact comparison: not a media type at all
  };
  for (const auto& c : cases) {
    auto r = tc::classify_upload(c.mime);
    // Tests whether a value is present, not what it is: image/png expects a contained false and
    // still belongs in the success branch.
    if (c.generic) {
      ASSERT_TRUE(r) << c.mime;
      EXPECT_EQ(*r, *c.generic) << c.mime;
    } else {
      ASSERT_FALSE(r) << c.mime;
      EXPECT_EQ(r.error().kind(), CliError::Kind::User);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // The caps are binary megabytes: 50 MiB for images (50 * 1048576 = 52428800), 500 MiB for video
  // and 100 MiB for generic files.
  EXPECT_EQ(tc::upload_cap("image/png", false), 52428800u);
  EXPECT_EQ(tc::upload_cap("video/mp4", false), 524288000u);
  EXPECT_EQ(tc::upload_cap("application/pdf", true), 104857600u);
  EXPECT_EQ(tc::upload_time_limit("video/mp4"), std::chrono::seconds(600));
  EXPECT_EQ(tc::upload_time_limit("image/png"), std::chrono::seconds(120));
}

TEST(MediaUrlTest, InputTable) {
  const std::string base = "http://relay.test:3000";
  struct Case {
    std::string input;
    std::string out;  // expected URL, or the error message
    bool ok;
  };
  const std::string media = base + "/media/";
  const std::vector<Case> cases = {
      {kHash, media + kHash, true},
      {"/media/" + kHash, media + kHash, true},
      {"/media//media/" + kHash, media + kHash, true},
      {" \n" + kHash + ".png\t", media + kHash + ".png", true},
      {kHash + ".jpeg", media + kHash + ".jpeg", true},
      {kHash + ".thumb.jpg", media + kHash + ".thumb.jpg", true},
      {kHash + ".PNG", "media input must be sha256, sha256.ext, or sha256.thumb.jpg", false},
      {kHash + ".abcdefghi", "media input must be sha256, sha256.ext, or sha256.thumb.jpg", false},
      {kHash + ".tar.gz", "media input must be sha256, sha256.ext, or sha256.thumb.jpg", false},
      {kHash + ".thumb.png", "media input must be sha256, sha256.ext, or sha256.thumb.jpg", false},
      {"A" + kHash.substr(1), "media input must be sha256, sha256.ext, or sha256.thumb.jpg", false},
      {kHash.substr(1), "media input must be sha256, sha256.ext, or sha256.thumb.jpg", false},
      {"/media/", "media input must be a URL or sha256[.ext]", false},
      {"  ", "media input must be a URL or sha256[.ext]", false},
      {"HTTP://relay.test:3000/media/" + kHash, "media URL must use http:// or https://", false},
      {"ftp://relay.test/media/" + kHash, "media URL must use http:// or https://", false},
      {media + kHash + ".png?x=1#f", media + kHash + ".png?x=1#f", true},
      {"https://relay.test:3000/media/" + kHash, "refusing to sign media GET for a non-relay origin", false},
      {"http://relay.test:3001/media/" + kHash, "refusing to sign media GET for a non-relay origin", false},
      {"http://other.test:3000/media/" + kHash, "refusing to sign media GET for a non-relay origin", false},
      {media + kHash + "/x", "media path must be sha256, sha256.ext, or sha256.thumb.jpg", false},
      {base + "/files/" + kHash, "media URL must point at a /media/ path", false},
  };
  for (const auto& c : cases) {
    auto r = tc::media_url_from_input(base, c.input);
    if (c.ok) {
      // The streamed r.error() is evaluated only when the assertion fails, so it is never read
      // from a successful result.
      ASSERT_TRUE(r) << c.input << ": " << r.error().message();
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().kind(), CliError::Kind::User);
      EXPECT_EQ(r.error().detail(), c.out) << c.input;
    }
  }
  // The scheme's default port written out is the same origin; the input comes back as typed.
  const std::string explicit_port = "http://relay.test:80/media/" + kHash + "?a=b";
  EXPECT_EQ(tc::media_url_from_input("http://relay.test", explicit_port).value(), explicit_port);
  // A trailing slash on the base must not produce a double slash before media.
  EXPECT_EQ(tc::media_url_from_input("http://relay.test/", kHash).value(), "http://relay.test/media/" + kHash);
}

TEST(BlossomTest, ServerTagAndExpiry) {
  auto keys = tw_test::agent_keys().secret;
  // Turns the header back into an event, so the checks below look at the signed tags and not at
  // the header's encoding.
  auto decode = [](const std::string& header) {
    auto ev = nostr::blossom::decode_header(header);
    EXPECT_TRUE(ev);
    return *ev;
  };
  struct Case {
    std::string base;
    std::optional<std::string> server;
  };
  // The server tag holds the lowercased host, plus the port unless it is 80 or 443. Those two are
  // dropped under either scheme, so http with 443 still gives plain "relay.test". A base that does
  // not parse still yields a signed upload, just without the tag.
  for (const auto& c : std::vector<Case>{{"http://Relay.Test:3000", "relay.test:3000"},
                                         {"https://relay.test", "relay.test"},
                                         {"http://relay.test:443", "relay.test"},
                                         {"https://relay.test:80", "relay.test"},
                                         {"not a url", std::nullopt}}) {
    auto ev = decode(*tc::sign_blossom_upload(keys, kHash, "image/png", c.base));
    // Stops the test before tags 0 to 2 are indexed.
    ASSERT_GE(ev.tags.size(), 3u);
    EXPECT_EQ(ev.content, "Upload file");
    EXPECT_EQ(ev.tags[0], (nostr::Tag{"t", "upload"}));
    EXPECT_EQ(ev.tags[1], (nostr::Tag{"x", kHash}));
    // The expiry is a decimal string in the tag. Comparing it with the event's own created_at
    // gives the lifetime, 600 seconds here, without depending on the clock.
    EXPECT_EQ(std::stoull(ev.tags[2][1]) - ev.created_at, 600u);
    if (c.server) {
      ASSERT_EQ(ev.tags.size(), 4u) << c.base;
      EXPECT_EQ(ev.tags[3], (nostr::Tag{"server", *c.server}));
    } else {
      EXPECT_EQ(ev.tags.size(), 3u) << c.base;
    }
  }
  auto video = decode(*tc::sign_blossom_upload(keys, kHash, "video/mp4", "http://h"));
  // Video uploads are given an hour in place of ten minutes.
  EXPECT_EQ(std::stoull(video.tags[2][1]) - video.created_at, 3600u);
  auto get = decode(*tc::sign_blossom_get(keys, "http://h.test:8080/media/" + kHash));
  EXPECT_EQ(get.tags.size(), 3u);
  EXPECT_EQ(get.tags[2], (nostr::Tag{"server", "h.test:8080"}));
  // A relative path has no host to name in the server tag, so signing fails and the error repeats
  // the input.
  auto bad = tc::sign_blossom_get(keys, "/media/" + kHash);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail(), "invalid media URL: /media/" + kHash);
}

TEST(BlobDescriptorTest, ReadWriteAndImeta) {
  // Carries an unknown field and a null optional one. Both are accepted on reading and must be
  // gone from the JSON written back below.
  const std::string minimal = R"({"url":"u","sha256":"s","size":3,"type":"image/png","uploaded":17,"extra":1,"dim":null})";
  auto d = tc::parse_blob_descriptor(minimal);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(tc::build_imeta_tag(*d), (std::vector<std::string>{"imeta", "url u", "m image/png", "x s", "size 3"}));
  EXPECT_EQ(tc::blob_descriptor_json(*d), R"({"url":"u","sha256":"s","size":3,"type":"image/png","uploaded":17})");

  // The fields are set in a different order from the one expected in the tag: the builder fixes
  // the order, with "imeta" and the four required entries at 0 to 4, then thumb, then duration,
  // and filename last.
  d->duration = 12.5;
  d->filename = "report.pdf";
  d->thumb = "t";
  auto tag = tc::build_imeta_tag(*d);
  EXPECT_EQ(tag[5], "thumb t");
  EXPECT_EQ(tag[6], "duration 12.5");
  EXPECT_EQ(tag.back(), "filename report.pdf");
  // A whole number of seconds is written without a fraction, so 3.0 becomes "3".
  d->duration = 3.0;
  EXPECT_EQ(tc::build_imeta_tag(*d)[6], "duration 3");

  // In turn: a missing required field, a repeated name, a negative size, and an array where an
  // object is expected.
  for (const char* bad : {R"({"url":"u","sha256":"s","size":3,"type":"t"})",
                          R"({"url":"u","url":"v","sha256":"s","size":3,"type":"t","uploaded":1})",
                          R"({"url":"u","sha256":"s","size":-3,"type":"t","uploaded":1})", "[]"}) {
    EXPECT_FALSE(tc::parse_blob_descriptor(bad)) << bad;
  }
  // Column 44 is the closing brace, the point at which the reader knows the field is absent.
  EXPECT_EQ(tc::parse_blob_descriptor(R"({"url":"u","sha256":"s","size":3,"type":"t"})").error(),
            "missing field `uploaded` at line 1 column 44");
}

TEST(WsUrlTest, SchemesSwappedEverywhereAndNothingElse) {
  EXPECT_EQ(tc::to_ws_url("http://127.0.0.1:3000"), "ws://127.0.0.1:3000");
  EXPECT_EQ(tc::to_ws_url("https://relay.test:8443/base"), "wss://relay.test:8443/base");
  EXPECT_EQ(tc::to_ws_url("wss://relay.test"), "wss://relay.test");
  // The swap is a plain text replacement over the whole string, so a URL inside the query changes
  // too.
  EXPECT_EQ(tc::to_ws_url("https://r.test/?next=https://x"), "wss://r.test/?next=wss://x");
  EXPECT_EQ(tc::to_ws_url("ftp://r.test"), "ftp://r.test");
}

TEST(RelayMessageTest, ParseTable) {
  using tw_ws_client::message::parse_relay_message;
  using T = tw_ws_client::message::RelayMessage::Type;
  auto ok = parse_relay_message(R"(["OK","abc",true,"fine"])");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->type, T::Ok);
  EXPECT_TRUE(ok->accepted);
  EXPECT_EQ(ok->message, "fine");
  // Missing trailing elements are tolerated: without a flag the result counts as not accepted,
  // with an empty message. A NOTICE whose text is not a string is likewise read as empty.
  auto only_id = parse_relay_message(R"(["OK","abc"])");
  ASSERT_TRUE(only_id);
  EXPECT_FALSE(only_id->accepted);
  EXPECT_EQ(only_id->message, "");
  auto notice = parse_relay_message(R"(["NOTICE",5])");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->type, T::Notice);
  EXPECT_EQ(notice->message, "");
  EXPECT_EQ(parse_relay_message(R"(["NOTICE"])")->message, "");
  // The largest unsigned 64-bit value; going through a signed integer or a double would not
  // preserve it.
  auto count = parse_relay_message(R"(["COUNT","s",{"count":18446744073709551615}])");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->count, 18446744073709551615ull);
  EXPECT_EQ(parse_relay_message(R"(["CLOSED","s"])")->type, T::Closed);
  EXPECT_EQ(parse_relay_message(R"(["AUTH","ch"])")->challenge, "ch");
  EXPECT_EQ(parse_relay_message(R"(["EOSE","s"])")->subscription_id, "s");

  struct Bad {
    std::string text;
    std::string message;
  };
  // A known type with a bad shape echoes the whole frame, while an unknown type names only the
  // type, and names are case-sensitive. Column 40 is the closing quote of the second "content". In
  // the nesting row 21 characters precede the run of brackets, so column 147 is the 126th of them;
  // with the outer array and object that is level 128.
  for (const auto& b : std::vector<Bad>{
           {R"(["OK"])", R"(Unexpected relay message: ["OK"])"},
           {R"(["OK",1,true])", R"(Unexpected relay message: ["OK",1,true])"},
           {R"(["COUNT","s",{"count":-1}])", R"(Unexpected relay message: ["COUNT","s",{"count":-1}])"},
           {R"(["COUNT","s",{"count":1.0}])", R"(Unexpected relay message: ["COUNT","s",{"count":1.0}])"},
           {R"(["EVENT","s"])", R"(Unexpected relay message: ["EVENT","s"])"},
           {R"([])", "Unexpected relay message: []"},
           {R"(["ok","x"])", "Unexpected relay message: unknown message type: ok"},
           {R"(["PING"])", "Unexpected relay message: unknown message type: PING"},
           // A name given twice is refused, not read as its last value.
           {R"(["EVENT","s",{"content":"evil","content":"x"}])",
            R"(JSON error: duplicate object member name: "content" at line 1 column 40)"},
           // Nesting past the reader's limit is refused before anything re-serialises it.
           {R"(["EVENT","s",{"tags":)" + std::string(3000, '[') + std::string(3000, ']') + "}]",
            "JSON error: recursion limit exceeded at line 1 column 147"},
       }) {
    auto r = parse_relay_message(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message(), b.message);
  }
  // Only the prefix is compared. An EVENT whose object has the wrong field types counts as a JSON
  // error, unlike an EVENT with no object at all, which is an unexpected message above.
  for (const char* json_error : {"not json", R"({"a":1})", R"(["EVENT","s",{"id":1}])"}) {
    auto r = parse_relay_message(json_error);
    ASSERT_FALSE(r) << json_error;
    EXPECT_TRUE(r.error().message().starts_with("JSON error: ")) << r.error().message();
  }
}

TEST(DraftFrameTest, FieldChecksInOrder) {
  namespace am = tw_cli::agent_management;
  auto agent = tw_test::agent_keys();
  auto owner = tw_test::owner_keys();
  const std::string ch = "8f14e45f-ceea-467f-a0e6-a3b2c4d5e6f7";
  auto create = [&](std::string channel, std::string name, std::string prompt) {
    return am::build_create(agent.secret, owner.secret.public_key(), {std::move(channel), std::move(name), std::move(prompt)});
  };
  auto update = [&](am::UpdateAgentInput in) { return am::build_update(agent.secret, owner.secret.public_key(), std::move(in)); };
  auto project = [&](am::ProjectChannelInput in) {
    return am::build_project_channel(agent.secret, owner.secret.public_key(), std::move(in));
  };
  // Reduces any builder's result to one string, "ok" or the error detail, so a check can state
  // which rule fired first.
  auto err = [](const auto& r) { return r ? std::string("ok") : r.error().detail(); };

  std::string emoji120;
  // Each é takes two bytes in UTF-8, so this name is 240 bytes but 120 characters. It passes
  // because the cap counts characters.
  for (int i = 0; i < 120; ++i) emoji120 += "é";
  EXPECT_EQ(err(create(ch, std::string(120, 'a'), "p")), "ok");
  EXPECT_EQ(err(create(ch, emoji120, "p")), "ok");
  EXPECT_EQ(err(create(ch, std::string(121, 'a'), "p")), "display name is too long (max 120 characters)");
  EXPECT_EQ(err(create(ch, "n", " \n\t ")), "system prompt is required");
  // Name and prompt are empty too, so this message shows that the channel is checked before them.
  // The next line shows its length being checked before its UUID form.
  EXPECT_EQ(err(create("nope", "", "")), "invalid channel UUID: nope");
  EXPECT_EQ(err(create(std::string(129, 'a'), "", "")), "channel is too long (max 128 characters)");

  am::UpdateAgentInput u{ch, "scout", {}, {}, {}, {}, {}, {}};
  EXPECT_EQ(err(update(u)), "include at least one field to update");
  u.respond_to = "everyone";
  u.agent_name = "";
  // Channel, agent name and respond-to are all bad here and the channel is reported. The next
  // checks fix one field at a time, showing that respond-to comes before the agent name.
  EXPECT_EQ(err(update(am::UpdateAgentInput{"bad", "", {}, {}, {}, {}, {}, "everyone"})), "invalid channel UUID: bad");
  EXPECT_EQ(err(update(u)), "respond-to must be owner-only or anyone");
  u.respond_to = "anyone";
  EXPECT_EQ(err(update(u)), "agent name is required");
  u.agent_name = "scout";
  EXPECT_EQ(err(update(u)), "ok");
  // An optional field may be left out, but once present it must not be blank.
  u.provider = " ";
  EXPECT_EQ(err(update(u)), "provider is required");
  u.provider = std::string(301, 'p');
  EXPECT_EQ(err(update(u)), "provider is too long (max 300 characters)");

  am::ProjectChannelInput p{ch, "web", {}, "Open", {}, {}};
  EXPECT_EQ(err(project(p)), "visibility must be open or private");
  // Also not a permitted value, yet the length error wins because the cap is checked first.
  p.visibility = std::string(17, 'o');
  EXPECT_EQ(err(project(p)), "visibility is too long (max 16 characters)");
  p.visibility = "open";
  p.ttl = 0;
  EXPECT_EQ(err(project(p)), "ttl must be greater than zero");
  // An absent ttl is valid; only an explicit zero is refused.
  p.ttl.reset();
  EXPECT_EQ(err(project(p)), "ok");

  // 20,000 four-byte characters pass the character cap but not the envelope limit.
  std::string wide;
  for (int i = 0; i < 20000; ++i) wide += "\xF0\x9F\x98\x80";
  auto big = create(ch, "n", wide);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), CliError::Kind::Other);
  // The prompt alone is 20000 * 4 = 80000 bytes and the JSON around it adds some more, so only the
  // leading "80" of the size is compared. The failure comes from encryption and not from a field
  // check, hence kind Other.
  EXPECT_TRUE(big.error().detail().starts_with("could not encrypt draft request: observer plaintext exceeds 65535 bytes (got 80"))
      << big.error().detail();

  // Tags p, agent, frame and nothing else; the owner can read it.
  auto frame = create(" " + ch + " ", "n", "p");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->event.tags, (nostr::Tags{{"p", owner.secret.public_key_hex()},
                                            {"agent", agent.secret.public_key_hex()},
                                            {"frame", "telemetry"}}));
  // Decrypts from the receiving side, with the owner's secret and the agent's public key, which
  // proves the content was encrypted for that pair.
  auto plain = nostr::nip44::decrypt(owner.secret, agent.secret.public_key(), frame->event.content);
  ASSERT_TRUE(plain);
  auto env = nlohmann::json::parse(*plain);
  EXPECT_EQ(env["channelId"], ch);
  // The id handed back to the caller must be the one inside the encrypted payload.
  EXPECT_EQ(env["payload"]["requestId"], frame->request_id);
  EXPECT_EQ(frame->action, "create");
}
