#pragma once
// Strict YAML reading into an untyped tree.
//
//   auto doc = platform::yaml::parse(text);            // one document
//   if (!doc) return doc.error().message();            // "... at line L column C"
//   const platform::yaml::Node& root = *doc;
//   for (const auto& [key, value] : root.members) ...  // document order, duplicates kept
//   if (auto* dup = platform::yaml::find_duplicate(root)) ...  // first repeated key
//
// What the tree keeps that typed readers need and yaml-cpp's own nodes hide
// or blur:
//   - whether a scalar was written plain or quoted (single, double, literal
//     or folded): only a plain scalar is resolved to null, boolean or number
//     (YAML 1.2 core schema, `resolve`); a quoted one is always text;
//   - every mapping entry in document order, a key given twice included;
//   - the explicit tag, if any ("tag:yaml.org,2002:str" for "!!str",
//     "!local" for a local tag);
//   - the line and column of each node (1-based).
// Merge keys ("<<") are expanded as PyYAML and ruamel.yaml expand them (see
// `parse`): no reader sees one.
//
// Line breaks are CRLF, CR or LF, and all read as LF: a file with CRLF ends
// gives the tree its LF twin gives, wherever the text stops.
//
// A text is UTF-8, or UTF-16 or UTF-32 (told by a byte-order mark or the
// zero bytes of its first character). A character YAML does not allow in a
// text (C0 controls but tab, LF and CR; DEL; C1 controls but NEL;
// surrogates; U+FFFE and U+FFFF) refuses the whole text before it is parsed,
// "unacceptable character #x0000 at line 1 column 8", and so do bytes that
// are no character ("invalid UTF-8 byte #xff ..."). The columns of these
// refusals count characters, as PyYAML counts them; the parser's own places
// count the bytes of the text in UTF-8.
//
// An anchor costs nothing by itself. Aliases are expanded into copies,
// counted against `Options::max_nodes` before they are made, so a few
// hundred bytes of nested aliases cannot grow into gigabytes; a copy also
// keeps within `max_depth` where it lands. Every fault, syntax or limit, is
// an `Error` with the reader's message.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::yaml {

struct Mark {
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // 1-based
  bool operator==(const Mark&) const = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string detail, std::optional<Mark> mark = std::nullopt)
      : detail_(std::move(detail)), mark_(mark) {}
  const std::string& detail() const { return detail_; }
  const std::optional<Mark>& mark() const { return mark_; }
  // detail + " at line L column C" when the fault has a place.
  std::string message() const;

 private:
  std::string detail_;
  std::optional<Mark> mark_;
};

enum class Kind : std::uint8_t { null, scalar, sequence, mapping };
enum class Style : std::uint8_t { plain, quoted };

// A scalar as the core schema reads it.
struct Scalar {
  enum class Type : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string };
  Type type = Type::null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;  // only for negative integers
  double float_value = 0;
  std::string text;  // the scalar's text (for every type)
};

struct Pair;

struct Node {
  Kind kind = Kind::null;
  Style style = Style::plain;  // scalars only
  std::string tag;             // explicit tag, empty when none
  std::string text;            // scalars only
  std::vector<Node> items;     // sequences
  std::vector<Pair> members;   // mappings, in document order
  Mark mark;

  bool is_null() const { return kind == Kind::null; }
  bool is_scalar() const { return kind == Kind::scalar; }
  bool is_sequence() const { return kind == Kind::sequence; }
  bool is_mapping() const { return kind == Kind::mapping; }
  // Null, or a scalar resolved: quoted or "!!str" scalars are strings, plain
  // ones follow the core schema (null, true/false, integers in decimal, 0x
  // and 0o, floats with .inf and .nan), other explicit core tags force their
  // type. Integers too large for 64 bits read as floats. Not for
  // collections (their Scalar is a null).
  Scalar resolve() const;
  // A tag other than the non-specific ones and the core scalar tags.
  bool has_custom_tag() const;
};

struct Pair {
  Node key;
  Node value;
};

struct Options {
  // Nodes after alias expansion; beyond it the document is refused
  // ("document has more than N nodes", or "document expands to more than
  // N nodes (through aliases)" when the copies are what passed it).
  std::size_t max_nodes = 100'000;
  // Deepest nesting of sequences and mappings.
  std::size_t max_depth = 128;
};

// One document. An input without any document ("" or only comments) and an
// input with more than one are errors; so is a document past the limits.
// A plain "<<" key takes the entries of the mapping it names (or of each
// mapping of a sequence) into its own mapping: the mapping's own keys win,
// then the earlier mappings of the sequence. "<<" twice in one mapping, or
// naming anything else, is an error at the merge key.
std::expected<Node, Error> parse(std::string_view text, const Options& options = {});

// The refusal `parse` gives `text` for a character YAML does not allow or
// bytes that are no character; nothing when there is none.
std::optional<Error> character_error(std::string_view text);

// Two keys are the same when both are null, or scalars that resolve to the
// same type and value, or equal collections.
bool same_key(const Node& a, const Node& b);
// The first mapping entry whose key was given before in the same mapping,
// depth first in document order; null when there is none.
const Pair* find_duplicate(const Node& node);
// "duplicate entry with key \"k\"" with the entry's place.
Error duplicate_error(const Pair& pair);

}  // namespace platform::yaml
