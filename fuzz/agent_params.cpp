// tw-agent's request params, read from a whole line: the envelope is
// classified as the generic reader classifies it, and params that decode
// from the line's tree decode the same from their generic value (the tree
// only adds the refusal of members given twice).
#include "fuzz.hpp"
#include "platform/json/jsonrpc.hpp"
#include "tw_agent/acp/messages.hpp"

namespace {

namespace rpc = platform::jsonrpc;
namespace wire = tw_agent::wire;

// Each overload compares the decoded fields one by one, and check picks the overload for its T. A
// field added to a params type must be added to its overload too, or a difference in it goes
// unnoticed.
bool same(const wire::InitializeParams& a, const wire::InitializeParams& b) {
  return a.protocol_version == b.protocol_version && a.client_capabilities == b.client_capabilities;
}
bool same(const wire::SetModelParams& a, const wire::SetModelParams& b) {
  return a.session_id == b.session_id && a.model_id == b.model_id;
}
bool same(const wire::SessionCancelParams& a, const wire::SessionCancelParams& b) { return a.session_id == b.session_id; }
bool same(const wire::SessionCloseParams& a, const wire::SessionCloseParams& b) { return a.session_id == b.session_id; }
bool same(const wire::SessionSteerParams& a, const wire::SessionSteerParams& b) {
  return a.session_id == b.session_id && a.prompt == b.prompt && a.expected_run_id == b.expected_run_id;
}
bool same(const wire::SessionPromptParams& a, const wire::SessionPromptParams& b) {
  return a.session_id == b.session_id && a.prompt == b.prompt;
}
bool same(const wire::SessionNewParams& a, const wire::SessionNewParams& b) {
  return a.cwd == b.cwd && a.mcp_servers == b.mcp_servers && a.system_prompt == b.system_prompt;
}

// Decodes T from the params as the line gave them, then from a copy that holds only their generic
// value. The comparison runs one way: params refused from the line end the check, because a member
// given twice is refused there but no longer shows in the value.
template <class T>
void check(const wire::Params& params, const char* name) {
  auto from_tree = wire::decode_params<T>(params);
  if (!from_tree) return;
  const wire::Params generic(params.value());
  auto from_value = wire::decode_params<T>(generic);
  TW_FUZZ_CHECK(from_value, std::string(name) + ": decoded from the line but not from its value: " + from_value.error());
  TW_FUZZ_CHECK(same(*from_tree, *from_value), std::string(name) + ": the line and its value decode differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = tw_fuzz::as_text(data, size);
  const wire::Incoming in = wire::read_incoming(line);
  const rpc::Message generic = rpc::read_message(line);
  // This has to hold before the branches below: they pick the alternative from one message and
  // call std::get on the other, which throws when it holds a different one.
  TW_FUZZ_CHECK(in.message.index() == generic.index(), "classified differently from the generic reader");
  if (const auto* r = std::get_if<rpc::Request>(&in.message)) {
    const auto& g = std::get<rpc::Request>(generic);
    TW_FUZZ_CHECK(r->id == g.id && r->method == g.method, "request envelope differs");
    // The params are kept beside the message, in in.params, so the envelope is compared from r and
    // the params from in.
    TW_FUZZ_CHECK(in.params.value() == g.params, "request params differ");
  } else if (const auto* n = std::get_if<rpc::Notification>(&in.message)) {
    const auto& g = std::get<rpc::Notification>(generic);
    TW_FUZZ_CHECK(n->method == g.method && in.params.value() == g.params, "notification differs");
  } else if (const auto* r = std::get_if<rpc::Response>(&in.message)) {
    const auto& g = std::get<rpc::Response>(generic);
    TW_FUZZ_CHECK(r->id == g.id && r->result.value() == g.result.value() && r->error == g.error, "response differs");
  } else {
    // An invalid message ends the run here, before its params would be decoded.
    const auto& i = std::get<rpc::Invalid>(in.message);
    const auto& g = std::get<rpc::Invalid>(generic);
    TW_FUZZ_CHECK(i.id == g.id && i.code == g.code && i.message == g.message, "invalid message differs");
    return 0;
  }
  // The method plays no part: the same params are tried as each type below, so a request for
  // session/close is also decoded as InitializeParams. The name only labels a failure.
  check<wire::InitializeParams>(in.params, "initialize");
  check<wire::SetModelParams>(in.params, "session/set_model");
  check<wire::SessionCancelParams>(in.params, "session/cancel");
  check<wire::SessionCloseParams>(in.params, "session/close");
  check<wire::SessionSteerParams>(in.params, "steer");
  check<wire::SessionNewParams>(in.params, "session/new");
  check<wire::SessionPromptParams>(in.params, "session/prompt");
  return 0;
}
