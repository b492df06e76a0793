// The setup payload the launcher puts in TW_ACP_SETUP_PAYLOAD: reading never
// crashes, a refusal carries the fixed prefix, and what is read writes back
// to JSON that reads to the same payload, which the nudge repeats at its end.
#include "fuzz.hpp"
#include "tw_harness/control/setup_mode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tw_harness::setup_mode::SetupPayload;
  auto read = SetupPayload::from_raw_env_value(tw_fuzz::as_text(data, size));
  if (!read) {
    TW_FUZZ_CHECK(read.error().starts_with("malformed TW_ACP_SETUP_PAYLOAD: "), "error without its prefix");
    return 0;
  }
  if (!*read) {
    TW_FUZZ_CHECK(size == 0, "only the empty text is no payload");
    return 0;
  }
  const std::string json = (*read)->to_json();
  auto again = SetupPayload::from_raw_env_value(json);
  TW_FUZZ_CHECK(again && *again && (*again)->to_json() == json, "written payload does not read back the same");
  const std::string nudge = (*read)->nudge_body();
  TW_FUZZ_CHECK(nudge.ends_with("```tw:config-nudge\n" + json + "\n```"), "nudge does not end with the payload");
  return 0;
}
