#pragma once
// The JSON reader: a text read strictly into a compact read-only tree.
//
// `Document::parse` reads one JSON text into cells of 16 bytes, one a value
// whatever its kind, keeping every member as written (duplicates included)
// with byte offsets, so faults can be placed by line and column. It reads
// within bounds: a depth limit and a budget of memory for each byte of text
// (ParseOptions), so a hostile text of tiny values is refused before it
// costs much more than its size. A lone surrogate escape reads as U+FFFD,
// as a browser's JSON.parse keeps such text readable. `parse` and
// `parse_ordered` give nlohmann values (a key given twice keeps its last
// value) within the same bounds. Use:
//
//   auto d = platform::json::Document::parse(text);
//   if (!d) return d.error().message();   // "EOF while parsing a list at line 1 column 1"
//   for (const Node& item : d->root().items()) use(item.as_string());
//
// A Node is a handle valid while its Document lives. The typed decoders
// (json_decoders.hpp) walk such a tree.
#include <nlohmann/json_fwd.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json_errors.hpp"

namespace platform::json {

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

}  // namespace platform::json
