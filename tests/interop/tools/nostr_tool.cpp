// Bridge between the Node interop suite and the nostr library.
// Usage: nostr_tool <command> < request.json > answer.json
// Exit 0 with the answer object, or 1 with {"error": text}.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "bridge_main.hpp"

#include "nostr/blossom.hpp"
#include "nostr/event.hpp"
#include "nostr/nip19.hpp"
#include "nostr/nip44.hpp"
#include "nostr/nip98.hpp"
#include "platform/hex.hpp"

namespace {

using nlohmann::json;

// A missing or non-string field throws a json exception, which bridge_main reports with the prefix
// "bad request: ". A key that does not parse throws Failure and shows the library's message alone.
nostr::SecretKey secret_of(const json& req) {
  auto key = nostr::SecretKey::parse(req.at("secret").get<std::string>());
  if (!key) throw Failure{key.error().message()};
  return *key;
}

// Uses PublicKey::parse, whereas request_pubkey in bridge_keys.hpp uses from_hex, so do not assume
// that both helpers accept the same text.
nostr::PublicKey peer_of(const json& req) {
  auto key = nostr::PublicKey::parse(req.at("peer").get<std::string>());
  if (!key) throw Failure{key.error().message()};
  return *key;
}

// An absent field and an explicit null both give nullopt. An empty string stays a present value,
// and any other JSON type throws.
std::optional<std::string> optional_text(const json& req, const char* name) {
  auto it = req.find(name);
  if (it == req.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

// Commands are tried in turn and each one returns or throws. The verify commands answer a rejected
// input with {"ok": false} and exit code 0; elsewhere a refused operation throws Failure and the
// tool exits with 1.
json run(const std::string& command, const json& req) {
  if (command == "sign") {
    nostr::UnsignedEvent u;
    u.created_at = req.at("created_at").get<std::uint64_t>();
    u.kind = req.at("kind").get<std::uint16_t>();
    u.tags = req.at("tags").get<nostr::Tags>();
    u.content = req.at("content").get<std::string>();
    auto e = nostr::sign_event(u, secret_of(req));
    // Both members are the same signed event, serialized by two functions. "event" is text holding
    // JSON, not a nested object, which is the form the verify command expects back.
    return {{"event", nostr::to_json(e)}, {"sorted", nostr::to_json_sorted(e)}};
  }
  if (command == "verify") {
    auto e = nostr::event_from_json(req.at("event").get<std::string>());
    // A parse error and a failed verification give the same answer shape, so only the error text
    // tells them apart.
    if (!e) return {{"ok", false}, {"error", e.error().message()}};
    auto ok = nostr::verify_event(*e);
    if (!ok) return {{"ok", false}, {"error", ok.error().message()}};
    // The id is computed afresh from the parsed event rather than copied from the input.
    return {{"ok", true}, {"id", nostr::compute_id(*e)}};
  }
  if (command == "keys") {
    auto key = secret_of(req);
    return {{"pubkey", key.public_key_hex()},
            {"npub", nostr::nip19::encode_npub(key.public_key())},
            {"nsec", nostr::nip19::encode_nsec(key)}};
  }
  if (command == "nip19-encode") {
    const auto type = req.at("type").get<std::string>();
    // Each type reads its own request field: npub takes "peer", nsec "secret" and note "id". The
    // double braces matter: they build an object with one member, while single braces would build
    // a two-element array.
    if (type == "npub") return {{"text", nostr::nip19::encode_npub(peer_of(req))}};
    if (type == "nsec") return {{"text", nostr::nip19::encode_nsec(secret_of(req))}};
    if (type == "note") return {{"text", nostr::nip19::encode_note(req.at("id").get<std::string>())}};
    if (type == "naddr") {
      nostr::nip19::AddressPointer addr{req.at("identifier").get<std::string>(), req.at("pubkey").get<std::string>(),
                                        req.at("kind").get<std::uint32_t>(),
                                        req.value("relays", std::vector<std::string>{})};
      // Of the four encoders, this is the one whose result can be an error, so it is checked
      // before use.
      auto text = nostr::nip19::encode_naddr(addr);
      if (!text) throw Failure{text.error().message()};
      return {{"text", *text}};
    }
    throw Failure{"unknown type"};
  }
  if (command == "nip19-decode") {
    const auto text = req.at("text").get<std::string>();
    // The request names the type and that picks the decoder; the prefix of the text is not looked
    // at here. Text of another type is therefore left to the chosen decoder to judge.
    const auto type = req.at("type").get<std::string>();
    if (type == "npub") {
      auto key = nostr::nip19::decode_npub(text);
      if (!key) throw Failure{key.error().message()};
      return {{"hex", key->to_hex()}};
    }
    if (type == "nsec") {
      auto key = nostr::nip19::decode_nsec(text);
      if (!key) throw Failure{key.error().message()};
      return {{"hex", platform::hex::encode(key->bytes())}};
    }
    if (type == "note") {
      auto id = nostr::nip19::decode_note(text);
      if (!id) throw Failure{id.error().message()};
      return {{"hex", *id}};
    }
    if (type == "naddr") {
      auto addr = nostr::nip19::decode_naddr(text);
      if (!addr) throw Failure{addr.error().message()};
      return {{"identifier", addr->identifier}, {"pubkey", addr->pubkey}, {"kind", addr->kind}, {"relays", addr->relays}};
    }
    throw Failure{"unknown type"};
  }
  if (command == "nip44-encrypt") {
    // The key is derived as a separate step so that the answer can show it beside the payload. By
    // NIP-44 both sides reach the same key: A's secret with B's public key matches B's secret with
    // A's public key.
    auto key = nostr::nip44::conversation_key(secret_of(req), peer_of(req));
    auto payload = nostr::nip44::encrypt(key, req.at("plaintext").get<std::string>());
    if (!payload) throw Failure{payload.error().message()};
    return {{"payload", *payload}, {"conversation_key", platform::hex::encode(key)}};
  }
  if (command == "nip44-decrypt") {
    // Here the library gets both keys and derives the conversation key itself. For a payload
    // encrypted with A's secret for peer B, pass B's secret and A as the peer.
    auto plaintext = nostr::nip44::decrypt(secret_of(req), peer_of(req), req.at("payload").get<std::string>());
    if (!plaintext) throw Failure{plaintext.error().message()};
    return {{"plaintext", *plaintext}};
  }
  if (command == "nip98-sign") {
    auto body = optional_text(req, "body");
    nostr::nip98::Request r;
    // Named locals keep the text alive until sign_header has returned, so the call holds whether
    // Request copies its strings or only refers to them.
    const auto url = req.at("url").get<std::string>();
    const auto method = req.at("method").get<std::string>();
    r.url = url;
    r.method = method;
    // Without a body the field keeps its default, while "" is assigned, so an empty body and no
    // body remain different inputs.
    if (body) r.body = *body;
    r.nonce = req.value("nonce", true);
    auto header = nostr::nip98::sign_header(secret_of(req), r, req.at("now").get<std::uint64_t>());
    if (!header) throw Failure{header.error().message()};
    return {{"header", *header}};
  }
  if (command == "nip98-verify") {
    auto body = optional_text(req, "body");
    const auto url = req.at("url").get<std::string>();
    const auto method = req.at("method").get<std::string>();
    // The time comes from the request, not from the clock, so a stored header can be checked again
    // with the same "now".
    nostr::nip98::Expectation expect{url, method, std::nullopt, req.at("now").get<std::uint64_t>()};
    if (body) expect.body = *body;
    auto e = nostr::nip98::verify_header(req.at("header").get<std::string>(), expect);
    if (!e) return {{"ok", false}, {"error", e.error().message()}};
    return {{"ok", true}, {"pubkey", e->pubkey}};
  }
  if (command == "blossom-sign") {
    // The fields are filled by position. Content and verb are both strings, so swapping them would
    // still compile.
    nostr::blossom::Authorization auth{req.at("content").get<std::string>(), req.at("verb").get<std::string>(),
                                       optional_text(req, "sha256"), req.at("expiration").get<std::uint64_t>(),
                                       optional_text(req, "server")};
    return {{"header", nostr::blossom::sign_header(secret_of(req), auth, req.at("now").get<std::uint64_t>())}};
  }
  if (command == "blossom-verify") {
    auto hash = optional_text(req, "sha256");
    auto server = optional_text(req, "server");
    const auto verb = req.at("verb").get<std::string>();
    nostr::blossom::Expectation expect{verb, std::nullopt, std::nullopt, req.at("now").get<std::uint64_t>()};
    // The hash and server are set only when the request gives them; otherwise those expectations
    // stay empty.
    if (hash) expect.sha256 = *hash;
    if (server) expect.server = *server;
    auto e = nostr::blossom::verify_header(req.at("header").get<std::string>(), expect);
    if (!e) return {{"ok", false}, {"error", e.error().message()}};
    return {{"ok", true}};
  }
  throw Failure{"unknown command: " + command};
}

}  // namespace

int main(int argc, char** argv) { return bridge_main(argc, argv, "nostr_tool", run); }
