// Provider answers as the LLM client reads them: the body is read into a
// tree and handed to each reply parser (Chat, Anthropic Messages,
// Responses, Chat with reasoning details), and the catalog pages of model
// discovery go through their readers. Whatever the body, each parser
// answers with a reply or an error (no exception, no crash), the same body
// gives the same answer twice, and the tree of the text gives the answer
// that a tree built from its generic value gives (the last of a repeated
// member counts in both).
#include "fuzz.hpp"
#include "platform/json/json_decode.hpp"
#include "tw_agent/provider/client.hpp"
#include "tw_agent/provider/model_discovery.hpp"

namespace {

using namespace tw_agent;

template <class Parse>
void check(Parse parse, const platform::json::Node& body, const platform::json::Node& from_value, const char* name) {
  auto first = parse(body);
  auto second = parse(body);
  TW_FUZZ_CHECK(first.has_value() == second.has_value(), std::string(name) + ": answer is not repeatable");
  if (first) {
    TW_FUZZ_CHECK(*first == *second, std::string(name) + ": reply is not repeatable");
  }
  auto generic = parse(from_value);
  TW_FUZZ_CHECK(first.has_value() == generic.has_value(), std::string(name) + ": the generic value answers otherwise");
  if (first) {
    TW_FUZZ_CHECK(*first == *generic, std::string(name) + ": the generic value gives another reply");
  } else {
    TW_FUZZ_CHECK(first.error().message() == generic.error().message(),
                  std::string(name) + ": the generic value gives another error");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = platform::json::Document::parse(tw_fuzz::as_text(data, size));
  if (!parsed) return 0;
  const platform::json::Node body = parsed->root();
  const auto value = platform::json::to_value(body);
  const auto rebuilt = platform::json::Document::from_value(value);
  const platform::json::Node again = rebuilt.root();
  using platform::json::Node;
  check([](const Node& b) { return llm::parse_openai(b); }, body, again, "chat");
  check([](const Node& b) { return llm::parse_anthropic(b); }, body, again, "anthropic");
  check([](const Node& b) { return llm::parse_responses(b); }, body, again, "responses");
  check([](const Node& b) { return llm::parse_openai_with_reasoning_details(b); }, body, again, "reasoning");
  (void)catalog::parse_v1_endpoints(body);
  (void)catalog::parse_v2_endpoints_page(body);
  (void)catalog::parse_uc_model_services_page(body);
  return 0;
}
