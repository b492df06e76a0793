// ACP request params as tw-agent reads them: the body is parsed as JSON (a
// tree that keeps members given twice) and decoded as the params of every request it answers (object or array form),
// and a decoded prompt is rendered to text. Each decoder answers with a value
// or an error text (no exception, no crash), the same twice; a prompt renders
// exactly when none of its blocks is of an unsupported type. The raw bytes
// also go through load_skill's quoted form and front-matter stripping.
#include "fuzz.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/utf8.hpp"
#include "tw_agent/tools/load_skill.hpp"
#include "tw_agent/turn/prompt_run.hpp"

namespace {

using namespace tw_agent;

template <class T>
std::expected<T, std::string> decode_twice(const platform::json::Node& params, const char* name) {
  auto first = wire::decode_params<T>(params);
  auto second = wire::decode_params<T>(params);
  TW_FUZZ_CHECK(first.has_value() == second.has_value(), std::string(name) + ": answer is not repeatable");
  if (!first) TW_FUZZ_CHECK(first.error() == second.error(), std::string(name) + ": error is not repeatable");
  return first;
}

void check_prompt(const std::vector<ContentBlock>& prompt) {
  bool unsupported = false;
  for (const auto& b : prompt) unsupported = unsupported || b.kind == ContentBlock::Kind::Unsupported;
  auto text = agent::prompt_to_text(prompt);
  TW_FUZZ_CHECK(text.has_value() == !unsupported, "prompt: rendered exactly when every block is supported");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw = tw_fuzz::as_text(data, size);
  if (platform::utf8::is_valid(raw)) {
    std::string quoted = builtin::quoted_form(raw);
    TW_FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "quoted form: quotes");
    TW_FUZZ_CHECK(platform::utf8::is_valid(quoted), "quoted form: valid UTF-8");
    std::string body = builtin::strip_front_matter(raw);
    TW_FUZZ_CHECK(raw.ends_with(body), "front matter: the body is the end of the text");
  }

  auto parsed = platform::json::Document::parse(raw);
  if (!parsed) return 0;
  const platform::json::Node& params = parsed->root();
  (void)decode_twice<wire::InitializeParams>(params, "initialize");
  (void)decode_twice<wire::SetModelParams>(params, "set_model");
  (void)decode_twice<wire::SessionCancelParams>(params, "cancel");
  (void)decode_twice<wire::SessionCloseParams>(params, "close");
  (void)decode_twice<wire::SessionNewParams>(params, "session/new");
  if (auto steer = decode_twice<wire::SessionSteerParams>(params, "steer")) check_prompt(steer->prompt);
  if (auto prompt = decode_twice<wire::SessionPromptParams>(params, "session/prompt")) check_prompt(prompt->prompt);
  return 0;
}
