// The strict JSON reader and typed decoding: the generic value reader and
// the tree agree (same result, same fault text, with and without the
// duplicate check), a value written out reads back equal, and decoding a
// record never crashes.
#include "fuzz.hpp"
#include "platform/json/json_decode.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <vector>

namespace {

namespace pj = platform::json;

struct Item {
  std::string text;
  bool done = false;
  static const pj::Struct<Item>& json_decoder() {
    static const auto d =
        pj::Struct<Item>("Item").field("text", &Item::text).field_or_default("done", &Item::done).deny_unknown();
    return d;
  }
};

struct Record {
  std::string command;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::int64_t> offset;
  std::optional<double> ratio;
  std::optional<std::vector<Item>> items;
  std::optional<std::map<std::string, std::uint32_t>> counts;
  static const pj::Struct<Record>& json_decoder() {
    static const auto d = pj::Struct<Record>("Record")
                              .field("command", &Record::command)
                              .field("timeout_ms", &Record::timeout_ms)
                              .field("offset", &Record::offset)
                              .field("ratio", &Record::ratio)
                              .field("items", &Record::items)
                              .field("counts", &Record::counts);
    return d;
  }
};

std::string outcome(const pj::Result<nlohmann::json>& r) { return r ? "ok" : r.error().message(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tw_fuzz::as_text(data, size);
  for (bool strict : {false, true}) {
    pj::ParseOptions options;
    options.refuse_duplicate_keys = strict;
    auto value = pj::parse(text, options);
    auto doc = pj::Document::parse(text, options);
    TW_FUZZ_CHECK(value.has_value() == doc.has_value(), "value reader and tree disagree on " + outcome(value));
    if (!value) {
      TW_FUZZ_CHECK(value.error().message() == doc.error().message(),
                    "fault texts differ: " + value.error().message() + " / " + doc.error().message());
      continue;
    }
    TW_FUZZ_CHECK(pj::to_value(doc->root()) == *value, "tree and value differ");
    TW_FUZZ_CHECK(strict == false || pj::find_duplicate(doc->root()) == nullptr, "strict tree kept a duplicate");
    const std::string written = value->dump();
    auto again = pj::parse(written, options);
    TW_FUZZ_CHECK(again && *again == *value, "written value does not read back: " + written);
    (void)pj::parse_ordered(text, options);
  }
  (void)pj::decode_text_as<Record>(text);
  (void)pj::decode_text_as<Record>(text, {.refuse_duplicate_fields = false});
  return 0;
}
