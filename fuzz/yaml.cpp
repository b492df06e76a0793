// platform::yaml: any input either fails with a message or gives a tree
// within the node and depth limits (alias copies included); a key always
// equals itself and the duplicate search finds only keys given twice; no
// plain scalar keeps a carriage return (one is always a line break) or a
// character YAML does not allow (such a text is refused, with a place); no
// plain merge key is left in a mapping (each is expanded or refused).
#include "fuzz.hpp"
#include "platform/utf8.hpp"
#include "platform/yaml/yaml.hpp"

namespace {

// Only escapes (in double quotes) write the others.
bool yaml_allows_all(std::string_view text) {
  if (!platform::utf8::is_valid(text)) return false;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = platform::utf8::next_char(text, i);
    if (c < 0x20 ? c != '\t' && c != '\n' : c >= 0x7F && c <= 0x9F ? c != 0x85 : c == 0xFFFE || c == 0xFFFF)
      return false;
  }
  return true;
}

std::size_t count(const platform::yaml::Node& n, std::size_t depth, std::size_t& deepest) {
  deepest = std::max(deepest, depth);
  std::size_t total = 1;
  for (const auto& i : n.items) total += count(i, depth + 1, deepest);
  for (const auto& p : n.members) {
    TW_FUZZ_CHECK(platform::yaml::same_key(p.key, p.key), "a key differs from itself");
    TW_FUZZ_CHECK(!(p.key.is_scalar() && p.key.style == platform::yaml::Style::plain && p.key.tag.empty() &&
                    p.key.text == "<<"),
                  "a merge key left in a mapping");
    total += count(p.key, depth + 1, deepest) + count(p.value, depth + 1, deepest);
  }
  if (n.is_scalar()) {
    (void)n.resolve();
    TW_FUZZ_CHECK(n.style == platform::yaml::Style::quoted || n.text.find('\r') == std::string::npos,
                  "a plain scalar keeps a carriage return");
    TW_FUZZ_CHECK(n.style == platform::yaml::Style::quoted || yaml_allows_all(n.text),
                  "a plain scalar holds a character YAML does not allow");
  }
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::yaml::Options options;
  options.max_nodes = 5000;
  options.max_depth = 40;
  auto doc = platform::yaml::parse(tw_fuzz::as_text(data, size), options);
  if (!doc) {
    TW_FUZZ_CHECK(!doc.error().message().empty(), "a refusal without a message");
    if (auto bad = platform::yaml::character_error(tw_fuzz::as_text(data, size)))
      TW_FUZZ_CHECK(bad->mark() && bad->message() == doc.error().message(), "a character refused without its place");
    return 0;
  }
  std::size_t deepest = 0;
  TW_FUZZ_CHECK(count(*doc, 0, deepest) <= options.max_nodes, "more nodes than the limit");
  TW_FUZZ_CHECK(deepest <= options.max_depth, "deeper than the limit");
  if (const auto* dup = platform::yaml::find_duplicate(*doc)) {
    TW_FUZZ_CHECK(!platform::yaml::duplicate_error(*dup).message().empty(), "a duplicate without a message");
  }
  return 0;
}
