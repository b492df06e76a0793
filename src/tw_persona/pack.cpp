/*
 * Loads a pack from its directory into one LoadedPack, stopping at the first failure. `load_pack`
 * makes the root canonical first, because `safe_resolve` compares resolved targets with it
 * component by component. The manifest comes next, since it names the other files and supplies the
 * defaults merged into each persona; instructions, MCP configuration and the skills folder follow.
 * Files pass through `safe_resolve`, an existence test and then `read_bounded_file`, so callers
 * can give a missing file its own error or accept it.
 */
#include "tw_persona/pack.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "platform/fs.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/utf8.hpp"
#include "platform/utf8_files.hpp"
#include "tw_persona/manifest.hpp"
#include "tw_persona/persona.hpp"

namespace tw_persona::pack {
namespace {

namespace fs = std::filesystem;

// The NUL test comes first because `c_str()` would end at the NUL and `stat` would look at a
// different path. `stat` follows links, so a dangling link counts as missing, as does a path whose
// folder may not be searched.
bool metadata_readable(const fs::path& p) {
  struct stat st {};
  return !platform::fs::contains_nul(p) && ::stat(p.c_str(), &st) == 0;
}

// Compares whole components, so "/a/bc" does not lie under "/a/b" as it would by string prefix.
// The root itself counts as under the root.
bool lies_under(const fs::path& path, const fs::path& root) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  // A trailing empty component of the root ("/a/b/") matches anything.
  return r == root.end() || (std::next(r) == root.end() && r->empty());
}

// Reads `rel` (resolved inside `root`) when it exists; nullopt when it does not.
std::expected<std::optional<std::string>, PackError> read_if_present(const fs::path& root, std::string_view rel,
                                                                     fs::path& resolved) {
  auto r = safe_resolve(root, rel);
  if (!r) return std::unexpected(r.error());
  // Set before the existence test, so that `read_named` and `read_mcp` can name the path in their
  // errors.
  resolved = std::move(*r);
  if (!metadata_readable(resolved)) return std::optional<std::string>();
  auto text = read_bounded_file(resolved);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// A file the manifest names: it must exist, else `missing` names it as written.
std::expected<std::string, PackError> read_named(const fs::path& root, const std::string& rel, std::string_view what,
                                                 fs::path& resolved) {
  auto text = read_if_present(root, rel, resolved);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::unexpected(PackError::invalid_file(resolved, std::string(what) + " file not found: " + rel));
  return std::move(**text);
}

std::expected<std::optional<nlohmann::json>, PackError> read_mcp(const fs::path& root,
                                                                 const std::optional<std::string>& named) {
  fs::path resolved;
  std::optional<std::string> text;
  // A file the manifest names must exist; the default ".mcp.json" may be missing, which gives an
  // empty result and no error.
  if (named) {
    auto t = read_named(root, *named, "mcp_config", resolved);
    if (!t) return std::unexpected(t.error());
    text = std::move(*t);
  } else {
    auto t = read_if_present(root, ".mcp.json", resolved);
    if (!t) return std::unexpected(t.error());
    if (!*t) return std::optional<nlohmann::json>();
    text = std::move(**t);
  }
  auto value = platform::json::parse(*text);
  if (!value) return std::unexpected(PackError::mcp_config(resolved, value.error().message()));
  return std::optional<nlohmann::json>(std::move(*value));
}

std::expected<LoadedPersona, PackError> load_persona(const fs::path& root, const std::string& rel,
                                                     const std::optional<nlohmann::json>& defaults) {
  auto resolved = safe_resolve(root, rel);
  if (!resolved) return std::unexpected(resolved.error());
  if (!metadata_readable(*resolved)) return std::unexpected(PackError::persona_not_found(*resolved));
  auto text = read_bounded_file(*resolved);
  if (!text) return std::unexpected(text.error());
  auto parsed = persona::parse_persona_md(*text);
  if (!parsed) return std::unexpected(PackError::invalid_file(*resolved, parsed.error().message()));
  // Must run before the moves below, which empty `parsed`. The settings from `model` down to
  // `broadcast_replies` come from `eff`, the rest from the persona alone.
  const merge::EffectiveConfig eff = merge::resolve_persona_config(persona::to_json(*parsed), defaults);

  LoadedPersona out;
  out.path = std::move(*resolved);
  out.name = std::move(parsed->name);
  out.display_name = std::move(parsed->display_name);
  out.description = std::move(parsed->description);
  out.avatar = std::move(parsed->avatar);
  out.skills = std::move(parsed->skills);
  for (const auto& s : parsed->mcp_servers) out.mcp_servers.push_back(persona::to_json(s));
  out.runtime = std::move(parsed->runtime);
  if (parsed->hooks) out.hooks = merge::HooksData{parsed->hooks->on_start, parsed->hooks->on_stop, parsed->hooks->on_message};
  out.prompt = std::move(parsed->prompt);
  out.model = eff.model;
  out.temperature = eff.temperature;
  out.max_context_tokens = eff.max_context_tokens;
  // Here "not set" and "set to an empty list" become the same; `triggers` keeps the distinction by
  // staying optional.
  out.subscribe = eff.subscribe.value_or(std::vector<std::string>{});
  out.triggers = eff.triggers;
  out.thread_replies = eff.thread_replies;
  out.broadcast_replies = eff.broadcast_replies;
  return out;
}

}  // namespace

std::string display(const fs::path& path) { return platform::utf8::decode_lossy(path.native()); }

std::string PackError::message() const {
  switch (kind_) {
    case Kind::ManifestNotFound: return "manifest not found at " + display(path_);
    // Both kinds share one wording; `kind()` still tells a failed read from text that is not
    // UTF-8.
    case Kind::Io:
    case Kind::NotUtf8: return "failed to read " + display(path_) + ": " + text_;
    case Kind::ManifestInvalid: return "failed to parse manifest: " + text_;
    case Kind::PersonaNotFound: return "persona file not found: " + display(path_);
    case Kind::InvalidFile: return "invalid file " + display(path_) + ": " + text_;
    case Kind::PathTraversal: return "path traversal rejected: " + text_;
    case Kind::PathEscape: return "path escapes pack root: " + display(path_);
    case Kind::McpConfig: return "failed to parse .mcp.json at " + display(path_) + ": " + text_;
  }
  return text_;
}

// `canonical` needs an existing directory, so a missing `dir` fails here. The `error_code` form
// returns that failure instead of throwing.
std::expected<fs::path, PackError> canonical_root(const fs::path& dir) {
  std::error_code ec;
  fs::path root = fs::canonical(dir, ec);
  if (ec) return std::unexpected(PackError::io(dir, ec.message()));
  return root;
}

std::expected<fs::path, PackError> safe_resolve(const fs::path& root, std::string_view rel) {
  // Joining an absolute path with `/` would discard `root` altogether, so it is refused before the
  // join.
  if (rel.starts_with('/')) return std::unexpected(PackError::path_traversal(std::string(rel)));
  // Walks the components between slashes: "a/../b" yields "a", then "..", and is refused although
  // it would stay inside the root. A name such as "a..b" passes, as only a whole component counts.
  // The last component sets `start` to size + 1, which ends the loop.
  for (std::size_t start = 0; start <= rel.size();) {
    const std::size_t slash = std::min(rel.find('/', start), rel.size());
    if (rel.substr(start, slash - start) == "..") return std::unexpected(PackError::path_traversal(std::string(rel)));
    start = slash + 1;
  }
  fs::path joined = root / fs::path(std::string(rel));
  // `canonical` would fail on a missing target, so the joined path goes back unresolved and
  // without the containment test below. Callers must therefore test for existence before using it,
  // as those in this file do.
  if (!metadata_readable(joined)) return joined;
  std::error_code ec;
  fs::path canonical = fs::canonical(joined, ec);
  if (ec) return std::unexpected(PackError::io(joined, ec.message()));
  // Compares where the target really lies, so a link inside the pack that leads out of it is
  // refused. A link to another place in the pack is accepted, and because the resolved path is
  // returned, the reader does not meet the link itself.
  if (!lies_under(canonical, root)) return std::unexpected(PackError::path_escape(canonical));
  return canonical;
}

std::expected<std::string, PackError> read_bounded_file(const fs::path& path) {
  auto text = platform::fs::read_secret_file(path, platform::fs::SecretReadOptions::plain_file(MAX_FILE_BYTES, false));
  if (!text) {
    const auto& e = text.error();
    using F = platform::fs::SecretFailure;
    switch (e.kind) {
      // The callers have already found the file, so this arises when it disappears between their
      // `stat` and this read.
      case F::not_found: return std::unexpected(PackError::invalid_file(path, "cannot stat file: " + e.code.message()));
      case F::symlink:
      case F::not_regular: return std::unexpected(PackError::invalid_file(path, "not a regular file"));
      case F::too_large:
        return std::unexpected(PackError::invalid_file(
            path, "file too large: " + std::to_string(e.size) + " bytes (max " + std::to_string(MAX_FILE_BYTES) + ")"));
      // These kinds have no wording of their own and fall through to the general `Io` error after
      // the switch.
      case F::owner:
      case F::mode:
      case F::io: break;
    }
    // Prefers the system's text and uses the reader's own message when no system code was set.
    return std::unexpected(PackError::io(path, e.code ? e.code.message() : e.message()));
  }
  if (auto fault = platform::utf8::encoding_fault(*text)) return std::unexpected(PackError::not_utf8(path, fault->message()));
  return std::move(*text);
}

std::expected<LoadedPack, PackError> load_pack(const fs::path& dir) {
  auto root = canonical_root(dir);
  if (!root) return std::unexpected(root.error());

  auto manifest_path = safe_resolve(*root, ".plugin/plugin.json");
  if (!manifest_path) return std::unexpected(manifest_path.error());
  if (!metadata_readable(*manifest_path)) return std::unexpected(PackError::manifest_not_found(*manifest_path));
  auto manifest_text = read_bounded_file(*manifest_path);
  if (!manifest_text) return std::unexpected(manifest_text.error());
  auto raw = manifest::parse_manifest(*manifest_text);
  if (!raw) return std::unexpected(PackError::manifest_invalid(raw.error().message()));

  LoadedPack out;
  PackManifestData& m = out.manifest;
  // The three dereferences rely on `parse_manifest` having refused a manifest without these
  // members.
  m.id = std::move(*raw->id);
  m.name = std::move(*raw->name);
  m.version = std::move(*raw->version);
  m.personas = std::move(raw->personas);
  m.description = std::move(raw->description);
  m.pack_instructions = std::move(raw->pack_instructions);
  m.mcp_config = std::move(raw->mcp_config);
  // Must be filled before the persona loop, which passes it to each merge. Without defaults it
  // stays unset and the merge starts from an empty object.
  if (raw->defaults) m.defaults = manifest::defaults_to_json(*raw->defaults);

  // Personas keep the manifest's order, and a path listed twice is loaded twice. One that fails
  // ends the whole load; an empty list gives a pack without personas.
  for (const std::string& rel : m.personas) {
    auto p = load_persona(*root, rel, m.defaults);
    if (!p) return std::unexpected(p.error());
    out.personas.push_back(std::move(*p));
  }

  fs::path resolved;
  // The same rule as for the MCP file: a named instructions file must exist, while a missing
  // "instructions.md" leaves `instructions` unset.
  if (m.pack_instructions) {
    auto text = read_named(*root, *m.pack_instructions, "pack_instructions", resolved);
    if (!text) return std::unexpected(text.error());
    out.instructions = platform::utf8::as_written(*text);
  } else {
    auto text = read_if_present(*root, "instructions.md", resolved);
    if (!text) return std::unexpected(text.error());
    if (*text) out.instructions = platform::utf8::as_written(**text);
  }

  auto mcp = read_mcp(*root, m.mcp_config);
  if (!mcp) return std::unexpected(mcp.error());
  out.mcp_json = std::move(*mcp);

  // A "skills" link that leads outside the root fails the load, but a missing folder does not.
  auto skills = safe_resolve(*root, "skills");
  if (!skills) return std::unexpected(skills.error());
  std::error_code ec;
  // With `ec` a failed query reads as "not a directory" and does not throw, so a missing "skills"
  // or a plain file of that name leaves `skills_dir` unset.
  if (fs::is_directory(*skills, ec)) out.skills_dir = std::move(*skills);
  return out;
}

}  // namespace tw_persona::pack
