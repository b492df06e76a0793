/*
 * Turns the text of a persona file into a checked PersonaConfig, and writes such configs as JSON.
 * parse_persona_md normalises the text, splits header from body, checks both sizes, parses the
 * YAML and hands the tree to frontmatter, which refuses repeated keys and then fills a Header
 * through a Record. A Record is a table of fields, pairing names with a setter that into builds
 * from a target and a reader function. Failures travel up as std::expected: YAML errors with a
 * mark inside the header, PersonaError from the two public parsing functions.
 */
#include "tw_persona/persona.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>

#include "platform/json/json_decode.hpp"
#include "platform/utf8.hpp"
#include "platform/utf8_files.hpp"
#include "platform/yaml/yaml.hpp"
#include "platform/yaml/yaml_decode.hpp"

namespace tw_persona::persona {
namespace {

namespace jt = platform::json::text;
using platform::yaml::is_absent;
using platform::yaml::Kind;
using platform::yaml::Node;
using platform::yaml::Pair;
using platform::yaml::Scalar;

template <class T>
using R = std::expected<T, platform::yaml::Error>;

// Ties the message to the mark of the node concerned, so the error carries its place.
platform::yaml::Error fault(const Node& at, std::string detail) { return platform::yaml::Error(std::move(detail), at.mark); }

using platform::yaml::type_error;

// A text field takes any scalar as written: a version 1.0 stays "1.0".
R<std::string> text(const Node& n) {
  if (n.is_scalar()) return n.text;
  return std::unexpected(type_error(n, "a string"));
}

// Takes a sequence only, so `skills: git` fails where `skills: [git]` gives one entry. The first
// item that cannot be read ends the whole read with its own error.
R<std::vector<std::string>> texts(const Node& n) {
  if (!n.is_sequence()) return std::unexpected(type_error(n, "a sequence"));
  std::vector<std::string> out;
  for (const Node& item : n.items) {
    auto t = text(item);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

// A finite number: a value past a double's range (1e309) or written as
// .inf or .nan has no meaning here and no JSON form.
R<double> number(const Node& n) {
  if (n.is_scalar()) {
    const Scalar s = n.resolve();
    if (s.type == Scalar::Type::floating && !std::isfinite(s.float_value)) {
      // .inf and .nan are written so; 1e309 is a finite text past the range.
      const bool written_so = n.text.find_first_of("nN") != std::string::npos;
      return std::unexpected(fault(n, written_so ? jt::invalid_value(platform::json::Unexpected::of_float(s.float_value),
                                                                     "a finite f64")
                                                 : std::string("number out of range")));
    }
    if (s.type == Scalar::Type::floating) return s.float_value;
    // Integers are accepted too, so `temperature: 1` gives 1.0; one above 2^53 may be rounded by
    // the cast.
    if (s.type == Scalar::Type::unsigned_integer) return static_cast<double>(s.unsigned_value);
    if (s.type == Scalar::Type::signed_integer) return static_cast<double>(s.signed_value);
  }
  return std::unexpected(type_error(n, "f64"));
}

R<std::map<std::string, std::string>> text_map(const Node& n) {
  if (!n.is_mapping()) return std::unexpected(type_error(n, "a map"));
  std::map<std::string, std::string> out;
  for (const Pair& p : n.members) {
    auto k = text(p.key);
    if (!k) return std::unexpected(k.error());
    auto v = text(p.value);
    if (!v) return std::unexpected(v.error());
    // A later equal key would replace the earlier value, but frontmatter runs refuse_repeated_keys
    // over the whole header before any map is read.
    out.insert_or_assign(std::move(*k), std::move(*v));
  }
  return out;
}

// One record read from a mapping, or from a sequence holding its values in
// field order. Each field is a list of names (the first one is reported);
// a null value of an optional field counts as absent.
class Record {
 public:
  using Setter = std::function<R<void>(const Node&)>;
  // The names are views and must outlive the record; the callers here pass string literals.
  struct Field {
    std::vector<std::string_view> names;
    Setter set;
    bool required = false;
  };

  // A closed record fails on a key it does not know, an open one skips it. The flag matters for
  // mappings only, since a sequence has no keys.
  Record(std::string_view name, bool closed) : expecting_("struct " + std::string(name)), closed_(closed) {}

  // The order of these calls is the positional order of the sequence form, so a field inserted in
  // the middle shifts the meaning of the values after it.
  Record& field(std::vector<std::string_view> names, Setter set, bool required = false) {
    fields_.push_back({std::move(names), std::move(set), required});
    return *this;
  }

  // Setters write straight into the caller's targets as values are met, so a failure part way
  // leaves earlier targets filled; the callers here then drop the whole result. By position,
  // `triggers: [true, [hi], false]` reads as mentions true, keywords hi, all_messages false. A
  // shorter sequence leaves the trailing fields unseen, which is an error only for required ones.
  R<void> read(const Node& n) const {
    std::vector<bool> seen(fields_.size(), false);
    auto take = [&](std::size_t i, const Node& at, const Node& value) -> R<void> {
      // Aliases share one slot, so a header with both `triggers` and `respond_to` fails here,
      // reported as `triggers`, although the two keys differ.
      if (seen[i]) return std::unexpected(fault(at, jt::duplicate_field(fields_[i].names.front())));
      seen[i] = true;
      // The slot is marked before this test, so a null still counts as the field's one appearance.
      // Skipping the setter leaves the target at its default; a null in a required field does go
      // to the setter, which decides whether to take it.
      if (!fields_[i].required && is_absent(value)) return {};
      return fields_[i].set(value);
    };
    if (n.is_sequence()) {
      // Must come before the loop, which uses the item's index as the field's index with no bound
      // of its own.
      if (n.items.size() > fields_.size())
        return std::unexpected(fault(n, jt::invalid_length(n.items.size(), expecting_ + " with " +
                                                                            std::to_string(fields_.size()) +
                                                                            " elements")));
      for (std::size_t i = 0; i < n.items.size(); ++i)
        if (auto r = take(i, n.items[i], n.items[i]); !r) return r;
    } else if (n.is_mapping()) {
      for (const Pair& p : n.members) {
        const std::size_t i = find(p.key);
        if (i == kNone) {
          if (closed_) return std::unexpected(fault(p.key, jt::unknown_field(key_text(p.key), all_names())));
          continue;
        }
        if (auto r = take(i, p.key, p.value); !r) return r;
      }
    } else {
      return std::unexpected(type_error(n, expecting_));
    }
    // Looks at `seen`, not at the targets: a plain string target cannot tell an absent value from
    // an empty one.
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i].required && !seen[i]) return std::unexpected(fault(n, jt::missing_field(fields_[i].names.front())));
    return {};
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  static std::string_view key_text(const Node& key) { return key.is_scalar() ? std::string_view(key.text) : "null"; }
  std::size_t find(const Node& key) const {
    // A key that is not a scalar matches no field: an open record skips it, a closed one reports
    // it as `null` through key_text.
    if (!key.is_scalar()) return kNone;
    for (std::size_t i = 0; i < fields_.size(); ++i)
      for (auto name : fields_[i].names)
        if (name == key.text) return i;
    return kNone;
  }
  std::vector<std::string_view> all_names() const {
    std::vector<std::string_view> out;
    for (const auto& f : fields_) out.insert(out.end(), f.names.begin(), f.names.end());
    return out;
  }

  std::string expecting_;
  bool closed_;
  std::vector<Field> fields_;
};

// Joins a reader to a target. The value is assigned only after a successful read, so a failed one
// leaves the target alone. The target is held by reference and must outlive the setter; here each
// record is a temporary in the function that owns the target.
template <class T, class F>
Record::Setter into(T& target, F read) {
  return [&target, read](const Node& n) -> R<void> {
    auto v = read(n);
    if (!v) return std::unexpected(v.error());
    target = std::move(*v);
    return {};
  };
}

// Open, so unknown keys are skipped. An empty mapping still yields a value, so the persona's
// triggers become set with both flags unset.
R<RespondTo> respond_to(const Node& n) {
  RespondTo out;
  auto r = Record("RespondTo", false)
               .field({"mentions"}, into(out.mentions, platform::yaml::as_boolean))
               .field({"keywords"}, into(out.keywords, texts))
               .field({"all_messages"}, into(out.all_messages, platform::yaml::as_boolean))
               .read(n);
  if (!r) return std::unexpected(r.error());
  return out;
}

// Closed, so a misspelt `on_strat` fails instead of being dropped without a word.
R<Hooks> hooks(const Node& n) {
  Hooks out;
  auto r = Record("Hooks", true)
               .field({"on_start"}, into(out.on_start, text))
               .field({"on_stop"}, into(out.on_stop, text))
               .field({"on_message"}, into(out.on_message, text))
               .read(n);
  if (!r) return std::unexpected(r.error());
  return out;
}

// A missing name or command fails inside the record, and so reaches the caller as a Yaml error,
// not as the MissingField kind.
R<McpServerConfig> mcp_server(const Node& n) {
  McpServerConfig out;
  auto r = Record("McpServerConfig", false)
               .field({"name"}, into(out.name, text), true)
               .field({"command"}, into(out.command, text), true)
               .field({"args"}, into(out.args, texts))
               .field({"env"}, into(out.env, text_map))
               .read(n);
  if (!r) return std::unexpected(r.error());
  return out;
}

// Names are not compared, so two entries with the same name both stay, in file order.
R<std::vector<McpServerConfig>> mcp_servers(const Node& n) {
  if (!n.is_sequence()) return std::unexpected(type_error(n, "a sequence"));
  std::vector<McpServerConfig> out;
  for (const Node& item : n.items) {
    auto s = mcp_server(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Where a repeated key sits, as a person finds it in the file: keys joined
// with ".", a list entry by its `name` when it has one, else by its place.
void append_step(std::string& path, std::string_view step, bool place) {
  if (!path.empty() && !place) path += '.';
  path += step;
}

std::string key_label(const Node& key) {
  return key.is_scalar() ? key.text : key.is_null() ? std::string("null") : std::string("?");
}

std::string entry_label(const Node& item, std::size_t index) {
  if (item.is_mapping())
    for (const Pair& p : item.members)
      if (p.key.is_scalar() && p.key.text == "name" && p.value.is_scalar()) return p.value.text;
  return "[" + std::to_string(index) + "]";
}

// Depth-first search that builds the path as it descends and leaves it complete when the target is
// found. With A given twice in the env of a server named git, the result is
// `mcp_servers.git.env.A`; without a name it is `mcp_servers[0].env.A`, as a place is joined
// without a dot.
bool path_to(const Node& n, const Pair* target, std::string& path) {
  const std::size_t mark = path.size();
  if (n.is_mapping()) {
    for (const Pair& p : n.members) {
      append_step(path, key_label(p.key), false);
      // Compared by address, because two pairs with the same key look alike. Keys are searched as
      // well, since a YAML key may itself be a mapping.
      if (&p == target || path_to(p.key, target, path) || path_to(p.value, target, path)) return true;
      // Drops this step before the next sibling is tried; otherwise the labels of failed branches
      // would pile up in the path.
      path.resize(mark);
    }
  } else if (n.is_sequence()) {
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      const std::string label = entry_label(n.items[i], i);
      append_step(path, label, label.starts_with('['));
      if (path_to(n.items[i], target, path)) return true;
      path.resize(mark);
    }
  }
  return false;
}

// A key given twice in the header or in any mapping inside it, known to
// the record or not (an MCP server's `env` included): the first one in the
// file, named by its path.
R<void> refuse_repeated_keys(const Node& root) {
  const Pair* repeated = platform::yaml::find_duplicate(root);
  if (!repeated) return {};
  std::string path;
  path_to(root, repeated, path);
  return std::unexpected(fault(repeated->key, jt::duplicate_field(path)));
}

// The header as read; the three required texts are checked afterwards.
struct Header {
  PersonaConfig config;
  // Optional so that an absent text differs from an empty one, which the plain strings in
  // PersonaConfig cannot show.
  std::optional<std::string> name, display_name, description;
};

R<Header> frontmatter(const Node& n) {
  // Must run before the record, which notices repeats of its own fields only; one among the
  // unknown keys that an open record skips would otherwise pass.
  if (auto r = refuse_repeated_keys(n); !r) return std::unexpected(r.error());
  Header h;
  PersonaConfig& out = h.config;
  auto& name = h.name;
  auto& display_name = h.display_name;
  auto& description = h.description;
  // No field is marked required here: a missing or null `name` leaves its optional empty, and
  // parse_persona_md reports it as MissingField instead of as a YAML error.
  auto r = Record("Frontmatter", true)
               .field({"name"}, into(name, text))
               .field({"display_name"}, into(display_name, text))
               .field({"avatar"}, into(out.avatar, text))
               .field({"description"}, into(description, text))
               .field({"version"}, into(out.version, text))
               .field({"author"}, into(out.author, text))
               .field({"skills"}, into(out.skills, texts))
               .field({"mcp_servers"}, into(out.mcp_servers, mcp_servers))
               .field({"subscribe"}, into(out.subscribe, texts))
               .field({"triggers", "respond_to"}, into(out.triggers, respond_to))
               .field({"model"}, into(out.model, text))
               .field({"runtime"}, into(out.runtime, text))
               .field({"temperature"}, into(out.temperature, number))
               .field({"max_context_tokens"}, into(out.max_context_tokens, platform::yaml::as_u64))
               .field({"thread_replies"}, into(out.thread_replies, platform::yaml::as_boolean))
               .field({"broadcast_replies"}, into(out.broadcast_replies, platform::yaml::as_boolean))
               .field({"hooks"}, into(out.hooks, hooks))
               .read(n);
  if (!r) return std::unexpected(r.error());
  return h;
}

}  // namespace

std::string PersonaError::message() const {
  switch (kind_) {
    case Kind::MissingDelimiters: return "missing `---` frontmatter delimiters";
    case Kind::FrontmatterTooLarge: return "frontmatter exceeds " + std::to_string(MAX_FRONTMATTER_BYTES) + " bytes";
    case Kind::BodyTooLarge: return "body exceeds " + std::to_string(MAX_BODY_BYTES) + " bytes";
    case Kind::Yaml: return "failed to parse YAML frontmatter: " + detail_;
    case Kind::MissingField: return "missing required field: " + detail_;
  }
  return detail_;
}

// For "---\nname: a\n---\nHi", `rest` starts at offset 4, the closing "\n---" is found at 7 in it,
// and the result is the header "name: a" and the body "Hi". The line end before the closing dashes
// belongs to neither part.
std::expected<Split, PersonaError> split_frontmatter(std::string_view text) {
  if (!text.starts_with("---")) return std::unexpected(PersonaError::missing_delimiters());
  std::size_t open = 3;
  if (text.substr(3).starts_with("\r\n")) {
    open = 5;
  } else if (text.substr(3).starts_with("\n")) {
    open = 4;
  } else {
    return std::unexpected(PersonaError::missing_delimiters());
  }
  const std::string_view rest = text.substr(open);
  for (std::size_t e = rest.find("\n---"); e != std::string_view::npos; e = rest.find("\n---", e + 4)) {
    const std::size_t after = e + 4;
    // The closing line must be exactly three dashes, ending the text or followed by a line end. A
    // line such as `----` or `--- x` is passed over and the search goes on behind it.
    if (after != rest.size() && rest[after] != '\r' && rest[after] != '\n') continue;
    std::string_view body = rest.substr(after);
    // Takes off one line end only, so a blank line after the delimiter stays in the prompt.
    if (body.starts_with("\r\n")) {
      body.remove_prefix(2);
    } else if (body.starts_with("\n")) {
      body.remove_prefix(1);
    }
    return Split{rest.substr(0, e), body};
  }
  return std::unexpected(PersonaError::missing_delimiters());
}

std::expected<PersonaConfig, PersonaError> parse_persona_md(std::string_view file_text) {
  // Read as its author wrote it, in whatever editor: a prompt saved by
  // Notepad must not reach the model with a byte-order mark and a CR before
  // every line feed, nor a file of CR line ends be taken for one line.
  const std::string text = platform::utf8::as_written(file_text);
  auto split = split_frontmatter(text);
  if (!split) return std::unexpected(split.error());
  // Both limits count bytes of the normalised text and are inclusive. They are checked before the
  // YAML parser runs, so it never gets an oversized header.
  if (split->frontmatter.size() > MAX_FRONTMATTER_BYTES) return std::unexpected(PersonaError::frontmatter_too_large());
  if (split->body.size() > MAX_BODY_BYTES) return std::unexpected(PersonaError::body_too_large());
  auto doc = platform::yaml::parse(split->frontmatter);
  if (!doc) return std::unexpected(PersonaError::yaml(doc.error().message()));
  auto header = frontmatter(*doc);
  if (!header) return std::unexpected(PersonaError::yaml(header.error().message()));
  const std::pair<std::string_view, std::optional<std::string>*> required[] = {
      {"name", &header->name}, {"display_name", &header->display_name}, {"description", &header->description}};
  // Absence is checked for all three before emptiness for any: with a blank name and no
  // description, the error names `description`.
  for (const auto& [key, value] : required)
    if (!*value) return std::unexpected(PersonaError::missing_field(std::string(key)));
  // Trimming serves this test only; the value is stored with its outer spaces.
  for (const auto& [key, value] : required)
    if (platform::utf8::trim(**value).empty())
      return std::unexpected(PersonaError::missing_field(std::string(key) + " (empty)"));
  PersonaConfig& out = header->config;
  out.name = std::move(*header->name);
  out.display_name = std::move(*header->display_name);
  out.description = std::move(*header->description);
  // A copy is needed, because the body is a view into the local `text`, which is gone after the
  // return.
  out.prompt = std::string(split->body);
  // `out` is a reference into the header, so without the move the whole config would be copied.
  return std::move(out);
}

// An unset flag is left out rather than written as false, while `keywords` is written even when
// empty.
nlohmann::json to_json(const RespondTo& r) {
  nlohmann::json out = nlohmann::json::object();
  if (r.mentions) out["mentions"] = *r.mentions;
  out["keywords"] = r.keywords;
  if (r.all_messages) out["all_messages"] = *r.all_messages;
  return out;
}

nlohmann::json to_json(const McpServerConfig& s) {
  return {{"name", s.name}, {"command", s.command}, {"args", s.args}, {"env", s.env}};
}

nlohmann::json to_json(const Hooks& h) {
  nlohmann::json out = nlohmann::json::object();
  if (h.on_start) out["on_start"] = *h.on_start;
  if (h.on_stop) out["on_stop"] = *h.on_stop;
  if (h.on_message) out["on_message"] = *h.on_message;
  return out;
}

// Unset optionals are left out, so a reader can tell them from set ones: an empty `subscribe` list
// gives [], an absent one gives no key. `skills` and `mcp_servers` have no unset state and are
// always written.
nlohmann::json to_json(const PersonaConfig& p) {
  nlohmann::json out = nlohmann::json::object();
  out["name"] = p.name;
  out["display_name"] = p.display_name;
  if (p.avatar) out["avatar"] = *p.avatar;
  out["description"] = p.description;
  if (p.version) out["version"] = *p.version;
  if (p.author) out["author"] = *p.author;
  out["skills"] = p.skills;
  // Starts as an array so that a persona without servers gives [] and not null.
  nlohmann::json servers = nlohmann::json::array();
  for (const auto& s : p.mcp_servers) servers.push_back(to_json(s));
  out["mcp_servers"] = std::move(servers);
  if (p.subscribe) out["subscribe"] = *p.subscribe;
  if (p.triggers) out["triggers"] = to_json(*p.triggers);
  if (p.model) out["model"] = *p.model;
  if (p.runtime) out["runtime"] = *p.runtime;
  // The parser here admits finite values only; the test covers a config filled in some other way.
  if (p.temperature) out["temperature"] = std::isfinite(*p.temperature) ? nlohmann::json(*p.temperature) : nlohmann::json();
  if (p.max_context_tokens) out["max_context_tokens"] = *p.max_context_tokens;
  if (p.thread_replies) out["thread_replies"] = *p.thread_replies;
  if (p.broadcast_replies) out["broadcast_replies"] = *p.broadcast_replies;
  if (p.hooks) out["hooks"] = to_json(*p.hooks);
  out["prompt"] = p.prompt;
  return out;
}

}  // namespace tw_persona::persona
