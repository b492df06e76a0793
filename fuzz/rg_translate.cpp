// The built-in rg's readings of a pattern and of a -g glob. The input's
// first byte picks -i, its first line is a pattern, its second a glob and
// its third a path. A pattern is taken or refused with a message, and the
// work of reading it stays within a fixed multiple of its length (plus the
// fixed bound on class set operations); what it gives is handed to RE2,
// which reads it or refuses it as too large. A glob is taken or refused
// with a message; its verdict on a path is the same when asked twice.
#include "fuzz.hpp"
#include "tw_dev_mcp/search/glob.hpp"
#include "tw_dev_mcp/search/pattern.hpp"

#include <re2/re2.h>

namespace {

// RE2's work on a translation, most of this entry's time: one Unicode class
// compiles to thousands of instructions (a repeated one to as many times
// that), each a fresh allocation under the address sanitizer. The word
// class the translator writes for every \w, \b and \B is a fixed text,
// known to compile: RE2 is handed the translation with one code point in
// its place, which keeps every bracket, escape and group the translator
// wrote around it; a budget and a length bound the rest (RE2 refuses a
// larger program as too large).
constexpr std::int64_t kRe2Memory = 1 << 18;
constexpr std::size_t kLongestHandedToRe2 = 2048;

std::string for_re2(std::string text) {
  using tw_dev_mcp::pattern::kWordClass;
  constexpr std::string_view kStandIn = "\\x{e9}";
  for (std::size_t at = text.find(kWordClass); at != std::string::npos; at = text.find(kWordClass, at + kStandIn.size()))
    text.replace(at, kWordClass.size(), kStandIn);
  return "(?m)" + text;
}

std::string_view next_line(std::string_view& in) {
  const std::size_t nl = in.find('\n');
  const std::string_view line = in.substr(0, nl);
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = tw_fuzz::as_text(data, size);
  if (in.empty()) return 0;
  const bool ignore_case = (in[0] & 1) != 0;
  in.remove_prefix(1);
  const std::string_view pattern = next_line(in);
  const std::string_view glob = next_line(in);
  const std::string_view path = next_line(in);

  std::size_t work = 0;
  auto re = tw_dev_mcp::pattern::translate(pattern, ignore_case, work);
  TW_FUZZ_CHECK(work <= 512 * (pattern.size() + 1) + 1'000'000, "reading a pattern took more work than its length allows");
  if (!re) {
    TW_FUZZ_CHECK(!re.error().empty(), "a refused pattern has a message");
  } else if (re->text.size() + re->marked.size() <= kLongestHandedToRe2) {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(kRe2Memory);
    options.set_case_sensitive(!ignore_case);
    RE2 compiled(for_re2(std::move(re->text)), options);
    (void)compiled.ok();
    if (!re->marked.empty()) {
      RE2 marked(for_re2(std::move(re->marked)), options);
      (void)marked.ok();
    }
  }

  auto set = tw_dev_mcp::glob::GlobSet::make({std::string(glob)});
  if (!set) {
    TW_FUZZ_CHECK(!set.error().empty(), "a refused glob has a message");
    return 0;
  }
  const auto first = set->match(path, false);
  TW_FUZZ_CHECK(first == set->match(path, false), "a glob's verdict is not repeatable");
  (void)set->match(path, true);
  return 0;
}
