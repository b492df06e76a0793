/*
 * Gathers from the relay what a prompt says around its events: channel facts, the channel's
 * project, huddle instructions, canvas, thread and direct message history, message totals and
 * author profiles. The fetch functions each await one time-limited request, log a timeout or relay
 * error, and report it as an empty result or as FetchFailed; parsers elsewhere turn a good answer
 * into prompt data. ChannelInfoResolver and ProfileCache sit above that layer and remember answers
 * with the time they were read, so that later turns can skip the request while an entry is fresh.
 * Failed refreshes in the resolver leave the older entry in place.
 */
#include "tw_harness/prompt/prompt_context.hpp"

#include <limits>


#include <nlohmann/json.hpp>

#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "tw_core/verification.hpp"
#include "tw_harness/prompt/prompt_framing.hpp"
#include "tw_harness/prompt/standing.hpp"

namespace tw_harness::pool {

using nlohmann::json;
namespace rt = platform::rt;

namespace {

constexpr std::string_view kLogTarget = "tw_harness::pool";

std::vector<platform::log::Field> channel_id_field(const platform::uuid::Uuid& channel) {
  return {{"channel_id", channel.to_string()}};
}

// One /query under the query limit: the answer, or nullopt after logging.
boost::asio::awaitable<std::optional<std::expected<json, relay::RelayError>>> timed_query(
    const relay::RestClient& rest, json filters, rt::Clock& clock, std::chrono::milliseconds limit) {
  // Failure has two layers here: an empty outer optional means the limit passed, an error inside
  // the expected means the relay call itself failed. Callers must test !r before !*r, since
  // looking into an empty optional is undefined.
  auto r = co_await rt::with_timeout(clock, limit, rest.query_json(std::move(filters)));
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}


}  // namespace

// Reads only the first event of the answer. An empty or misshapen answer gives nullopt, whereas an
// event with a tags array but no usable name still gives a result, named "unknown".
std::optional<queue::PromptChannelInfo> channel_info_from_answer(const json& answer) {
  if (!answer.is_array() || answer.empty()) return std::nullopt;
  const json& first = answer.front();
  if (!first.is_object()) return std::nullopt;
  auto tags = first.find("tags");
  if (tags == first.end() || !tags->is_array()) return std::nullopt;
  std::optional<std::string> name, about;
  for (const auto& t : *tags) {
    if (!t.is_array() || t.empty() || !t[0].is_string()) continue;
    std::optional<std::string> value;
    // A later tag of the same name replaces an earlier one, even when it carries no string value:
    // ["name","ops"] followed by a bare ["name"] ends as "unknown".
    if (t.size() >= 2 && t[1].is_string()) value = t[1].get<std::string>();
    if (t[0] == "name") name = value;
    if (t[0] == "about") about = value;
  }
  queue::PromptChannelInfo info;
  info.name = name.value_or("unknown");
  info.channel_type = relay::channel_type_from_tags(*tags);
  if (about) {
    // The trimmed text is a view into about, so it is copied into the description. Text that trims
    // to nothing leaves the description unset instead of storing an empty string.
    std::string_view d = platform::utf8::trim(*about);
    if (!d.empty()) info.description = std::string(d);
  }
  return info;
}

// Timeout, relay error and unusable answer all come back as nullopt, so a caller that retries
// treats them alike. Only the first two leave a log line.
boost::asio::awaitable<std::optional<queue::PromptChannelInfo>> fetch_channel_info_once(
    const relay::RestClient& rest, const platform::uuid::Uuid& channel, rt::Clock& clock) {
  // A braced single value becomes a one-element JSON array, which relay filters need: the query is
  // one object with "kinds" as [39000] and "#d" as a list holding the channel id.
  json filters = json::array({json{{"kinds", {39000}}, {"#d", {channel.to_string()}}}});
  auto r = co_await timed_query(rest, std::move(filters), clock, kContextQueryLimit);
  if (!r) {
    platform::log::debug(kLogTarget, "channel info fetch timed out", channel_id_field(channel));
    co_return std::nullopt;
  }
  if (!*r) {
    platform::log::debug(kLogTarget, "channel info fetch failed: " + platform::log::peer_text(r->error().message()), channel_id_field(channel));
    co_return std::nullopt;
  }
  co_return channel_info_from_answer(**r);
}

// An empty vector is a successful answer that matched nothing; nullopt means the read failed and
// may be tried again.
boost::asio::awaitable<std::optional<std::vector<json>>> fetch_project_home_for_channel(
    const relay::RestClient& rest, const platform::uuid::Uuid& channel, const json& filter, rt::Clock& clock) {
  // The query takes its filter by move, while the caller's filter has to survive for the next
  // attempt.
  json copy = filter;
  auto r = co_await rt::with_timeout(clock, kContextQueryLimit, rest.query_raw_all(std::move(copy)));
  if (!r) {
    platform::log::debug(kLogTarget, "project home fetch timed out: will retry", channel_id_field(channel));
    co_return std::nullopt;
  }
  if (!*r) {
    platform::log::debug(kLogTarget, "project home fetch failed: " + platform::log::peer_text(r->error().message()) + ": will retry",
                         channel_id_field(channel));
    co_return std::nullopt;
  }
  co_return std::move(**r);
}

// Seeds the cache from discovery with one common timestamp, so the first resolve of these channels
// needs no request. Channels of type "unknown" are left out, which makes resolve ask the relay for
// them. Only the clock's address is kept, so the clock must outlive the resolver.
ChannelInfoResolver::ChannelInfoResolver(const std::map<platform::uuid::Uuid, relay::DiscoveredChannel>& discovered,
                                         relay::RestClient rest, rt::Clock& clock)
    : rest_(std::move(rest)), clock_(&clock), caches_(std::make_shared<Caches>()) {
  const auto now = clock.now();
  for (const auto& [id, c] : discovered) {
    if (c.channel_type == "unknown") continue;
    caches_->channels[id] = queue::PromptChannelInfo{c.name, c.channel_type, c.about, std::nullopt};
    caches_->channels_at[id] = now;
  }
}

// Returns the entry whatever its age; judging freshness is left to resolve, which also falls back
// on this value when a refresh fails.
std::optional<queue::PromptChannelInfo> ChannelInfoResolver::cached(const platform::uuid::Uuid& channel) const {
  auto it = caches_->channels.find(channel);
  if (it == caches_->channels.end()) return std::nullopt;
  return it->second;
}

// Writes both maps together, because resolve treats facts without a timestamp as stale. The new
// time makes resolve hand these facts out without a request until they age.
void ChannelInfoResolver::insert(const platform::uuid::Uuid& channel, queue::PromptChannelInfo info) {
  caches_->channels[channel] = std::move(info);
  caches_->channels_at[channel] = clock_->now();
}

// Takes one of three paths: fresh facts are returned at once, stale facts get a single refresh
// attempt, and an unknown channel goes through the retrying fetch. Nullopt is therefore possible
// only when nothing was cached for the channel.
boost::asio::awaitable<std::optional<queue::PromptChannelInfo>> ChannelInfoResolver::resolve(
    platform::uuid::Uuid channel) {
  // Keeps the maps alive across the suspensions below. The resolver itself must outlive the call
  // too, since rest_ and clock_ are used during and after them.
  auto cache = caches_;
  if (auto known = cached(channel)) {
    // Facts read (or discovered) in the last moments are taken as they are:
    // a channel's name and type rarely change within a run, and a turn
    // should not pay a round trip to learn they did not.
    if (auto at = cache->channels_at.find(channel);
        at != cache->channels_at.end() &&
        std::chrono::floor<std::chrono::seconds>(clock_->now() - at->second) < kChannelFactsFreshness)
      co_return known;
    // One attempt without retries is enough, as older facts are at hand. On failure the timestamp
    // stays old, so the next call tries the relay again.
    auto fresh = co_await fetch_channel_info_once(rest_, channel, *clock_);
    if (!fresh) co_return known;
    cache->channels[channel] = *fresh;
    cache->channels_at[channel] = clock_->now();
    co_return fresh;
  }
  const relay::RestClient& rest = rest_;
  rt::Clock& clock = *clock_;
  // An awaitable can be awaited only once, so the retry helper gets a function that makes a new
  // one for each attempt. The captured references stay valid because the helper is awaited before
  // this frame ends.
  std::function<boost::asio::awaitable<std::optional<queue::PromptChannelInfo>>()> attempt = [&rest, channel, &clock] {
    return fetch_channel_info_once(rest, channel, clock);
  };
  auto r = co_await fetch_with_retry<queue::PromptChannelInfo>(clock, std::move(attempt));
  // Nothing is cached on failure, so the next call for this channel starts the whole retry
  // sequence again.
  if (!r) co_return std::nullopt;
  cache->channels[channel] = *r;
  cache->channels_at[channel] = clock.now();
  co_return std::move(*r);
}

// Has three outcomes: a project, an empty optional when the lookup worked but no project was
// picked, and an error text when the lookup failed with no older project to fall back on.
boost::asio::awaitable<std::expected<std::optional<queue::PromptProjectInfo>, std::string>>
ChannelInfoResolver::lookup_project(platform::uuid::Uuid channel) {
  auto cache = caches_;
  const auto now = clock_->now();
  // A fresh entry without a project also answers here, so a channel that has none is not queried
  // on every turn.
  if (auto it = cache->projects.find(channel);
      it != cache->projects.end() && std::chrono::floor<std::chrono::seconds>(now - it->second.at) < kProjectFreshness)
    co_return it->second.project;
  const std::string channel_text = channel.to_string();
  std::vector<json> events;
  // Kept apart from the event list because an empty list is a valid finding, to be judged and
  // cached, while a failure must not overwrite a remembered project.
  std::optional<std::string> failure;
  // Projects and repositories in one whole read: one round trip.
  {
    json filter = {{"kinds", {30621, 30617}}, {"#tw-channel", {channel_text}}};
    const relay::RestClient& rest = rest_;
    rt::Clock& clock = *clock_;
    std::function<boost::asio::awaitable<std::optional<std::vector<json>>>()> attempt = [&rest, channel, filter,
                                                                                         &clock] {
      return fetch_project_home_for_channel(rest, channel, filter, clock);
    };
    auto r = co_await fetch_with_retry<std::vector<json>>(clock, std::move(attempt));
    if (r) {
      events = std::move(*r);
    } else {
      failure = r.error();
    }
  }
  if (!failure) {
    std::vector<json> projects, repositories;
    // Events that do not parse or verify are skipped one by one, and the rest still count. The
    // replace handler matters in the dump: with the default one, a string of invalid UTF-8 would
    // throw and end the whole lookup.
    for (auto& e : events) {
      // A forged event must not choose where the agent files its work.
      auto parsed = nostr::event_from_json(e.dump(-1, ' ', false, json::error_handler_t::replace));
      if (!parsed || !tw_core::verification::verify_event(*parsed)) continue;
      auto k = e.find("kind");
      // Whatever is not integer kind 30621 counts as a repository, which relies on the filter
      // asking for just the two kinds. The integer test comes first because get would throw on a
      // string.
      bool is_project = k != e.end() && k->is_number_integer() && k->get<std::int64_t>() == 30621;
      (is_project ? projects : repositories).push_back(std::move(e));
    }
    auto home = prompt_project::pick_authoritative_project_home(projects, repositories, channel_text);
    // The clock is read again because retries may have taken a while since now was taken; the old
    // value would shorten the entry's life. An empty home is stored as well.
    cache->projects[channel] = ProjectEntry{home, clock_->now()};
    co_return home;
  }
  // Expired entries stay in the map, so the last known project can still serve. Its time is not
  // renewed, and the next call asks the relay again. An expired entry without a project does not
  // qualify, and the failure goes to the caller.
  if (auto it = cache->projects.find(channel); it != cache->projects.end() && it->second.project) {
    platform::log::warn(kLogTarget, "project context refresh failed; retaining stale project: " + *failure,
                        channel_id_field(channel));
    co_return it->second.project;
  }
  co_return std::unexpected(*failure);
}

// Each failure ends as nullopt with no retry here. The owner is used twice: the filter asks for
// that author alone, and the parser receives the key along with the event.
boost::asio::awaitable<std::optional<std::string>> fetch_huddle_instructions(const relay::RestClient& rest,
                                                                             const platform::uuid::Uuid& channel,
                                                                             const nostr::PublicKey& owner,
                                                                             rt::Clock& clock) {
  json filters = json::array(
      {json{{"kinds", {48106}}, {"authors", {owner.to_hex()}}, {"#h", {channel.to_string()}}, {"limit", 1}}});
  auto r = co_await timed_query(rest, std::move(filters), clock, kContextQueryLimit);
  const std::vector<platform::log::Field> field{{"channel", channel.to_string()}};
  if (!r) {
    platform::log::warn(kLogTarget, "huddle instructions query timed out", field);
    co_return std::nullopt;
  }
  if (!*r) {
    platform::log::warn(kLogTarget, "huddle instructions query failed: " + platform::log::peer_text(r->error().message()), field);
    co_return std::nullopt;
  }
  const json& answer = **r;
  if (!answer.is_array()) co_return std::nullopt;
  // A null pointer tells the parser that the query worked but matched no event. A pointer into the
  // answer is fine, as r lives until the coroutine returns.
  co_return huddle_instructions_from_query_response(answer.empty() ? nullptr : &answer.front(), channel, owner);
}

// Timeout, relay error and a non-array answer are logged and give no section. An empty array is no
// failure: it reaches canvas_section_from_query_response as a null pointer, which decides what
// that case yields.
boost::asio::awaitable<std::optional<std::string>> fetch_canvas_section(const relay::RestClient& rest,
                                                                        const platform::uuid::Uuid& channel,
                                                                        rt::Clock& clock) {
  const std::string channel_text = channel.to_string();
  json filters = json::array({json{{"kinds", {40100}}, {"#h", {channel_text}}, {"limit", 1}}});
  auto r = co_await timed_query(rest, std::move(filters), clock, kContextQueryLimit);
  if (!r) {
    platform::log::warn("canvas::fetch", "canvas fetch timed out: emitting no section",
                        {{"channel", channel_text}, {"timeout_ms", std::to_string(std::chrono::milliseconds(kContextQueryLimit).count())}});
    co_return std::nullopt;
  }
  if (!*r) {
    platform::log::warn("canvas::fetch", "canvas query failed: " + platform::log::peer_text(r->error().message()) + ": emitting no section",
                        {{"channel", channel_text}});
    co_return std::nullopt;
  }
  const json& answer = **r;
  if (!answer.is_array()) {
    platform::log::warn("canvas::fetch", "canvas query response is not a JSON array: emitting no section",
                        {{"channel", channel_text}});
    co_return std::nullopt;
  }
  co_return canvas_section_from_query_response(answer.empty() ? nullptr : &answer.front(), channel_text);
}

// Builds three filters for one request: the root by its id, the replies that name it, and the
// agent's own latest reply. The last one finds the agent's reply even when newer messages push it
// out of the reply limit.
json thread_context_filters(const platform::uuid::Uuid& channel, std::string_view root, std::uint32_t effective_limit,
                            std::string_view agent_pubkey) {
  // Asks for one reply more than the limit, so an overflow can be seen: with a limit of 20, 21
  // replies returned mean that more than 20 exist. At the largest 32-bit value the addition would
  // wrap to 0, so that value is used unchanged.
  const std::uint32_t replies =
      effective_limit == std::numeric_limits<std::uint32_t>::max() ? effective_limit : effective_limit + 1;
  json b = {{"kinds", {9, 40002}}, {"#e", {std::string(root)}}, {"#h", {channel.to_string()}}, {"limit", replies}};
  json c = b;
  c["authors"] = {std::string(agent_pubkey)};
  c["limit"] = 1;
  return json::array({json{{"ids", {std::string(root)}}}, b, c});
}

boost::asio::awaitable<std::expected<ParsedThreadContext, FetchFailed>> fetch_thread_context_with(
    const relay::RestClient& rest, const platform::uuid::Uuid& channel, const ThreadParseInputs& in,
    rt::Clock& clock) {
  // The same effective limit must shape the query and reach the parser, which gets it next to the
  // configured in.limit; otherwise the parser would judge the answer by a size that was not asked
  // for.
  const std::uint32_t eff = effective_context_limit(in.limit, in.root_seen_before);
  auto r = co_await timed_query(rest, thread_context_filters(channel, in.root, eff, in.agent_pubkey), clock,
                                kContextQueryLimit);
  std::vector<platform::log::Field> fields{{"channel_id", channel.to_string()}, {"root", in.root}};
  if (!r) {
    platform::log::warn(kLogTarget, "thread context fetch timed out: will retry", fields);
    co_return std::unexpected(FetchFailed{});
  }
  if (!*r) {
    platform::log::warn(kLogTarget, "thread context fetch failed: " + platform::log::peer_text(r->error().message()) + ": will retry", fields);
    co_return std::unexpected(FetchFailed{});
  }
  co_return parse_nostr_thread_response_with_meta(**r, in.root, in.limit, in.agent_pubkey, in.root_seen_before, eff,
                                                  in.seen_ids);
}

// Counts the messages whose e tag names the root, so the root itself is not included. The relay's
// JSON is handed back uninterpreted, and nullopt means the total is unknown, not zero.
boost::asio::awaitable<std::optional<json>> fetch_thread_total(const relay::RestClient& rest,
                                                               const platform::uuid::Uuid& channel,
                                                               std::string_view root, rt::Clock& clock) {
  nostr::Filter f;
  f.kinds = std::vector<std::uint16_t>{9, 40002};
  f.tags["e"] = {std::string(root)};
  f.tags["h"] = {channel.to_string()};
  f.limit = 0;
  std::vector<nostr::Filter> filters{std::move(f)};
  auto r = co_await rt::with_timeout(clock, kContextCountLimit, rest.count(std::move(filters)));
  if (!r) {
    platform::log::debug(kLogTarget, "thread context count timed out; using sentinel minimum", channel_id_field(channel));
    co_return std::nullopt;
  }
  if (!*r) {
    platform::log::debug(kLogTarget, "thread context count failed; using sentinel minimum: " + platform::log::peer_text(r->error().message()),
                         channel_id_field(channel));
    co_return std::nullopt;
  }
  co_return std::move(**r);
}

// Differs from fetch_thread_total by having no e tag, so it counts the messages of the whole
// channel. Both use the count limit, separate from the one for context queries.
boost::asio::awaitable<std::optional<json>> fetch_dm_total(const relay::RestClient& rest,
                                                           const platform::uuid::Uuid& channel, rt::Clock& clock) {
  nostr::Filter f;
  f.kinds = std::vector<std::uint16_t>{9, 40002};
  f.tags["h"] = {channel.to_string()};
  f.limit = 0;
  std::vector<nostr::Filter> filters{std::move(f)};
  auto r = co_await rt::with_timeout(clock, kContextCountLimit, rest.count(std::move(filters)));
  if (!r) {
    platform::log::debug(kLogTarget, "DM context count timed out; using sentinel minimum", channel_id_field(channel));
    co_return std::nullopt;
  }
  if (!*r) {
    platform::log::debug(kLogTarget,
                         "DM context count failed; using sentinel minimum: " +
                             platform::log::peer_text(r->error().message()),
                         channel_id_field(channel));
    co_return std::nullopt;
  }
  co_return std::move(**r);
}

// FetchFailed marks an attempt worth repeating, while an empty optional inside a successful result
// comes from the parser. Exactly limit messages are requested, so a full answer alone does not
// show whether older ones exist; fetch_dm_total gives the number.
boost::asio::awaitable<std::expected<std::optional<ConversationContext>, FetchFailed>> fetch_dm_context_with(
    const relay::RestClient& rest, const platform::uuid::Uuid& channel, std::uint32_t limit, rt::Clock& clock) {
  json filters = json::array({json{{"kinds", {9, 40002}}, {"#h", {channel.to_string()}}, {"limit", limit}}});
  auto r = co_await timed_query(rest, std::move(filters), clock, kContextQueryLimit);
  if (!r) {
    platform::log::warn(kLogTarget, "DM context fetch timed out: will retry", channel_id_field(channel));
    co_return std::unexpected(FetchFailed{});
  }
  if (!*r) {
    platform::log::warn(kLogTarget, "DM context fetch failed: " + platform::log::peer_text(r->error().message()) + ": will retry",
                        channel_id_field(channel));
    co_return std::unexpected(FetchFailed{});
  }
  co_return parse_nostr_dm_response(**r, limit);
}

// The entries sit behind a shared pointer, so copies of a cache share one map, and store can be
// const while still changing it.
ProfileCache::ProfileCache() : entries_(std::make_shared<std::map<std::string, Entry>>()) {}

namespace {
// The age is rounded down to whole seconds before the comparison: 10.9 s counts as 10 s.
bool profile_fresh(platform::rt::Clock::time_point at, platform::rt::Clock& clock) {
  return std::chrono::floor<std::chrono::seconds>(clock.now() - at) < kProfileFreshness;
}
}  // namespace

// Looks keys up in lower case but returns them as the caller spelled them, with duplicates kept. A
// fresh entry without a profile is not reported, so an author known to have none is not asked for
// again until the entry expires.
std::vector<std::string> ProfileCache::missing(const std::vector<std::string>& keys, rt::Clock& clock) const {
  std::vector<std::string> out;
  for (const auto& key : keys) {
    auto it = entries_->find(platform::utf8::to_ascii_lower(key));
    if (it == entries_->end() || !profile_fresh(it->second.at, clock)) out.push_back(key);
  }
  return out;
}

// The result is keyed in lower case whatever the spelling in keys, so readers must look up
// lower-case keys. Expired entries and those without a profile are left out.
ProfileLookup ProfileCache::known(const std::vector<std::string>& keys, rt::Clock& clock) const {
  ProfileLookup out;
  for (const auto& key : keys) {
    const std::string lower = platform::utf8::to_ascii_lower(key);
    auto it = entries_->find(lower);
    if (it != entries_->end() && profile_fresh(it->second.at, clock) && it->second.profile)
      out[lower] = *it->second.profile;
  }
  return out;
}

// Records an entry for each key asked, found or not. With "AB" and "cd" asked and only "ab" found,
// "ab" gets its profile and "cd" an empty entry; missing then reports neither, and known returns
// just "ab". Keys in found must be lower case to match. When found is empty, all asked keys get
// empty entries, replacing profiles held before.
void ProfileCache::store(const std::vector<std::string>& asked, const std::optional<ProfileLookup>& found,
                         rt::Clock& clock) const {
  // Sweeping before each write keeps the map from growing with every author ever seen: only
  // entries still fresh, plus the keys being stored, remain.
  std::erase_if(*entries_, [&](const auto& entry) { return !profile_fresh(entry.second.at, clock); });
  const auto now = clock.now();
  for (const auto& key : asked) {
    const std::string lower = platform::utf8::to_ascii_lower(key);
    Entry entry{std::nullopt, now};
    if (found) {
      if (auto it = found->find(lower); it != found->end()) entry.profile = it->second;
    }
    (*entries_)[lower] = std::move(entry);
  }
}

// Asks for all authors in one request, and sends it even when pubkeys is empty. FetchFailed means
// the request should be tried again; an empty optional within a success is the parser's verdict on
// the answer.
boost::asio::awaitable<std::expected<std::optional<ProfileLookup>, FetchFailed>> fetch_prompt_profile_lookup(
    const relay::RestClient& rest, const std::vector<std::string>& pubkeys, rt::Clock& clock) {
  json filters = json::array({json{{"kinds", {0}}, {"authors", pubkeys}}});
  auto r = co_await timed_query(rest, std::move(filters), clock, kContextQueryLimit);
  if (!r) {
    platform::log::debug(kLogTarget, "prompt profile lookup timed out: will retry");
    co_return std::unexpected(FetchFailed{});
  }
  if (!*r) {
    platform::log::debug(kLogTarget, "prompt profile lookup failed: " + platform::log::peer_text(r->error().message()) + ": will retry");
    co_return std::unexpected(FetchFailed{});
  }
  co_return parse_kind0_profile_lookup(**r);
}

}  // namespace tw_harness::pool
