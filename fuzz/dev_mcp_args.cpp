// What tw-dev-mcp reads from an agent besides the JSON-RPC framing: a tool
// call's arguments, decoded for every tool, the id skimmed from a message
// the reader refused (null or a scalar), and the command lines of the
// built-in tree and search programs (the input's lines as arguments). Each
// decoder answers with a value or an error, the same twice; a tool name
// outside the table is refused; a checklist the todo tool accepts is kept
// within its bounds and accepted again unchanged; an accepted search has a
// path to search and a bounded context, an accepted listing a bounded depth.
#include "fuzz.hpp"
#include "platform/fs.hpp"
#include "platform/json/json_decode.hpp"
#include "tw_dev_mcp/search/rg.hpp"
#include "tw_dev_mcp/server/server.hpp"
#include "tw_dev_mcp/workspace/shim.hpp"
#include "tw_dev_mcp/search/tree.hpp"

#include <cstdlib>
#include <filesystem>
#include <set>

namespace {

namespace pj = platform::json;
using namespace tw_dev_mcp;

// The server lives as long as the process and is never destroyed, so what
// it makes under TMPDIR (its command shim, its session folder) goes into a
// folder of the run's own, removed when the process ends.
const std::filesystem::path& private_tmpdir() {
  static platform::fs::TempDir dir = [] {
    auto made = platform::fs::TempDir::create("tw-fuzz-dev-mcp-");
    TW_FUZZ_CHECK(made.has_value(), "a temporary folder cannot be made");
    return std::move(*made);
  }();
  return dir.path();
}

DevMcp& server() {
  static DevMcp* s = [] {
    ::setenv("TMPDIR", private_tmpdir().c_str(), 1);
    auto shim = shim::Shim::install();
    TW_FUZZ_CHECK(shim.has_value(), "the command shim cannot be installed");
    auto state = shell::SharedState::create(std::filesystem::temp_directory_path(), std::move(*shim));
    TW_FUZZ_CHECK(state.has_value(), "the session state cannot be made");
    return new DevMcp(std::make_shared<shell::SharedState>(std::move(*state)));
  }();
  return *s;
}

const std::vector<std::string>& tool_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    const nlohmann::json listed = server().list_tools();
    for (const auto& t : listed.at("tools")) out.push_back(t.at("name").get<std::string>());
    return out;
  }();
  return names;
}

void check_todo(const todo::TodoParams& params) {
  todo::TodoState state;
  auto first = state.handle_todo(params);
  if (!first || !params.todos) return;
  const std::vector<todo::Item> kept = state.items();
  TW_FUZZ_CHECK(kept.size() == params.todos->size() && kept.size() <= todo::kMaxItems, "checklist changed size");
  std::set<std::string> seen;
  for (const auto& item : kept) {
    TW_FUZZ_CHECK(!item.text.empty(), "checklist item without text");
    TW_FUZZ_CHECK(seen.insert(item.text).second, "checklist item given twice");
  }
  todo::TodoParams again;
  again.todos = kept;
  auto second = state.handle_todo(again);
  TW_FUZZ_CHECK(second.has_value(), "the kept checklist is refused when given again: " + second.error());
  TW_FUZZ_CHECK(state.items() == kept, "the kept checklist changes when given again");
}

void decode_all(const pj::Node* arguments, const pj::Document* doc) {
  for (const auto& name : tool_names()) {
    auto first = server().decode_call(name, arguments, doc);
    auto second = server().decode_call(name, arguments, doc);
    TW_FUZZ_CHECK(first.has_value() == second.has_value(), name + ": answer is not repeatable");
    if (!first) {
      TW_FUZZ_CHECK(first.error().message == second.error().message, name + ": error is not repeatable");
      continue;
    }
    TW_FUZZ_CHECK(first->index() == second->index(), name + ": decoded as another call");
    if (const auto* t = std::get_if<todo::TodoParams>(&*first)) check_todo(*t);
  }
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    out.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tw_fuzz::as_text(data, size);

  const std::vector<std::string> args = lines_of(text);
  auto tree_args = tree::parse_args(args);
  TW_FUZZ_CHECK(tree_args.has_value() == tree::parse_args(args).has_value(), "tree: answer is not repeatable");
  if (tree_args) TW_FUZZ_CHECK(tree_args->depth <= tree::kMaxDepth, "tree: depth beyond its bound");
  auto rg_args = rg::parse_args(args);
  TW_FUZZ_CHECK(rg_args.has_value() == rg::parse_args(args).has_value(), "rg: answer is not repeatable");
  if (rg_args) {
    TW_FUZZ_CHECK(!rg_args->paths.empty(), "rg: accepted without a path");
    TW_FUZZ_CHECK(rg_args->context <= rg::kLargestContext, "rg: context beyond its bound");
  }

  const nlohmann::json id = refused_request_id(text);
  TW_FUZZ_CHECK(id.is_null() || id.is_primitive(), "a refused message's id is not a scalar");

  auto doc = pj::Document::parse(text);
  if (!doc) return 0;
  // The input as the arguments of every tool, and as a tools/call request's
  // params when it names a tool.
  const pj::Node root = doc->root();
  decode_all(&root, &*doc);
  const pj::NodePtr name = root.is_object() ? root.find("name") : nullptr;
  if (name && name->is_string()) {
    const pj::NodePtr arguments = root.find("arguments");
    auto call = server().decode_call(name->as_string(), arguments.get(), &*doc);
    const bool known = std::find(tool_names().begin(), tool_names().end(), name->as_string()) != tool_names().end();
    if (!known) TW_FUZZ_CHECK(!call, "a tool outside the table was decoded: " + std::string(name->as_string()));
  }
  return 0;
}
