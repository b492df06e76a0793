// Bridge between the Node interop suite and the tw client's signed artefacts:
// the NIP-42 AUTH event of the one-shot publisher, Blossom authorizations
// and the encrypted draft frames.
// Usage: tw_cli_tool <command> < request.json > answer.json
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "bridge_main.hpp"

#include "nostr/event.hpp"
#include "tw_cli/client/agent_management.hpp"
#include "tw_cli/client/media.hpp"
#include "tw_ws_client/message.hpp"

namespace {

using nlohmann::json;
namespace am = tw_cli::agent_management;

nostr::SecretKey secret(const json& req) {
  auto key = nostr::SecretKey::parse(req.at("secret").get<std::string>());
  if (!key) throw Failure{"secret: " + key.error().message()};
  return *key;
}

// The contains check has to come first, because operator[] on a const json requires the key to
// exist. Null counts as absent.
std::optional<std::string> opt(const json& req, const char* name) {
  if (!req.contains(name) || req[name].is_null()) return std::nullopt;
  return req[name].get<std::string>();
}

// The event text is parsed again so that it sits in the answer as a nested object, unlike in
// nostr_tool, which returns it as text. A build error is an ordinary answer with exit code 0.
json frame_answer(const std::expected<am::DraftFrame, tw_cli::CliError>& f) {
  if (!f) return {{"ok", false}, {"error", f.error().message()}};
  return {{"ok", true}, {"event", json::parse(nostr::to_json(f->event))}, {"request_id", f->request_id},
          {"action", f->action}};
}

json run(const std::string& command, const json& req) {
  if (command == "auth_event") {
    std::optional<nostr::Tag> tag;
    // Unlike opt, this tests only for presence, so a null "auth_tag" is still converted; leave the
    // key out to build the event without a tag.
    if (req.contains("auth_tag")) tag = req["auth_tag"].get<nostr::Tag>();
    auto e = tw_ws_client::message::build_auth_event(req.at("challenge").get<std::string>(),
                                                     req.at("relay").get<std::string>(), secret(req), tag,
                                                     req.at("created_at").get<std::uint64_t>());
    if (!e) return {{"ok", false}, {"error", e.error().message()}};
    return {{"ok", true}, {"event", json::parse(nostr::to_json(*e))}};
  }
  if (command == "blossom_get") {
    // The request supplies only the secret and the URL; unlike auth_event, there is no timestamp
    // to pin.
    auto h = tw_cli::client::sign_blossom_get(secret(req), req.at("url").get<std::string>());
    if (!h) return {{"ok", false}, {"error", h.error().message()}};
    return {{"ok", true}, {"header", *h}};
  }
  // Everything from here on needs a valid owner, so a command without one must be handled above
  // this line.
  auto owner = nostr::PublicKey::from_hex(req.at("owner").get<std::string>());
  if (!owner) throw Failure{"owner: " + owner.error().message()};
  if (command == "draft_create") {
    // Filled by position, with each json value converted implicitly to the type of its field.
    am::CreateAgentInput in{req.at("channel"), req.at("display_name"), req.at("system_prompt")};
    return frame_answer(am::build_create(secret(req), *owner, std::move(in)));
  }
  if (command == "draft_update") {
    am::UpdateAgentInput in;
    in.channel = req.at("channel");
    in.agent_name = req.at("agent_name");
    // The optional fields are passed on as nullopt when absent or null; channel and agent_name
    // above are required.
    in.display_name = opt(req, "display_name");
    in.system_prompt = opt(req, "system_prompt");
    in.runtime = opt(req, "runtime");
    in.provider = opt(req, "provider");
    in.model = opt(req, "model");
    in.respond_to = opt(req, "respond_to");
    return frame_answer(am::build_update(secret(req), *owner, std::move(in)));
  }
  if (command == "draft_project_channel") {
    am::ProjectChannelInput in;
    in.home_channel = req.at("home_channel");
    in.name = req.at("name");
    in.description = opt(req, "description");
    in.visibility = req.at("visibility");
    // A null "ttl" counts as present and throws on conversion, so a request without a ttl must
    // omit the key.
    if (req.contains("ttl")) in.ttl = req["ttl"].get<std::uint64_t>();
    // The request key is a C++ keyword and cannot be a field name, hence the different spelling.
    in.template_name = opt(req, "template");
    return frame_answer(am::build_project_channel(secret(req), *owner, std::move(in)));
  }
  throw Failure{"unknown command: " + command};
}

}  // namespace

int main(int argc, char** argv) { return bridge_main(argc, argv, "tw_cli_tool", run); }
