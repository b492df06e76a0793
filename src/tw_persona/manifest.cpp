/*
 * Decodes manifest text into a RawManifest and turns the pack defaults back into JSON. The
 * decoders are function-local statics built on first use and nested: the manifest's holds those
 * for the engines and the defaults, and the defaults' holds the one for the triggers.
 * `parse_manifest` runs the outermost, then tests the required members itself, which is why those
 * are decoded as optional. `defaults_to_json` takes the decoded defaults on to the form that the
 * merge with a persona reads.
 */
#include "tw_persona/manifest.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "platform/json/json_decode.hpp"
#include "platform/json/json_positional.hpp"
#include "platform/utf8.hpp"

namespace tw_persona::manifest {
namespace {

namespace pj = platform::json;

// A record decoder that also takes the record as an array of its values in
// member order. Fewer values leave the rest absent; more are refused.
template <class T>
auto record(const pj::Struct<T>& object, std::vector<std::string_view> names) {
  // `object` is captured by reference, so it must outlive the returned decoder; the callers below
  // pass a function-local static. The names are owned by the lambda.
  return [&object, names = std::move(names)](const pj::Node& n, const pj::Context& c) -> pj::Result<T> {
    if (!n.is_array() || n.incomplete()) return object.decode(n, c);
    if (n.items().size() > names.size()) {
      // The error points at the array's end and carries both counts: two items for `Engines`,
      // which has one name, report length 2 against "with 1 elements".
      return std::unexpected(c.error_at(
          n.end(), pj::text::invalid_length(n.items().size(), object.expecting() + " with " +
                                                                  std::to_string(names.size()) + " elements")));
    }
    // Items pair with names by position: `[true, ["a"]]` read as a `RespondTo` gives mentions and
    // keywords and leaves `all_messages` absent.
    return object.decode(pj::object_of_items(n, names), c);
  };
}

const auto& respond_to_decoder() {
  using persona::RespondTo;
  static const auto object = pj::Struct<RespondTo>("RespondTo")
                                 .field("mentions", &RespondTo::mentions)
                                 .field_or_default("keywords", &RespondTo::keywords)
                                 .field("all_messages", &RespondTo::all_messages);
  // The order of the names is the array form's format. Moving one changes what existing arrays
  // mean, while the order of the `field` calls above does not set it.
  static const auto d = record(object, {"mentions", "keywords", "all_messages"});
  return d;
}

const auto& engines_decoder() {
  static const auto object = pj::Struct<Engines>("Engines").field("tw", &Engines::tw);
  static const auto d = record(object, {"tw"});
  return d;
}

const auto& defaults_decoder() {
  using D = BehavioralDefaults;
  static const auto object = pj::Struct<D>("BehavioralDefaults")
                                 .field("model", &D::model)
                                 .field("temperature", &D::temperature)
                                 .field("max_context_tokens", &D::max_context_tokens)
                                 .field("subscribe", &D::subscribe)
                                 .field("triggers", &D::triggers, pj::optional_of(respond_to_decoder()))
                                 .alias("respond_to")
                                 .field("thread_replies", &D::thread_replies)
                                 .field("broadcast_replies", &D::broadcast_replies);
  // The alias "respond_to" works only in the object form; in an array the fifth value is the
  // triggers.
  static const auto d = record(object, {"model", "temperature", "max_context_tokens", "subscribe", "triggers",
                                        "thread_replies", "broadcast_replies"});
  return d;
}

const auto& manifest_decoder() {
  using M = RawManifest;
  static const auto object = pj::Struct<M>("RawManifest")
                                 .field("id", &M::id)
                                 .field("name", &M::name)
                                 .field("version", &M::version)
                                 .field("description", &M::description)
                                 .field("author", &M::author)
                                 .field("license", &M::license)
                                 .field("homepage", &M::homepage)
                                 .field_or_default("keywords", &M::keywords)
                                 .field("engines", &M::engines, pj::optional_of(engines_decoder()))
                                 .field_or_default("personas", &M::personas)
                                 .field("pack_instructions", &M::pack_instructions)
                                 .field("mcp_config", &M::mcp_config)
                                 .field("hooks_config", &M::hooks_config)
                                 .field("defaults", &M::defaults, pj::optional_of(defaults_decoder()));
  // A new member's name belongs at the end, or the later values of manifests written as arrays
  // shift to other members.
  static const auto d =
      record(object, {"id", "name", "version", "description", "author", "license", "homepage", "keywords", "engines",
                      "personas", "pack_instructions", "mcp_config", "hooks_config", "defaults"});
  return d;
}

}  // namespace

// `load_pack` puts this text behind its own prefix, so an absent id reads "failed to parse
// manifest: missing required field: id".
std::string ManifestError::message() const {
  switch (kind_) {
    case Kind::Io: return "failed to read file: " + detail_;
    case Kind::Json: return "failed to parse JSON: " + detail_;
    case Kind::MissingField: return "missing required field: " + detail_;
  }
  return detail_;
}

std::expected<RawManifest, ManifestError> parse_manifest(std::string_view text) {
  auto m = pj::decode_text(text, manifest_decoder());
  if (!m) return std::unexpected(ManifestError::json(m.error().message()));
  // Pointers into `m`, so nothing is copied; they hold only while `m` is neither moved nor
  // changed. The array's order decides which member is reported first.
  const std::array<std::pair<const char*, const std::optional<std::string>*>, 3> required{
      {{"id", &m->id}, {"name", &m->name}, {"version", &m->version}}};
  // Absence is tested for all three before blankness: an empty id together with no version reports
  // "version", not "id (empty)". The next loop relies on this one when it dereferences each value.
  for (const auto& [key, value] : required)
    if (!*value) return std::unexpected(ManifestError::missing_field(key));
  for (const auto& [key, value] : required)
    if (platform::utf8::trim(**value).empty())
      return std::unexpected(ManifestError::missing_field(std::string(key) + " (empty)"));
  return std::move(*m);
}

// Each test asks whether the member is set, not whether it is true, so `thread_replies` set to
// false is written and can override the built-in true. Unset members leave no key, and with none
// set the result is an empty object.
nlohmann::json defaults_to_json(const BehavioralDefaults& d) {
  nlohmann::json out = nlohmann::json::object();
  if (d.model) out["model"] = *d.model;
  if (d.temperature) out["temperature"] = *d.temperature;
  // Stays an unsigned JSON number, the only number kind `resolve_persona_config` takes for this
  // member.
  if (d.max_context_tokens) out["max_context_tokens"] = *d.max_context_tokens;
  if (d.subscribe) out["subscribe"] = *d.subscribe;
  if (d.triggers) out["triggers"] = persona::to_json(*d.triggers);
  if (d.thread_replies) out["thread_replies"] = *d.thread_replies;
  if (d.broadcast_replies) out["broadcast_replies"] = *d.broadcast_replies;
  return out;
}

}  // namespace tw_persona::manifest
