#pragma once
// Strict JSON reading and typed decoding.
//
// `parse` reads JSON text into nlohmann values (a key given twice keeps its
// last value). `Document::parse` reads it into a tree that keeps every member
// as written, duplicates included, with byte offsets; the typed decoders below
// walk that tree and report faults with the customary decoder texts:
//
//   missing field `path`
//   duplicate field `x`
//   unknown field `foo`, expected one of `a`, `b`
//   invalid type: string "x", expected u32 at line 1 column 8
//   invalid value: integer `-1`, expected u64
//
// Syntax faults read the same way ("EOF while parsing a value at line 1
// column 0", "trailing characters at line 1 column 4", ...). The texts live in
// `platform::json::text` so that the TOML and YAML readers can word theirs
// alike. A decoded document carries positions; a tree built from an already
// parsed value has none, and its texts then have no " at line" suffix.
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
// Where a fault is placed: after a scalar that does not fit; at the opening
// bracket of an array or object that does not; after the key (and the white
// space behind it) of an unknown or repeated field; after the closing brace
// of a record that lacks a field. To decode part of a line without
// positions but with duplicate detection (tool arguments inside a request),
// parse the line with Document::parse and call decode_node(node, decoder,
// nullptr).
#include <nlohmann/json_fwd.hpp>

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform::json {

// 1-based line; column as the decoder counts it (bytes consumed on the line,
// so the first character of a line is column 1 and an empty input column 0).
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

class DecodeError {
 public:
  DecodeError() = default;
  explicit DecodeError(std::string detail, std::optional<Position> position = std::nullopt)
      : detail_(std::move(detail)), position_(position) {}

  // The fault without its position, e.g. "missing field `path`".
  const std::string& detail() const { return detail_; }
  const std::optional<Position>& position() const { return position_; }
  // detail + " at line L column C" when the fault has a position.
  std::string message() const;

 private:
  std::string detail_;
  std::optional<Position> position_;
};

template <class T>
using Result = std::expected<T, DecodeError>;

// ---------------------------------------------------------------- texts

// What a decoder found where it expected something else.
struct Unexpected {
  enum class Kind { null, boolean, unsigned_integer, signed_integer, floating, string, sequence, map };
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string string;

  static Unexpected null() { return {}; }
  static Unexpected of_bool(bool v);
  static Unexpected of_unsigned(std::uint64_t v);
  static Unexpected of_signed(std::int64_t v);
  static Unexpected of_float(double v);
  static Unexpected of_string(std::string_view v);
  static Unexpected sequence();
  static Unexpected map();

  // "null", "boolean `true`", "integer `5`", "floating point `1.5`",
  // "string \"x\"", "sequence", "map".
  std::string to_string() const;
};

namespace text {
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; callers handle the empty list.
std::string one_of(const std::vector<std::string_view>& names);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "duplicate object member name: \"k\"" (the key quoted), for readers that
// refuse a member name given twice in any object.
std::string duplicate_member(std::string_view key);
// "unknown field `k`, expected ..." or "unknown field `k`, there are no fields".
std::string unknown_field(std::string_view key, const std::vector<std::string_view>& expected);
// "unknown variant `v`, expected ..." or "unknown variant `v`, there are no variants".
std::string unknown_variant(std::string_view value, const std::vector<std::string_view>& expected);
std::string invalid_type(const Unexpected& found, std::string_view expected);
std::string invalid_value(const Unexpected& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
// Float in the shortest round-trip form the decoder texts use: 1.0, 1.5, 1e20, 1e-7.
std::string format_float(double value);
}  // namespace text

// ---------------------------------------------------------------- tree

class Document;
class Node;
struct Member;

enum class Kind : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };

namespace detail {
// One value of a tree: 16 bytes whatever its kind, in document order, so
// that an array's items follow it and a container's `after` index skips
// its whole subtree. An object's children are its members' keys and values
// in turn (a key is a string cell whose `end` is the key's end past the
// white space behind it).
//   head: kind (bits 0-2), cut short (bit 3), boolean value (bit 4),
//         child count (bits 8-31, kMany when it does not fit: then counted)
//   end:  offset after the value (kNoOffset without positions)
//   strings: offset and length in the tree's string buffer;
//   containers: offset of the opening bracket and the index past the subtree.
struct Cell {
  std::uint32_t head;
  std::uint32_t end;
  union {
    std::uint64_t unsigned_value;
    std::int64_t signed_value;
    double float_value;
    struct {
      std::uint32_t first;
      std::uint32_t second;
    } pair;
  };
};
static_assert(sizeof(Cell) == 16);
inline constexpr std::uint32_t kNoOffset = 0xFFFFFFFFu;
inline constexpr std::uint32_t kMany = 0xFFFFFFu;
inline constexpr std::uint32_t kCutShort = 1u << 3;
inline constexpr std::uint32_t kTrue = 1u << 4;

// The cells of a document and its string buffer (the strings' contents,
// escapes resolved), both owned by the Document.
struct Tree {
  Cell* cells = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;
  char* strings = nullptr;
  std::size_t strings_size = 0;
  std::size_t strings_capacity = 0;

  Tree() = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ~Tree();

  Kind kind(std::uint32_t i) const { return static_cast<Kind>(cells[i].head & 7); }
  bool is_container(std::uint32_t i) const { return (cells[i].head & 7) >= static_cast<std::uint32_t>(Kind::array); }
  // The index after the value at `i` and everything inside it.
  std::uint32_t after(std::uint32_t i) const { return is_container(i) ? cells[i].pair.second : i + 1; }
  std::string_view string(std::uint32_t i) const {
    return {strings + cells[i].pair.first, cells[i].pair.second};
  }
  static std::size_t offset(std::uint32_t stored) { return stored == kNoOffset ? static_cast<std::size_t>(-1) : stored; }
  // Children of the container at `i` (an object's members count once).
  std::size_t count(std::uint32_t i) const;
};
const Tree& null_tree();
}  // namespace detail

class Items;
class Members;
class NodePtr;

// One value of a Document: a handle (copy it freely) valid while its
// Document lives. Offsets are bytes into the parsed text (npos for trees
// built from values): `end` is the byte after the value's last byte;
// `begin` is the opening bracket of an array or object (for other values
// it equals `end`; no decoder text needs it).
class Node {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // A null without a place.
  Node() noexcept : tree_(&detail::null_tree()) {}

  Kind kind() const { return names_ != nullptr ? Kind::object : tree_->kind(index_); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_object() const { return kind() == Kind::object; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_number() const {
    const Kind k = kind();
    return k == Kind::unsigned_integer || k == Kind::signed_integer || k == Kind::floating;
  }

  // Each reads as zero, false or empty on a node of another kind.
  bool as_bool() const { return kind() == Kind::boolean && (cell().head & detail::kTrue) != 0; }
  std::uint64_t as_unsigned() const { return kind() == Kind::unsigned_integer ? cell().unsigned_value : 0; }
  std::int64_t as_signed() const { return kind() == Kind::signed_integer ? cell().signed_value : 0; }
  double as_float() const { return kind() == Kind::floating ? cell().float_value : 0; }
  // A view into the Document (valid while it lives).
  std::string_view as_string() const { return kind() == Kind::string ? tree_->string(index_) : std::string_view(); }
  inline Items items() const;
  inline Members members() const;

  // The last member named `key` (the generic reading of duplicates), or null.
  NodePtr find(std::string_view key) const;

  std::size_t begin() const {
    return tree_->is_container(index_) ? detail::Tree::offset(cell().pair.first) : end();
  }
  std::size_t end() const { return detail::Tree::offset(cell().end); }

  // In a document cut short by a syntax fault: this value was not read to
  // its end (an array or object read in part, or a value not read at all).
  bool incomplete() const { return (cell().head & detail::kCutShort) != 0; }

  // What this node is, as decoder texts name it.
  Unexpected unexpected() const;

 private:
  friend class Document;
  friend class Items;
  friend class Members;
  friend Node object_of_items(const Node& array, const std::vector<std::string_view>& names);
  friend Node detail_without_member(const Node& n, std::string_view key);
  Node(const detail::Tree* tree, std::uint32_t index) noexcept : tree_(tree), index_(index) {}
  const detail::Cell& cell() const { return tree_->cells[index_]; }

  const detail::Tree* tree_;
  // An array read as the object of its items named in order (object_of_items).
  const std::vector<std::string_view>* names_ = nullptr;
  std::uint32_t index_ = 0;
  // The key cell of a member left out (a tagged variant's tag), or 0.
  std::uint32_t skip_ = 0;
};

struct Member {
  std::string_view key;
  // Offset after the key and the white space that follows it (npos without positions).
  std::size_t key_end = Node::npos;
  Node value;
};

// What `find` gives: a node or nothing, used like a pointer.
class NodePtr {
 public:
  NodePtr() = default;
  NodePtr(std::nullptr_t) {}
  explicit NodePtr(const Node& node) : node_(node), set_(true) {}
  explicit operator bool() const { return set_; }
  const Node* operator->() const { return &node_; }
  // By value, so that `const Node& n = *x.find("k")` holds its own copy.
  Node operator*() const { return node_; }
  // The node held here (valid while this lives), or null.
  const Node* get() const { return set_ ? &node_ : nullptr; }
  friend bool operator==(const NodePtr& p, std::nullptr_t) { return !p.set_; }

 private:
  Node node_;
  bool set_ = false;
};

// An array's items, each a Node.
class Items {
 public:
  class iterator {
   public:
    using value_type = Node;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const detail::Tree* tree, std::uint32_t i) : tree_(tree), i_(i) {}
    Node operator*() const { return Node(tree_, i_); }
    iterator& operator++() {
      i_ = tree_->after(i_);
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const detail::Tree* tree_ = nullptr;
    std::uint32_t i_ = 0;
  };
  Items() = default;
  iterator begin() const { return {tree_, first_}; }
  iterator end() const { return {tree_, last_}; }
  bool empty() const { return first_ == last_; }
  std::size_t size() const { return first_ == last_ ? 0 : tree_->count(first_ - 1); }
  // Walks the items before it.
  Node operator[](std::size_t i) const {
    auto it = begin();
    while (i-- > 0) ++it;
    return *it;
  }

 private:
  friend class Node;
  Items(const detail::Tree* tree, std::uint32_t first, std::uint32_t last) : tree_(tree), first_(first), last_(last) {}
  const detail::Tree* tree_ = nullptr;
  std::uint32_t first_ = 0;
  std::uint32_t last_ = 0;
};

// An object's members in text order (duplicates included), each a Member.
class Members {
 public:
  class iterator {
   public:
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    Member operator*() const {
      if (names_ != nullptr) return Member{(*names_)[k_], Node(tree_, i_).end(), Node(tree_, i_)};
      return Member{tree_->string(i_), detail::Tree::offset(tree_->cells[i_].end), Node(tree_, i_ + 1)};
    }
    iterator& operator++() {
      if (names_ != nullptr) {
        i_ = tree_->after(i_);
        if (++k_ == names_->size()) i_ = last_;
      } else {
        i_ = tree_->after(i_ + 1);
        if (i_ == skip_ && i_ != last_) i_ = tree_->after(i_ + 1);
      }
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    friend class Members;
    const detail::Tree* tree_ = nullptr;
    const std::vector<std::string_view>* names_ = nullptr;
    std::uint32_t i_ = 0;
    std::uint32_t last_ = 0;
    std::uint32_t skip_ = 0;
    std::size_t k_ = 0;
  };
  Members() = default;
  iterator begin() const {
    iterator it;
    it.tree_ = tree_;
    it.names_ = names_;
    it.last_ = last_;
    it.skip_ = skip_;
    it.i_ = first_;
    if (names_ != nullptr && names_->empty()) it.i_ = last_;
    if (names_ == nullptr && it.i_ == skip_ && it.i_ != last_) it.i_ = tree_->after(it.i_ + 1);
    return it;
  }
  iterator end() const {
    iterator it;
    it.i_ = last_;
    return it;
  }
  bool empty() const { return begin() == end(); }
  std::size_t size() const {
    if (first_ == last_) return 0;
    const std::size_t all = tree_->count(first_ - 1);
    if (names_ != nullptr) return std::min(all, names_->size());
    return skip_ != 0 ? all - 1 : all;
  }

 private:
  friend class Node;
  const detail::Tree* tree_ = nullptr;
  const std::vector<std::string_view>* names_ = nullptr;
  std::uint32_t first_ = 0;
  std::uint32_t last_ = 0;
  std::uint32_t skip_ = 0;
};

inline Items Node::items() const {
  if (names_ != nullptr || tree_->kind(index_) != Kind::array) return {};
  return Items(tree_, index_ + 1, cell().pair.second);
}

inline Members Node::members() const {
  Members m;
  if (names_ != nullptr) {
    m.tree_ = tree_;
    m.names_ = names_;
    m.first_ = index_ + 1;
    m.last_ = cell().pair.second;
    return m;
  }
  if (tree_->kind(index_) != Kind::object) return m;
  m.tree_ = tree_;
  m.first_ = index_ + 1;
  m.last_ = cell().pair.second;
  m.skip_ = skip_;
  return m;
}

struct ParseOptions {
  // A leading UTF-8 byte order mark is refused ("expected value at line 1
  // column 1") unless allowed, in which case it is skipped.
  bool allow_bom = false;
  // Deepest nesting of arrays and objects ("recursion limit exceeded").
  std::size_t max_depth = 127;
  // Refuse a member name given twice in one object (text::duplicate_member,
  // placed after the second key). Syntax faults are reported first.
  bool refuse_duplicate_keys = false;
  // What the tree may take, charged as it is read: 16 bytes a value (an
  // object's key counts as one) plus the strings' contents, against
  // `memory_per_text_byte` for each byte of text plus `memory_allowance`.
  // Beyond it the text is refused ("too many values for the size of the
  // text").
  //
  // Measured (Document::bytes per byte of text): member lists of ["p",hex]
  // tags 1.55, a catalog of serving endpoints 2.1, a tool call's 10,000
  // structured matches 2.4, a page of 128 dense tool schemas 3.2; the
  // tiny-value shapes `[null,...]` 3.2, `[[],...]` and `["",...]` 5.3,
  // `{"":0,...}` 6.4, `[1,...]` 8. At 4 a byte the densest honest shape
  // keeps a margin of 1.26 without the allowance and 2.3 with it at the
  // sizes peers send (0.5 MB of tools; 2 MB of catalog 4.8, 3.5 MB of
  // members 3.1), while a 63 MB line of tiny values stops at 4 to 5 times
  // its size (the exact pass that words the refusal takes up to one
  // more), which leaves a reading program its copies of the line within
  // 8 times the line above idle.
  std::size_t memory_per_text_byte = 4;
  std::size_t memory_allowance = std::size_t{2} << 20;
  // `parse` and `parse_ordered` build nlohmann values (3 to 20 times the
  // text for ordinary shapes): what those take, as the allocator would
  // count it, is bounded the same way with this factor (and the same
  // allowance), so they stay for short texts.
  std::size_t value_memory_per_text_byte = 4;
};

class Document {
 public:
  // Whole text: one value with optional white space around it. Texts of
  // 4 GiB and more are refused ("too many values for the size of the text").
  static Result<Document> parse(std::string_view text, const ParseOptions& options = {});
  // The same, but a syntax fault does not discard the tree: what was read
  // before it stays, the values it cut short are marked incomplete, and
  // fault() holds it. Typed decoding uses this so that a fault of type met
  // before the syntax fault is the one reported, as a streaming decoder
  // would (trailing characters, too, come after the value's own faults).
  static Document parse_partial(std::string_view text, const ParseOptions& options = {});
  // A tree without positions from a parsed value.
  static Document from_value(const nlohmann::json& value);

  const std::optional<DecodeError>& fault() const { return fault_; }

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Node root() const { return Node(tree_.get(), 0); }
  bool has_positions() const { return positions_; }
  // Line and column of a byte offset (nullopt for npos or without positions).
  std::optional<Position> position(std::size_t offset) const;
  // What the tree takes in memory (its cells, strings and line table), in
  // bytes: what the reader charged against its budget.
  std::size_t bytes() const;

 private:
  Document();
  friend class TreeWriter;
  void note_lines(std::string_view text);
  std::unique_ptr<detail::Tree> tree_;
  // One bit per byte of text, set at line feeds (none for a text of one
  // line): an eighth of the text's size at most, whatever its shape.
  std::vector<std::uint64_t> line_feeds_;
  std::size_t text_size_ = 0;
  bool positions_ = false;
  std::optional<DecodeError> fault_;
};

// Generic value of a node (a duplicate key keeps its last value).
nlohmann::json to_value(const Node& node);

// The first member whose name was given before in the same object, depth
// first in text order; nothing when there is none. Linear in the tree's size.
std::optional<Member> find_duplicate(const Node& node);

// Generic parsing with the same syntax texts and options as Document::parse.
// What the reader lets the tree of `text` take under `options`, in the
// bytes it charges. A reader of a narrower shape that builds its own values
// from outside text (the relay's EVENT frames) charges them against this
// same bound, so that it refuses nothing later than the reader would.
std::size_t tree_budget(std::string_view text, const ParseOptions& options = {});

Result<nlohmann::json> parse(std::string_view text, const ParseOptions& options = {});
Result<nlohmann::ordered_json> parse_ordered(std::string_view text, const ParseOptions& options = {});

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
