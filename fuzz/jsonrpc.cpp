// JSON-RPC lines: a line classifies the same way once its message is
// written out and read again, and the written form is one line.
#include "fuzz.hpp"
#include "platform/json/jsonrpc.hpp"

namespace {

namespace rpc = platform::jsonrpc;

// The message a classification stands for, as the builders write it.
std::optional<nlohmann::json> rebuild(const rpc::Message& m) {
  if (const auto* r = std::get_if<rpc::Request>(&m)) return rpc::request(r->id, r->method, r->params);
  if (const auto* n = std::get_if<rpc::Notification>(&m)) return rpc::notification(n->method, n->params);
  if (const auto* r = std::get_if<rpc::Response>(&m)) {
    if (r->error) return std::nullopt;  // error objects are not rebuilt member for member
    return rpc::ok(r->id, r->result.value());
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = tw_fuzz::as_text(data, size);
  (void)rpc::is_blank(line);
  const rpc::Message m = rpc::read_message(line);
  auto built = rebuild(m);
  if (!built) return 0;
  std::string error;
  auto text = rpc::serialize(*built, &error);
  if (!text) return 0;  // a string that is not UTF-8 cannot be written
  TW_FUZZ_CHECK(text->find('\n') == std::string::npos, "written message spans lines");
  const rpc::Message again = rpc::read_message(*text);
  TW_FUZZ_CHECK(again.index() == m.index(), "message changed kind through writing: " + *text);
  auto rebuilt = rebuild(again);
  TW_FUZZ_CHECK(rebuilt && *rebuilt == *built, "message changed through writing: " + *text);
  return 0;
}
