/*
 * Builds a report on a persona pack by loading it and then running further checks on the result. A
 * pack that does not load yields a single error and nothing else; otherwise persona names are
 * checked first, then the manifest's keys and trigger types, then the skill folders. The helpers
 * append through one Reporter into the returned report, so the call order in validate_pack is the
 * order of the issues. Manifest and skill files are read from disk through read_inside, and a read
 * that yields nothing skips its check without adding an issue.
 */
#include "tw_persona/validate.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <set>

#include "platform/json/json_decode.hpp"
#include "platform/utf8.hpp"
#include "platform/utf8_files.hpp"
#include "platform/yaml/yaml.hpp"
#include "tw_persona/pack.hpp"
#include "tw_persona/persona.hpp"
#include "tw_persona/resolve.hpp"

namespace tw_persona::validate {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Matched byte for byte by listed, so "Name" is reported as unknown although "name" is accepted.
constexpr std::array<std::string_view, 16> kManifestKeys{
    "$schema", "id",       "name",     "version",  "description",       "author",       "license",   "homepage",
    "repository", "keywords", "engines", "personas", "defaults", "pack_instructions", "hooks_config", "mcp_config"};
// Both "triggers" and "respond_to" are here because default_triggers accepts either as the trigger
// object.
constexpr std::array<std::string_view, 8> kDefaultsKeys{"subscribe", "triggers",           "respond_to",     "model",
                                                        "temperature", "max_context_tokens", "thread_replies",
                                                        "broadcast_replies"};
// triggers_shape tests the type of these three by name, so a key added here also needs a type test
// there.
constexpr std::array<std::string_view, 3> kTriggerKeys{"mentions", "keywords", "all_messages"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Signed, unsigned and floating values are separate types in nlohmann::json and share the default,
// so 3 and 3.5 are both called a number.
const char* type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "number";
  }
}

class Reporter {
 public:
  explicit Reporter(ValidationReport& r) : r_(r) {}
  void error(std::string m) { r_.issues.push_back({Severity::Error, std::move(m)}); }
  void warning(std::string m) { r_.issues.push_back({Severity::Warning, std::move(m)}); }

 private:
  // Held by reference: the report has to outlive the Reporter, which is why validate_pack declares
  // it first.
  ValidationReport& r_;
};

// A file under the pack root, read with the loader's rules; nothing when it
// is missing, escapes the root or cannot be read.
std::optional<std::string> read_inside(const fs::path& root, std::string_view rel) {
  auto path = pack::safe_resolve(root, rel);
  if (!path) return std::nullopt;
  auto text = pack::read_bounded_file(*path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Missing, unreadable, malformed and non-object manifests give the same empty result, so callers
// can use find and items without testing the type.
std::optional<json> manifest_document(const fs::path& root) {
  auto text = read_inside(root, ".plugin/plugin.json");
  if (!text) return std::nullopt;
  auto doc = platform::json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// The default triggers member: "triggers", or "respond_to" without it.
const json* default_triggers(const json& manifest) {
  auto defaults = manifest.find("defaults");
  if (defaults == manifest.end() || !defaults->is_object()) return nullptr;
  auto t = defaults->find("triggers");
  // Presence decides, not the value: "triggers": null still wins over a "respond_to" object, and
  // triggers_shape then reports the null. The returned pointer aims into the manifest, which must
  // stay alive and unchanged while it is used.
  if (t == defaults->end()) t = defaults->find("respond_to");
  return t == defaults->end() ? nullptr : &*t;
}

void unknown_keys(const json& manifest, Reporter& report) {
  // Object members come in ascending byte order of their keys.
  for (const auto& [key, _] : manifest.items())
    if (!listed(kManifestKeys, key)) report.warning("plugin.json unknown key \"" + key + "\"");
  // The walk goes inwards level by level and stops at the first level that is no object, since
  // items() on a scalar would yield that scalar under an empty key.
  auto defaults = manifest.find("defaults");
  if (defaults == manifest.end() || !defaults->is_object()) return;
  for (const auto& [key, _] : defaults->items())
    if (!listed(kDefaultsKeys, key)) report.warning("plugin.json defaults: unknown key \"" + key + "\"");
  const json* triggers = default_triggers(manifest);
  if (triggers == nullptr || !triggers->is_object()) return;
  for (const auto& [key, _] : triggers->items())
    if (!listed(kTriggerKeys, key)) report.warning("plugin.json defaults.triggers: unknown key \"" + key + "\"");
}

void triggers_shape(const json& manifest, Reporter& report) {
  const json* t = default_triggers(manifest);
  if (t == nullptr) return;
  // Names triggers even when the value came from "respond_to".
  const std::string label = "defaults.triggers";
  if (!t->is_object()) {
    report.error(label + ": expected object, got " + type_name(*t));
    return;
  }
  // A null member counts as present here, so "mentions": null is an error and not the same as
  // leaving it out.
  if (auto m = t->find("mentions"); m != t->end() && !m->is_boolean())
    report.error(label + ".mentions: expected bool, got " + type_name(*m));
  if (auto k = t->find("keywords"); k != t->end()) {
    if (k->is_array()) {
      // Each bad element gets its own error: ["a", 1] gives one for keywords[1], "expected string,
      // got number".
      for (std::size_t i = 0; i < k->size(); ++i)
        if (!(*k)[i].is_string())
          report.error(label + ".keywords[" + std::to_string(i) + "]: expected string, got " + type_name((*k)[i]));
    } else {
      report.error(label + ".keywords: expected array, got " + type_name(*k));
    }
  }
  if (auto a = t->find("all_messages"); a != t->end() && !a->is_boolean())
    report.error(label + ".all_messages: expected bool, got " + type_name(*a));
}

// The name a persona's skills entry points at: its last component.
std::optional<std::string> skill_name(std::string_view entry) {
  // An absolute entry or one that climbs is never followed.
  if (entry.starts_with('/')) return std::nullopt;
  std::string_view last;
  // The test is <= so that an empty entry gets one pass and a trailing slash ends on an empty
  // part, which is ignored: "skills/review/" gives "review".
  for (std::size_t start = 0; start <= entry.size();) {
    const std::size_t slash = std::min(entry.find('/', start), entry.size());
    const std::string_view part = entry.substr(start, slash - start);
    // One ".." refuses the whole entry, even if later components would lead back inside.
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") last = part;
    start = slash + 1;
  }
  return std::string(last.empty() ? entry : last);
}

void skill_names(const fs::path& root, const pack::LoadedPack& loaded, Reporter& report) {
  // A vector, not a set, keeps first-seen order: personas' entries first, then the remaining
  // folders. Issues come out in that order.
  std::vector<std::string> names;
  auto add = [&](std::string name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  };
  std::error_code ec;
  for (const auto& p : loaded.personas) {
    for (const auto& entry : p.skills) {
      auto name = skill_name(entry);
      if (!name) continue;
      // Just the last component is used, so an entry is looked up directly under skills/ whatever
      // folders it was written with.
      auto path = pack::safe_resolve(root, "skills/" + *name);
      if (path && fs::is_directory(*path, ec)) add(std::move(*name));
    }
  }
  if (auto skills = pack::safe_resolve(root, "skills"); skills && fs::is_directory(*skills, ec)) {
    // The error_code forms keep a failing read from throwing; an error ends the loop and the names
    // gathered so far are still checked.
    for (fs::directory_iterator it(*skills, ec), end; !ec && it != end; it.increment(ec)) {
      // symlink_status does not follow links, so this scan passes over a symbolic link to a
      // directory.
      if (it->symlink_status(ec).type() == fs::file_type::directory) add(it->path().filename().native());
    }
  }
  for (const std::string& name : names) {
    auto text = read_inside(root, "skills/" + name + "/SKILL.md");
    if (!text) continue;
    const std::string skill = platform::utf8::as_written(*text);
    auto split = persona::split_frontmatter(skill);
    if (!split) continue;
    auto doc = platform::yaml::parse(split->frontmatter);
    // A frontmatter that does not read passes silently, unless it holds a
    // character YAML does not allow: that skill's text is not what anyone
    // wrote, and would be read differently by every reader.
    if (!doc) {
      if (auto bad = platform::yaml::character_error(split->frontmatter))
        report.error("skill " + pack::display(fs::path("skills") / name) + ": " +
                     persona::PersonaError::yaml(bad->message()).message());
      continue;
    }
    // A frontmatter that is no mapping or repeats a key is passed over silently, as there is no
    // single name to compare.
    if (!doc->is_mapping() || platform::yaml::find_duplicate(*doc)) continue;
    for (const auto& pair : doc->members) {
      if (!pair.key.is_scalar() || pair.key.text != "name") continue;
      const auto& v = pair.value;
      // An unquoted name such as 123 resolves to a number and ends the check for this skill
      // without a warning.
      if (!v.is_scalar() || v.resolve().type != platform::yaml::Scalar::Type::string) break;
      // The comparison uses the raw bytes; decode_lossy serves the message alone, since a
      // directory name need not be valid UTF-8.
      if (v.text != name) {
        report.warning("skill " + pack::display(fs::path("skills") / name) + ": name \"" + v.text +
                       "\" differs from directory name \"" + platform::utf8::decode_lossy(name) + "\"");
      }
      break;
    }
  }
}

}  // namespace

bool ValidationReport::has_errors() const {
  return std::any_of(issues.begin(), issues.end(), [](const auto& i) { return i.severity == Severity::Error; });
}
bool ValidationReport::has_warnings() const {
  return std::any_of(issues.begin(), issues.end(), [](const auto& i) { return i.severity == Severity::Warning; });
}

ValidationReport validate_pack(const fs::path& dir) {
  ValidationReport out;
  Reporter report(out);
  auto loaded = pack::load_pack(dir);
  if (!loaded) {
    report.error("pack failed to load: " + loaded.error().message());
    return out;
  }
  // The manifest and skill checks resolve paths against this canonical form, not against dir as
  // passed in.
  auto root = pack::canonical_root(dir);
  if (!root) return out;

  // No return here: an empty pack still gets its manifest and skill checks.
  if (loaded->personas.empty()) report.error("pack contains zero personas");
  std::set<std::string, std::less<>> seen;
  for (const auto& p : loaded->personas) {
    // The first use of a name inserts it and later ones fail, so a name used three times gives two
    // errors. The three tests are independent, and one name can fail them all.
    if (!seen.insert(p.name).second) report.error(resolve::duplicate_name_text(p.name));
    const std::size_t chars = platform::utf8::count_chars(p.name);
    if (chars > resolve::MAX_PERSONA_NAME_LEN) report.error(resolve::too_long_text(p.name, chars));
    if (!resolve::name_has_valid_chars(p.name)) report.error(resolve::invalid_chars_text(p.name));
  }

  // Separate passes, each reading the manifest afresh, put the unknown-key warnings ahead of the
  // trigger type errors.
  if (auto manifest = manifest_document(*root)) unknown_keys(*manifest, report);
  if (auto manifest = manifest_document(*root)) triggers_shape(*manifest, report);
  skill_names(*root, *loaded, report);
  return out;
}

}  // namespace tw_persona::validate
