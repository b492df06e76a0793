/*
 * Finds the desktop application's templates file, reads it and picks one template by name.
 * find_template calls load_templates, which checks the file type, reads within the size limit,
 * checks the UTF-8 and hands the text to parse_templates. Decoding goes through nested decoders,
 * each built once on first use and kept for the life of the program, since the list decoders refer
 * to them. A fault in one record fails the whole file. The path comes separately from
 * resolve_templates_path, which does not touch the file system.
 */
#include "tw_cli/commands/channel_templates.hpp"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

#include "platform/fs.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/utf8.hpp"
#include "tw_cli/client/validate.hpp"

namespace tw_cli::commands::channel_templates {
namespace {

namespace pj = platform::json;

// Returned by reference from a static, so the list decoder that captures it never outlives it. The
// entry keys are camelCase, unlike the record's own keys such as "channel_type".
const pj::Struct<TemplateAgentEntry>& persona_decoder() {
  static const auto d = pj::Struct<TemplateAgentEntry>("TemplateAgentEntry").field("personaId", &TemplateAgentEntry::persona_id);
  return d;
}
const pj::Struct<TemplateTeamEntry>& team_decoder() {
  static const auto d = pj::Struct<TemplateTeamEntry>("TemplateTeamEntry").field("teamId", &TemplateTeamEntry::team_id);
  return d;
}

// Builds a decoder for an array of T from the decoder of one element. The lambda keeps only a
// reference to `item`, so the argument must outlive it; a temporary would dangle.
template <class T, class D>
auto list_of(const D& item) {
  return [&item](const pj::Node& n, const pj::Context& c) -> pj::Result<std::vector<T>> {
    if (auto f = c.cut_short(n)) return std::unexpected(std::move(*f));
    if (!n.is_array()) return std::unexpected(c.invalid_type(n, "a sequence"));
    std::vector<T> out;
    for (const auto& i : n.items()) {
      // The first bad element ends the list with its own fault, and the elements decoded so far
      // are dropped.
      auto v = item.decode(i, c);
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
    }
    // Tested after the elements, so a fault inside one is reported ahead of the array being
    // incomplete.
    if (n.incomplete()) return std::unexpected(c.fault());
    return out;
  };
}

const pj::Struct<TemplateAgentRoster>& roster_decoder() {
  static const auto d = pj::Struct<TemplateAgentRoster>("TemplateAgentRoster")
                            .field_or_default("personas", &TemplateAgentRoster::personas,
                                              list_of<TemplateAgentEntry>(persona_decoder()))
                            .field_or_default("teams", &TemplateAgentRoster::teams,
                                              list_of<TemplateTeamEntry>(team_decoder()));
  return d;
}

// The keys here are the file's format and must match what the desktop application writes. The
// roster is decoded through a lambda that fetches its static decoder at the time of the call.
const pj::Struct<ChannelTemplateRecord>& record_decoder() {
  static const auto d =
      pj::Struct<ChannelTemplateRecord>("ChannelTemplateRecord")
          .field("name", &ChannelTemplateRecord::name)
          .field("description", &ChannelTemplateRecord::description)
          .field_or_default("channel_type", &ChannelTemplateRecord::channel_type)
          .field_or_default("visibility", &ChannelTemplateRecord::visibility)
          .field("canvas_template", &ChannelTemplateRecord::canvas_template)
          .field_or_default("agents", &ChannelTemplateRecord::agents,
                            [](const pj::Node& n, const pj::Context& c) { return roster_decoder().decode(n, c); });
  return d;
}

// Changes ASCII letters only: "Team" matches "TEAM", but "É" and "é" remain different.
std::string ascii_fold(std::string_view s) { return platform::utf8::to_ascii_lower(s); }

// A directory reads as the system says ("Is a directory"); a device or a
// FIFO has no such text.
std::string not_regular(mode_t type) {
  // Borrows the system's text for EISDIR, so a directory is worded as a failed read of it would
  // be.
  return S_ISDIR(type) ? validate::os_error_text(EISDIR) : std::string("not a regular file");
}

// Why a templates file could not be read, as the read failure shows it.
std::string read_fault(const platform::fs::SecretReadError& e, mode_t type) {
  using F = platform::fs::SecretFailure;
  // The type comes from the stat made before the read, and load_templates gets here only if that
  // was a regular file. A path swapped in between is therefore reported as "not a regular file".
  switch (e.kind) {
    case F::not_regular:
    case F::symlink: return not_regular(type);
    case F::too_large:
      return "file too large: " + std::to_string(e.size) + " bytes (max " + std::to_string(kMaxTemplatesFileBytes) + ")";
    case F::not_found:
    case F::io:
    case F::owner:
    case F::mode: break;
  }
  // The system's text is preferred when there is an error code; otherwise the reader's own message
  // is used.
  return e.code ? validate::os_error_text(e.code.value()) : e.message();
}

// A variable set to nothing counts as unset, so resolve_templates_path moves on to its next
// choice.
std::optional<std::string> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string default_channel_type() { return "stream"; }
std::string default_visibility() { return "open"; }

// An override is returned as it is, without a check that it exists; load_templates reports that
// later.
std::expected<std::filesystem::path, CliError> resolve_templates_path(const std::optional<std::string>& override_path) {
  if (override_path) return std::filesystem::path(*override_path);
  std::filesystem::path data;
  // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules ask. With
  // XDG_DATA_HOME=data and HOME=/home/u, the base is /home/u/.local/share.
  if (auto xdg = env_path("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    data = *xdg;
  } else if (auto home = env_path("HOME")) {
    data = std::filesystem::path(*home) / ".local" / "share";
  } else {
    return std::unexpected(CliError::other("could not resolve platform app-data directory"));
  }
  return data / std::string(kDesktopAppIdentifier) / "templates" / "channel-templates.json";
}

// The top level must be an array of records. The error is plain text without a path, which
// load_templates adds.
std::expected<std::vector<ChannelTemplateRecord>, std::string> parse_templates(std::string_view text) {
  pj::ParseOptions options;  // a byte-order mark is refused like any other leading text
  auto records = pj::decode_text(
      text,
      [](const pj::Node& n, const pj::Context& c) { return list_of<ChannelTemplateRecord>(record_decoder())(n, c); },
      pj::DecodeOptions{}, options);
  if (!records) return std::unexpected(records.error().message());
  return std::move(*records);
}

std::expected<std::vector<ChannelTemplateRecord>, CliError> load_templates(const std::filesystem::path& path) {
  const std::string shown = path.string();
  struct stat st {};
  // stat follows links, so a link to a regular file passes the type check below, while a dangling
  // link fails here.
  if (::stat(shown.c_str(), &st) != 0)
    return std::unexpected(CliError::not_found("no channel templates store found at " + shown +
                                               " (create a template in Tarnwick Desktop first, or pass --templates-file)"));
  auto read_failure = [&](const std::string& why) {
    return std::unexpected(CliError::other("failed to read " + shown + ": " + why));
  };
  // A FIFO would block the open until a writer comes and a device may never
  // end: only a regular file is opened, and the read checks again on the
  // open descriptor (non-blocking) in case the path changed in between.
  if (!S_ISREG(st.st_mode)) return read_failure(not_regular(st.st_mode));
  // The size limit is enforced by the read itself, so a file that grows after the stat is still
  // bounded.
  auto text = platform::fs::read_secret_file(path, platform::fs::SecretReadOptions::plain_file(kMaxTemplatesFileBytes, true));
  if (!text) return read_failure(read_fault(text.error(), st.st_mode));
  // Checked before parsing, so bad bytes are reported as a read failure and not as a JSON fault.
  if (!platform::utf8::is_valid(*text)) return read_failure("stream did not contain valid UTF-8");
  auto records = parse_templates(*text);
  if (!records) return std::unexpected(CliError::other("failed to parse " + shown + ": " + records.error()));
  return std::move(*records);
}

// When names differ only in ASCII case, the first in the file wins. Otherwise the error lists the
// names in file order, to show what could have been asked for.
std::expected<ChannelTemplateRecord, CliError> find_template(const std::filesystem::path& path, std::string_view name) {
  auto records = load_templates(path);
  if (!records) return std::unexpected(records.error());
  const std::string wanted = ascii_fold(name);
  // The match is moved out of the local list, which is discarded on return.
  for (auto& r : *records)
    if (ascii_fold(r.name) == wanted) return std::move(r);
  std::string available;
  for (const auto& r : *records) available += (available.empty() ? "" : ", ") + r.name;
  if (available.empty()) available = "<none>";
  return std::unexpected(
      CliError::not_found("no channel template named '" + std::string(name) + "' (available: " + available + ")"));
}

}  // namespace tw_cli::commands::channel_templates
