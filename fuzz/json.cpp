// The strict JSON reader and typed decoding: the generic value reader and
// the tree agree (same result, same fault text, with and without the
// duplicate check), a value written out reads back equal, and decoding a
// record never crashes. The input nested far deeper than the depth limit
// is refused by every reader without a crash, and the value budget never
// refuses a short text (its allowance carries any fuzz input).
#include "fuzz.hpp"
#include "platform/json/json_decode.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <utility>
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
    TW_FUZZ_CHECK(strict == false || !pj::find_duplicate(doc->root()), "strict tree kept a duplicate");
    const std::string written = value->dump();
    auto again = pj::parse(written, options);
    TW_FUZZ_CHECK(again && *again == *value, "written value does not read back: " + written);
    (void)pj::parse_ordered(text, options);
  }
  (void)pj::decode_text_as<Record>(text);
  (void)pj::decode_text_as<Record>(text, {.refuse_duplicate_fields = false});

  const pj::ParseOptions unbounded{.memory_per_text_byte = 0, .memory_allowance = std::size_t(-1)};
  TW_FUZZ_CHECK(pj::parse(text).has_value() == pj::parse(text, unbounded).has_value(),
                "the value budget changed the outcome of a short text");

  // One input in 16 is also read nested far deeper than any message (the
  // wrapping costs more than the rest of a run): every reader refuses it at
  // the depth limit instead of recursing.
  if (size % 16 != 0) return 0;
  constexpr std::size_t kDeep = 100000;
  static const std::string kArrays(kDeep, '['), kArraysEnd(kDeep, ']'), kObjectsEnd(kDeep, '}');
  static const std::string kObjects = [] {
    std::string out;
    out.reserve(kDeep * 5);
    for (std::size_t i = 0; i < kDeep; ++i) out += "{\"a\":";
    return out;
  }();
  for (const auto& [open, close] : {std::pair{&kArrays, &kArraysEnd}, std::pair{&kObjects, &kObjectsEnd}}) {
    std::string deep;
    deep.reserve(open->size() + text.size() + close->size());
    deep.append(*open).append(text).append(*close);
    auto value = pj::parse(deep);
    auto ordered = pj::parse_ordered(deep);
    auto doc = pj::Document::parse(deep);
    auto typed = pj::decode_text_as<nlohmann::json>(deep);
    for (const pj::DecodeError* e : {value ? nullptr : &value.error(), ordered ? nullptr : &ordered.error(),
                                     doc ? nullptr : &doc.error(), typed ? nullptr : &typed.error()}) {
      TW_FUZZ_CHECK(e != nullptr, "a text nested 100000 deep was read");
      TW_FUZZ_CHECK(e->detail() == "recursion limit exceeded", "deep text refused otherwise: " + e->message());
    }
  }
  return 0;
}
