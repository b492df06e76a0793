/*
 * Reads YAML workflow definitions into typed structs, checks them and writes them as JSON.
 * parse_yaml takes the full path: a typed read with read_tree, a search for repeated keys, a
 * comparison of the raw document with the typed result through strict::check, the rules of
 * validate, and the compact text. read_yaml stops after the typed read, where unknown keys are
 * skipped and the rules of validate are not applied. The first error ends either path. Reading and
 * writing both rely on the word tables having the same order as the alternatives of the trigger
 * and action variants.
 */
#include "tw_workflow_def/schema.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <span>
#include <unordered_set>

#include "platform/json/json_decode.hpp"
#include "platform/utf8.hpp"
#include "platform/yaml/yaml.hpp"
#include "platform/yaml/yaml_decode.hpp"
#include "tw_workflow_def/duration.hpp"
#include "tw_workflow_def/strict.hpp"

namespace tw_workflow_def::schema {
namespace {

namespace jt = platform::json::text;
using platform::json::Unexpected;
using platform::yaml::is_absent;
using platform::yaml::Kind;
using platform::yaml::Node;
using platform::yaml::Pair;
using platform::yaml::Scalar;

// Indexed by the variant position of TriggerDef::on when writing and matched to the case numbers
// of read_trigger when reading. All three orders must agree, or a trigger is saved under another
// one's word.
constexpr std::array<std::string_view, 5> kTriggerWords{"message_posted", "reaction_added", "diff_posted",
                                                        "schedule", "webhook"};
// Tied in the same way to the variant order of Step::action and the case numbers of read_action.
constexpr std::array<std::string_view, 7> kActionWords{"send_message",     "send_dm", "set_channel_topic",
                                                       "add_reaction",     "call_webhook",
                                                       "request_approval", "delay"};

// ---------------------------------------------------------------- reading

DefinitionError fault(const Node& at, std::string detail) {
  // The node's mark gives the error its place in the text. Callers pass the repeated key for a
  // duplicate and the whole mapping for a missing field, which has no node of its own.
  return DefinitionError::yaml(platform::yaml::Error(std::move(detail), at.mark).message());
}

DefinitionError type_fault(const Node& n, std::string_view expected) {
  return DefinitionError::yaml(platform::yaml::type_error(n, expected).message());
}

// The key's text when it names a field: a scalar that reads as a string.
std::optional<std::string_view> key_name(const Node& key) {
  if (!key.is_scalar() || key.has_custom_tag()) return std::nullopt;
  // Only plain keys are resolved: an unquoted true or 1 names no field, while a quoted key is text
  // whatever it looks like. The returned view points into the node and lives as long as the tree.
  if (key.style == platform::yaml::Style::plain && key.resolve().type != Scalar::Type::string) return std::nullopt;
  return std::string_view(key.text);
}

// Text read straight from the document: any scalar gives its text.
Result<std::string> any_text(const Node& n) {
  if (is_absent(n)) return std::string();
  // Returns the text as written and not the resolved value, so a name of 007 stays "007".
  if (n.is_scalar()) return n.text;
  return std::unexpected(type_fault(n, "a string"));
}
Result<std::optional<std::string>> any_text_opt(const Node& n) {
  if (is_absent(n)) return std::optional<std::string>();
  auto t = any_text(n);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

// Text inside a trigger or an action: taken with its YAML type first, so it
// must be a string there.
Result<std::string> typed_text(const Node& n) {
  // Stricter than any_text: an unquoted 42 is accepted as a step's name but refused as a message's
  // text, where it has to be quoted.
  if (n.is_scalar() && n.resolve().type == Scalar::Type::string) return n.text;
  return std::unexpected(type_fault(n, "a string"));
}
Result<std::optional<std::string>> typed_text_opt(const Node& n) {
  // Absence is tested first because typed_text would refuse such a value as not being a string.
  if (is_absent(n)) return std::optional<std::string>();
  auto t = typed_text(n);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

Result<bool> boolean(const Node& n) {
  auto b = platform::yaml::as_boolean(n);
  if (!b) return std::unexpected(DefinitionError::yaml(b.error().message()));
  return *b;
}

Result<std::optional<std::uint64_t>> u64_opt(const Node& n) {
  if (is_absent(n)) return std::optional<std::uint64_t>();
  auto v = platform::yaml::as_u64(n);
  if (!v) return std::unexpected(DefinitionError::yaml(v.error().message()));
  return std::optional<std::uint64_t>(*v);
}

Result<std::map<std::string, std::string>> text_map(const Node& n) {
  if (!n.is_mapping()) return std::unexpected(type_fault(n, "a map"));
  std::map<std::string, std::string> out;
  for (const Pair& p : n.members) {
    auto k = typed_text(p.key);
    if (!k) return std::unexpected(k.error());
    auto v = typed_text(p.value);
    if (!v) return std::unexpected(v.error());
    // A repeated key overwrites the earlier value here. parse_yaml refuses it afterwards through
    // find_duplicate; read_yaml keeps the last one.
    out[std::move(*k)] = std::move(*v);
  }
  return out;
}

// The fields of one mapping matched against a fixed key list: each known
// key once ("duplicate field"), the rest skipped.
class Fields {
 public:
  Fields(const Node& map, std::vector<std::string_view> names) : map_(map), names_(std::move(names)) {
    // Runs parallel to names_: a null entry means the field has not been met. The mapping is held
    // by reference and must outlive this object.
    seen_.assign(names_.size(), nullptr);
  }
  // Visits the known members in document order.
  template <class F>
  Result<void> each(const std::vector<const Pair*>& members, F&& on_field) {
    // The members are passed separately from the mapping so that read_step can hand over a part of
    // them, while errors about missing fields still point at the whole.
    for (const Pair* p : members) {
      auto name = key_name(p->key);
      if (!name) continue;
      for (std::size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] != *name) continue;
        // Reported at the second key's position. Callbacks therefore run at most once per field
        // and need not handle a value already set.
        if (seen_[i]) return std::unexpected(fault(p->key, jt::duplicate_field(*name)));
        seen_[i] = &p->value;
        if (auto r = on_field(*name, p->value); !r) return r;
      }
    }
    return {};
  }
  bool has(std::string_view name) const {
    for (std::size_t i = 0; i < names_.size(); ++i)
      if (names_[i] == name) return seen_[i] != nullptr;
    return false;
  }
  Result<void> require(std::initializer_list<std::string_view> names) const {
    // Makes sense only after each has filled seen_. With several fields missing, the first in the
    // caller's list is the one reported.
    for (auto n : names)
      if (!has(n)) return std::unexpected(fault(map_, jt::missing_field(n)));
    return {};
  }

 private:
  const Node& map_;
  std::vector<std::string_view> names_;
  std::vector<const Node*> seen_;
};

// The pointers lead into map.members, so the node must not be changed while they are in use.
std::vector<const Pair*> all_members(const Node& map) {
  std::vector<const Pair*> out;
  out.reserve(map.members.size());
  for (const Pair& p : map.members) out.push_back(&p);
  return out;
}

// Leaves the enclosing function with the error. Rewrapping it in std::unexpected lets a failed
// Result<void> return from a function whose Result holds another type. The do/while makes the
// macro a single statement.
#define TW_TRY(expr)                                  \
  do {                                                \
    auto tw_try_ = (expr);                            \
    if (!tw_try_) return std::unexpected(tw_try_.error()); \
  } while (0)

template <class T>
Result<void> assign(T& target, Result<T> value) {
  // On failure the target keeps its earlier value.
  if (!value) return std::unexpected(value.error());
  target = std::move(*value);
  return {};
}

// Reads the tag member (`on` or `action`) of an internally tagged mapping:
// its index in `words`.
Result<std::size_t> read_tag(const Node& map, const std::vector<const Pair*>& members, std::string_view tag,
                             std::span<const std::string_view> words) {
  const Pair* found = nullptr;
  // The scan runs to the end even after a match, to catch a repeated tag. As it happens before any
  // other field is read, the tag may stand anywhere in the mapping.
  for (const Pair* p : members) {
    auto name = key_name(p->key);
    if (!name || *name != tag) continue;
    if (found) return std::unexpected(fault(p->key, jt::duplicate_field(tag)));
    found = p;
  }
  if (!found) return std::unexpected(fault(map, jt::missing_field(tag)));
  const Node& v = found->value;
  // An unquoted number or boolean is reported as a wrong type; a string that is not in the list is
  // reported as an unknown variant together with the allowed words.
  if (!(v.is_scalar() && v.resolve().type == Scalar::Type::string))
    return std::unexpected(type_fault(v, "variant identifier"));
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i] == v.text) return i;
  return std::unexpected(
      fault(v, jt::unknown_variant(v.text, std::vector<std::string_view>(words.begin(), words.end()))));
}

Result<TriggerDef> read_trigger(const Node& n) {
  if (!n.is_mapping()) return std::unexpected(type_fault(n, "internally tagged enum TriggerDef"));
  auto members = all_members(n);
  auto which = read_tag(n, members, "on", kTriggerWords);
  if (!which) return std::unexpected(which.error());
  TriggerDef t;
  // The numbers are positions in kTriggerWords. Keys that do not belong to the chosen trigger, and
  // "on" itself, are skipped by Fields; strict::check deals with them in parse_yaml.
  switch (*which) {
    case 0: {
      MessagePosted v;
      Fields f(n, {"filter"});
      TW_TRY(f.each(members, [&](std::string_view, const Node& x) { return assign(v.filter, typed_text_opt(x)); }));
      t.on = v;
      break;
    }
    case 1: {
      ReactionAdded v;
      Fields f(n, {"emoji", "filter"});
      TW_TRY(f.each(members, [&](std::string_view k, const Node& x) {
        return assign(k == "emoji" ? v.emoji : v.filter, typed_text_opt(x));
      }));
      t.on = v;
      break;
    }
    case 2: {
      DiffPosted v;
      Fields f(n, {"filter"});
      TW_TRY(f.each(members, [&](std::string_view, const Node& x) { return assign(v.filter, typed_text_opt(x)); }));
      t.on = v;
      break;
    }
    case 3: {
      ScheduleTrigger v;
      // All three are optional at this stage. Which combinations make sense is decided in
      // TriggerDef::schedule, so read_yaml can return a trigger that has both or neither of cron
      // and interval.
      Fields f(n, {"cron", "interval", "timezone"});
      TW_TRY(f.each(members, [&](std::string_view k, const Node& x) {
        return assign(k == "cron" ? v.cron : k == "interval" ? v.interval : v.timezone, typed_text_opt(x));
      }));
      t.on = v;
      break;
    }
    default:
      // Webhook takes no fields, so there is nothing to read or require.
      t.on = Webhook{};
      break;
  }
  return t;
}

Result<ActionDef> read_action(const Node& step, const std::vector<const Pair*>& members) {
  // step serves as the place for error messages and members as the source of fields, since the
  // step's own keys have already been taken out.
  auto which = read_tag(step, members, "action", kActionWords);
  if (!which) return std::unexpected(which.error());
  // The numbers are positions in kActionWords. Required fields are tested after the read, so a
  // wrong type in one field is reported before another that is missing.
  switch (*which) {
    case 0: {
      SendMessage v;
      Fields f(step, {"text", "channel", "reply_in_thread"});
      TW_TRY(f.each(members, [&](std::string_view k, const Node& x) -> Result<void> {
        if (k == "text") return assign(v.text, typed_text(x));
        if (k == "channel") return assign(v.channel, typed_text_opt(x));
        // Without a value the struct's default stays; the field is a plain bool and cannot record
        // absence.
        if (is_absent(x)) return {};
        return assign(v.reply_in_thread, boolean(x));
      }));
      TW_TRY(f.require({"text"}));
      return v;
    }
    case 1: {
      SendDm v;
      Fields f(step, {"to", "text"});
      TW_TRY(f.each(members, [&](std::string_view k, const Node& x) {
        return assign(k == "to" ? v.to : v.text, typed_text(x));
      }));
      TW_TRY(f.require({"to", "text"}));
      return v;
    }
    case 2: {
      SetChannelTopic v;
      Fields f(step, {"topic"});
      TW_TRY(f.each(members, [&](std::string_view, const Node& x) { return assign(v.topic, typed_text(x)); }));
      TW_TRY(f.require({"topic"}));
      return v;
    }
    case 3: {
      AddReaction v;
      Fields f(step, {"emoji"});
      TW_TRY(f.each(members, [&](std::string_view, const Node& x) { return assign(v.emoji, typed_text(x)); }));
      TW_TRY(f.require({"emoji"}));
      return v;
    }
    case 4: {
      CallWebhook v;
      Fields f(step, {"url", "method", "headers", "body"});
      TW_TRY(f.each(members, [&](std::string_view k, const Node& x) -> Result<void> {
        if (k == "url") return assign(v.url, typed_text(x));
        if (k == "method") return assign(v.method, typed_text_opt(x));
        if (k == "body") return assign(v.body, typed_text_opt(x));
        // Leaves the optional map unset, which step_json writes as null. An empty mapping, by
        // contrast, sets it and is written as {}.
        if (is_absent(x)) return {};
        auto m = text_map(x);
        if (!m) return std::unexpected(m.error());
        v.headers = std::move(*m);
        return {};
      }));
      TW_TRY(f.require({"url"}));
      return v;
    }
    case 5: {
      RequestApproval v;
      Fields f(step, {"from", "message", "timeout"});
      TW_TRY(f.each(members, [&](std::string_view k, const Node& x) -> Result<void> {
        if (k == "from") return assign(v.from, typed_text(x));
        if (k == "message") return assign(v.message, typed_text(x));
        return assign(v.timeout, typed_text_opt(x));
      }));
      TW_TRY(f.require({"from", "message"}));
      return v;
    }
    // Reached by index 6 alone, as read_tag returns no index beyond the table. The duration is
    // kept as text.
    default: {
      Delay v;
      Fields f(step, {"duration"});
      TW_TRY(f.each(members, [&](std::string_view, const Node& x) { return assign(v.duration, typed_text(x)); }));
      TW_TRY(f.require({"duration"}));
      return v;
    }
  }
}

Result<Step> read_step(const Node& n) {
  if (!n.is_mapping()) return std::unexpected(type_fault(n, "struct Step"));
  Step s;
  // A step and its action share one flat mapping. Keys of the step go to own, and the rest,
  // unknown ones included, to held, where read_action looks for "action" and its fields.
  std::vector<const Pair*> own, held;
  for (const Pair& p : n.members) {
    auto name = key_name(p.key);
    bool mine = name && (*name == "id" || *name == "name" || *name == "if" || *name == "timeout_secs");
    (mine ? own : held).push_back(&p);
  }
  Fields f(n, {"id", "name", "if", "timeout_secs"});
  // The step's own fields are read before the action, so a bad timeout_secs is reported ahead of
  // an unknown action even if it comes later in the text.
  TW_TRY(f.each(own, [&](std::string_view k, const Node& x) -> Result<void> {
    if (k == "id") return assign(s.id, any_text(x));
    if (k == "name") return assign(s.name, any_text_opt(x));
    if (k == "if") return assign(s.if_, any_text_opt(x));
    return assign(s.timeout_secs, u64_opt(x));
  }));
  // An id that is present but empty passes here and is refused by WorkflowDef::validate.
  TW_TRY(f.require({"id"}));
  auto action = read_action(n, held);
  if (!action) return std::unexpected(action.error());
  s.action = std::move(*action);
  return s;
}

Result<WorkflowDef> read_tree(const Node& root) {
  if (!root.is_mapping()) return std::unexpected(type_fault(root, "struct WorkflowDef"));
  WorkflowDef def;
  Fields f(root, {"name", "description", "trigger", "steps", "enabled"});
  TW_TRY(f.each(all_members(root), [&](std::string_view k, const Node& x) -> Result<void> {
    if (k == "name") return assign(def.name, any_text(x));
    if (k == "description") return assign(def.description, any_text_opt(x));
    if (k == "trigger") return assign(def.trigger, read_trigger(x));
    if (k == "enabled") return assign(def.enabled, boolean(x));
    // By now the key can only be "steps". Fields lets a key through once, so the loop always
    // appends to an empty list.
    if (!x.is_sequence()) return std::unexpected(type_fault(x, "a sequence"));
    for (const Node& item : x.items) {
      auto step = read_step(item);
      if (!step) return std::unexpected(step.error());
      def.steps.push_back(std::move(*step));
    }
    return {};
  }));
  TW_TRY(f.require({"name", "trigger", "steps"}));
  return def;
}

// ---------------------------------------------------------------- raw tree

// The document as a plain JSON tree; keys must be strings, numbers or
// booleans (then written as text).
Result<nlohmann::json> raw_json(const Node& n) {
  // Unlike the typed read, this keeps unknown keys, which is what lets strict::check find them. It
  // calls itself for list items and member values, and the first error in document order is
  // returned.
  switch (n.kind) {
    case Kind::null: return nlohmann::json(nullptr);
    case Kind::sequence: {
      nlohmann::json out = nlohmann::json::array();
      for (const Node& i : n.items) {
        auto v = raw_json(i);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case Kind::mapping: {
      nlohmann::json out = nlohmann::json::object();
      for (const Pair& p : n.members) {
        std::string key;
        const std::string kReason = "workflow YAML keys must be strings: ";
        // A list or mapping as a key, or one with a custom tag, has no plain text form to use as a
        // JSON key.
        if (!p.key.is_scalar() || p.key.has_custom_tag())
          return std::unexpected(DefinitionError::invalid(kReason + "key must be a string"));
        Scalar s = p.key.resolve();
        switch (s.type) {
          case Scalar::Type::null:
            return std::unexpected(DefinitionError::invalid(kReason + "key must be a string"));
          case Scalar::Type::boolean: key = s.boolean ? "true" : "false"; break;
          // The resolved number is printed, not the source text, so two spellings of one integer
          // become the same key.
          case Scalar::Type::unsigned_integer: key = std::to_string(s.unsigned_value); break;
          case Scalar::Type::signed_integer: key = std::to_string(s.signed_value); break;
          case Scalar::Type::floating:
            if (!std::isfinite(s.float_value))
              return std::unexpected(
                  DefinitionError::invalid(kReason + "float key must be finite (got NaN or +/-inf)"));
            key = jt::format_float(s.float_value);
            break;
          case Scalar::Type::string: key = s.text; break;
        }
        auto v = raw_json(p.value);
        if (!v) return v;
        // If two keys give the same text, the later value replaces the earlier.
        out[key] = std::move(*v);
      }
      return out;
    }
    // Leaves the switch for the scalar handling below.
    case Kind::scalar: break;
  }
  Scalar s = n.resolve();
  switch (s.type) {
    case Scalar::Type::null: return nlohmann::json(nullptr);
    case Scalar::Type::boolean: return nlohmann::json(s.boolean);
    case Scalar::Type::unsigned_integer: return nlohmann::json(s.unsigned_value);
    case Scalar::Type::signed_integer: return nlohmann::json(s.signed_value);
    case Scalar::Type::floating: return nlohmann::json(s.float_value);
    case Scalar::Type::string: break;
  }
  return nlohmann::json(s.text);
}

// ---------------------------------------------------------------- writing

template <class J>
J opt(const std::optional<std::string>& v) {
  // An unset value is written as null instead of being left out. The tree given to strict::check
  // thus holds the optional fields too, even those the document does not mention.
  return v ? J(*v) : J(nullptr);
}

// J decides the order of keys: nlohmann::json sorts them, while ordered_json keeps the order of
// the assignments below. Rearranging these lines therefore changes the text that to_json_text and
// parse_yaml produce.
template <class J>
J trigger_json(const TriggerDef& t) {
  J out = J::object();
  out["on"] = std::string(trigger_word(t));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // A webhook matches no branch and is written with "on" alone.
        if constexpr (std::is_same_v<T, MessagePosted> || std::is_same_v<T, DiffPosted>) {
          out["filter"] = opt<J>(v.filter);
        } else if constexpr (std::is_same_v<T, ReactionAdded>) {
          out["emoji"] = opt<J>(v.emoji);
          out["filter"] = opt<J>(v.filter);
        } else if constexpr (std::is_same_v<T, ScheduleTrigger>) {
          out["cron"] = opt<J>(v.cron);
          out["interval"] = opt<J>(v.interval);
          out["timezone"] = opt<J>(v.timezone);
        }
      },
      t.on);
  return out;
}

// Writes the step's fields and the action's fields into one flat object, the same shape that
// read_step takes apart. As in trigger_json, the order of assignments is the order in the text.
template <class J>
J step_json(const Step& s) {
  J out = J::object();
  out["id"] = s.id;
  out["name"] = opt<J>(s.name);
  out["if"] = opt<J>(s.if_);
  out["timeout_secs"] = s.timeout_secs ? J(*s.timeout_secs) : J(nullptr);
  // The variant's position picks the word, so an alternative inserted in the middle needs its word
  // at the same place in the table.
  out["action"] = std::string(kActionWords[s.action.index()]);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SendMessage>) {
          out["text"] = v.text;
          out["channel"] = opt<J>(v.channel);
          out["reply_in_thread"] = v.reply_in_thread;
        } else if constexpr (std::is_same_v<T, SendDm>) {
          out["to"] = v.to;
          out["text"] = v.text;
        } else if constexpr (std::is_same_v<T, SetChannelTopic>) {
          out["topic"] = v.topic;
        } else if constexpr (std::is_same_v<T, AddReaction>) {
          out["emoji"] = v.emoji;
        } else if constexpr (std::is_same_v<T, CallWebhook>) {
          out["url"] = v.url;
          out["method"] = opt<J>(v.method);
          // Keeps a missing headers field, null, apart from an empty one, {}. The names come out
          // sorted because they are held in a std::map.
          if (v.headers) {
            J h = J::object();
            for (const auto& [k, val] : *v.headers) h[k] = val;
            out["headers"] = std::move(h);
          } else {
            out["headers"] = nullptr;
          }
          out["body"] = opt<J>(v.body);
        } else if constexpr (std::is_same_v<T, RequestApproval>) {
          out["from"] = v.from;
          out["message"] = v.message;
          out["timeout"] = opt<J>(v.timeout);
        } else {
          // Delay is the one alternative left. A new action without its own branch would land here
          // and fail to compile unless it had a duration member.
          out["duration"] = v.duration;
        }
      },
      s.action);
  return out;
}

template <class J>
J def_json(const WorkflowDef& d) {
  J out = J::object();
  out["name"] = d.name;
  out["description"] = opt<J>(d.description);
  out["trigger"] = trigger_json<J>(d.trigger);
  J steps = J::array();
  for (const Step& s : d.steps) steps.push_back(step_json<J>(s));
  out["steps"] = std::move(steps);
  out["enabled"] = d.enabled;
  return out;
}

template <class J>
Result<std::string> dump(const J& value) {
  // nlohmann's dump throws when a string is not valid UTF-8; the catch turns that into a
  // DefinitionError so that no exception reaches callers of parse_yaml.
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(DefinitionError::invalid(e.what()));
  }
}

bool valid_step_id(std::string_view id) {
  // An empty id would pass this function, so validate tests for a blank one beforehand. Letters
  // are ASCII only, which makes the byte count equal to the character count.
  if (id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string_view trigger_word(const TriggerDef& trigger) { return kTriggerWords[trigger.on.index()]; }

Result<std::optional<TriggerSchedule>> TriggerDef::schedule() const {
  const auto* s = std::get_if<ScheduleTrigger>(&on);
  // An empty optional is a success: the trigger is simply not a schedule. Errors are kept for
  // schedule triggers whose fields do not work together.
  if (!s) return std::optional<TriggerSchedule>();
  if (!s->cron) {
    if (!s->interval)
      return std::unexpected(DefinitionError::invalid("schedule trigger requires either 'cron' or 'interval'"));
    if (s->timezone)
      return std::unexpected(DefinitionError::invalid(
          "'timezone' applies only to 'cron' schedules; an 'interval' runs the same way in every timezone"));
    // The parser's own error is dropped for one that quotes the interval and shows valid forms; an
    // overflow gets the same text.
    auto secs = parse_duration_secs(*s->interval);
    if (!secs)
      return std::unexpected(DefinitionError::invalid("invalid interval '" + *s->interval +
                                                      "': expected a duration like '30m', '1h', or '60s'"));
    return std::optional<TriggerSchedule>(Interval{*secs});
  }
  // Refused instead of letting one win, so neither field is ignored without notice.
  if (s->interval)
    return std::unexpected(DefinitionError::invalid(
        "schedule trigger cannot specify both 'cron' and 'interval'; use one or the other"));
  std::optional<std::string_view> zone;
  // A view into this trigger's string, which outlives the call. Left unset, it makes
  // CronSchedule::parse use UTC.
  if (s->timezone) zone = *s->timezone;
  auto cron = CronSchedule::parse(*s->cron, zone);
  if (!cron) return std::unexpected(cron.error());
  return std::optional<TriggerSchedule>(std::move(*cron));
}

Result<void> WorkflowDef::validate() const {
  auto invalid = [](std::string text) { return std::unexpected(DefinitionError::invalid(std::move(text))); };
  // Trimming is for the test alone; the name keeps its surrounding blanks.
  if (platform::utf8::trim(name).empty()) return invalid("name is required and must not be empty");
  if (steps.empty()) return invalid("at least one step is required");
  // Holds views into the steps' ids, valid because steps is const here and outlives the set.
  std::unordered_set<std::string_view> ids;
  for (const Step& s : steps) {
    if (platform::utf8::trim(s.id).empty()) return invalid("step id must not be empty");
    if (!valid_step_id(s.id))
      return invalid("step id '" + s.id + "' is invalid: must contain only alphanumeric characters and underscores");
    // Compared exactly, so "Send" and "send" are different ids.
    if (!ids.insert(s.id).second) return invalid("duplicate step id: " + s.id);
  }
  bool scheduled = std::holds_alternative<ScheduleTrigger>(trigger.on);
  if (scheduled || std::holds_alternative<Webhook>(trigger.on)) {
    for (const Step& s : steps) {
      const auto* m = std::get_if<SendMessage>(&s.action);
      // Steps are tested in order and the first one at fault is named. A reply_in_thread of false
      // is fine under any trigger.
      if (m && m->reply_in_thread)
        return invalid("step '" + s.id +
                       "': reply_in_thread requires a message-based trigger (message_posted, reaction_added, or "
                       "diff_posted); schedule and webhook triggers have no message to reply to");
    }
  }
  if (scheduled) {
    // The schedule is built for its checks and then thrown away: a bad cron expression, zone or
    // interval shows up here as the error.
    auto sched = trigger.schedule();
    if (!sched) return std::unexpected(sched.error());
    if (*sched) {
      // "59s" is refused, while "1m" gives 60 and passes. Cron schedules need no such test, as
      // their finest step is a minute.
      if (const auto* iv = std::get_if<Interval>(&**sched); iv && iv->seconds < 60)
        return invalid("interval must be at least 60s (the scheduler ticks every 60 seconds)");
    }
  }
  return {};
}

namespace {
Result<platform::yaml::Node> read_tree_text(std::string_view text) {
  auto doc = platform::yaml::parse(text);
  if (!doc) return std::unexpected(DefinitionError::yaml(doc.error().message()));
  return std::move(*doc);
}
}  // namespace

Result<WorkflowDef> read_yaml(std::string_view text) {
  auto doc = read_tree_text(text);
  if (!doc) return std::unexpected(doc.error());
  // The tree can go once this returns, since the definition holds its own strings.
  return read_tree(*doc);
}

Result<Parsed> parse_yaml(std::string_view text) {
  auto doc = read_tree_text(text);
  if (!doc) return std::unexpected(doc.error());
  // 1. Typed read.
  auto def = read_tree(*doc);
  if (!def) return std::unexpected(def.error());
  // 2. No key twice in any mapping, skipped keys included.
  if (const Pair* dup = platform::yaml::find_duplicate(*doc))
    return std::unexpected(DefinitionError::yaml(platform::yaml::duplicate_error(*dup).message()));
  // 3-5. Every key known.
  auto raw = raw_json(*doc);
  if (!raw) return std::unexpected(raw.error());
  // Compares what was written with what was understood: the raw tree against the JSON form of the
  // typed result.
  if (auto r = strict::check(*raw, to_json_value(*def), ""); !r) return std::unexpected(r.error());
  // 6. Save-time rules.
  if (auto r = def->validate(); !r) return std::unexpected(r.error());
  // 7. The compact text.
  auto json = dump(def_json<nlohmann::ordered_json>(*def));
  if (!json) return std::unexpected(json.error());
  return Parsed{std::move(*def), std::move(*json)};
}

// Keys of this tree are sorted; the text form below keeps the order in which def_json assigns
// them.
nlohmann::json to_json_value(const WorkflowDef& def) { return def_json<nlohmann::json>(def); }
// Text that cannot be written, such as a name with invalid UTF-8, gives an empty string;
// parse_yaml returns the error instead.
std::string to_json_text(const WorkflowDef& def) { return dump(def_json<nlohmann::ordered_json>(def)).value_or(""); }
nlohmann::json to_json_value(const TriggerDef& trigger) { return trigger_json<nlohmann::json>(trigger); }
std::string to_json_text(const TriggerDef& trigger) {
  return dump(trigger_json<nlohmann::ordered_json>(trigger)).value_or("");
}

}  // namespace tw_workflow_def::schema
