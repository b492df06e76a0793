/*
 * Reads JSON text, or an nlohmann value, into one flat array of cells with a string buffer, and
 * turns such trees back into nlohmann values. Parsing tries the fast reader first and runs the
 * exact one from the start of the text only when the fast one stops; both write through a
 * TreeWriter under a memory budget. The line feeds are then noted, which must happen before a byte
 * offset can be turned into a line and column. Generic parsing goes through the same tree and
 * checks a second budget before it builds anything. Nodes, members and keys are views into the
 * tree, so the Document must outlive them.
 */
#include "platform/json/json_document.hpp"
#include "platform/json/json_passes.hpp"
#include "platform/json/json_positional.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <unordered_set>

#include "platform/json/json_budget.hpp"
#include "platform/json/json_exact.hpp"
#include "platform/json/json_scanner.hpp"

namespace platform::json {

namespace detail {

// The cells come from malloc, as in null_tree, so they are released with free, which accepts the
// null pointers of an empty tree.
Tree::~Tree() {
  std::free(cells);
  std::free(strings);
}

// The 24-bit count in the head answers at once unless it holds kMany; then the children are
// walked, in time linear in their number.
std::size_t Tree::count(std::uint32_t i) const {
  const std::uint32_t stored = cells[i].head >> 8;
  if (stored != kMany) return stored;
  std::size_t n = 0;
  const bool object = kind(i) == Kind::object;
  // In an object `c` stands on a key cell, so after(c + 1) passes the key and its value's whole
  // subtree, and a pair counts once.
  for (std::uint32_t c = i + 1; c < cells[i].pair.second; c = after(object ? c + 1 : c)) ++n;
  return n;
}

// Shared by every default Node, and kept for the life of the process.
const Tree& null_tree() {
  // The static is initialised once even when threads race for it, and it is never deleted, so
  // default Nodes stay readable during static destruction.
  static const Tree* const tree = [] {
    auto* t = new Tree;
    t->cells = static_cast<Cell*>(std::malloc(sizeof(Cell)));
    if (t->cells == nullptr) throw std::bad_alloc();
    t->cells[0] = Cell{static_cast<std::uint32_t>(Kind::null), kNoOffset, {0}};
    t->size = t->capacity = 1;
    return t;
  }();
  return *tree;
}

}  // namespace detail

// Goes through all the members without stopping at a match, so the last duplicate wins: with
// {"a":1,"a":2}, "a" gives 2. A node that is no object has no members and gives an empty NodePtr.
NodePtr Node::find(std::string_view key) const {
  std::optional<Node> found;
  for (const Member& m : members()) {
    if (m.key == key) found = m.value;
  }
  return found ? NodePtr(*found) : NodePtr();
}

Unexpected Node::unexpected() const {
  switch (kind()) {
    case Kind::null:
      return Unexpected::null();
    case Kind::boolean:
      return Unexpected::of_bool(as_bool());
    case Kind::unsigned_integer:
      return Unexpected::of_unsigned(as_unsigned());
    case Kind::signed_integer:
      return Unexpected::of_signed(as_signed());
    case Kind::floating:
      return Unexpected::of_float(as_float());
    case Kind::string:
      return Unexpected::of_string(as_string());
    case Kind::array:
      return Unexpected::sequence();
    case Kind::object:
      return Unexpected::map();
  }
  return Unexpected::null();
}

// The result keeps a pointer to `names`, so that vector must outlive the node and its copies.
// Anything but an array gives a default null node.
Node object_of_items(const Node& array, const std::vector<std::string_view>& names) {
  if (!array.is_array()) return Node();
  Node out = array;
  out.names_ = &names;
  return out;
}

// Leaves out the first member named `key`; later duplicates stay visible. The tree is unchanged,
// since only the returned handle carries the skip. Cell 0 is the root and never a key, which frees
// 0 to mean that nothing is skipped.
Node detail_without_member(const Node& n, std::string_view key) {
  if (!n.is_object() || n.names_ != nullptr) return n;
  Node out = n;
  // `i` moves from key cell to key cell: i + 1 is the member's value, and after() passes
  // everything inside it.
  for (std::uint32_t i = n.index_ + 1; i < n.cell().pair.second; i = n.tree_->after(i + 1)) {
    if (n.tree_->string(i) == key) {
      out.skip_ = i;
      break;
    }
  }
  return out;
}

// This tree has no cells yet, so root() must not be read until a reader or writer has put a filled
// tree in its place.
Document::Document() : tree_(std::make_unique<detail::Tree>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

namespace {

// `tree` is replaced only on success; when the pass stops, its partial cells go away with `out`
// and the caller can read again from the start.
bool read_fast(std::string_view text, const ParseOptions& options, std::size_t budget,
               std::unique_ptr<detail::Tree>& tree) {
  TreeWriter out(text.size(), TreeWriter::cell_bound(text), budget);
  if (!detail::fast_pass(text, options, out)) return false;
  tree = out.take();
  return true;
}

// Takes the tree even when there is a fault, which is what lets parse_partial keep the values read
// before it.
std::optional<DecodeError> read_exact(std::string_view text, const ParseOptions& options, std::size_t budget,
                                      std::unique_ptr<detail::Tree>& tree) {
  TreeWriter out(text.size(), TreeWriter::cell_bound(text), budget);
  std::optional<DecodeError> fault = detail::exact_pass(text, options, out);
  tree = out.take();
  return fault;
}

// Reads `text` into `tree`: the fast reader, and the exact pass for the
// fault's text and place (and the tree read before it) when it stops.
std::optional<DecodeError> read_into(std::string_view text, const ParseOptions& options,
                                     std::unique_ptr<detail::Tree>& tree) {
  const std::size_t budget = TreeWriter::budget_of(text, options.memory_per_text_byte, options.memory_allowance);
  if (text.size() >= detail::kNoOffset) {
    TreeWriter out(0, 1, 0);
    out.cut_short(0);
    tree = out.take();
    return DecodeError(std::string(detail::kTooMany), Position{1, 0});
  }
  if (read_fast(text, options, budget, tree)) return std::nullopt;
  return read_exact(text, options, budget, tree);
}

}  // namespace

// Gives nullopt both for a text too long for 32-bit offsets and for one the fast pass stops at,
// without saying which.
std::optional<Document> TreeWriter::fast_only(std::string_view text, const ParseOptions& options) {
  Document d;
  const std::size_t budget = budget_of(text, options.memory_per_text_byte, options.memory_allowance);
  if (text.size() >= detail::kNoOffset || !read_fast(text, options, budget, d.tree_)) return std::nullopt;
  d.note_lines(text);
  return d;
}

Document TreeWriter::exact_only(std::string_view text, const ParseOptions& options) {
  Document d;
  const std::size_t budget = budget_of(text, options.memory_per_text_byte, options.memory_allowance);
  d.fault_ = read_exact(text, options, budget, d.tree_);
  d.note_lines(text);
  return d;
}

std::optional<Document> passes::fast(std::string_view text, const ParseOptions& options) {
  return TreeWriter::fast_only(text, options);
}
Document passes::exact(std::string_view text, const ParseOptions& options) {
  return TreeWriter::exact_only(text, options);
}

Result<Document> Document::parse(std::string_view text, const ParseOptions& options) {
  Document d;
  if (auto fault = read_into(text, options, d.tree_)) return std::unexpected(std::move(*fault));
  // The line table must exist before the duplicate check, whose error asks position() for its
  // place.
  d.note_lines(text);
  if (options.refuse_duplicate_keys) {
    if (auto dup = find_duplicate(d.root())) {
      // dup->key is a view into the tree of `d`, so the message is built here while `d` still
      // lives.
      return std::unexpected(DecodeError(text::duplicate_member(dup->key), d.position(dup->key_end)));
    }
  }
  return d;
}

// Does not run the find_duplicate check that parse makes; the fault is stored beside the tree
// instead of replacing it.
Document Document::parse_partial(std::string_view text, const ParseOptions& options) {
  Document d;
  d.fault_ = read_into(text, options, d.tree_);
  d.note_lines(text);
  return d;
}

namespace {
// Writes in document order: a container's children go between open and close, and each key
// directly before its value. The recursion is as deep as the value is nested. Every offset is
// npos, as there is no text to point into.
void write_value(TreeWriter& out, const nlohmann::json& v) {
  constexpr std::size_t none = Node::npos;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out.null_value(none);
      break;
    case nlohmann::json::value_t::boolean:
      out.bool_value(v.get<bool>(), none);
      break;
    case nlohmann::json::value_t::number_unsigned:
      out.unsigned_value(v.get<std::uint64_t>(), none);
      break;
    case nlohmann::json::value_t::number_integer:
      // A signed integer that is not negative is stored as unsigned, so 5 has the same kind
      // whichever nlohmann type held it; only values below zero become signed.
      if (v.get<std::int64_t>() >= 0) {
        out.unsigned_value(static_cast<std::uint64_t>(v.get<std::int64_t>()), none);
      } else {
        out.signed_value(v.get<std::int64_t>(), none);
      }
      break;
    case nlohmann::json::value_t::number_float:
      out.float_value(v.get<double>(), none);
      break;
    case nlohmann::json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // The bytes are copied into the room first, then string_value records their length; keys
      // below follow the same order.
      std::memcpy(out.string_room(s.size()), s.data(), s.size());
      out.string_value(s.size(), none);
      break;
    }
    // JSON has no binary kind, so such a value becomes an empty array and its bytes are dropped.
    case nlohmann::json::value_t::binary:
      out.open(Kind::array, none);
      out.close(none);
      break;
    case nlohmann::json::value_t::array:
      out.open(Kind::array, none);
      for (const auto& item : v) write_value(out, item);
      out.close(none);
      break;
    case nlohmann::json::value_t::object:
      out.open(Kind::object, none);
      for (const auto& [key, value] : v.items()) {
        std::memcpy(out.string_room(key.size()), key.data(), key.size());
        out.key(key.size(), none);
        write_value(out, value);
      }
      out.close(none);
      break;
  }
}
}  // namespace

Document Document::from_value(const nlohmann::json& value) {
  Document d;
  // With the largest budget a size_t can hold, a value already in memory is not refused for its
  // size. positions_ stays false, so position() gives nullopt for this document.
  TreeWriter out(0, 16, std::numeric_limits<std::size_t>::max());
  write_value(out, value);
  d.tree_ = out.take();
  return d;
}

// Counts the cells and string bytes in use, not the capacity reserved for them.
std::size_t Document::bytes() const {
  return tree_->size * sizeof(detail::Cell) + tree_->strings_size + line_feeds_.size() * sizeof(std::uint64_t);
}

void Document::note_lines(std::string_view text) {
  text_size_ = text.size();
  positions_ = true;
  if (text.empty()) return;
  // This first search decides whether a table is needed: a text without line feeds keeps
  // line_feeds_ empty, which position() takes as a single line.
  const char* first = static_cast<const char*>(std::memchr(text.data(), '\n', text.size()));
  if (first == nullptr) return;
  // Rounds up to whole words of 64 bits, so 65 bytes of text take (65 + 63) / 64 = 2 words.
  line_feeds_.assign((text.size() + 63) / 64, 0);
  for (const char* p = first; (p = static_cast<const char*>(std::memchr(p, '\n', text.data() + text.size() - p)));
       ++p) {
    const auto i = static_cast<std::size_t>(p - text.data());
    // Bit i % 64 of word i / 64 stands for byte i. For "a\nb\n" the line feeds at 1 and 3 give the
    // word 0b1010.
    line_feeds_[i / 64] |= std::uint64_t{1} << (i % 64);
  }
}

// The column is the number of bytes between the line's start and `offset`. In "a\nb\n", offset 3
// keeps only the line feed at 1, so the line is 2, its start is 2 and the column is 1. Time grows
// with offset / 64.
std::optional<Position> Document::position(std::size_t offset) const {
  if (!positions_ || offset == Node::npos) return std::nullopt;
  // Clamping also keeps the word index below within the table.
  offset = std::min(offset, text_size_);
  if (line_feeds_.empty()) return Position{1, offset};
  // As position_at: the line feeds before `offset` count the line, the
  // last of them starts it.
  std::size_t line = 1;
  std::size_t start = 0;
  const std::size_t whole = offset / 64;
  for (std::size_t w = 0; w < whole; ++w) {
    if (line_feeds_[w] == 0) continue;
    line += static_cast<std::size_t>(std::popcount(line_feeds_[w]));
    // The highest set bit is the word's last line feed, and the line starts one byte after it.
    start = w * 64 + (63 - static_cast<std::size_t>(std::countl_zero(line_feeds_[w]))) + 1;
  }
  // The mask keeps the bits below `offset`, so a line feed at `offset` itself still belongs to the
  // line it ends. When `rest` is 0 the word must not be read: at the end of a 64-byte text `whole`
  // is 1 and the table has one word.
  if (const std::size_t rest = offset % 64; rest != 0) {
    const std::uint64_t bits = line_feeds_[whole] & ((std::uint64_t{1} << rest) - 1);
    if (bits != 0) {
      line += static_cast<std::size_t>(std::popcount(bits));
      start = whole * 64 + (63 - static_cast<std::size_t>(std::countl_zero(bits))) + 1;
    }
  }
  return Position{line, offset - start};
}

namespace {

// Serves both nlohmann::json and ordered_json, recursing once for each level of nesting.
template <class BasicJson>
BasicJson generic_of(const Node& node) {
  switch (node.kind()) {
    case Kind::null:
      return nullptr;
    case Kind::boolean:
      return node.as_bool();
    case Kind::unsigned_integer:
      return node.as_unsigned();
    case Kind::signed_integer:
      return node.as_signed();
    case Kind::floating:
      return node.as_float();
    case Kind::string:
      return std::string(node.as_string());
    case Kind::array: {
      BasicJson out = BasicJson::array();
      auto& items = out.template get_ref<typename BasicJson::array_t&>();
      items.reserve(node.items().size());
      for (const Node& item : node.items()) items.push_back(generic_of<BasicJson>(item));
      return out;
    }
    case Kind::object: {
      BasicJson out = BasicJson::object();
      // Assigning through operator[] lets a later duplicate overwrite the earlier value; in
      // ordered_json the key keeps its first place.
      for (const Member& m : node.members()) out[std::string(m.key)] = generic_of<BasicJson>(m.value);
      return out;
    }
  }
  return nullptr;
}

}  // namespace

// Reads the text as a tree, then builds the generic value within its own bound.
template <class BasicJson>
Result<BasicJson> TreeWriter::parse_generic(std::string_view text, const ParseOptions& options) {
  auto d = Document::parse(text, options);
  if (!d) return std::unexpected(std::move(d.error()));
  const detail::Tree& tree = *d->tree_;
  const std::size_t budget = budget_of(text, options.value_memory_per_text_byte, options.memory_allowance);
  // The budget is checked on the finished tree, before any generic value is allocated. The result
  // is the index of the cell where the budget runs out, or npos when all fits.
  if (const std::size_t at = detail::value_overflow(tree, budget); at != Node::npos) {
    // A container is blamed just after its opening bracket, so one opening at offset 10 gives 11;
    // another value is blamed at its end.
    const std::size_t where = tree.is_container(static_cast<std::uint32_t>(at))
                                  ? detail::Tree::offset(tree.cells[at].pair.first) + 1
                                  : detail::Tree::offset(tree.cells[at].end);
    return std::unexpected(DecodeError(std::string(detail::kTooMany), d->position(where)));
  }
  return generic_of<BasicJson>(d->root());
}

Result<nlohmann::json> parse(std::string_view text, const ParseOptions& options) {
  return TreeWriter::parse_generic<nlohmann::json>(text, options);
}

Result<nlohmann::ordered_json> parse_ordered(std::string_view text, const ParseOptions& options) {
  return TreeWriter::parse_generic<nlohmann::ordered_json>(text, options);
}

// Applies no memory budget of its own, unlike parse_generic.
nlohmann::json to_value(const Node& node) { return generic_of<nlohmann::json>(node); }

std::optional<Member> find_duplicate(const Node& node) {
  // Depth is bounded by the parser's limit, so recursion is safe here.
  if (node.is_array()) {
    for (const Node& item : node.items()) {
      if (auto dup = find_duplicate(item)) return dup;
    }
    return std::nullopt;
  }
  if (!node.is_object()) return std::nullopt;
  // Each object gets its own set, so the same name at different levels is no duplicate. The views
  // point into the tree, and no key is copied.
  std::unordered_set<std::string_view> names;
  names.reserve(node.members().size());
  for (const Member& m : node.members()) {
    // The name is checked before its value is entered, which gives text order: in
    // {"a":{"b":1,"b":2},"a":3} the second "b" is returned, not the second "a".
    if (!names.insert(m.key).second) return m;
    if (auto dup = find_duplicate(m.value)) return dup;
  }
  return std::nullopt;
}

}  // namespace platform::json
