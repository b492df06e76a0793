#pragma once
// Typed decoding of a JSON tree into records, enums and containers, with
// the customary decoder texts:
//
//   missing field `path`
//   duplicate field `x`
//   unknown field `foo`, expected one of `a`, `b`
//   invalid type: string "x", expected u32 at line 1 column 8
//   invalid value: integer `-1`, expected u64
//
// Declaring a record:
//
//   struct Params { std::string path; std::optional<std::uint64_t> limit; bool all = false; };
//   const platform::json::Struct<Params>& params_decoder() {
//     static const auto d = platform::json::Struct<Params>("Params")
//         .field("path", &Params::path)             // required
//         .field("limit", &Params::limit)           // optional: absent or null
//         .field_or_default("all", &Params::all)    // absent keeps the default
//         .deny_unknown();                          // closed key set
//     return d;
//   }
//   auto p = platform::json::decode_text(text, params_decoder());
//
// A record type with `static const Struct<T>& json_decoder()` is found by
// `Decode<T>`, so it can be nested in other records, vectors and maps.
//
// A decoded text carries positions; a tree built from an already parsed
// value has none, and its texts then have no " at line" suffix. Where a
// fault is placed: after a scalar that does not fit; at the opening
// bracket of an array or object that does not; after the key (and the white
// space behind it) of an unknown or repeated field; after the closing brace
// of a record that lacks a field. A syntax fault met after a fault of type
// is reported second, as a streaming decoder would. To decode part of a
// line without positions but with duplicate detection (tool arguments
// inside a request), parse the line with Document::parse and call
// decode_node(node, decoder, nullptr).
#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json/json_document.hpp"

namespace platform::json {

// ---------------------------------------------------------------- decoding

struct DecodeOptions {
  // A known field given twice is "duplicate field `x`"; otherwise the last wins.
  bool refuse_duplicate_fields = true;
};

// Decoding state handed to every decoder.
class Context {
 public:
  Context(const Document* document, DecodeOptions options) : document_(document), options_(options) {}

  const DecodeOptions& options() const { return options_; }
  bool has_positions() const { return document_ != nullptr && document_->has_positions() && buffered_ == 0; }

  // An error positioned at a byte offset (no position inside buffered content).
  DecodeError error_at(std::size_t offset, std::string detail) const;
  // Invalid type for `node`: scalars are reported after the value, arrays and
  // objects at their opening bracket.
  DecodeError invalid_type(const Node& node, std::string_view expected) const;
  DecodeError invalid_value(const Node& node, const Unexpected& found, std::string_view expected) const;

  // Content that a decoder took in whole before deciding (tagged and
  // untagged enums) has no positions of its own; faults inside it are
  // placed after the enclosing value by the caller.
  class BufferedScope {
   public:
    explicit BufferedScope(const Context& c) : c_(c) { ++c_.buffered_; }
    ~BufferedScope() { --c_.buffered_; }
    BufferedScope(const BufferedScope&) = delete;
    BufferedScope& operator=(const BufferedScope&) = delete;

   private:
    const Context& c_;
  };
  // Gives a position to an error that has none (after `end_offset`).
  DecodeError place(DecodeError error, std::size_t end_offset) const;

  // The document's syntax fault.
  DecodeError fault() const;
  // The syntax fault when `n` is a value the reader never finished and that
  // cannot be judged by its first byte (anything but a partly read array
  // or object, whose bracket alone already tells its type).
  std::optional<DecodeError> cut_short(const Node& n) const {
    if (n.incomplete() && !n.is_array() && !n.is_object()) return fault();
    return std::nullopt;
  }

 private:
  const Document* document_;
  DecodeOptions options_;
  mutable int buffered_ = 0;
};

template <class T>
struct Decode;  // Decode<T>::decode(const Node&, const Context&) -> Result<T>

// Integer decoders name the type as the decoder texts do: "u8", "u16",
// "u32", "u64", "i8", ..., "i64". `usize` and `isize` name the machine word.
namespace detail {
Result<std::uint64_t> decode_unsigned(const Node& n, const Context& c, std::uint64_t max, std::string_view name);
Result<std::int64_t> decode_signed(const Node& n, const Context& c, std::int64_t min, std::int64_t max,
                                   std::string_view name);
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_unsigned_v<T>) {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  } else {
    if constexpr (sizeof(T) == 1) return "i8";
    else if constexpr (sizeof(T) == 2) return "i16";
    else if constexpr (sizeof(T) == 4) return "i32";
    else return "i64";
  }
}
}  // namespace detail

template <>
struct Decode<bool> {
  static Result<bool> decode(const Node& n, const Context& c);
};
template <>
struct Decode<std::string> {
  static Result<std::string> decode(const Node& n, const Context& c);
};
template <>
struct Decode<double> {
  static Result<double> decode(const Node& n, const Context& c);
};
template <>
struct Decode<nlohmann::json> {
  static Result<nlohmann::json> decode(const Node& n, const Context& c);
};

template <std::integral T>
  requires(!std::is_same_v<T, bool> && !std::is_same_v<T, char>)
struct Decode<T> {
  static Result<T> decode(const Node& n, const Context& c) { return as(n, c, detail::int_name<T>()); }
  static Result<T> as(const Node& n, const Context& c, std::string_view name) {
    if constexpr (std::is_unsigned_v<T>) {
      auto v = detail::decode_unsigned(n, c, std::numeric_limits<T>::max(), name);
      if (!v) return std::unexpected(std::move(v.error()));
      return static_cast<T>(*v);
    } else {
      auto v = detail::decode_signed(n, c, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name);
      if (!v) return std::unexpected(std::move(v.error()));
      return static_cast<T>(*v);
    }
  }
};

// A machine-word count ("usize" in texts).
inline Result<std::size_t> decode_usize(const Node& n, const Context& c) {
  return Decode<std::size_t>::as(n, c, "usize");
}

template <class T>
struct Decode<std::optional<T>> {
  static Result<std::optional<T>> decode(const Node& n, const Context& c) {
    if (auto f = c.cut_short(n)) return std::unexpected(std::move(*f));
    if (n.is_null()) return std::optional<T>{};
    auto v = Decode<T>::decode(n, c);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }
};

template <class T>
struct Decode<std::vector<T>> {
  static Result<std::vector<T>> decode(const Node& n, const Context& c) {
    if (auto f = c.cut_short(n)) return std::unexpected(std::move(*f));
    if (!n.is_array()) return std::unexpected(c.invalid_type(n, "a sequence"));
    std::vector<T> out;
    out.reserve(n.items().size());
    for (const Node& item : n.items()) {
      auto v = Decode<T>::decode(item, c);
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
    }
    if (n.incomplete()) return std::unexpected(c.fault());
    return out;
  }
};

template <class T>
struct Decode<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> decode(const Node& n, const Context& c) {
    if (auto f = c.cut_short(n)) return std::unexpected(std::move(*f));
    if (!n.is_object()) return std::unexpected(c.invalid_type(n, "a map"));
    std::map<std::string, T> out;
    for (const Member& m : n.members()) {
      auto v = Decode<T>::decode(m.value, c);
      if (!v) return std::unexpected(std::move(v.error()));
      out.insert_or_assign(std::string(m.key), std::move(*v));
    }
    if (n.incomplete()) return std::unexpected(c.fault());
    return out;
  }
};

// Records that declare themselves.
template <class T>
  requires requires { T::json_decoder(); }
struct Decode<T> {
  static Result<T> decode(const Node& n, const Context& c) { return T::json_decoder().decode(n, c); }
};

namespace detail {
template <class D>
auto call(const D& d, const Node& n, const Context& c) {
  if constexpr (requires { d.decode(n, c); }) {
    return d.decode(n, c);
  } else {
    return d(n, c);
  }
}
template <class D>
using decoded_t = typename decltype(call(std::declval<const D&>(), std::declval<const Node&>(),
                                         std::declval<const Context&>()))::value_type;
}  // namespace detail

// Wraps a decoder of T so that null (and absence in a record) gives nullopt.
template <class F>
auto optional_of(F inner) {
  using T = detail::decoded_t<F>;
  return [inner = std::move(inner)](const Node& n, const Context& c) -> Result<std::optional<T>> {
    if (auto f = c.cut_short(n)) return std::unexpected(std::move(*f));
    if (n.is_null()) return std::optional<T>{};
    auto v = detail::call(inner, n, c);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  };
}

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Member layout shared by Struct<T>; kept out of the template.
struct FieldNames {
  std::vector<std::string> names;  // primary first, then aliases
};
}  // namespace detail

// A record: named fields matched exactly, in declaration order for missing
// fields. Unknown keys are ignored unless `deny_unknown` was called.
template <class T>
class Struct {
 public:
  using Setter = std::function<std::optional<DecodeError>(const Node&, T&, const Context&)>;

  explicit Struct(std::string_view name) : expecting_("struct " + std::string(name)) {}

  // Required unless M is std::optional (then absent or null gives nullopt).
  template <class M>
  Struct& field(std::string_view key, M T::*member) {
    return add(key, member, [](const Node& n, const Context& c) { return Decode<M>::decode(n, c); },
               detail::is_optional<M>::value ? Presence::optional : Presence::required);
  }
  // With an explicit decoder `(const Node&, const Context&) -> Result<M>`.
  template <class M, class F>
  Struct& field(std::string_view key, M T::*member, F decoder) {
    return add(key, member, std::move(decoder),
               detail::is_optional<M>::value ? Presence::optional : Presence::required);
  }
  // Absent keeps the member's default value; null is decoded like any value.
  template <class M>
  Struct& field_or_default(std::string_view key, M T::*member) {
    return add(key, member, [](const Node& n, const Context& c) { return Decode<M>::decode(n, c); },
               Presence::defaulted);
  }
  template <class M, class F>
  Struct& field_or_default(std::string_view key, M T::*member, F decoder) {
    return add(key, member, std::move(decoder), Presence::defaulted);
  }
  // Another name for the field declared last; a second occurrence under any
  // of its names is a duplicate reported under the first name.
  Struct& alias(std::string_view name) {
    fields_.back().names.names.emplace_back(name);
    return *this;
  }
  // Unknown keys are refused ("unknown field `k`, expected ...").
  Struct& deny_unknown() {
    closed_ = true;
    return *this;
  }
  // With deny_unknown: keys for which `free` holds are ignored all the same.
  Struct& allow_key_if(std::function<bool(std::string_view)> free) {
    free_key_ = std::move(free);
    return *this;
  }
  // Text for the invalid-type fault, default "struct Name".
  Struct& expecting(std::string text) {
    expecting_ = std::move(text);
    return *this;
  }

  Result<T> decode(const Node& n, const Context& c) const {
    T out{};
    if (auto e = decode_into(n, out, c)) return std::unexpected(std::move(*e));
    return out;
  }

  // Fills `out` (its members keep their values where fields are absent).
  std::optional<DecodeError> decode_into(const Node& n, T& out, const Context& c) const {
    if (auto f = c.cut_short(n)) return f;
    if (!n.is_object()) return c.invalid_type(n, expecting_);
    std::vector<bool> seen(fields_.size(), false);
    for (const Member& m : n.members()) {
      std::size_t index = find(m.key);
      if (index == npos_) {
        if (closed_ && !(free_key_ && free_key_(m.key))) {
          std::vector<std::string_view> names;
          for (const auto& f : fields_) names.insert(names.end(), f.names.names.begin(), f.names.names.end());
          return c.error_at(m.key_end, text::unknown_field(m.key, names));
        }
        if (m.value.incomplete()) return c.fault();
        continue;
      }
      if (seen[index] && c.options().refuse_duplicate_fields) {
        return c.error_at(m.key_end, text::duplicate_field(fields_[index].names.names.front()));
      }
      seen[index] = true;
      if (auto e = fields_[index].set(m.value, out, c)) return e;
    }
    if (n.incomplete()) return c.fault();
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!seen[i] && fields_[i].presence == Presence::required) {
        return c.error_at(n.end(), text::missing_field(fields_[i].names.names.front()));
      }
    }
    return std::nullopt;
  }

  const std::string& expecting() const { return expecting_; }

 private:
  enum class Presence { required, optional, defaulted };
  struct Field {
    detail::FieldNames names;
    Presence presence;
    Setter set;
  };
  static constexpr std::size_t npos_ = static_cast<std::size_t>(-1);

  template <class M, class F>
  Struct& add(std::string_view key, M T::*member, F decoder, Presence presence) {
    Field f;
    f.names.names.emplace_back(key);
    f.presence = presence;
    f.set = [member, decoder = std::move(decoder)](const Node& n, T& out,
                                                   const Context& c) -> std::optional<DecodeError> {
      auto v = detail::call(decoder, n, c);
      if (!v) return std::move(v.error());
      out.*member = std::move(*v);
      return std::nullopt;
    };
    fields_.push_back(std::move(f));
    return *this;
  }
  std::size_t find(std::string_view key) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      for (const auto& name : fields_[i].names.names) {
        if (name == key) return i;
      }
    }
    return npos_;
  }

  std::string expecting_;
  std::vector<Field> fields_;
  bool closed_ = false;
  std::function<bool(std::string_view)> free_key_;
};

// A text naming one of a fixed set of values.
template <class E>
class StringEnum {
 public:
  StringEnum(std::string_view name, std::vector<std::pair<std::string, E>> values)
      : name_(name), values_(std::move(values)) {}

  Result<E> decode(const Node& n, const Context& c) const {
    if (auto f = c.cut_short(n)) return std::unexpected(std::move(*f));
    if (!n.is_string()) return std::unexpected(c.invalid_type(n, "string or map"));
    for (const auto& [text, value] : values_) {
      if (text == n.as_string()) return value;
    }
    return std::unexpected(c.error_at(n.end(), text::unknown_variant(n.as_string(), names())));
  }
  Result<E> operator()(const Node& n, const Context& c) const { return decode(n, c); }
  std::vector<std::string_view> names() const {
    std::vector<std::string_view> out;
    for (const auto& v : values_) out.push_back(v.first);
    return out;
  }

 private:
  std::string name_;
  std::vector<std::pair<std::string, E>> values_;
};

// An object whose member `tag` names its variant; the other members are the
// variant's record. Faults inside the variant are placed after the object.
template <class V>
class Tagged {
 public:
  using VariantDecoder = std::function<Result<V>(const Node&, const Context&)>;

  Tagged(std::string_view enum_name, std::string_view tag)
      : expecting_("internally tagged enum " + std::string(enum_name)), tag_(tag) {}

  // A variant read by `decoder` (typically a Struct<S> with V constructible from S).
  template <class D>
  Tagged& variant(std::string_view value, const D& decoder) {
    variants_.push_back({std::string(value), [decoder](const Node& n, const Context& c) -> Result<V> {
                           auto s = detail::call(decoder, n, c);
                           if (!s) return std::unexpected(std::move(s.error()));
                           return V(std::move(*s));
                         }});
    return *this;
  }
  // A variant without fields; other members are ignored.
  Tagged& unit_variant(std::string_view value, V result) {
    variants_.push_back({std::string(value), [result](const Node&, const Context&) -> Result<V> { return result; }});
    return *this;
  }

  Result<V> decode(const Node& n, const Context& c) const {
    if (auto f = c.cut_short(n)) return std::unexpected(std::move(*f));
    if (!n.is_object()) return std::unexpected(c.invalid_type(n, expecting_));
    std::optional<Member> tag;
    std::size_t chosen = npos_;
    for (const Member& m : n.members()) {
      if (m.key != tag_) {
        if (m.value.incomplete()) return std::unexpected(c.fault());
        continue;
      }
      if (tag) return std::unexpected(c.error_at(m.key_end, text::duplicate_field(tag_)));
      tag = m;
      if (auto f = c.cut_short(m.value)) return std::unexpected(std::move(*f));
      if (!m.value.is_string()) return std::unexpected(c.invalid_type(m.value, "variant identifier"));
      for (std::size_t i = 0; i < variants_.size(); ++i) {
        if (variants_[i].value == m.value.as_string()) chosen = i;
      }
      if (chosen == npos_) {
        return std::unexpected(c.error_at(m.value.end(), text::unknown_variant(m.value.as_string(), names())));
      }
    }
    if (n.incomplete()) return std::unexpected(c.fault());
    if (!tag) return std::unexpected(c.error_at(n.end(), text::missing_field(tag_)));
    Node rest = without_tag(n);
    Result<V> out;
    {
      Context::BufferedScope scope(c);
      out = variants_[chosen].decode(rest, c);
    }
    if (!out) return std::unexpected(c.place(std::move(out.error()), n.end()));
    return out;
  }
  Result<V> operator()(const Node& n, const Context& c) const { return decode(n, c); }

 private:
  struct Variant {
    std::string value;
    VariantDecoder decode;
  };
  static constexpr std::size_t npos_ = static_cast<std::size_t>(-1);
  std::vector<std::string_view> names() const {
    std::vector<std::string_view> out;
    for (const auto& v : variants_) out.push_back(v.value);
    return out;
  }
  Node without_tag(const Node& n) const;

  std::string expecting_;
  std::string tag_;
  std::vector<Variant> variants_;
};

// The object without its first member named `key` (a view: nothing is copied).
Node detail_without_member(const Node& n, std::string_view key);
template <class V>
Node Tagged<V>::without_tag(const Node& n) const {
  return detail_without_member(n, tag_);
}

// The first alternative that decodes wins; none gives
// "data did not match any variant of untagged enum Name".
template <class V>
class Untagged {
 public:
  explicit Untagged(std::string_view enum_name) : name_(enum_name) {}
  template <class F>
  Untagged& alternative(F decoder) {
    alternatives_.push_back([decoder = std::move(decoder)](const Node& n, const Context& c) -> Result<V> {
      auto v = detail::call(decoder, n, c);
      if (!v) return std::unexpected(std::move(v.error()));
      return V(std::move(*v));
    });
    return *this;
  }
  Result<V> decode(const Node& n, const Context& c) const {
    if (n.incomplete()) return std::unexpected(c.fault());
    {
      Context::BufferedScope scope(c);
      for (const auto& alternative : alternatives_) {
        auto v = alternative(n, c);
        if (v) return v;
      }
    }
    return std::unexpected(c.error_at(n.end(), "data did not match any variant of untagged enum " + name_));
  }
  Result<V> operator()(const Node& n, const Context& c) const { return decode(n, c); }

 private:
  std::string name_;
  std::vector<std::function<Result<V>(const Node&, const Context&)>> alternatives_;
};

// ---------------------------------------------------------------- entry points

// Decode a node of `document` (or of no document: no positions).
template <class D>
auto decode_node(const Node& node, const D& decoder, const Document* document, DecodeOptions options = {}) {
  Context c(document, options);
  return detail::call(decoder, node, c);
}


// Parse `text` and decode its value with `decoder` (a Struct, StringEnum,
// Tagged, Untagged or a callable `(const Node&, const Context&) -> Result<T>`).
template <class D>
auto decode_text(std::string_view text, const D& decoder, DecodeOptions options = {},
                 const ParseOptions& parse_options = {}) -> Result<detail::decoded_t<D>> {
  Document document = Document::parse_partial(text, parse_options);
  Context c(&document, options);
  auto out = detail::call(decoder, document.root(), c);
  if (out && document.fault()) return std::unexpected(*document.fault());
  return out;
}

// Decode an already parsed value (no positions; no duplicates are possible).
template <class D>
auto decode_value(const nlohmann::json& value, const D& decoder, DecodeOptions options = {})
    -> Result<detail::decoded_t<D>> {
  Document document = Document::from_value(value);
  Context c(&document, options);
  return detail::call(decoder, document.root(), c);
}

// The same with the default decoder of T.
template <class T>
Result<T> decode_text_as(std::string_view text, DecodeOptions options = {}, const ParseOptions& parse_options = {}) {
  Document document = Document::parse_partial(text, parse_options);
  Context c(&document, options);
  auto out = Decode<T>::decode(document.root(), c);
  if (out && document.fault()) return std::unexpected(*document.fault());
  return out;
}

// Decode a node of a document with the default decoder of T.
template <class T>
Result<T> decode_as(const Node& node, const Document* document, DecodeOptions options = {}) {
  Context c(document, options);
  return Decode<T>::decode(node, c);
}


}  // namespace platform::json
