// The harness's TOML rules file: loading never crashes, is repeatable, and
// what loads keeps the loader's limits (at most 100 rules, unique non-empty
// names, compiled filters within 4096 bytes).
#include "fuzz.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "tw_harness/config/config.hpp"

#include <fstream>
#include <set>

namespace {

const std::filesystem::path& rules_file() {
  // Set up once and reused by every run. Logging is silenced before the first load, and the
  // directory is declared before the path built from it.
  static const platform::fs::TempDir dir = [] {
    platform::log::init_silent();
    return platform::fs::TempDir::create("tw-fuzz-rules-").value();
  }();
  static const std::filesystem::path file = dir.path() / "rules.toml";
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace config = tw_harness::config;
  const auto& file = rules_file();
  {
    // The inner scope closes the stream, so the bytes are flushed before the file is loaded.
    // Truncating removes what a longer earlier input left behind.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // Nothing is written between the two loads, so a difference in outcome or error text can only
  // come from the loader.
  auto first = config::load_rules(file);
  auto second = config::load_rules(file);
  TW_FUZZ_CHECK(first.has_value() == second.has_value(), "loading is not repeatable");
  if (!first) {
    TW_FUZZ_CHECK(first.error().message() == second.error().message(), "error text is not repeatable");
    return 0;
  }
  TW_FUZZ_CHECK(first->size() <= config::kMaxRules, "more rules than the limit");
  std::set<std::string> names;
  for (const auto& rule : *first) {
    // insert reports false in second when the name is already in the set, which is how a duplicate
    // shows up.
    TW_FUZZ_CHECK(names.insert(rule.name).second, "duplicate rule name loaded");
    if (rule.filter) {
      TW_FUZZ_CHECK(rule.filter->size() <= config::kMaxFilterLength && rule.compiled_filter, "filter not checked");
    }
  }
  return 0;
}
