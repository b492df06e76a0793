/*
 * Turns text such as "30m" into seconds: the last character picks the unit, the digits before it
 * give the value, and the product must fit 64 bits.
 */
#include "tw_workflow_def/duration.hpp"

#include <charconv>
#include <string>

#include "platform/utf8.hpp"

namespace tw_workflow_def::duration {

Result<std::uint64_t> parse_duration_secs(std::string_view text) {
  const std::string_view t = platform::utf8::trim(text);
  auto invalid = [&] { return std::unexpected(DefinitionError::invalid("invalid duration: " + std::string(t))); };
  if (t.empty()) return invalid();
  std::uint64_t unit = 1;
  std::string_view number = t;
  switch (t.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    default: unit = 0; break;
  }
  if (unit != 0) {
    // Trimmed again so that "5 m" leaves "5", which gives 300.
    number = platform::utf8::trim(t.substr(0, t.size() - 1));
  } else {
    unit = 1;
  }
  // One sign at most: "++5" keeps a plus and fails the digit test.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty()) return invalid();
  for (char c : number)
    if (c < '0' || c > '9') return invalid();
  std::uint64_t value = 0;
  auto r = std::from_chars(number.data(), number.data() + number.size(), value);
  if (r.ec != std::errc() || r.ptr != number.data() + number.size()) return invalid();
  std::uint64_t product = 0;
  // An unchecked product would wrap round to a small, valid-looking duration.
  if (__builtin_mul_overflow(value, unit, &product))
    return std::unexpected(DefinitionError::invalid("duration overflow: " + std::string(t)));
  return product;
}

}  // namespace tw_workflow_def::duration
