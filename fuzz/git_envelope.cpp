// git signatures as a verifier reads them: the armour is undone, the
// envelope decoded. Whatever decodes is canonical, so building the envelope
// again from its fields gives the same text, and armouring that text undoes
// to it again.
#include "fuzz.hpp"
#include "git_nostr/envelope.hpp"

namespace gsn = git_sign_nostr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tw_fuzz::as_text(data, size);
  // Both the armoured form and a bare envelope reach the decoder.
  std::string json(text);
  if (auto inner = gsn::dearmor(text)) json = *inner;
  (void)gsn::extract_pk_best_effort(json);
  auto decoded = gsn::decode_envelope(json);
  if (!decoded) {
    TW_FUZZ_CHECK(!decoded.error().error.empty(), "decode failure without a text");
    return 0;
  }
  const gsn::Envelope& e = *decoded;
  const std::string rebuilt = gsn::build_envelope(e.pk, e.sig, e.t, e.oa);
  TW_FUZZ_CHECK(rebuilt == json, "decoded envelope is not canonical: " + json);
  auto undone = gsn::dearmor(gsn::armor(rebuilt));
  TW_FUZZ_CHECK(undone && *undone == rebuilt, "armour does not undo to the envelope");
  if (e.oa) {
    (void)gsn::validate_conditions(e.oa->conditions);
    (void)gsn::enforce_conditions(e.oa->conditions, e.t);
  }
  return 0;
}
