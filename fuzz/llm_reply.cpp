// Provider answers as the LLM client reads them: the body is parsed as JSON
// and handed to each reply parser (Chat, Anthropic Messages, Responses,
// Chat with reasoning details), and the catalog pages of model discovery
// go through their readers. Whatever the body, each parser answers with a
// reply or an error (no exception, no crash), and the same body gives the
// same answer twice.
#include "fuzz.hpp"
#include "platform/json/json_decode.hpp"
#include "tw_agent/catalog.hpp"
#include "tw_agent/llm.hpp"

namespace {

using namespace tw_agent;

template <class Parse>
void check(Parse parse, const nlohmann::json& body, const char* name) {
  auto first = parse(body);
  auto second = parse(body);
  TW_FUZZ_CHECK(first.has_value() == second.has_value(), std::string(name) + ": answer is not repeatable");
  if (first) {
    TW_FUZZ_CHECK(*first == *second, std::string(name) + ": reply is not repeatable");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = platform::json::parse(tw_fuzz::as_text(data, size));
  if (!parsed) return 0;
  const nlohmann::json& body = *parsed;
  check([](const nlohmann::json& b) { return llm::parse_openai(b); }, body, "chat");
  check([](const nlohmann::json& b) { return llm::parse_anthropic(b); }, body, "anthropic");
  check([](const nlohmann::json& b) { return llm::parse_responses(b); }, body, "responses");
  check([](const nlohmann::json& b) { return llm::parse_openai_with_reasoning_details(b); }, body, "reasoning");
  (void)catalog::parse_v1_endpoints(body);
  (void)catalog::parse_v2_endpoints_page(body);
  (void)catalog::parse_uc_model_services_page(body);
  return 0;
}
