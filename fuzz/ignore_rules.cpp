// Ignore files and their glob matcher: the first line is a glob matched
// against the second (both as a path and as a name), the whole input is
// also read as an ignore file and asked about a few paths. Matching must
// end without runaway backtracking: it tries at most (glob length + 1) x
// (text length + 1) position pairs. A glob without special characters
// matches exactly itself.
#include "fuzz.hpp"
#include "platform/ignore.hpp"

#include <array>

namespace ig = platform::ignore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tw_fuzz::as_text(data, size);
  const auto nl = text.find('\n');
  const std::string_view pattern = text.substr(0, nl);
  const std::string_view subject = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  const std::size_t bound = (pattern.size() + 1) * (subject.size() + 1);
  std::size_t path_steps = 0, name_steps = 0;
  const bool as_path = ig::wildmatch(pattern, subject, true, path_steps);
  const bool as_name = ig::wildmatch(pattern, subject, false, name_steps);
  TW_FUZZ_CHECK(path_steps <= bound, "path match took more steps than glob x text positions");
  TW_FUZZ_CHECK(name_steps <= bound, "name match took more steps than glob x text positions");
  if (pattern.find_first_of("*?[\\") == std::string_view::npos) {
    TW_FUZZ_CHECK(as_path == (pattern == subject), "literal glob as path");
    TW_FUZZ_CHECK(as_name == (pattern == subject), "literal glob as name");
  }

  const ig::Rules rules = ig::Rules::parse(text, "/repo");
  static const std::array<std::string_view, 6> paths = {"/repo/a", "/repo/a/b.txt", "/repo/build",
                                                        "/repo/.git/x", "/other/a", "/repo/dir/sub/file.o"};
  for (std::string_view p : paths) {
    const auto first = rules.match(p, false);
    TW_FUZZ_CHECK(first == rules.match(p, false), "ignore verdict is not repeatable");
    (void)rules.match(p, true);
  }
  (void)ig::config_excludes_file(text);
  return 0;
}
