// What the `tw mem` subcommands stand on: key resolution, the head of a
// slug, the write answer, the digest of a value and the strict placement
// check of a patch.
#include <chrono>
#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/utf8.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/client/responses.hpp"
#include "tw_cli/commands/mem.hpp"
#include "tw_core/verification.hpp"

namespace tw_cli::commands::mem {
namespace engram = tw_core::engram;

namespace {

// The replace handler writes U+FFFD for invalid UTF-8, where the library's default handler would
// throw.
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string lower_hex(std::string_view text) { return platform::utf8::to_ascii_lower(text); }

}  // namespace

// A malformed --owner ends the search with a user error; the attestation is not tried in its
// place. A bad key inside the attestation is reported as another kind of error, since the command
// line was not at fault.
std::expected<nostr::PublicKey, CliError> resolve_owner(const TwClient& client,
                                                        const std::optional<std::string>& owner) {
  if (owner) {
    auto key = nostr::PublicKey::from_hex(*owner);
    if (!key) return std::unexpected(CliError::user("--owner must be a 64-hex pubkey: " + key.error().message()));
    return *key;
  }
  const auto& tag = client.auth_tag();
  // Element 0 is the tag's name and the owner's key follows at index 1. A shorter tag counts as no
  // attestation and leads to the error below.
  if (tag && tag->size() >= 2) {
    auto key = nostr::PublicKey::from_hex((*tag)[1]);
    if (!key) return std::unexpected(CliError::other("auth_tag owner pubkey is not valid hex: " + key.error().message()));
    return *key;
  }
  return std::unexpected(
      CliError::user("owner pubkey required (set TW_AUTH_TAG with a NIP-OA attestation or pass --owner)"));
}

// Decides which side of the conversation this process stands on. Without --agent it is the author
// and the owner is its peer; with --agent it is the owner and the named agent is both author and
// peer.
std::expected<ReaderKeys, CliError> resolve_reader(const TwClient& client, const std::optional<std::string>& owner,
                                                   const std::optional<std::string>& agent) {
  if (owner && agent)
    return std::unexpected(CliError::user("--owner and --agent are mutually exclusive for read commands"));
  const nostr::PublicKey self = client.keys().public_key();
  if (!agent) {
    auto o = resolve_owner(client, owner);
    if (!o) return std::unexpected(o.error());
    return ReaderKeys{self, *o, *o};
  }
  auto key = nostr::PublicKey::from_hex(*agent);
  if (!key) return std::unexpected(CliError::user("--agent must be a 64-hex pubkey: " + key.error().message()));
  // With its own key as the agent, all three roles would fall on one key and the read would look
  // for records addressed to itself.
  if (*key == self)
    return std::unexpected(
        CliError::user("--agent must differ from the CLI identity; omit --agent for agent-side reads"));
  return ReaderKeys{*key, self, *key};
}

// Only a body that is not JSON or not an array fails the call. An empty array gives an empty
// vector, so callers must take "no events" as a normal result.
std::expected<std::vector<nostr::Event>, CliError> parse_events(std::string_view body) {
  auto value = platform::json::parse(body);
  if (!value) return std::unexpected(CliError::other("relay returned invalid JSON: " + value.error().message()));
  if (!value->is_array()) return std::unexpected(CliError::other("relay response is not an array"));
  std::vector<nostr::Event> out;
  out.reserve(value->size());
  for (const auto& element : *value) {
    if (!element.is_object()) continue;
    auto event = nostr::event_from_json(dump(element));
    if (event) out.push_back(std::move(*event));
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return platform::crypto::sha256_hex(bytes); }

// Compares every hunk with the same unchanged value, so a start counts lines of the original and
// not of the text an earlier hunk would leave. The first hunk that does not fit ends the check.
std::expected<void, std::string> verify_hunks_at_declared_position(std::string_view value,
                                                                   const platform::diff::Patch& patch) {
  const std::vector<std::string_view> lines = platform::diff::split_keep_newlines(value);
  const std::uint64_t line_count = lines.size();
  std::uint64_t k = 0;
  for (const auto& hunk : patch.hunks) {
    ++k;
    const std::string n = std::to_string(k);
    const std::uint64_t start = hunk.old_start;
    const std::vector<std::string_view> pre = hunk.preimage();
    if (pre.empty()) {
      if (start == 0) continue;
      return std::unexpected("hunk #" + n + " has empty preimage at line " + std::to_string(start) +
                             "; pure no-context insertions into non-empty values are not supported (regenerate "
                             "the patch with `diff -u` to include surrounding context)");
    }
    if (start == 0) return std::unexpected("hunk #" + n + " has invalid line number 0");
    const std::uint64_t extra = pre.size() - 1;
    // The test comes before the addition, since a huge start would otherwise wrap round to a small
    // last line and pass the bound below. The preimage is not empty here, so taking one from its
    // size cannot wrap either.
    if (start > UINT64_MAX - extra) return std::unexpected("hunk #" + n + " line range overflows");
    const std::uint64_t last = start + extra;
    if (last > line_count)
      return std::unexpected("hunk #" + n + " expects " + std::to_string(pre.size()) +
                             " preimage line(s) starting at line " + std::to_string(start) +
                             ", but the value only has " + std::to_string(line_count) + " line(s)");
    for (std::size_t j = 0; j < pre.size(); ++j) {
      // The start counts from 1 and the vector from 0: start 4 with j = 2 reads lines[5], the
      // sixth line. The bound checked above keeps this index inside the vector.
      std::string_view have = lines[static_cast<std::size_t>(start - 1) + j];
      if (pre[j] != have)
        return std::unexpected("hunk #" + n + " preimage mismatch at line " + std::to_string(start + j) +
                               ": patch expects " + platform::utf8::quoted(pre[j]) + " but value has " +
                               platform::utf8::quoted(have));
    }
  }
  return {};
}

std::uint64_t now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A negative count turned into an unsigned number would become a time in the far future.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Created at 100 beats created at 99 whatever the ids; with both at 100, an id starting 0a beats
// one starting 0b. Two copies of one event do not beat each other, so fetch_head keeps the first.
bool newer_head(const nostr::Event& candidate, const nostr::Event& best) {
  if (candidate.created_at != best.created_at) return candidate.created_at > best.created_at;
  return lower_hex(candidate.id) < lower_hex(best.id);
}

namespace {

// Id, signature and decryption, in that order; the body when all pass.
std::optional<engram::Body> valid_body(const TwClient& client, const nostr::Event& event,
                                       const nostr::PublicKey& agent, const nostr::PublicKey& owner,
                                       const nostr::PublicKey& peer) {
  // A record whose id or signature fails is never handed to decryption. Any failure gives the same
  // empty result, so fetch_head passes over the record and goes on with the others.
  if (!tw_core::verification::verify_event(event)) return std::nullopt;
  auto body = engram::validate_and_decrypt(event, agent, owner, client.keys(), peer);
  if (!body) return std::nullopt;
  return std::move(*body);
}

}  // namespace

nlohmann::json head_filter(const TwClient& client, const nostr::PublicKey& agent, const nostr::PublicKey& owner,
                           std::string_view slug) {
  const nostr::PublicKey self = client.keys().public_key();
  // The peer is the side that is not this process: the owner when it runs as the agent, else the
  // agent. fetch_head picks its peer by the same test, and the two must stay alike, because this
  // one goes into the d tag and that one into decryption.
  const nostr::PublicKey peer = self == agent ? owner : agent;
  const std::string d = engram::d_tag(engram::conversation_key(client.keys(), peer), slug);
  return {{"kinds", {engram::kKind}}, {"authors", {agent.to_hex()}}, {"#d", {d}}, {"#p", {owner.to_hex()}}};
}

std::expected<std::optional<Head>, CliError> fetch_head(const TwClient& client, const nostr::PublicKey& agent,
                                                        const nostr::PublicKey& owner, std::string_view slug) {
  const nostr::PublicKey self = client.keys().public_key();
  const nostr::PublicKey peer = self == agent ? owner : agent;
  nlohmann::json filter = head_filter(client, agent, owner, slug);
  // A relay keeps one record of the slug: one request, never paged, for a
  // few more than that.
  filter["limit"] = kHeadLimit;
  auto body = client.query(filter);
  if (!body) return std::unexpected(body.error());
  auto events = parse_events(*body);
  if (!events) return std::unexpected(events.error());
  // The order of the relay's answer is not relied on: each valid record is compared with the best
  // so far.
  std::optional<Head> best;
  for (auto& event : *events) {
    auto decrypted = valid_body(client, event, agent, owner, peer);
    // Skipping before the comparison matters: an invalid record with a later created_at must not
    // hide a valid older one in the same answer.
    if (!decrypted) continue;
    if (!best || newer_head(event, best->event)) best = Head{std::move(event), std::move(*decrypted)};
  }
  // An empty optional means that no valid record was found, which is not an error here. A
  // tombstone is still returned as the head; fetch_value is the one that turns both cases into
  // NotFound.
  return best;
}

std::expected<Value, CliError> fetch_value(const TwClient& client, const nostr::PublicKey& agent,
                                           const nostr::PublicKey& owner, std::string_view slug) {
  auto head = fetch_head(client, agent, owner, slug);
  if (!head) return std::unexpected(head.error());
  if (!*head) return std::unexpected(CliError::not_found("not found: " + std::string(slug)));
  Head& h = **head;
  if (const auto* profile = h.body.profile()) return Value{std::move(h.event), *profile};
  // This relies on a body without a profile being a Memory; std::get throws if the variant holds
  // anything else, so a new kind of body needs its own branch before this line.
  auto& memory = std::get<engram::Body::Memory>(h.body.data);
  // The newest record decides alone: when it carries no value the slug counts as deleted, and an
  // older record that still has one is not consulted.
  if (!memory.value) return std::unexpected(CliError::not_found("tombstoned: " + std::string(slug)));
  return Value{std::move(h.event), std::move(*memory.value)};
}

std::expected<void, CliError> submit_engram(const TwClient& client, const nostr::Event& record,
                                           std::optional<std::chrono::system_clock::time_point> send_by) {
  auto answer = send_by ? client.submit_event_by(record, *send_by) : client.submit_event(record);
  if (!answer) return std::unexpected(answer.error());
  auto value = platform::json::parse(*answer);
  if (!value)
    return std::unexpected(
        CliError::other("relay response is not JSON: " + value.error().message() + " (" + *answer + ")"));
  // The returned pointers reach into the parsed answer and hold only as long as it does. An answer
  // that is not an object has no members, so it ends as a rejection below.
  auto member = [&](const char* key) -> const nlohmann::json* {
    if (!value->is_object()) return nullptr;
    auto it = value->find(key);
    return it == value->end() ? nullptr : &*it;
  };
  const nlohmann::json* accepted = member("accepted");
  const nlohmann::json* message = member("message");
  std::string text = message && message->is_string() ? message->get<std::string>() : std::string();
  // Only a boolean true counts as acceptance. A missing member, or the string "true", is a
  // rejection, and its text is empty if the relay sent no message string.
  if (!accepted || !accepted->is_boolean() || !accepted->get<bool>())
    return std::unexpected(CliError::other("relay rejected event: " + text));
  // An answer may say accepted and still report a duplicate. That becomes a conflict, so the
  // caller learns that its record did not become the head.
  if (is_duplicate_message(text))
    return std::unexpected(CliError::conflict("relay reported event as duplicate / dominated by a newer head"));
  return {};
}

}  // namespace tw_cli::commands::mem
