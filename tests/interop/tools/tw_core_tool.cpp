// Bridge between the Node interop suite and the shared protocol core
// (owner attestation, agent memory records, relay authority).
// Usage: tw_core_tool <command> < request.json > answer.json
// Exit 0 with the answer object, or 1 with {"error": text} for a bad request.
// Failures of the operation under test are answers: {"ok": false, "error": display text}.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "bridge_keys.hpp"
#include "bridge_main.hpp"

#include "nostr/event.hpp"
#include "tw_core/engram.hpp"
#include "tw_core/nip_oa.hpp"
#include "tw_core/tenant.hpp"

namespace {

using nlohmann::json;
namespace engram = tw_core::engram;
namespace nip_oa = tw_sdk::nip_oa;

// The field name is passed along so that it prefixes the error text. Several commands take more
// than one key, and "owner_secret: ..." shows which was refused.
nostr::SecretKey secret(const json& req, const char* name) { return request_secret(req, name); }
nostr::PublicKey pubkey(const json& req, const char* name) { return request_pubkey(req, name); }

// The inverse of body_of. A core body carries "profile"; a memory carries "value", which is
// written as null when empty so that the key is present either way.
json body_json(const engram::Body& body) {
  if (const auto* core = std::get_if<engram::Body::Core>(&body.data)) {
    return {{"slug", "core"}, {"profile", core->profile}};
  }
  const auto& mem = std::get<engram::Body::Memory>(body.data);
  return {{"slug", mem.slug}, {"value", mem.value ? json(*mem.value) : json(nullptr)}};
}

// The slug "core" selects the other shape and reads "profile" instead of "value". For a memory,
// "value" may be null but must be present, since at throws on a missing key.
engram::Body body_of(const json& j) {
  std::string slug = j.at("slug").get<std::string>();
  if (slug == "core") return engram::Body::core(j.at("profile").get<std::string>());
  const json& v = j.at("value");
  return engram::Body::memory(slug, v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>()));
}

// For errors of the operation itself, which exit with 0. Malformed requests throw instead and exit
// with 1.
template <typename E>
json failed(const E& error) {
  return {{"ok", false}, {"error", error.message()}};
}

json run(const std::string& command, const json& req) {
  if (command == "attest") {
    auto tag = nip_oa::sign_auth_tag(secret(req, "owner_secret"), pubkey(req, "agent"),
                                     req.at("conditions").get<std::string>());
    if (!tag) return failed(tag.error());
    // "text" is the form that verify_attestation takes as input.
    return {{"ok", true}, {"tag", tag->to_tag()}, {"text", tag->to_json()}};
  }
  if (command == "verify_attestation") {
    auto owner = nip_oa::verify_auth_tag(req.at("text").get<std::string>(), pubkey(req, "agent"));
    if (!owner) return failed(owner.error());
    // The owner is a result, not an input: the tool reports whose attestation it is, and comparing
    // that with an expected owner is left to the caller.
    return {{"ok", true}, {"owner", owner->to_hex()}};
  }
  if (command == "conditions") {
    auto clauses = nip_oa::parse_conditions(req.at("conditions").get<std::string>());
    if (!clauses) return failed(clauses.error());
    return {{"ok", true}, {"count", clauses->size()}};
  }
  if (command == "engram_build") {
    auto ev = engram::build_event(secret(req, "agent_secret"), pubkey(req, "owner"), body_of(req.at("body")),
                                  req.at("created_at").get<std::uint64_t>());
    if (!ev) return failed(ev.error());
    return {{"ok", true}, {"event", nostr::to_json(*ev)}};
  }
  if (command == "engram_read") {
    auto ev = nostr::event_from_json(req.at("event").get<std::string>());
    // An event that does not parse is a bad request and throws, whereas one that parses but fails
    // validation or decryption is answered with ok false.
    if (!ev) throw Failure{"event: " + ev.error().message()};
    // The reader's secret and peer are separate from agent and owner, so the request decides which
    // side reads. To read as the owner, pass the owner's secret with the agent as peer.
    auto body = engram::validate_and_decrypt(*ev, pubkey(req, "agent"), pubkey(req, "owner"),
                                             secret(req, "reader_secret"), pubkey(req, "peer"));
    if (!body) return failed(body.error());
    return {{"ok", true}, {"body", body_json(*body)}};
  }
  if (command == "engram_d_tag") {
    // The tag is derived from the conversation key as well as the slug, so both keys are needed to
    // compute it.
    auto key = engram::conversation_key(secret(req, "secret"), pubkey(req, "peer"));
    return {{"ok", true}, {"d", engram::d_tag(key, req.at("slug").get<std::string>())}};
  }
  if (command == "authority") {
    return {{"ok", true}, {"authority", tw_core::tenant::relay_url_authority(req.at("url").get<std::string>())}};
  }
  throw Failure{"unknown command: " + command};
}

}  // namespace

int main(int argc, char** argv) { return bridge_main(argc, argv, "tw_core_tool", run); }
