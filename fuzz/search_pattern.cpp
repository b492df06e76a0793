// The built-in rg's patterns, as an agent types them: the input's first
// line is the pattern, its first byte picks -F and -i, the rest is the text
// searched. A pattern is taken or refused, never both; a taken one finds,
// over the whole text at once, the same first line as a test of each line
// in turn, and the line it names is one that matches.
#include "fuzz.hpp"
#include "tw_dev_mcp/search/matcher.hpp"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tw_dev_mcp::matcher::Matcher;
  using tw_dev_mcp::matcher::npos;
  std::string_view in = tw_fuzz::as_text(data, size);
  if (in.empty()) return 0;
  const bool fixed = (in[0] & 1) != 0;
  const bool ignore_case = (in[0] & 2) != 0;
  in.remove_prefix(1);
  const std::size_t nl = in.find('\n');
  const std::string_view pattern = in.substr(0, nl);
  const std::string_view text = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  auto made = Matcher::make(pattern, fixed, ignore_case);
  if (!made) {
    TW_FUZZ_CHECK(!made.error().empty(), "a refused pattern has a message");
    return 0;
  }
  std::size_t expected = npos;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (made->matches(text.substr(start, end - start))) {
      expected = start;
      break;
    }
    start = end + 1;
  }
  TW_FUZZ_CHECK(made->first_line(text) == expected, "the whole-text search and the line-by-line search disagree");
  return 0;
}
