/*
 * Decides whether the author of an incoming event may prompt the agent. Control enters at
 * authorize_listener_event: it takes over a finished relay key lookup, starts another when one is
 * due, finds out whether the channel is a DM, works out the effective author and puts that author
 * through author_allowed. What the mode does not settle there goes on to is_owner_or_sibling,
 * which asks OwnerCache before it queries the author's profile. The key lookup is a task of its
 * own that shares a Refresh record with the gate, so its key takes effect when
 * take_finished_refresh runs, not when the answer arrives.
 */
#include "tw_harness/control/inbound_author_gate.hpp"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "nostr/filter.hpp"
#include "nostr/keys.hpp"
#include "platform/log.hpp"
#include "platform/rt/rt_sync.hpp"
#include "platform/utf8.hpp"
#include "tw_core/nip_oa.hpp"

namespace tw_harness {

namespace {

using nlohmann::json;
namespace rt = platform::rt;
constexpr std::string_view kGateLogTarget = "tw_harness";
constexpr std::string_view kGateTarget = "tw_harness::inbound_author_gate";

// A public key written exactly as its canonical form (64 lower-case hex).
bool is_canonical_pubkey(std::string_view text) {
  auto key = nostr::PublicKey::from_hex(text);
  return key && key->to_hex() == text;
}


}  // namespace

// Unset, empty or non-UTF-8 text falls through to the configured owner without a log line; text
// that fails verification does so with a warning. An OwnerCache built without an owner makes
// is_owner_or_sibling refuse everyone.
std::optional<std::string> resolve_agent_owner(const config::Config& config, const config::EnvLookup& env) {
  auto text = env("TW_AUTH_TAG");
  if (text && !text->empty() && platform::utf8::is_valid(*text)) {
    auto owner = tw_sdk::nip_oa::verify_auth_tag(*text, config.keys.public_key());
    if (owner) {
      std::string hex = owner->to_hex();
      platform::log::info(kGateLogTarget, "owner resolved from TW_AUTH_TAG: " + hex);
      return hex;
    }
    platform::log::warn(kGateLogTarget, "TW_AUTH_TAG verification failed: " + owner.error().message());
  }
  return config.agent_owner;
}

namespace inbound_author_gate {

// Empty means that no verdict is held, so a lookup is needed. False is a real answer from a check
// that ran, and it spares the query.
std::optional<bool> OwnerCache::is_known_sibling(const std::string& author) const {
  auto it = siblings_.find(author);
  if (it == siblings_.end()) return std::nullopt;
  return it->second;
}

void OwnerCache::cache_sibling(std::string author, bool verdict) {
  // The size is tested before the insert, so the map never grows past 256. At 256 even a new
  // verdict for an author already held empties it; the price is a fresh lookup for the others.
  if (siblings_.size() >= kMaxVerdicts) siblings_.clear();
  siblings_[std::move(author)] = verdict;
}

// Attribution to the workflow's owner needs each test here to pass. The first that fails yields
// the event's own pubkey in lower case, which is then judged like any other author.
std::string effective_prompt_author(const nostr::Event& event, const std::optional<std::string>& relay_self,
                                    const std::string& agent_pubkey_hex) {
  std::string own = platform::utf8::to_ascii_lower(event.pubkey);
  if (event.kind != 9 || !relay_self) return own;
  auto relay_key = nostr::PublicKey::from_hex(*relay_self);
  // Compared as parsed keys, so the spelling of the hex does not matter; a key that does not parse
  // ends the attribution.
  auto author_key = nostr::PublicKey::from_hex(event.pubkey);
  if (!relay_key || !author_key || *relay_key != *author_key) return own;
  // The tags below name someone else as the author, so they count only once the event itself
  // verifies; until then its pubkey field is just text.
  if (!nostr::verify_event(event)) return own;

  const nostr::Tag* workflow = nullptr;
  const nostr::Tag* owner = nullptr;
  std::size_t workflow_tags = 0;
  std::size_t owner_tags = 0;
  // Occurrences are counted, so that a repeated tag is noticed below instead of one of the two
  // being picked.
  for (const auto& tag : event.tags) {
    if (tag.empty()) continue;
    if (tag[0] == "tw:workflow") {
      ++workflow_tags;
      workflow = &tag;
    } else if (tag[0] == "tw:workflow-owner") {
      ++owner_tags;
      owner = &tag;
    }
  }
  // The count is tested first and guards the pointer, which is still null when there was no such
  // tag. The tag must be exactly these two elements; a third one fails it.
  if (workflow_tags != 1 || *workflow != nostr::Tag{"tw:workflow", "true"}) return own;
  // The owner's key must be canonical because it is returned as it stands and later compared as
  // text with the owner and the allowlist.
  if (owner_tags != 1 || owner->size() != 2 || !is_canonical_pubkey((*owner)[1])) return own;
  if (!nostr::PublicKey::from_hex(agent_pubkey_hex)) return own;

  std::set<std::string> mentions;
  for (const auto& tag : event.tags) {
    if (tag.empty() || tag[0] != "tw:workflow-mention") continue;
    if (tag.size() != 2 || !is_canonical_pubkey(tag[1])) return own;
    // insert reports a key that is already there. One repeated or malformed mention voids the
    // whole attribution, even if another one names this agent.
    if (!mentions.insert(tag[1]).second) return own;
  }
  // A plain text search among canonical keys: agent_pubkey_hex has to be lower-case hex to be
  // found.
  if (!mentions.contains(agent_pubkey_hex)) return own;
  return (*owner)[1];
}

// Judges the answer to a profile query. A body that is no array is Failed, which
// is_owner_or_sibling does not cache; an empty array or a profile without usable tags is a
// definite NotSibling, which it does.
SiblingCheck check_sibling_via_profile(const std::string& author, const std::string& owner, const json& answer) {
  if (!answer.is_array()) return SiblingCheck::Failed;
  if (answer.empty()) return SiblingCheck::NotSibling;
  const json& first = answer.front();
  if (!first.is_object()) return SiblingCheck::NotSibling;
  auto tags = first.find("tags");
  if (tags == first.end() || !tags->is_array()) return SiblingCheck::NotSibling;
  auto author_key = nostr::PublicKey::from_hex(author);
  if (!author_key) return SiblingCheck::NotSibling;
  for (const auto& tag : *tags) {
    // At least four elements are required. The types are checked before get_ref, which throws on a
    // value that is not a string.
    if (!tag.is_array() || tag.size() <= 3) continue;
    if (!tag[0].is_string() || tag[0].get_ref<const std::string&>() != "auth") continue;
    // The cheap comparison comes first: a tag that names another owner is passed over without
    // running the verification.
    if (!tag[1].is_string() || !platform::utf8::equals_ignore_ascii_case(tag[1].get_ref<const std::string&>(), owner)) continue;
    // verify_auth_tag reads text, so the parsed tag is serialised again. A tag that fails is
    // logged and the next one tried; one that verifies is enough.
    auto verified = tw_sdk::nip_oa::verify_auth_tag(tag.dump(), *author_key);
    if (verified) {
      platform::log::debug(kGateLogTarget, "sibling verified via NIP-OA", {{"author", author}, {"expected_owner", owner}});
      return SiblingCheck::Sibling;
    }
    platform::log::debug(kGateLogTarget, "NIP-OA auth tag verification failed: " + platform::log::peer_text(verified.error().message()),
                         {{"author", author}});
  }
  return SiblingCheck::NotSibling;
}

boost::asio::awaitable<SiblingCheck> check_sibling_via_profile(const std::string& author, const std::string& owner,
                                                               const relay::RestClient& rest, rt::Clock& clock) {
  auto key = nostr::PublicKey::from_hex(author);
  // An author that is no valid key costs no query and gets a definite answer.
  if (!key) co_return SiblingCheck::NotSibling;
  nostr::Filter filter;
  // Kind 0 is the Nostr profile event. The author goes into the filter in the canonical spelling,
  // whatever spelling was passed in.
  filter.kinds = std::vector<std::uint16_t>{0};
  filter.authors = std::vector<std::string>{key->to_hex()};
  filter.limit = 1;
  std::vector<nostr::Filter> filters{std::move(filter)};
  // The result has two layers: the outer one is empty when the 2 s limit passed, the inner one
  // carries the query's own error. Both end as Failed.
  auto r = co_await rt::with_timeout(clock, kSiblingLookupLimit, rest.query(std::move(filters)));
  if (!r) {
    platform::log::debug(kGateLogTarget, "sibling profile lookup timed out", {{"author", author}});
    co_return SiblingCheck::Failed;
  }
  if (!*r) {
    platform::log::debug(kGateLogTarget, "sibling profile lookup failed: " + platform::log::peer_text(r->error().message()), {{"author", author}});
    co_return SiblingCheck::Failed;
  }
  co_return check_sibling_via_profile(author, owner, **r);
}

boost::asio::awaitable<bool> author_allowed(config::RespondTo mode, const std::set<std::string>& allowlist,
                                            bool is_dm, const std::string& effective_author, OwnerCache& owners,
                                            const relay::RestClient& rest, rt::Clock& clock) {
  using config::RespondTo;
  // A mode that does not decide here goes on to the owner-or-sibling check. In a DM, Anyone and
  // Allowlist are therefore as strict as OwnerOnly, and outside DMs Allowlist also admits the
  // owner and siblings that are not listed. Nobody refuses even the owner.
  switch (mode) {
    case RespondTo::Nobody:
      co_return false;
    case RespondTo::Anyone:
      if (!is_dm) co_return true;
      break;
    case RespondTo::Allowlist:
      if (!is_dm && allowlist.contains(effective_author)) co_return true;
      break;
    case RespondTo::OwnerOnly:
      break;
  }
  co_return co_await is_owner_or_sibling(effective_author, owners, rest, clock);
}

struct InboundAuthorGate::Refresh {
  // The connection generation the lookup was started for; it becomes the key's generation if the
  // lookup succeeds.
  std::uint64_t generation = 0;
  // Start of the kInformationWait window.
  rt::Clock::time_point began;
  bool done = false;
  std::optional<std::string> identity;
  bool ok = false;
  rt::Notify ended;
};

namespace {

// The parameters are values because this runs as a task of its own: the caller's arguments may be
// gone, and the gate moved, by the time it resumes.
boost::asio::awaitable<void> run_refresh(relay::RestClient rest, std::optional<std::string> previous,
                                         std::string context, bool warn_failure,
                                         std::shared_ptr<InboundAuthorGate::Refresh> into) {
  auto [identity, ok] = co_await relay::refresh_relay_self(rest, std::move(previous), std::move(context), warn_failure);
  into->identity = std::move(identity);
  into->ok = ok;
  // Set after the results and before the wake-up, so that whoever sees `done` finds identity and
  // ok filled in.
  into->done = true;
  into->ended.notify_waiters();
}

}  // namespace

InboundAuthorGate::~InboundAuthorGate() {
  // The handle is tested too: moving from an optional leaves it engaged, so a moved-from gate
  // still has a refresh_task_ whose handle may be empty.
  if (refresh_task_ && *refresh_task_) (void)refresh_task_->abort();
}

boost::asio::awaitable<InboundAuthorGate> InboundAuthorGate::connect(const relay::RestClient& rest,
                                                                     std::string agent_pubkey_hex, std::string context,
                                                                     rt::Clock& clock) {
  InboundAuthorGate gate(clock);
  gate.agent_pubkey_hex = std::move(agent_pubkey_hex);
  // Generation 0 is below that of any later connection, so after a success here the first event
  // with a higher generation asks for the key again.
  gate.start_refresh(co_await boost::asio::this_coro::executor, rest, std::move(context), true, 0);
  co_await gate.settle_refresh();
  co_return gate;
}

void InboundAuthorGate::start_refresh(const boost::asio::any_io_executor& executor, const relay::RestClient& rest,
                                      std::string context, bool warn_failure, std::uint64_t generation) {
  // A lookup that is under way, or has ended but was not taken yet, blocks a new one, and the
  // arguments are then ignored, `generation` included.
  if (refresh_) return;
  refresh_ = std::make_shared<Refresh>();
  refresh_->generation = generation;
  refresh_->began = clock_->now();
  refresh_task_.emplace(rt::spawn(executor, run_refresh(rest, relay_self, std::move(context), warn_failure, refresh_)));
}

boost::asio::awaitable<void> InboundAuthorGate::settle_refresh() {
  // A key already known (the last connection's) serves until the new one
  // comes: only a gate that knows none waits.
  if (refresh_ && !refresh_->done && !relay_self) {
    // Counted from the start of the lookup, not from this event: an event 1.5 s after the start
    // waits 0.5 s at most, one that comes after 2 s not at all.
    const auto until = refresh_->began + kInformationWait;
    const auto now = clock_->now();
    if (now < until) {
      auto waited = refresh_;  // the gate may be moved meanwhile; the lookup stays
      (void)co_await rt::with_timeout(*clock_, until - now, waited->ended.notified());
    }
  }
  take_finished_refresh();
}

void InboundAuthorGate::take_finished_refresh() {
  if (!refresh_ || !refresh_->done) return;
  // Taken over after a failure as well, so the lookup decides which identity stands then; only a
  // success moves the generation on.
  relay_self = std::move(refresh_->identity);
  if (refresh_->ok) relay_self_generation = refresh_->generation;
  refresh_ended(refresh_->ok, refresh_->generation);
  // Clearing both is what lets start_refresh run again.
  refresh_.reset();
  refresh_task_.reset();
}

bool InboundAuthorGate::awaiting_key() const { return refresh_ && !refresh_->done && !relay_self; }

rt::Source InboundAuthorGate::lookup_end_source() {
  if (!refresh_task_) return rt::when(false, rt::never_source());
  return rt::ready_source(*refresh_task_);
}

void InboundAuthorGate::refresh_ended(bool ok, std::uint64_t generation) {
  refresh_tried_generation_ = generation;
  if (ok) {
    refresh_not_before_.reset();
    refresh_wait_ = std::chrono::seconds(0);
    refresh_failure_said_ = false;
    return;
  }
  refresh_failure_said_ = true;
  // Failures in a row wait 30, 60, 120, 240 and 480 s, then 600 s, since 960 would pass the limit.
  // A success sets the wait to zero, which selects the first step again.
  refresh_wait_ = refresh_wait_ == std::chrono::seconds(0) ? kRefreshRetryFirst
                                                           : std::min(refresh_wait_ * 2, kRefreshRetryMost);
  refresh_not_before_ = clock_->now() + std::chrono::duration_cast<rt::Clock::duration>(refresh_wait_);
}

boost::asio::awaitable<std::optional<AuthorizedListenerEvent>> InboundAuthorGate::authorize_listener_event(
    relay::TwEvent event, config::RespondTo mode, const std::set<std::string>& allowlist, OwnerCache& owners,
    pool::ChannelInfoResolver& resolver, const relay::RestClient& rest) {
  // Once a connection generation, and after a failure (a relay that serves
  // no information document) again only on a reconnect or after a wait:
  // never once per event. The lookup runs beside the events (a known key
  // serves meanwhile): a relay slow to serve its document delays an event
  // by kInformationWait at most.
  take_finished_refresh();
  bool due = relay_self_generation ? event.generation > *relay_self_generation
                                   : event.generation > refresh_tried_generation_ || !refresh_not_before_ ||
                                         clock_->now() >= *refresh_not_before_;
  if (due) start_refresh(co_await boost::asio::this_coro::executor, rest, "listener", !refresh_failure_said_,
                         event.generation);
  // Called even when no lookup was due, because one started for an earlier event may still be
  // under way and this event can need its key as well.
  co_await settle_refresh();
  const bool is_dm = co_await is_dm_channel(resolver, event.channel_id);
  std::string author = effective_prompt_author(event.event, relay_self, agent_pubkey_hex);
  if (co_await author_allowed(mode, allowlist, is_dm, author, owners, rest, *clock_)) {
    // The event is moved on this path only; after a refusal the log line below still reads it.
    AuthorizedListenerEvent out{std::move(event), std::move(author)};
    co_return out;
  }
  platform::log::debug(kGateTarget, "inbound author gate: dropping event",
                       {{"channel_id", event.channel_id.to_string()},
                        {"raw_author", platform::utf8::to_ascii_lower(event.event.pubkey)},
                        {"effective_author", author},
                        {"mode", std::string(config::spelling(mode))},
                        {"is_dm", is_dm ? "true" : "false"}});
  co_return std::nullopt;
}

}  // namespace inbound_author_gate

boost::asio::awaitable<bool> is_dm_channel(pool::ChannelInfoResolver& resolver, const platform::uuid::Uuid& channel) {
  if (auto known = resolver.cached(channel)) co_return known->channel_type == "dm";
  auto facts = co_await pool::fetch_channel_info_once(resolver.rest(), channel, resolver.clock());
  if (!facts) {
    co_await resolver.clock().sleep_for(kDmLookupRetryWait);
    facts = co_await pool::fetch_channel_info_once(resolver.rest(), channel, resolver.clock());
  }
  if (!facts) {
    platform::log::warn(kGateLogTarget, "channel type unresolved: treating as DM for author gate (fail closed)",
                        {{"channel_id", channel.to_string()}});
    // The guess is not stored in the resolver, so the next event of the channel asks again.
    co_return true;
  }
  // Read before the facts are moved into the resolver.
  const bool dm = facts->channel_type == "dm";
  resolver.insert(channel, std::move(*facts));
  co_return dm;
}

boost::asio::awaitable<bool> is_owner_or_sibling(const std::string& author, inbound_author_gate::OwnerCache& owners,
                                                 const relay::RestClient& rest, rt::Clock& clock) {
  using inbound_author_gate::SiblingCheck;
  if (!owners.owner) co_return false;
  if (author == *owners.owner) co_return true;
  if (auto known = owners.is_known_sibling(author)) co_return *known;
  // A copy, so that the lookup keeps its own text while it is suspended, whatever happens to the
  // cache's owner meanwhile.
  const std::string owner = *owners.owner;
  const SiblingCheck check = co_await inbound_author_gate::check_sibling_via_profile(author, owner, rest, clock);
  // A lookup that could not run says nothing about the author: asked again next time.
  if (check == SiblingCheck::Failed) co_return false;
  const bool sibling = check == SiblingCheck::Sibling;
  // A refusal is cached like a success and holds until the cache is emptied.
  owners.cache_sibling(author, sibling);
  co_return sibling;
}

}  // namespace tw_harness
