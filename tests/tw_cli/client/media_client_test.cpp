// The relay client's media and WebSocket paths against the loopback fake
// relay: uploads (classes, caps, fallback route, retries), downloads and the
// one-shot publisher with its NIP-42 login.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>

#include "nostr/blossom.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "support/factories.hpp"
#include "support/fake_relay.hpp"
#include "tw_cli/client/agent_management.hpp"
#include "tw_cli/client/client.hpp"

using tw_cli::CliError;
using tw_cli::client::TwClient;
using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// Just the file signature, which `file` pads with zero bytes: the upload tests rely on the type
// being told from the leading bytes, not from a complete image.
const std::string kPng = "\x89PNG\r\n\x1A\n"s;
// The `s` suffix keeps the zero bytes; as a plain C string this would end at its first byte and be
// empty. The literal is split after `\x18` because the `f` of `ftyp` is a hex digit and would be
// read as part of the escape.
const std::string kMp4 = "\0\0\0\x18" "ftypisom\0\0\0\0"s;

// gtest builds a new fixture for each test, so the relay, its logs, the recorded sleeps and the
// temporary directory start fresh. Tests with several steps share them and clear the logs between
// steps to keep request counts exact.
class MediaClientTest : public testing::Test {
 protected:
  // 64 MiB leaves room for the largest body really sent here, the 50 MiB image; the bigger files
  // are refused before they leave the client.
  tw_test::FakeRelay relay{{.max_body_bytes = 64u << 20}};
  tw_test::KeyPair agent = tw_test::agent_keys();
  tw_test::KeyPair owner = tw_test::owner_keys();
  // Must stay below `agent` and `owner`: members are initialised in declaration order and this one
  // reads both.
  tw_test::Attestation att = tw_test::make_attestation(owner, agent, "kind=20001");
  // Pauses the client asked for between attempts, in order, filled by the sleeper set in `client`.
  std::vector<std::chrono::milliseconds> sleeps;
  fs::path dir;

  void SetUp() override {
    char tmpl[] = "/tmp/tw-media-test-XXXXXX";
    // mkdtemp writes the final name into the array it is given, so the template has to be a
    // writable local and not a literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Waits that a healthy loopback relay never comes near; the time-out
  // cases pass shorter ones for the wait they exercise.
  static tw_cli::client::PublishLimits roomy() {
    tw_cli::client::PublishLimits l;
    l.overall = 20s;
    l.challenge = 10s;
    l.auth_ok = 10s;
    l.event_ok = 10s;
    return l;
  }
  // Takes a pointer to the one limit to shorten. The others stay at 10 s or more, so a time-out
  // after about 300 ms can come only from the wait under test.
  static tw_cli::client::PublishLimits short_wait(std::chrono::milliseconds tw_cli::client::PublishLimits::*which) {
    auto l = roomy();
    l.*which = 300ms;
    return l;
  }

  // An empty `base` means the fixture's relay. The attestation's tag and its JSON text are passed
  // together or not at all. The returned client's sleeper holds `this`, so the client must not
  // outlive the fixture.
  TwClient client(bool with_attestation = false, std::string base = {},
                  tw_cli::client::PublishLimits limits = roomy()) {
    tw_cli::client::ClientSettings s;
    s.timeout = 20s;
    s.connect_timeout = 2s;
    // Records the pause instead of waiting, so retry tests cost no real time and can check how
    // many pauses there were.
    s.sleeper = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
    // A zero draw: the pause is zero, and the sleeper must still see it.
    s.jitter = [] { return 0.0; };
    s.publish_limits = limits;
    std::optional<nostr::Tag> tag;
    std::optional<std::string> json;
    if (with_attestation) {
      tag = att.tag;
      json = att.json;
    }
    auto c = TwClient::create(base.empty() ? relay.http_url() : base, agent.secret, tag, json, s);
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  // A file of `size` bytes starting with `head`; the rest is a hole.
  fs::path file(const std::string& name, const std::string& head, std::uint64_t size) {
    fs::path p = dir / name;
    // `name` may contain a subdirectory, as in "docs/report.pdf".
    fs::create_directories(p.parent_path());
    { std::ofstream(p, std::ios::binary) << head; }
    // The block above has closed the stream, so the head is on disk before the size changes.
    // Growing the file fills it with zero bytes without writing them, which keeps files of
    // hundreds of megabytes cheap.
    fs::resize_file(p, size);
    return p;
  }

  // Gives copies in the order the relay logged them, so a result stays usable after `clear_logs`.
  std::vector<tw_test::LoggedRequest> requests(std::string_view path) {
    std::vector<tw_test::LoggedRequest> out;
    for (auto& r : relay.requests())
      if (r.path() == path) out.push_back(r);
    return out;
  }
};

// ------------------------------------------------------------------ upload

TEST_F(MediaClientTest, UploadsAtTheCapAndRefusesOverCapUnread) {
  auto c = client(true);
  // 52428800 is 50 * 1024 * 1024, exactly the image cap: the limit is inclusive, and one byte more
  // is refused below.
  auto png = file("a.png", kPng, 52428800);
  auto d = c.upload_file(png);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->size, 52428800u);
  EXPECT_EQ(d->type, "image/png");
  // An image gets no filename in its descriptor, while the PDF and the empty file in the next test
  // do.
  EXPECT_FALSE(d->filename);
  auto put = requests("/upload");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].method, "PUT");
  EXPECT_EQ(put[0].header("Content-Type"), "image/png");
  EXPECT_EQ(put[0].header("X-SHA-256"), d->sha256);
  EXPECT_EQ(put[0].header("x-auth-tag"), att.json);
  EXPECT_EQ(put[0].body.size(), 52428800u);

  relay.clear_logs();
  // One file per class, each a single byte over its cap: 50 MiB for images, 500 MiB for video and
  // 100 MiB for other files. The message must quote both the real size and the cap of the right
  // class.
  struct Over {
    std::string name, head;
    std::uint64_t size, cap;
  };
  for (const auto& o : std::vector<Over>{{"b.png", kPng, 52428801, 52428800},
                                         {"v.mp4", kMp4, 524288001, 524288000},
                                         {"g.bin", "%PDF-1.4", 104857601, 104857600}}) {
    auto r = c.upload_file(file(o.name, o.head, o.size));
    ASSERT_FALSE(r) << o.name;
    EXPECT_EQ(r.error().kind(), CliError::Kind::User);
    EXPECT_EQ(r.error().detail(), "file too large: " + std::to_string(o.size) + " bytes (max " +
                                      std::to_string(o.cap) + ")");
  }
  // The log was cleared after the successful upload, so an empty log shows that the three refusals
  // happened before any request.
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(MediaClientTest, UploadClassesFileNamesAndLocalFailures) {
  auto c = client();
  auto pdf = file("docs/report.pdf", "%PDF-1.7\n", 100);
  auto d = c.upload_file(pdf);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->type, "application/pdf");
  // Only the last path component is kept; the "docs" directory does not reach the descriptor.
  EXPECT_EQ(d->filename, "report.pdf");
  EXPECT_EQ(tw_cli::client::build_imeta_tag(*d).back(), "filename report.pdf");
  EXPECT_FALSE(requests("/upload").at(0).header("x-auth-tag"));

  // With no leading bytes to go by, an empty file falls into the generic type, in spite of its
  // .png name, and is still uploaded.
  auto empty = c.upload_file(file("empty.png", "", 0));  // the name plays no part
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->type, "application/octet-stream");
  EXPECT_EQ(empty->size, 0u);
  EXPECT_EQ(empty->sha256, platform::crypto::sha256_hex(""));
  EXPECT_EQ(empty->filename, "empty.png");

  // The name has no extension, so the video class has to come from the content.
  auto mp4 = c.upload_file(file("clip", kMp4, 64));
  ASSERT_TRUE(mp4) << mp4.error().message();
  auto auth = nostr::blossom::decode_header(*requests("/upload").back().header("Authorization"));
  ASSERT_TRUE(auth);
  // The third tag holds the expiry as decimal text. It must lie one hour after the creation time:
  // created at 1000, it would read 4600.
  EXPECT_EQ(std::stoull(auth->tags[2][1]) - auth->created_at, 3600u);
  // The fourth tag names the server with its port, which a loopback relay on a port of its own
  // needs.
  EXPECT_EQ(auth->tags[3][1], "127.0.0.1:" + std::to_string(relay.port()));

  relay.clear_logs();
  struct Bad {
    fs::path path;
    CliError::Kind kind;
    std::string message;
  };
  // Building the list also creates the files. A directory or a rejected type is a User error,
  // while a path that cannot be accessed is Other and carries the system's text. "x.png" holds
  // SVG, so a harmless extension must not get active content through. The ELF literal is split
  // because `E` is a hex digit and would join the `\x7F` escape.
  const std::vector<Bad> bad = {
      {dir, CliError::Kind::User, dir.string() + " is not a file"},
      {dir / "missing", CliError::Kind::Other, "cannot access " + (dir / "missing").string() + ": No such file or directory"},
      {file("x.png", "<svg xmlns='http://www.w3.org/2000/svg'/>", 40), CliError::Kind::User,
       "unsupported file type: image/svg+xml (executables and active web content are rejected)"},
      {file("page.txt", "<!DOCTYPE html><p>", 18), CliError::Kind::User,
       "unsupported file type: text/html (executables and active web content are rejected)"},
      {file("prog", "\x7F" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x02\0"s, 64), CliError::Kind::User,
       "unsupported file type: application/x-executable (executables and active web content are rejected)"},
      {file("song.mp3", "ID3\x03", 10), CliError::Kind::User,
       "unsupported media type: audio/mpeg (images: jpeg/png/gif/webp, video: mp4)"},
  };
  for (const auto& b : bad) {
    auto r = c.upload_file(b.path);
    ASSERT_FALSE(r) << b.path;
    EXPECT_EQ(r.error().kind(), b.kind);
    EXPECT_EQ(r.error().detail(), b.message);
  }
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(MediaClientTest, UploadFallbackRetriesAndRelayAnswers) {
  auto c = client();
  auto png = file("p.png", kPng, 32);
  // 404 or 405 on /upload: one more pass on /media/upload.
  for (unsigned status : {404u, 405u}) {
    // Without this the second round would also count the requests of the first.
    relay.clear_logs();
    relay.add_fault({.method = "PUT", .path = "/upload", .status = status, .body = "gone"});
    auto d = c.upload_file(png);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(requests("/upload").size(), 1u);
    EXPECT_EQ(requests("/media/upload").size(), 1u);
  }
  // A 404 on both: the second one is the answer.
  relay.clear_logs();
  relay.add_fault({.method = "PUT", .path = "/upload", .status = 404, .body = "first"});
  relay.add_fault({.method = "PUT", .path = "/media/upload", .status = 404, .body = "second"});
  auto both = c.upload_file(png);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "relay error 404: second");
  // 401: at once, no retry, no second pass; the body verbatim.
  relay.clear_logs();
  relay.add_fault({.method = "PUT", .path = "/upload", .status = 401, .body = R"({"error":"no"})"});
  auto denied = c.upload_file(png);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().detail(), R"({"error":"no"})");
  // Counts requests to any path, so it rules out both a retry on /upload and a pass on
  // /media/upload.
  EXPECT_EQ(relay.requests().size(), 1u);
  // 503 then success: a fresh authorization for the second attempt.
  relay.clear_logs();
  // Drops pauses from the earlier steps, so the check below sees those of this upload alone.
  sleeps.clear();
  relay.add_fault({.method = "PUT", .path = "/upload", .status = 503});
  ASSERT_TRUE(c.upload_file(png));
  auto attempts = requests("/upload");
  ASSERT_EQ(attempts.size(), 2u);
  // Same client and same file, so differing headers show that the authorization is built per
  // attempt and not once per upload.
  EXPECT_NE(attempts[0].header("Authorization"), attempts[1].header("Authorization"));
  // Two attempts have one pause between them, hence a single entry.
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{0ms});
  // A 2xx answer that is no descriptor is a decoding failure.
  relay.add_route({.method = "PUT", .path = "/upload", .body = R"({"url":"u","sha256":"s","size":1,"type":"t"})",
                   .signed_request = false});
  // The answer is valid JSON with a 200 status, yet it must not pass as a descriptor. This step
  // comes last because the route replaces the normal /upload answer and nothing here removes it.
  auto undecodable = c.upload_file(png);
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().kind(), CliError::Kind::Network);
  EXPECT_TRUE(undecodable.error().net().is_decode());
}

TEST_F(MediaClientTest, AnswersCutAfterTheirHeadersKeepTheirStatus) {
  // Status line and headers announcing the whole body, half of it, then the
  // connection closes: a refusal keeps its status (with an empty message), a
  // success whose body is lost is a transfer failure and retried.
  const std::string hash = platform::crypto::sha256_hex("blob");
  relay.put_media(hash, "blob", "image/png");
  auto png = file("p.png", kPng, 32);
  using Op = std::function<std::optional<CliError>(TwClient&)>;
  // Both operations are reduced to "the error, or nothing", so one loop can drive uploads and
  // downloads although their results differ in type.
  const Op upload = [&](TwClient& c) -> std::optional<CliError> {
    auto r = c.upload_file(png);
    return r ? std::nullopt : std::optional<CliError>(r.error());
  };
  const Op download = [&](TwClient& c) -> std::optional<CliError> {
    auto r = c.download_media(hash);
    return r ? std::nullopt : std::optional<CliError>(r.error());
  };
  struct Case {
    std::string name;
    Op op;
    tw_test::Fault fault;
    std::size_t first, fallback;  // requests to the path and to /media/upload
    std::optional<unsigned> status;  // none: success, 0: a network failure
  };
  // Three times matches the three attempts expected for a cut 200: with fewer, a later attempt
  // would get a whole answer and succeed.
  auto cut = [](std::string method, std::string path, unsigned status) {
    return tw_test::Fault{.method = std::move(method), .path = std::move(path), .times = 3, .status = status,
                          .body = R"({"error":"payload too large for this relay"})", .cut_body = true};
  };
  // In the second row the cut 404 still counts as a 404, so the upload moves on to /media/upload,
  // which has no fault, and succeeds. In the 200 rows no complete answer ever arrives, so three
  // attempts end in a network error.
  const std::vector<Case> cases = {
      {"413 upload", upload, cut("PUT", "/upload", 413), 1, 0, 413},
      {"404 upload takes the second route", upload, cut("PUT", "/upload", 404), 1, 1, std::nullopt},
      {"200 upload, retried", upload, cut("PUT", "/upload", 200), 3, 0, 0},
      {"404 download", download, cut("GET", "/media/" + hash, 404), 1, 0, 404},
      {"200 download, retried", download, cut("GET", "/media/" + hash, 200), 3, 0, 0},
  };
  auto c = client();
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // A case may leave faults unused: the 413 upload takes one of its three, and the other two
    // would hit the next case, which uses the same path.
    relay.clear_faults();
    relay.clear_logs();
    relay.add_fault(cs.fault);
    auto err = cs.op(c);
    EXPECT_EQ(requests(cs.fault.path).size(), cs.first);
    EXPECT_EQ(requests("/media/upload").size(), cs.fallback);
    if (!cs.status) {
      EXPECT_FALSE(err) << err->message();
      continue;
    }
    ASSERT_TRUE(err);
    if (*cs.status == 0) {
      EXPECT_EQ(err->kind(), CliError::Kind::Network) << err->message();
      continue;
    }
    EXPECT_EQ(err->kind(), CliError::Kind::Http) << err->message();
    // Nothing follows the colon: the half of the body that did arrive is dropped and not shown as
    // a truncated message.
    EXPECT_EQ(err->message(), "relay error " + std::to_string(*cs.status) + ": ");
  }
}

// ------------------------------------------------------------------ download

TEST_F(MediaClientTest, DownloadsWithFreshAuthorizationsAndNoRedirects) {
  const std::string hash = platform::crypto::sha256_hex("blob");
  relay.put_media(hash, "blob", "image/png");
  auto c = client(true);
  // Surrounding white space and the /media/ prefix are accepted around the hash; later steps pass
  // the bare hash.
  auto got = c.download_media("  /media/" + hash + "\n");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "blob");
  auto first = relay.requests().at(0);
  EXPECT_EQ(first.header("x-auth-tag"), att.json);
  auto auth = nostr::blossom::decode_header(*first.header("Authorization"));
  ASSERT_TRUE(auth);
  // One tag fewer than the upload authorization, where a fourth one is read.
  EXPECT_EQ(auth->tags.size(), 3u);

  relay.clear_logs();
  relay.add_fault({.method = "GET", .path = "/media/" + hash, .status = 503});
  ASSERT_TRUE(c.download_media(hash));
  auto two = relay.requests();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_NE(two[0].header("Authorization"), two[1].header("Authorization"));

  relay.clear_logs();
  // Well formed but not stored on the relay, so the 404 is the relay's own answer; it is final and
  // not retried.
  auto missing = c.download_media(std::string(64, 'e'));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status(), 404);
  EXPECT_EQ(relay.requests().size(), 1u);

  relay.clear_logs();
  const std::string moved = std::string(64, 'd');
  // Location points to a blob the relay does hold, so a client that followed it would succeed. The
  // 302 error and the single request show that it does not.
  relay.add_route({.method = "GET", .path = "/media/" + moved, .status = 302, .body = "see elsewhere",
                   .signed_request = false, .headers = {{"Location", "/media/" + hash}}});
  auto redirected = c.download_media(moved);
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().status(), 302);
  EXPECT_EQ(redirected.error().detail(), "see elsewhere");
  EXPECT_EQ(relay.requests().size(), 1u);

  // The hash is one the relay has; the origin alone causes the refusal.
  auto foreign = c.download_media("http://other.test/media/" + hash);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().detail(), "refusing to sign media GET for a non-relay origin");
}

// ------------------------------------------------------------------ publisher

class PublishTest : public MediaClientTest {
 protected:
  // The kind matches the "kind=20001" condition of the fixture's attestation.
  nostr::Event presence() { return tw_test::make_event(agent, 20001, "online", {{"status", "online"}}); }

  // Raw frames the client sent, picked by their opening text: "AUTH" matches a frame starting with
  // `["AUTH"`. This relies on the client writing no space after the bracket.
  std::vector<std::string> incoming(std::string_view type) {
    std::vector<std::string> out;
    for (const auto& f : relay.frames())
      if (f.incoming && f.text.starts_with("[\"" + std::string(type) + "\"")) out.push_back(f.text);
    return out;
  }
  static std::string upper(std::string s) {
    // The cast matters because toupper is undefined for negative values, which a plain char can
    // hold.
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  }
  // Publishes on a thread while `during` acts on the relay.
  std::expected<std::string, CliError> publish_while(const TwClient& c, const nostr::Event& e,
                                                     const std::function<void()>& during) {
    // The lambda borrows the arguments by reference. That holds because `get` below waits for the
    // thread before this function returns.
    auto f = std::async(std::launch::async, [&] { return c.publish_ephemeral_event(e); });
    during();
    return f.get();
  }
};

TEST_F(PublishTest, AcceptedAnswerLoginAndUpgrade) {
  for (bool with_att : {false, true}) {
    relay.clear_logs();
    auto c = client(with_att);
    auto e = presence();
    auto r = c.publish_ephemeral_event(e);
    ASSERT_TRUE(r) << r.error().message();
    auto ok = nlohmann::json::parse(*r);
    // The ordered type fixes the member order, so the output is compared byte for byte. The
    // message is taken from the answer itself, so its wording is left open.
    EXPECT_EQ(*r, nlohmann::ordered_json({{"accepted", true}, {"event_id", e.id}, {"message", ok["message"]}}).dump());
    auto upgrade = relay.requests().at(0);
    EXPECT_TRUE(upgrade.websocket_upgrade);
    // Even with an attestation the upgrade request carries no credentials; the login travels in
    // the AUTH frame checked below.
    EXPECT_FALSE(upgrade.header("Authorization"));
    EXPECT_FALSE(upgrade.header("x-auth-tag"));
    auto auth = incoming("AUTH");
    ASSERT_EQ(auth.size(), 1u);
    auto auth_event = nlohmann::json::parse(auth[0])[1];
    // Members sorted by name on the wire.
    std::vector<std::string> keys;
    for (auto it = auth_event.begin(); it != auth_event.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"content", "created_at", "id", "kind", "pubkey", "sig", "tags"}));
    auto tags = auth_event["tags"];
    // Challenge and relay are always there; the attestation adds a third tag.
    ASSERT_EQ(tags.size(), with_att ? 3u : 2u);
    EXPECT_EQ(tags[0][0], "challenge");
    // The relay tag has to name the WebSocket form of the address, although the client was created
    // with the http one.
    EXPECT_EQ(tags[1], nlohmann::json({"relay", tw_cli::client::to_ws_url(relay.http_url())}));
    if (with_att) {
      EXPECT_EQ(tags[2], nlohmann::json(att.tag));
    }
    EXPECT_EQ(incoming("EVENT").size(), 1u);
    // The relay saw our Close after the OK.
    EXPECT_TRUE(relay.wait_until([](const tw_test::FakeRelay& r) {
      for (const auto& f : r.frames())
        if (f.incoming && f.text.starts_with("<close")) return true;
      return false;
    }));
  }
}

TEST_F(PublishTest, LoginFailures) {
  auto c = client();
  struct Case {
    tw_test::Opening opening;
    std::string message;
  };
  tw_test::Opening none;
  none.send_challenge = false;
  tw_test::Opening long_challenge;
  // One byte over the limit; the same test ends with a challenge of exactly 1024 bytes, which is
  // accepted.
  long_challenge.challenge = std::string(1025, 'c');
  tw_test::Opening refused;
  refused.refuse_auth = "restricted: not a member";
  tw_test::Opening unknown;
  unknown.before_challenge = {R"(["HELLO","x"])"};
  tw_test::Opening garbage;
  garbage.before_challenge = {"{not json"};
  std::vector<Case> cases = {
      {none, "No AUTH challenge received from relay"},
      {long_challenge, "Authentication failed: challenge exceeds 1024 bytes"},
      {refused, "Authentication failed: restricted: not a member"},
      {unknown, "Unexpected relay message: unknown message type: HELLO"},
  };
  // Only the opening without a challenge runs this wait out; the others fail on what the relay
  // sends.
  const auto quick = short_wait(&tw_cli::client::PublishLimits::challenge);
  for (auto& k : cases) {
    relay.clear_logs();
    relay.push_opening(k.opening);
    auto r = client(false, {}, quick).publish_ephemeral_event(presence());
    ASSERT_FALSE(r) << k.message;
    EXPECT_EQ(r.error().kind(), CliError::Kind::Other);
    EXPECT_EQ(r.error().exit_code(), 4);
    EXPECT_EQ(r.error().detail(), k.message);
    // A failed login must stop the publisher before the event goes out.
    EXPECT_TRUE(incoming("EVENT").empty()) << k.message;
  }
  relay.push_opening(garbage);
  auto r = c.publish_ephemeral_event(presence());
  ASSERT_FALSE(r);
  // Only the prefix is fixed, since the rest is the parser's own wording.
  EXPECT_TRUE(r.error().detail().starts_with("JSON error: ")) << r.error().detail();

  tw_test::Opening exact;
  exact.challenge = std::string(1024, 'c');
  // Known message types ahead of the challenge are skipped, unlike the unknown "HELLO" above,
  // which ends the login.
  exact.before_challenge = {tw_test::frames::notice("hello"), tw_test::frames::eose("s"),
                            tw_test::frames::event("s", nostr::to_json(presence()))};
  relay.push_opening(exact);
  EXPECT_TRUE(c.publish_ephemeral_event(presence()));
}

TEST_F(PublishTest, AnswersToTheEvent) {
  auto c = client();
  // One event serves all cases because the queued frames must contain its id.
  auto e = presence();
  // The relay reads the AUTH and nothing more, so the event is answered
  // only by what was queued at the start of the connection.
  auto opening = [&](std::vector<std::string> frames) {
    tw_test::Opening o;
    // These frames arrive before the login starts, so the client has to keep an early OK until it
    // waits for the answer to its event.
    o.before_challenge = std::move(frames);
    o.stop_reading_after = 1;
    return o;
  };
  struct Case {
    std::vector<std::string> frames;
    CliError::Kind kind;
    std::string message;
  };
  // An OK without its accepted field counts as a refusal with an empty message. An OK whose id
  // differs only in letter case does not match the event, and a notice is no answer whatever it
  // says, so both of these end in the time-out.
  std::vector<Case> cases = {
      {{tw_test::frames::ok(e.id, false, "blocked: spam")}, CliError::Kind::Http, "relay error 400: blocked: spam"},
      {{R"(["OK",")" + e.id + R"("])"}, CliError::Kind::Http, "relay error 400: "},
      {{tw_test::frames::ok(upper(e.id), true, "")}, CliError::Kind::Other, "Timeout waiting for relay message"},
      {{tw_test::frames::notice("blocked: spam")}, CliError::Kind::Other, "Timeout waiting for relay message"},
  };
  auto quick = client(false, {}, short_wait(&tw_cli::client::PublishLimits::event_ok));
  for (const auto& k : cases) {
    relay.push_opening(opening(k.frames));
    auto r = quick.publish_ephemeral_event(e);
    ASSERT_FALSE(r) << k.message;
    EXPECT_EQ(r.error().kind(), k.kind);
    EXPECT_EQ(r.error().message(), k.message);
  }
  auto refused = c.publish_ephemeral_event(e);  // default opening: a real answer
  ASSERT_TRUE(refused) << refused.error().message();
}

TEST_F(PublishTest, PingsClosesAndTheOverallBound) {
  auto c = client();
  // An injection needs an open connection, and the publisher connects on another thread.
  auto first_connection = [&] {
    EXPECT_TRUE(relay.wait_until([](const tw_test::FakeRelay& r) { return !r.connections().empty(); }));
  };
  // A ping while waiting for the challenge does not disturb the login.
  tw_test::Opening silent;
  silent.send_challenge = false;
  relay.push_opening(silent);
  auto pinged = publish_while(c, presence(), [&] {
    first_connection();
    relay.inject({.kind = tw_test::Injection::Kind::ping, .text = "are-you-there"});
    // The opening sends no challenge, so this one alone can complete the login, and it comes after
    // the ping.
    relay.inject({.kind = tw_test::Injection::Kind::text, .text = tw_test::frames::auth("late")});
  });
  EXPECT_TRUE(pinged) << pinged.error().message();
  // The old connection has to be gone before the next step; otherwise `first_connection` would see
  // it and return too early.
  EXPECT_TRUE(relay.wait_until([](const tw_test::FakeRelay& r) { return r.connections().empty(); }));

  // The relay closes after the challenge.
  tw_test::Opening deaf;
  // The relay reads nothing, so the client's AUTH stays unanswered and the client is still waiting
  // when the close arrives.
  deaf.stop_reading_after = 0;
  relay.push_opening(deaf);
  auto closed = publish_while(c, presence(), [&] {
    first_connection();
    relay.inject({.kind = tw_test::Injection::Kind::close, .code = 1000, .reason = "bye"});
  });
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().detail(), "Connection closed unexpectedly");

  // The overall bound wins over a longer challenge wait.
  tw_cli::client::ClientSettings s;
  // Here the overall limit runs out long before the challenge wait. The message shows which one
  // ended it: a challenge wait that runs out says "No AUTH challenge received from relay" instead.
  s.publish_limits.overall = 300ms;
  s.publish_limits.challenge = 10s;
  auto bounded = TwClient::create(relay.http_url(), agent.secret, std::nullopt, std::nullopt, s);
  ASSERT_TRUE(bounded);
  relay.push_opening(silent);
  auto r = bounded->publish_ephemeral_event(presence());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "Timeout waiting for relay message");

  // Nothing listening: a WebSocket error, reported as Other.
  auto nowhere = client(false, "http://127.0.0.1:1");
  auto refused = nowhere.publish_ephemeral_event(presence());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CliError::Kind::Other);
  // The text after the prefix depends on the system, so it is not compared.
  EXPECT_TRUE(refused.error().detail().starts_with("WebSocket error: ")) << refused.error().detail();
}

TEST_F(PublishTest, DraftFrameReachesTheRelayIntact) {
  auto c = client(true);
  auto frame = tw_cli::agent_management::build_create(agent.secret, owner.secret.public_key(),
                                                      {"8f14e45f-ceea-467f-a0e6-a3b2c4d5e6f7", "Scout", "Be brief."});
  ASSERT_TRUE(frame);
  auto r = c.publish_ephemeral_event(frame->event);
  ASSERT_TRUE(r) << r.error().message();
  auto sent = incoming("EVENT");
  ASSERT_EQ(sent.size(), 1u);
  // Takes the event out of the frame the relay received and reads it back, so both sides are
  // compared in the same serialised form, id and signature included.
  auto captured = nostr::event_from_json(nlohmann::json::parse(sent[0])[1].dump());
  ASSERT_TRUE(captured);
  EXPECT_EQ(nostr::to_json(*captured), nostr::to_json(frame->event));
  // The client holds an attestation, but it belongs to the login; the published event must not
  // gain a tag for it.
  for (const auto& t : captured->tags) EXPECT_NE(t.at(0), "auth");
}

}  // namespace
