// platform::uuid: an accepted UUID reads back from both of its written
// forms, and canonicalize agrees with parse.
#include "fuzz.hpp"
#include "platform/uuid.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using platform::uuid::Uuid;
  const std::string_view text = tw_fuzz::as_text(data, size);
  auto id = Uuid::parse(text);
  auto canonical = platform::uuid::canonicalize(text);
  TW_FUZZ_CHECK(id.has_value() == canonical.has_value(), "parse and canonicalize disagree");
  if (!id) return 0;
  TW_FUZZ_CHECK(*canonical == id->to_string(), "canonical form differs from to_string");
  for (const std::string& form : {id->to_string(), id->to_simple_string()}) {
    auto again = Uuid::parse(form);
    TW_FUZZ_CHECK(again && again->bytes() == id->bytes(), "written form does not read back: " + form);
  }
  return 0;
}
