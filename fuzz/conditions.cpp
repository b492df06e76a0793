// Attestation conditions and auth tags: parse and validate agree, and the
// clauses of accepted conditions write back to the same text.
#include "fuzz.hpp"
#include "tw_core/nip_oa.hpp"

namespace {

// Writes the clauses in their given order, joined by '&', with plain decimal numbers, for example
// "kind=1&created_at<200".
std::string write(const std::vector<tw_sdk::nip_oa::Clause>& clauses) {
  using K = tw_sdk::nip_oa::Clause::Kind;
  std::string out;
  for (const auto& c : clauses) {
    if (!out.empty()) out += '&';
    out += c.kind == K::Kind ? "kind=" : c.kind == K::CreatedAtBefore ? "created_at<" : "created_at>";
    out += std::to_string(c.value);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace oa = tw_sdk::nip_oa;
  const std::string_view text = tw_fuzz::as_text(data, size);
  auto clauses = oa::parse_conditions(text);
  auto valid = oa::validate_conditions(text);
  TW_FUZZ_CHECK(clauses.has_value() == valid.has_value(), "parse_conditions and validate_conditions disagree");
  if (clauses) {
    // The comparison is with the exact input, so an accepted text must already be in the written
    // form: if "kind=01" were accepted, it would come back as "kind=1" and fail here.
    TW_FUZZ_CHECK(write(*clauses) == text, "conditions do not write back: " + write(*clauses));
  } else {
    TW_FUZZ_CHECK(clauses.error().message() == valid.error().message(), "condition error texts differ");
  }
  // The same text is also tried as an auth tag; the two readers are compared only on whether they
  // accept it.
  auto fields = oa::parse_auth_tag_fields(text);
  auto tag = oa::parse_auth_tag(text);
  TW_FUZZ_CHECK(fields.has_value() == tag.has_value(), "auth tag readers disagree");
  return 0;
}
