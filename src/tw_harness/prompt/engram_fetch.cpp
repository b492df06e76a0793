/*
 * Loads the agent's core memory from the relay and renders it as a prompt section.
 * build_core_section calls fetch_core_body, which queries for the record and passes the JSON array
 * to decode_core_body to verify, decrypt and pick one candidate. Three outcomes stay apart along
 * the whole path: a text, a confirmed absence, and an error. Only the first two produce a section.
 */
#include "tw_harness/prompt/engram_fetch.hpp"

#include <nlohmann/json.hpp>

#include "platform/log.hpp"
#include "tw_core/engram.hpp"
#include "tw_core/verification.hpp"
#include "tw_harness/prompt/prompt_framing.hpp"

namespace tw_harness::engram_fetch {

namespace {

constexpr std::string_view kLogTarget = "engram::core";
constexpr std::uint64_t kQueryLimit = 16;

// The best candidate so far, with the two values that rank it kept beside its decrypted body.
struct Kept {
  std::uint64_t created_at;
  std::string id;
  tw_core::engram::Body body;
};

}  // namespace

// Expects an array, which fetch_core_body has checked. An empty one is the normal answer for an
// agent without a memory and is not an error.
std::expected<std::optional<std::string>, std::string> decode_core_body(const nlohmann::json& results,
                                                                        const nostr::SecretKey& agent,
                                                                        const nostr::PublicKey& owner) {
  if (results.empty()) return std::optional<std::string>();
  std::size_t verified = 0;
  std::optional<std::string> last_error;
  std::optional<Kept> best;
  for (const auto& element : results) {
    // The parser takes text, so each element is serialised again. The replace handler keeps dump
    // from throwing on invalid UTF-8 sent by the relay.
    auto event = nostr::event_from_json(element.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!event) continue;
    // Events that fail to parse or verify are skipped uncounted, so the count covers just those
    // that reached decryption. The error chosen at the end depends on that.
    if (!tw_core::verification::verify_event(*event)) continue;
    ++verified;
    auto body = tw_core::engram::validate_and_decrypt(*event, agent.public_key(), owner, agent, owner);
    if (!body) {
      last_error = body.error().message();
      continue;
    }
    // Newest first; among equal times the smaller id.
    if (!best || event->created_at > best->created_at ||
        (event->created_at == best->created_at && event->id < best->id))
      best = Kept{event->created_at, event->id, std::move(*body)};
  }
  if (best) {
    // A winning record whose body has no profile text is reported as no memory, not as an error.
    if (const std::string* profile = best->body.profile()) return std::optional<std::string>(*profile);
    return std::optional<std::string>();
  }
  // Reached only when nothing could be decrypted. Returning an error here keeps an unreadable
  // memory from looking like an absent one.
  if (verified > 0)
    return std::unexpected(std::to_string(verified) +
                           " core candidate(s) returned but none decryptable                  (last error: " +
                           last_error.value_or("unknown") + ")");
  return std::unexpected(std::string("relay returned core candidate(s) that could not be parsed or verified"));
}

boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> fetch_core_body(
    const relay::RestClient& rest, const nostr::SecretKey& agent, const nostr::PublicKey& owner) {
  // The d tag is derived from the key shared by agent and owner, so the query has to be built with
  // the same pair that later decrypts the answer.
  auto key = tw_core::engram::conversation_key(agent, owner);
  nostr::Filter filter;
  filter.kinds = std::vector<std::uint16_t>{tw_core::engram::kKind};
  filter.authors = std::vector<std::string>{agent.public_key_hex()};
  filter.tags["d"] = {tw_core::engram::d_tag(key, tw_core::engram::kCoreSlug)};
  filter.tags["p"] = {owner.to_hex()};
  filter.limit = kQueryLimit;
  std::vector<nostr::Filter> filters{std::move(filter)};
  auto answer = co_await rest.query(std::move(filters));
  if (!answer) co_return std::unexpected("relay query failed: " + answer.error().message());
  // Needed before decoding: an empty object would also count as empty there and be taken for a
  // missing memory.
  if (!answer->is_array()) co_return std::unexpected(std::string("relay query returned non-array"));
  co_return decode_core_body(*answer, agent, owner);
}

boost::asio::awaitable<std::optional<std::string>> build_core_section(const relay::RestClient& rest,
                                                                      const nostr::SecretKey& agent,
                                                                      const nostr::PublicKey& owner) {
  auto body = co_await fetch_core_body(rest, agent, owner);
  if (!body) {
    platform::log::warn(kLogTarget, "core fetch failed: " + platform::log::peer_text(body.error()) +
                                        ": emitting no section to avoid confusing a relay outage with an absent core");
    co_return std::nullopt;
  }
  if (!*body) co_return prompt_framing::semantic_section("core-memory", kNoCoreMemory);
  // The memory is the agent's own words, yet whoever wrote it must not be
  // able to close its section and add instructions of the persona's rank.
  co_return prompt_framing::semantic_section("core-memory", prompt_framing::escape_section_closings(**body));
}

}  // namespace tw_harness::engram_fetch
