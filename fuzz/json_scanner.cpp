// The JSON reader's fast scanner against its exact pass (nlohmann's
// parser): the scanner stops on exactly the texts the exact pass refuses,
// and where it reads a text both build the same tree (kinds, values,
// strings, member names and every offset). The reader answers with the
// exact pass's fault text wherever the scanner stops, so both give the
// same verdict and the same text. Also with a byte order mark allowed, a
// shallow depth limit and a tight budget.
#include "fuzz.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/json/json_passes.hpp"

#include <bit>
#include <string>

namespace {

namespace pj = platform::json;

// Where two trees first differ, or empty.
std::string scanner_tree_difference(const pj::Node& a, const pj::Node& b) {
  if (a.kind() != b.kind()) return "kind";
  if (a.begin() != b.begin() || a.end() != b.end()) return "offsets";
  if (a.incomplete() != b.incomplete()) return "cut short";
  if (a.as_bool() != b.as_bool() || a.as_unsigned() != b.as_unsigned() || a.as_signed() != b.as_signed() ||
      std::bit_cast<std::uint64_t>(a.as_float()) != std::bit_cast<std::uint64_t>(b.as_float()))
    return "value";
  if (a.as_string() != b.as_string()) return "string";
  if (a.items().size() != b.items().size() || a.members().size() != b.members().size()) return "count";
  auto bi = b.items().begin();
  for (const pj::Node& item : a.items()) {
    if (auto d = scanner_tree_difference(item, *bi); !d.empty()) return d;
    ++bi;
  }
  auto bm = b.members().begin();
  for (const pj::Member& m : a.members()) {
    const pj::Member other = *bm;
    if (m.key != other.key || m.key_end != other.key_end) return "member name";
    if (auto d = scanner_tree_difference(m.value, other.value); !d.empty()) return d;
    ++bm;
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tw_fuzz::as_text(data, size);
  const pj::ParseOptions variants[] = {
      {},
      {.allow_bom = true, .max_depth = 3},
      {.memory_per_text_byte = 2, .memory_allowance = 64},
  };
  for (const auto& options : variants) {
    const auto fast = pj::passes::fast(text, options);
    const pj::Document exact = pj::passes::exact(text, options);
    TW_FUZZ_CHECK(fast.has_value() == !exact.fault().has_value(),
                  fast ? "the scanner read a text the exact pass refuses: " + exact.fault()->message()
                       : std::string("the scanner stopped on a text the exact pass reads"));
    const auto whole = pj::Document::parse(text, options);
    if (fast) {
      const std::string d = scanner_tree_difference(fast->root(), exact.root());
      TW_FUZZ_CHECK(d.empty(), "the scanner's tree differs from the exact pass's: " + d);
      TW_FUZZ_CHECK(whole || options.refuse_duplicate_keys, "a text both passes read was refused");
    } else {
      TW_FUZZ_CHECK(!whole && whole.error().message() == exact.fault()->message(),
                    "the reader's fault differs from the exact pass's");
    }
  }
  return 0;
}
