#pragma once
// What a prompt turn asks the relay for beyond its events: channel facts and
// project home (cached by the resolver), huddle instructions, canvas, thread
// and direct-message context, the thread total and profiles. Every query
// has its own time limit; none fails the turn except the project lookup.
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "nostr/keys.hpp"
#include "platform/rt/rt_core.hpp"
#include "platform/uuid.hpp"
#include "tw_harness/prompt/prompt_text.hpp"
#include "tw_harness/prompt/turn_context.hpp"
#include "tw_harness/relay/rest.hpp"

namespace tw_harness::pool {

// Long enough for a fresh TLS connection and the query on a slow but
// working link (a few round trips of 2 s): a shorter limit gives up every
// attempt mid-handshake on such a link, and the next attempt starts over.
inline constexpr std::chrono::seconds kContextQueryLimit{10};
// A count goes out beside the context query it completes, so it costs no
// time of its own: it gets the query's limit. A shorter one gave up every
// count to a relay a few hundred milliseconds away (and the connection it
// was on with it).
inline constexpr std::chrono::milliseconds kContextCountLimit{kContextQueryLimit};
inline constexpr std::chrono::milliseconds kContextRetryWait{500};
inline constexpr std::chrono::seconds kProjectFreshness{30};
inline constexpr std::chrono::seconds kChannelFactsFreshness{30};
inline constexpr std::string_view kRetryFailed = "relay query failed or timed out after retry";

// A fetch that yielded nothing usable (its cause is already logged).
struct FetchFailed {};

// Runs the attempt; when it yields nothing, waits 500 ms and runs it once more.
template <typename T>
boost::asio::awaitable<std::expected<T, std::string>> fetch_with_retry(
    platform::rt::Clock& clock, std::function<boost::asio::awaitable<std::optional<T>>()> attempt) {
  if (auto first = co_await attempt()) co_return std::move(*first);
  co_await clock.sleep_for(kContextRetryWait);
  if (auto second = co_await attempt()) co_return std::move(*second);
  co_return std::unexpected(std::string(kRetryFailed));
}

boost::asio::awaitable<std::optional<queue::PromptChannelInfo>> fetch_channel_info_once(
    const relay::RestClient& rest, const platform::uuid::Uuid& channel, platform::rt::Clock& clock);
// The channel facts of a metadata answer (first element only).
std::optional<queue::PromptChannelInfo> channel_info_from_answer(const nlohmann::json& answer);

boost::asio::awaitable<std::optional<std::vector<nlohmann::json>>> fetch_project_home_for_channel(
    const relay::RestClient& rest, const platform::uuid::Uuid& channel, const nlohmann::json& filter,
    platform::rt::Clock& clock);

class ChannelInfoResolver {
 public:
  // Discovered channels of a known type seed the facts cache.
  ChannelInfoResolver(const std::map<platform::uuid::Uuid, relay::DiscoveredChannel>& discovered,
                      relay::RestClient rest, platform::rt::Clock& clock = platform::rt::real_clock());

  // The cached facts while they are under 30 s old (discovery's count as
  // read at the start); else fresh facts when the relay answers, else the
  // cached ones (an uncached channel gets a second attempt).
  boost::asio::awaitable<std::optional<queue::PromptChannelInfo>> resolve(platform::uuid::Uuid channel);
  // The channel's project home (none: no project), cached for 30 s; a failed
  // refresh keeps a stale project with a warning, else gives the error text.
  boost::asio::awaitable<std::expected<std::optional<queue::PromptProjectInfo>, std::string>> lookup_project(
      platform::uuid::Uuid channel);

  std::optional<queue::PromptChannelInfo> cached(const platform::uuid::Uuid& channel) const;
  void insert(const platform::uuid::Uuid& channel, queue::PromptChannelInfo info);
  const relay::RestClient& rest() const { return rest_; }
  platform::rt::Clock& clock() const { return *clock_; }

 private:
  struct ProjectEntry {
    std::optional<queue::PromptProjectInfo> project;
    platform::rt::Clock::time_point at;
  };
  struct Caches {
    std::map<platform::uuid::Uuid, queue::PromptChannelInfo> channels;
    std::map<platform::uuid::Uuid, platform::rt::Clock::time_point> channels_at;
    std::map<platform::uuid::Uuid, ProjectEntry> projects;
  };
  relay::RestClient rest_;
  platform::rt::Clock* clock_;
  std::shared_ptr<Caches> caches_;  // shared by copies
};

// Profiles read in the last moments, shared by every turn of a run (copies
// share them): the people of a channel are asked again by each of its
// turns, and a far relay makes each ask a round trip, so a profile read
// under 30 s ago (found or not) is taken as it is, as channel facts are.
// Entries older than that are dropped as new ones come, so what it holds
// is the people of the last moments.
inline constexpr std::chrono::seconds kProfileFreshness{30};
class ProfileCache {
 public:
  ProfileCache();
  // The keys without a fresh entry, in their order.
  std::vector<std::string> missing(const std::vector<std::string>& keys, platform::rt::Clock& clock) const;
  // The fresh entries of `keys` that found a profile.
  ProfileLookup known(const std::vector<std::string>& keys, platform::rt::Clock& clock) const;
  // The answer for `asked`: a key without a profile in `found` is kept as
  // having none.
  void store(const std::vector<std::string>& asked, const std::optional<ProfileLookup>& found,
             platform::rt::Clock& clock) const;

 private:
  struct Entry {
    std::optional<queue::PromptProfile> profile;
    platform::rt::Clock::time_point at;
  };
  std::shared_ptr<std::map<std::string, Entry>> entries_;
};

boost::asio::awaitable<std::optional<std::string>> fetch_huddle_instructions(const relay::RestClient& rest,
                                                                             const platform::uuid::Uuid& channel,
                                                                             const nostr::PublicKey& owner,
                                                                             platform::rt::Clock& clock);
// The /count answer for a direct-message conversation's filter (limit 0); a
// failure is logged.
boost::asio::awaitable<std::optional<nlohmann::json>> fetch_dm_total(const relay::RestClient& rest,
                                                                     const platform::uuid::Uuid& channel,
                                                                     platform::rt::Clock& clock);
boost::asio::awaitable<std::optional<std::string>> fetch_canvas_section(const relay::RestClient& rest,
                                                                        const platform::uuid::Uuid& channel,
                                                                        platform::rt::Clock& clock);

// The three thread filters: the root, the replies (limit + 1, saturating)
// and the agent's own latest reply.
nlohmann::json thread_context_filters(const platform::uuid::Uuid& channel, std::string_view root,
                                      std::uint32_t effective_limit, std::string_view agent_pubkey);

struct ThreadParseInputs {
  std::string root;
  std::uint32_t limit = 12;
  std::string agent_pubkey;
  bool root_seen_before = false;
  std::set<std::string> seen_ids;
};

boost::asio::awaitable<std::expected<ParsedThreadContext, FetchFailed>> fetch_thread_context_with(
    const relay::RestClient& rest, const platform::uuid::Uuid& channel, const ThreadParseInputs& inputs,
    platform::rt::Clock& clock);
// The /count answer for the reply filter with limit 0; a failure is logged.
boost::asio::awaitable<std::optional<nlohmann::json>> fetch_thread_total(const relay::RestClient& rest,
                                                                         const platform::uuid::Uuid& channel,
                                                                         std::string_view root,
                                                                         platform::rt::Clock& clock);
boost::asio::awaitable<std::expected<std::optional<ConversationContext>, FetchFailed>> fetch_dm_context_with(
    const relay::RestClient& rest, const platform::uuid::Uuid& channel, std::uint32_t limit,
    platform::rt::Clock& clock);
boost::asio::awaitable<std::expected<std::optional<ProfileLookup>, FetchFailed>> fetch_prompt_profile_lookup(
    const relay::RestClient& rest, const std::vector<std::string>& pubkeys, platform::rt::Clock& clock);

}  // namespace tw_harness::pool
