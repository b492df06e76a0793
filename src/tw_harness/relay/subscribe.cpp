// Everything the relay task writes on the live socket for the rest of the
// harness: REQ, CLOSE and EVENT frames, queued commands, the drain after a
// reconnect and the re-sending of every recorded subscription.
#include <nlohmann/json.hpp>

#include "platform/log.hpp"
#include "platform/rt/rt_select.hpp"
#include "tw_harness/relay/task.hpp"
#include "tw_harness/relay/rest.hpp"
#include "tw_harness/relay/task_log.hpp"

namespace tw_harness::relay {

namespace {

namespace rt = platform::rt;
namespace ws = platform::ws;
using nlohmann::json;

// Turns a wanted since into the number written in a REQ. With no since the subscription starts at
// `unix_now`, without slack. Otherwise 5 s are taken off, stopping at 0 so that the unsigned
// subtraction cannot wrap: 1000 becomes 995, while 5 and 3 both become 0.
std::uint64_t since_value(std::optional<std::uint64_t> since, std::uint64_t unix_now) {
  if (!since) return unix_now;
  return *since > kReqSinceSlackSecs ? *since - kReqSinceSlackSecs : 0;
}

// Every REQ, CLOSE and EVENT text of this task goes out through here, bounded by the context's
// send limit. A failure comes back as a value; callers that write a CLOSE ignore it, the others
// log it.
boost::asio::awaitable<std::expected<void, RelayError>> write_text(TaskContext& ctx, std::string text) {
  ws::Message frame;
  frame.kind = ws::Message::Kind::text;
  frame.data = std::move(text);
  co_return co_await ws_send_timeout(ctx.socket(), std::move(frame), ctx.send_limit());
}

// Asks the gate afresh on each call, so the answer may differ on either side of a `co_await`.
bool gate_up(BgState& state) { return state.check_rate_gate().has_value(); }

std::string close_text(const std::string& sub) { return json::array({"CLOSE", sub}).dump(); }

}  // namespace

// ---------------------------------------------------------------- frame texts

std::string channel_req_text(const platform::uuid::Uuid& channel, const ChannelFilter& filter,
                             std::string_view pubkey_hex, std::optional<std::uint64_t> since,
                             std::uint64_t unix_now) {
  // The filter object is built field by field, because a field left out means "no restriction" to
  // a relay. Without `require_mention` there is no `#p`, and without recorded kinds events of
  // every kind in the channel match.
  json f = json::object();
  f["#h"] = json::array({channel.to_string()});
  if (filter.require_mention) f["#p"] = json::array({std::string(pubkey_hex)});
  if (filter.kinds) f["kinds"] = *filter.kinds;
  f["since"] = since_value(since, unix_now);
  return json::array({"REQ", channel_sub_id(channel), std::move(f)}).dump();
}

std::string membership_req_text(std::string_view pubkey_hex, std::optional<std::uint64_t> since,
                                std::uint64_t unix_now) {
  json f = json::object();
  f["#p"] = json::array({std::string(pubkey_hex)});
  f["kinds"] = json::array({44100, 44101});
  // A missing since starts the subscription at now. A given one is lowered by the 5 s slack here,
  // so callers pass the mark itself and must not take the slack off beforehand.
  f["since"] = since_value(since, unix_now);
  return json::array({"REQ", std::string(kMembershipSubId), std::move(f)}).dump();
}

std::string observer_control_req_text(std::string_view pubkey_hex, std::uint64_t unix_now) {
  json f = json::object();
  f["#p"] = json::array({std::string(pubkey_hex)});
  f["kinds"] = json::array({kObserverFrameKind});
  // Written as now, without the slack of the other REQs: control frames from before the
  // subscription are not asked for, neither the first time nor after a reconnect.
  f["since"] = unix_now;
  return json::array({"REQ", std::string(kObserverControlSubId), std::move(f)}).dump();
}

// Picks the since for re-sending the membership subscription. With both a recovery mark and a
// watermark the earlier wins, so neither span is skipped: a mark of 900 beside a watermark since
// of 880 gives 880. The base since and then the startup watermark serve only when both are unset.
// Nothing at all means "from now".
std::optional<std::uint64_t> membership_since(const BgState& state) {
  const auto& mark = state.membership_recovery_mark;
  const auto water = state.membership_watermark_since();
  if (mark && water) return std::min(*mark, *water);
  if (mark) return mark;
  if (water) return water;
  // Subscribed without a watermark and nothing seen since: from where it began.
  if (state.membership_base_since) return state.membership_base_since;
  return state.startup_watermark;
}

// ---------------------------------------------------------------- writes

boost::asio::awaitable<bool> send_subscribe(TaskContext& ctx, const platform::uuid::Uuid& channel,
                                            const ChannelFilter& filter, std::optional<std::uint64_t> since) {
  // Writes a single channel's own REQ and, only once that succeeded, opens the book on its stored
  // answer. A failed write leaves an earlier entry in `stored_reads` as it was, so its floor is
  // not lost.
  std::string text = channel_req_text(channel, filter, ctx.pubkey_hex, since, ctx.state.unix_now());
  auto sent = co_await write_text(ctx, std::move(text));
  if (!sent) {
    task_log::warn("failed to send REQ for channel " + channel.to_string() + ": " + platform::log::peer_text(sent.error().message()));
    co_return false;
  }
  task_log::debug([&] {
    return "subscribed to channel " + channel.to_string() + (since ? " (with since filter)" : " (since=now)");
  });
  // The stored answer, up to its EOSE, is the first page of a whole read.
  // A REQ written before the last one's answer ended keeps that read's lower
  // floor: the older part it had still to bring is read below this answer.
  const std::uint64_t floor = since_value(since, ctx.state.unix_now());
  // `try_emplace` leaves an unfinished read in place, so its floor can be compared. With an old
  // floor of 500 and a new REQ from 900, `floor` stays 500 while `req_since` becomes 900;
  // `end_stored_answer` uses the difference to read the span between them.
  auto [read, fresh] = ctx.state.stored_reads.try_emplace(channel);
  read->second.floor = fresh ? floor : std::min(read->second.floor, floor);
  read->second.req_since = floor;
  // The new REQ brings a new answer, so counting starts again even when the floor was kept. The
  // REQ names no `limit`, hence the empty first argument of `set_limits`.
  read->second.cursor = PageCursor();
  read->second.cursor.set_limits(std::nullopt, ctx.largest_query_limit());
  read->second.cursor.know(ctx.state.answer_sizes);
  co_return true;
}

std::string page_req_text(const std::string& sub, const platform::uuid::Uuid& channel, const ChannelFilter& filter,
                          std::string_view pubkey_hex, std::uint64_t floor, std::uint64_t until,
                          std::optional<std::uint64_t> limit) {
  // The same channel, mention and kind conditions as the live REQ, but closed at the upper end by
  // `until`, which a relay treats as inclusive. `floor` is written as given: the 5 s slack was
  // already taken off when the first REQ was written, and must not be taken twice.
  json f = json::object();
  f["#h"] = json::array({channel.to_string()});
  if (filter.require_mention) f["#p"] = json::array({std::string(pubkey_hex)});
  if (filter.kinds) f["kinds"] = *filter.kinds;
  f["since"] = floor;
  f["until"] = until;
  if (limit) f["limit"] = *limit;
  return json::array({"REQ", sub, std::move(f)}).dump();
}

// Writes the next page REQ of one read. False covers several cases: the read is unknown, has no
// upper bound to ask from, lost its channel's filter, found no free turn, or could not be written.
// In the last two the entry stays in `page_reads` and can be tried again later.
boost::asio::awaitable<bool> send_page(TaskContext& ctx, const std::string& sub) {
  BgState& st = ctx.state;
  auto read = st.page_reads.find(sub);
  if (read == st.page_reads.end() || !read->second.cursor.until()) co_return false;
  auto filter = st.channel_filters.find(read->second.channel);
  if (filter == st.channel_filters.end()) {
    // The channel was forgotten meanwhile: nothing is left to read.
    if (read->second.opened) (void)co_await write_text(ctx, close_text(sub));
    // The read goes away whether or not the CLOSE could be written, since without a filter no
    // further page can be asked for.
    st.page_reads.erase(sub);
    co_return false;
  }
  // A read the relay does not hold yet waits for a free turn.
  if (!read->second.opened && st.open_page_reads() >= st.page_read_slots()) co_return false;
  // A read that is already open skips the turn check above: its next page reuses the same
  // subscription id, which replaces the subscription at the relay instead of adding one.
  std::string text = page_req_text(sub, read->second.channel, filter->second, ctx.pubkey_hex, read->second.floor,
                                   *read->second.cursor.until(), read->second.cursor.limit());
  auto sent = co_await write_text(ctx, std::move(text));
  // The write may have let other work run: look the read up again.
  auto after = st.page_reads.find(sub);
  // The read may have been erased during the write, and an iterator from before it must not be
  // used. With the entry gone there is nothing left to mark.
  if (after == st.page_reads.end()) co_return false;
  // A failed write clears the flag, so the read does not wait for an EOSE that cannot come.
  // `opened` is only ever raised here, as an earlier page's subscription may still be held by the
  // relay.
  after->second.in_flight = sent.has_value();
  if (sent) after->second.opened = true;
  if (!sent) {
    task_log::warn("failed to send page REQ " + sub + ": " + platform::log::peer_text(sent.error().message()));
    co_return false;
  }
  co_return true;
}

namespace {

// Pages are bounded in whole seconds, so a second with more events than the relay gives in one
// answer cannot be split further. The cursor reports such a second, and the log line is the only
// trace of it here.
void warn_gap(const platform::uuid::Uuid& channel, PageCursor& cursor) {
  if (auto gap = cursor.take_gap())
    task_log::warn("relay gave only part of second " + std::to_string(*gap) + " of channel " + channel.to_string() +
                   ": events of that second may be missing");
}

}  // namespace

// Runs when one page's answer has ended. The cursor decides whether an older page is needed; if so
// the same subscription id is asked again, otherwise the read is erased, its subscription closed
// and the totals logged.
boost::asio::awaitable<void> continue_read(TaskContext& ctx, const std::string& sub) {
  BgState& st = ctx.state;
  auto read = st.page_reads.find(sub);
  if (read == st.page_reads.end()) co_return;
  // Lowered before anything else, so a page held back by the gate is seen as waiting to be sent
  // and not as waiting for its EOSE.
  read->second.in_flight = false;
  // The relay's limit is given to the cursor before `end_answer`, which judges the answer, and the
  // sizes are learned after it, so that this answer is included.
  read->second.cursor.set_largest(ctx.largest_query_limit());
  auto next = read->second.cursor.end_answer();
  st.learn_answer_sizes(read->second.cursor);
  warn_gap(read->second.channel, read->second.cursor);
  if (next) {
    (void)next;
    // Gated (or not written): the drain pass sends it when it may.
    if (!st.check_rate_gate()) (void)co_await send_page(ctx, sub);
    co_return;
  }
  // Copied out before the erase below, which destroys the entry they live in.
  const std::size_t pages = read->second.cursor.pages();
  const std::size_t events = read->second.cursor.events();
  const std::string channel = read->second.channel.to_string();
  const bool opened = read->second.opened;
  // `sub` is still used after this erase, so the caller must pass a string of its own and not a
  // reference to the map's key.
  st.page_reads.erase(read);
  // A pending repair under this id would otherwise outlive the read and concern a subscription
  // that no longer exists.
  st.closed_repairs.erase(sub);
  // A read whose turn was taken back, or that never got one, has no subscription at the relay and
  // needs no CLOSE.
  if (opened) {
    std::string text = close_text(sub);
    (void)co_await write_text(ctx, std::move(text));
  }
  // Two answers are the cost of any read (the second shows the first was
  // whole); more mean the relay cut its answers, which is worth telling.
  std::string text_done = "channel " + channel + " read whole: " + std::to_string(events) + " event(s) in " +
                          std::to_string(pages) + " answer(s)";
  if (pages > 2) task_log::info(text_done + " (the relay caps its answers)");
  else task_log::debug([&] { return text_done; });
}

// Runs at the EOSE of a channel's own REQ. The stored answer was page one; this decides whether
// older pages are needed and hands them to `start_page_read` under a separate "pg-" id, so the
// live subscription stays untouched.
boost::asio::awaitable<void> end_stored_answer(TaskContext& ctx, const platform::uuid::Uuid& channel) {
  BgState& st = ctx.state;
  auto stored = st.stored_reads.find(channel);
  if (stored == st.stored_reads.end()) co_return;
  // Taken out of the map before any `co_await`, so a second EOSE finds no entry, and a REQ written
  // meanwhile starts a fresh one that this function cannot disturb.
  BgState::StoredRead done = std::move(stored->second);
  st.stored_reads.erase(stored);
  done.cursor.set_largest(ctx.largest_query_limit());
  std::optional<std::uint64_t> next = done.cursor.end_answer();
  st.learn_answer_sizes(done.cursor);
  warn_gap(channel, done.cursor);
  PageCursor cursor = std::move(done.cursor);
  // An answer with nothing new still leaves the older part of an earlier,
  // unfinished answer to read (below this REQ's since).
  if (!next && done.floor < done.req_since) {
    // With a floor of 500 and this REQ's since at 900, an answer that needs no further page still
    // leaves 500 to 900 unread, so a read below 900 is started. When the cursor did name a next
    // page, its read runs down to the same low floor and covers that span as well.
    cursor = PageCursor::below(done.req_since);
    cursor.set_limits(std::nullopt, ctx.largest_query_limit());
  }
  else if (!next) co_return;
  co_await start_page_read(ctx, channel, done.floor, std::move(cursor));
}

// Books a read from the cursor's position down to `floor` and tries to send its first page. Also
// usable for a span that no stored answer preceded, as long as the cursor has an upper bound;
// without one `send_page` writes nothing.
boost::asio::awaitable<void> start_page_read(TaskContext& ctx, const platform::uuid::Uuid& channel,
                                             std::uint64_t floor, PageCursor cursor) {
  BgState& st = ctx.state;
  // The running number keeps two reads of the same channel apart. Without it a second read would
  // take over the first one's subscription and its entry.
  const std::string sub = page_sub_id(channel, ++st.page_read_number);
  BgState::PageRead read;
  read.channel = channel;
  read.floor = floor;
  read.cursor = std::move(cursor);
  read.cursor.know(st.answer_sizes);
  // Entered before the gate is checked: a read that is gated, finds no free turn or fails to be
  // written then stays recorded and can be sent later.
  st.page_reads.emplace(sub, std::move(read));
  // Below a first answer, or a replay's span of what did not reach the main loop.
  task_log::debug([&] {
    const auto until = st.page_reads.at(sub).cursor.until();
    return "reading channel " + channel.to_string() + " from " + std::to_string(floor) +
           (until ? " up to " + std::to_string(*until) : std::string()) + " on " + sub;
  });
  if (!st.check_rate_gate()) (void)co_await send_page(ctx, sub);
}

// The counterpart of `end_stored_answer` for a REQ holding several channels. Each filter object
// has its own cursor; each channel of a cut object then gets a page read of its own.
boost::asio::awaitable<void> end_shared_answer(TaskContext& ctx, const std::string& sub) {
  BgState& st = ctx.state;
  auto stored = st.shared_reads.find(sub);
  if (stored == st.shared_reads.end()) co_return;
  BgState::SharedRead done = std::move(stored->second);
  st.shared_reads.erase(stored);
  // Worked out before the cursors are ended, because the second loop has to know whether any
  // filter of this REQ brought events, including filters that come later in the list.
  bool answered = false;
  for (const auto& cursor : done.cursors) answered = answered || cursor.events() > 0;
  const std::uint64_t largest = ctx.largest_query_limit();
  // One entry per filter object, in the order of the cursors: the time to read on below, or
  // nothing when the answer was whole. With filter 0 bringing 50 events and filter 1 none, entry 1
  // becomes `written_at`, and the channels of filter 1 are read back from the moment the REQ was
  // written.
  std::vector<std::optional<std::uint64_t>> below;
  for (auto& cursor : done.cursors) {
    const bool empty = cursor.events() == 0;
    cursor.set_largest(largest);
    std::optional<std::uint64_t> next = cursor.end_answer();
    st.learn_answer_sizes(cursor);
    // A relay may cap the filters of one REQ together: one that brought
    // nothing beside others that did proves nothing, and is read whole.
    if (!next && empty && answered && done.cursors.size() > 1) next = done.written_at;
    below.push_back(next);
  }
  // The channels of a cut answer are read on below it one by one; each
  // such read takes its turn.
  for (const auto& [channel, object] : done.object_of) {
    // Earlier rounds of this loop wait on writes, so a channel may have left its slot meanwhile;
    // reading it would be wasted. The loop itself runs over the local copy and is not affected by
    // such changes.
    if (!below[object] || !st.slot_of.contains(channel)) continue;
    // A new cursor for each channel: the object's cursor counted the events of several channels
    // together and says nothing about one of them.
    PageCursor cursor = PageCursor::below(*below[object]);
    cursor.set_limits(std::nullopt, largest);
    // The channel's own floor and not the object's since, which may be lower because of another
    // channel. `write_slot` fills `object_of` and `floors` from the same channels, so the lookup
    // finds an entry.
    co_await start_page_read(ctx, channel, done.floors.at(channel), std::move(cursor));
  }
}

std::string shared_req_text(const std::string& sub, const std::vector<SharedObject>& objects,
                            std::string_view pubkey_hex) {
  // A relay sends an event that matches any one of the filter objects in a REQ. Channels with
  // different conditions can therefore share one subscription id without widening each other's
  // filter.
  json frame = json::array({"REQ", sub});
  for (const auto& o : objects) {
    json f = json::object();
    json hs = json::array();
    for (const auto& c : o.channels) hs.push_back(c.to_string());
    f["#h"] = std::move(hs);
    if (o.filter.require_mention) f["#p"] = json::array({std::string(pubkey_hex)});
    if (o.filter.kinds) f["kinds"] = *o.filter.kinds;
    f["since"] = o.floor;
    frame.push_back(std::move(f));
  }
  return frame.dump();
}

// Groups channels with equal filters into as few filter objects as the cap on `#h` values allows.
// Channels without a recorded filter are left out. `floors` must have an entry for each channel
// that has a filter, or `at` throws.
std::vector<SharedObject> shared_objects(const BgState& st, const std::vector<platform::uuid::Uuid>& channels,
                                         const std::map<platform::uuid::Uuid, std::uint64_t>& floors) {
  std::vector<SharedObject> out;
  for (const auto& channel : channels) {
    auto filter = st.channel_filters.find(channel);
    if (filter == st.channel_filters.end()) continue;
    const std::uint64_t floor = floors.at(channel);
    // A full object no longer counts as a match even when its filter is equal, so the next channel
    // opens another object with the same filter.
    auto same = std::find_if(out.begin(), out.end(), [&](const SharedObject& o) {
      return o.filter == filter->second && o.channels.size() < kDiscoveryFilterValues;
    });
    if (same == out.end()) {
      out.push_back(SharedObject{filter->second, {}, floor});
      // `push_back` may move the vector's storage and invalidate `same`, so it is taken again from
      // the end.
      same = out.end() - 1;
    }
    same->channels.push_back(channel);
    // One object has one since, so the lowest floor wins: channels with floors 700 and 400 are
    // asked from 400. Events of the first channel between 400 and 700 may then come too; the
    // per-channel floors kept in the slot allow them to be told apart.
    same->floor = std::min(same->floor, floor);
  }
  return out;
}

namespace {

// What a slot's write leaves behind: the relay holds it under `id`, and
// every channel of it is served from the since just written.
void note_slot_written(BgState& st, std::size_t index, const std::string& id,
                       const std::map<platform::uuid::Uuid, std::uint64_t>& floors) {
  BgState::LiveSlot& slot = st.slots[index];
  slot.written = id;
  slot.dirty = false;
  st.slot_by_sub[id] = index;
  for (const auto& [channel, floor] : floors) {
    // The lowest since written on this connection is kept. A rewrite from 900 after one from 500
    // leaves 500, because events from the earlier, wider REQ may still arrive and belong to the
    // channel.
    auto [at, fresh] = slot.floors.try_emplace(channel, floor);
    if (!fresh) at->second = std::min(at->second, floor);
    // Dropped only here, after a successful write that already reached down to this floor.
    // Dropping it earlier would lose the unread span if the write failed.
    st.unread_floors.erase(channel);
  }
  // Each channel now points to the id it is served under, and whatever had it waiting for a REQ is
  // cleared. The parked line is keyed by the channel's own id even when the slot is shared.
  for (const auto& channel : slot.channels) {
    st.subscription_ids[channel] = id;
    st.resubscribe_retry.erase(channel);
    st.rate_limited_pending.erase(channel);
    st.parked_line.erase(channel_sub_id(channel));
  }
}

}  // namespace

// Brings the relay's subscription for one slot in line with the slot's channels: closes it when
// empty, moves it when its id changed, else writes one REQ. True also covers "nothing to write".
// `since_of` replaces the recorded marks as the source of each channel's since; an empty function
// means `channel_since`.
boost::asio::awaitable<bool> write_slot(TaskContext& ctx, std::size_t index, const SinceOf& since_of) {
  BgState& st = ctx.state;
  // The number of slots can shrink while a caller holds an index, so an index past the end means
  // there is nothing left to write.
  if (index >= st.slots.size()) co_return true;
  const std::string old = st.slots[index].written;
  if (st.slots[index].channels.empty()) {
    // The slot's record is cleared before the CLOSE is awaited, so other work running during the
    // write already sees the slot as unwritten.
    st.slots[index].written.clear();
    st.slots[index].floors.clear();
    st.slots[index].dirty = false;
    if (!old.empty()) {
      st.slot_by_sub.erase(old);
      st.shared_reads.erase(old);
      (void)co_await write_text(ctx, close_text(old));
    }
    co_return true;
  }
  const std::string id = st.slot_sub_id(index);
  if (!old.empty() && old != id) {
    // Its channels now go under another id: the old one is given up first,
    // so the relay never holds both.
    // An answer it was still sending is asked again by the new REQ.
    st.slot_by_sub.erase(old);
    // Called while the old answer is still recorded: its channels' floors go to `unread_floors`,
    // which the loop below reads to lower the new REQ.
    st.give_up_answer(old);
    st.slots[index].written.clear();
    st.slots[index].floors.clear();
    (void)co_await write_text(ctx, close_text(old));
  }
  // A copy, since the slot's channels may change during the writes below. It is compared with the
  // slot afterwards to see whether the REQ still describes it.
  const std::vector<platform::uuid::Uuid> channels = st.slots[index].channels;
  if (channels.size() > 1) {
    // A shared REQ replaces the answer its id was still sending (a relay
    // may drop the rest of it), and holds channels whose own REQ of an
    // earlier connection had not ended: each is asked again from its floor.
    if (old == id) st.give_up_answer(id);
    for (const auto& channel : channels) st.give_up_answer(channel_sub_id(channel));
  }
  // Taken once, so channels without a since share the same floor and `written_at` agrees with it.
  const std::uint64_t now = st.unix_now();
  std::map<platform::uuid::Uuid, std::optional<std::uint64_t>> since;
  std::map<platform::uuid::Uuid, std::uint64_t> floors;
  for (const auto& channel : channels) {
    if (!st.channel_filters.contains(channel)) continue;
    since[channel] = since_of ? since_of(channel) : st.channel_since(channel);
    floors[channel] = since_value(since[channel], now);
    // What a given-up answer had still to bring lies below its floor.
    auto unread = st.unread_floors.find(channel);
    // A since of 905 gives a floor of 900; an unread floor of 500 lowers it to 500. The since is
    // then set to 505, because `send_subscribe` takes the 5 s off again and must arrive at the
    // same 500. An unread floor of 0 also survives: 5 becomes 0.
    if (unread != st.unread_floors.end() && unread->second < floors[channel]) {
      floors[channel] = unread->second;
      since[channel] = unread->second + kReqSinceSlackSecs;
    }
  }
  // None of the channels has a recorded filter, so there is no REQ to write. An unfiltered one
  // would ask for far more than was wanted.
  if (floors.empty()) {
    st.slots[index].dirty = false;
    co_return false;
  }
  if (channels.size() == 1) {
    const auto& channel = channels.front();
    // Copied, because the recorded filter may be changed or erased while the write is awaited.
    const ChannelFilter filter = st.channel_filters.at(channel);
    if (!co_await send_subscribe(ctx, channel, filter, since[channel])) co_return false;
    // The slot is marked as written only if it still holds exactly this channel. Otherwise the
    // note would claim that the relay serves channels this REQ did not name.
    if (index < st.slots.size() && st.slots[index].channels == channels) note_slot_written(st, index, id, floors);
    co_return true;
  }
  const std::vector<SharedObject> objects = shared_objects(st, channels, floors);
  auto sent = co_await write_text(ctx, shared_req_text(id, objects, ctx.pubkey_hex));
  if (!sent) {
    task_log::warn("failed to send REQ " + id + " for " + std::to_string(channels.size()) +
                   " channel(s): " + platform::log::peer_text(sent.error().message()));
    co_return false;
  }
  // The slots changed during the write. The REQ went out, but it no longer describes the slot, so
  // neither its floors nor a stored read are noted.
  if (index >= st.slots.size() || st.slots[index].channels != channels) co_return true;
  for (const auto& channel : channels) {
    // A shared REQ covers the recovery marks of all its channels, so they are cleared here. For a
    // channel alone in its slot `send_channel_from_marks` does it.
    st.clear_recovery_mark(channel);
    task_log::debug([&] {
      return "subscribed to channel " + channel.to_string() + " (with since filter, on " + id + ")";
    });
  }
  BgState::SharedRead read;
  read.written_at = now;
  read.floors = floors;
  const std::uint64_t largest = ctx.largest_query_limit();
  for (std::size_t i = 0; i < objects.size(); ++i) {
    PageCursor cursor;
    cursor.set_limits(std::nullopt, largest);
    // Filters of one REQ may be cut together: what one alone got proves
    // nothing of one beside others.
    if (objects.size() == 1) cursor.know(st.answer_sizes);
    // Cursors stand in the order of the filter objects, and `object_of` maps each channel to that
    // index. `end_shared_answer` relies on the two matching.
    read.cursors.push_back(std::move(cursor));
    for (const auto& channel : objects[i].channels) read.object_of[channel] = i;
  }
  st.shared_reads[id] = std::move(read);
  note_slot_written(st, index, id, floors);
  co_return true;
}

// Sends the check at the front of the queue, one at a time: while one is unanswered or the gate is
// up nothing is written. Channels whose filter is gone are skipped. True only when a REQ was
// written.
boost::asio::awaitable<bool> send_access_check(TaskContext& ctx) {
  BgState& st = ctx.state;
  while (!st.access_checks.empty() && !st.access_check_sent && !gate_up(st)) {
    const platform::uuid::Uuid channel = st.access_checks.front();
    auto filter = st.channel_filters.find(channel);
    if (filter == st.channel_filters.end()) {
      st.access_checks.pop_front();
      continue;
    }
    // Whether the relay answers is all that is asked: the smallest answer.
    const std::uint64_t now = st.unix_now();
    const std::string sub = access_check_sub_id(channel);
    // Since and until are both now and the limit is 1, so at most one event comes back. What
    // counts is whether the relay ends the answer or closes the subscription.
    auto sent = co_await write_text(ctx, page_req_text(sub, channel, filter->second, ctx.pubkey_hex, now, now, 1));
    // The channel stays at the front and `access_check_sent` stays false, so a later call tries it
    // again.
    if (!sent) {
      task_log::warn("failed to send REQ " + sub + ": " + platform::log::peer_text(sent.error().message()));
      co_return false;
    }
    // The front may have changed during the write; the flag must only stand for the channel that
    // is at the front now.
    if (!st.access_checks.empty() && st.access_checks.front() == channel) st.access_check_sent = true;
    co_return true;
  }
  co_return false;
}

boost::asio::awaitable<void> end_access_check(TaskContext& ctx, const std::string& sub, CheckEnd how) {
  BgState& st = ctx.state;
  // Answered: the relay still serves the channel, and holds the check
  // until it is closed.
  if (how == CheckEnd::answered) (void)co_await write_text(ctx, close_text(sub));
  auto channel = channel_id_from_access_check_sub_id(sub);
  // Only the check at the front can be the one in flight. An end for another channel, such as one
  // dropped meanwhile, leaves the queue as it is.
  if (channel && !st.access_checks.empty() && st.access_checks.front() == *channel) {
    st.access_check_sent = false;
    // A rate-limited check got no verdict on access, so its channel stays at the front and is
    // asked again. Any other end settles it and lets the next one go.
    if (how != CheckEnd::rate_limited) st.access_checks.pop_front();
  }
  (void)co_await send_access_check(ctx);
}

// Handles a shared subscription the relay closed as a whole. The slot keeps its channels but
// counts as unwritten, each channel not yet queued is put up for a check, and the first check is
// sent.
boost::asio::awaitable<void> check_slot_access(TaskContext& ctx, const std::string& sub, const std::string& message) {
  BgState& st = ctx.state;
  auto at = st.slot_by_sub.find(sub);
  if (at == st.slot_by_sub.end()) co_return;
  BgState::LiveSlot& slot = st.slots[at->second];
  st.slot_by_sub.erase(at);
  // Comes before the slot is reset, so the part of the answer still to come is remembered and
  // asked for by the next REQ of these channels.
  st.give_up_answer(sub);
  slot.written.clear();
  slot.floors.clear();
  // Marks the slot for writing again; its channel list is untouched until a check shows which one
  // to drop.
  slot.dirty = true;
  for (const auto& channel : slot.channels)
    if (!st.access_check_waits(channel)) st.access_checks.push_back(channel);
  task_log::warn("subscription " + platform::log::peer_text(sub) + " closed by relay: " +
                 platform::log::peer_text(message) + ": checking its " + std::to_string(slot.channels.size()) +
                 " channel(s) one at a time for the one refused");
  (void)co_await send_access_check(ctx);
}

// Re-sends a channel from its recorded marks. No value means that the channel has no filter and
// nothing was written; otherwise the bool tells whether the slot's write succeeded. Other channels
// in the same slot are written along with it.
boost::asio::awaitable<std::optional<bool>> send_channel_from_marks(TaskContext& ctx,
                                                                    const platform::uuid::Uuid& channel) {
  BgState& st = ctx.state;
  if (!st.channel_filters.contains(channel)) co_return std::nullopt;
  if (!st.slot_of.contains(channel)) st.place_channel(channel);
  const bool written = co_await write_slot(ctx, st.slot_of.at(channel));
  // Cleared only after a successful write, so a failed one leaves the mark for the next attempt.
  if (written) st.clear_recovery_mark(channel);
  co_return written;
}

boost::asio::awaitable<void> refresh_subscription_limit(TaskContext& ctx) {
  BgState& st = ctx.state;
  // This connection's document: a relay may come back with another limit.
  const auto& limitation = ctx.limitation();
  // Both a missing limitation document and a document without this field end up as "not
  // published", and the assumed limit applies.
  const std::optional<std::uint64_t> published = limitation ? limitation->max_subscriptions : std::nullopt;
  const std::size_t limit = published ? static_cast<std::size_t>(*published) : kAssumedMaxSubscriptions;
  // Called before each subscribe and after each reconnect; without a change there is nothing to
  // spread anew and no CLOSE to write.
  if (limit == st.published_limit) co_return;
  st.published_limit = limit;
  task_log::debug([&] {
    return "relay keeps " + std::to_string(limit) + " subscription(s) per connection" +
           (published ? " (published)" : " (assumed)") + ": channels spread over " +
           std::to_string(st.live_slots()) + ", " + std::to_string(st.page_read_slots()) + " for page reads";
  });
  co_await fit_within_limit(ctx);
}

// Gives back what exceeds the current limits: first surplus live slots, whose channels move to the
// others, then surplus page reads.
boost::asio::awaitable<void> fit_within_limit(TaskContext& ctx) {
  BgState& st = ctx.state;
  for (const auto& sub : st.fit_slots()) (void)co_await write_text(ctx, close_text(sub));
  // Page reads beyond their turns give theirs back; each goes on from
  // where it stood when a turn is free again.
  while (st.open_page_reads() > st.page_read_slots()) {
    // Searches from the end of the map, so the reads last in id order lose their turn first. The
    // entry itself stays, with its cursor.
    auto read = std::find_if(st.page_reads.rbegin(), st.page_reads.rend(), [](const auto& r) { return r.second.opened; });
    if (read == st.page_reads.rend()) break;
    // Both flags are lowered before the write, since the loop's condition counts open reads and
    // must fall with each round even if the CLOSE fails.
    read->second.opened = false;
    read->second.in_flight = false;
    const std::string sub = read->first;
    (void)co_await write_text(ctx, close_text(sub));
  }
}

boost::asio::awaitable<bool> send_membership_subscribe(TaskContext& ctx, std::optional<std::uint64_t> since) {
  // Taken once so that the since in the log line is the one in the REQ. No state is changed here:
  // marks and pending flags are up to the callers, which know whether this is a first subscription
  // or a repeat.
  const std::uint64_t now = ctx.state.unix_now();
  std::string text = membership_req_text(ctx.pubkey_hex, since, now);
  auto sent = co_await write_text(ctx, std::move(text));
  if (!sent) {
    task_log::warn("failed to send membership notification REQ: " + platform::log::peer_text(sent.error().message()));
    co_return false;
  }
  task_log::debug([&] {
    return "subscribed to membership notifications (since=" + std::to_string(since_value(since, now)) + ")";
  });
  co_return true;
}

boost::asio::awaitable<bool> send_observer_control_subscribe(TaskContext& ctx) {
  std::string text = observer_control_req_text(ctx.pubkey_hex, ctx.state.unix_now());
  auto sent = co_await write_text(ctx, std::move(text));
  if (!sent) {
    task_log::warn("failed to send observer control REQ: " + platform::log::peer_text(sent.error().message()));
    co_return false;
  }
  task_log::debug([] { return std::string("subscribed to observer control frames"); });
  co_return true;
}

boost::asio::awaitable<bool> send_publish_event_frame(TaskContext& ctx, const nostr::Event& event) {
  // The event is already JSON text, so the frame is put together as text and the event is not
  // parsed a second time.
  std::string text = "[\"EVENT\"," + nostr::to_json(event) + "]";
  auto sent = co_await write_text(ctx, std::move(text));
  if (!sent) {
    task_log::warn("failed to publish event: " + platform::log::peer_text(sent.error().message()));
    co_return false;
  }
  // True means written to the socket only. Whether the relay accepted the event is told later by
  // its OK.
  co_return true;
}

// ---------------------------------------------------------------- commands

boost::asio::awaitable<bool> execute_connected_command(TaskContext& ctx, RelayCommand command) {
  // Carries out one command on the live socket. False means a REQ could not be written and its
  // intent was recorded for the next connection. Commands deferred by the rate-limit gate count as
  // done, because their intent is recorded too.
  BgState& st = ctx.state;
  if (auto* c = std::get_if<RelayCommand::Subscribe>(&command.value)) {
    if (auto gate = st.check_rate_gate()) {
      apply_command_to_state(st, command);
      // The gate's deadline becomes the instant of the channel's next attempt.
      st.rate_limited_pending[c->channel] = *gate;
      task_log::debug([&] {
        return "rate-gated: deferring REQ for channel " + c->channel.to_string() + " to rate_limited_pending";
      });
      co_return true;
    }
    // The base since is set by the first subscribe only: the command's since, else the startup
    // watermark, else now. A repeated subscribe must not move it, as it bounds how far back later
    // resubscriptions reach.
    if (!st.subscribe_since.contains(c->channel))
      st.subscribe_since[c->channel] = c->since ? *c->since : st.startup_watermark ? *st.startup_watermark
                                                                                    : st.unix_now();
    co_await refresh_subscription_limit(ctx);
    // Recorded first: its slot is chosen by its filter, and the slot's REQ
    // holds it with the others.
    st.subscription_ids.try_emplace(c->channel, channel_sub_id(c->channel));
    st.channel_filters[c->channel] = c->filter;
    // A channel that already has a slot stays there and the slot is marked for writing, so a
    // changed filter reaches the relay with the next REQ.
    if (auto placed = st.slot_of.find(c->channel); placed != st.slot_of.end()) st.slots[placed->second].dirty = true;
    else st.place_channel(c->channel);
    const platform::uuid::Uuid subscribed = c->channel;
    // The write may cover other channels in the slot, which keep their own marks. The subscribed
    // one asks from its newest-seen since, else from the base since recorded above. With a newest
    // event at 1000 and a base of 600 that is 880, written as 875.
    SinceOf since_of = [&st, subscribed](const platform::uuid::Uuid& channel) -> std::optional<std::uint64_t> {
      if (channel != subscribed) return st.channel_since(channel);
      std::optional<std::uint64_t> since = st.newest_seen_since(channel);
      if (!since) since = st.subscribe_since.at(channel);
      return since;
    };
    const bool written = co_await write_slot(ctx, st.slot_of.at(c->channel), since_of);
    if (written) co_return true;
    task_log::warn("subscribe REQ failed for channel " + c->channel.to_string() + ": recording intent for reconnect");
    apply_command_to_state(st, command);
    co_return false;
  }
  if (auto* c = std::get_if<RelayCommand::Unsubscribe>(&command.value)) {
    auto it = st.subscription_ids.find(c->channel);
    // The slot's index is read before the channel's state is cleared, because afterwards the
    // channel can no longer be looked up.
    std::optional<std::size_t> slot;
    if (auto placed = st.slot_of.find(c->channel); placed != st.slot_of.end()) slot = placed->second;
    const bool subscribed = it != st.subscription_ids.end();
    if (subscribed) st.subscription_ids.erase(it);
    st.clear_channel_state(c->channel);
    // Its slot goes on without it (closed when it was alone in it); a REQ
    // that cannot be written now is written by the next drain.
    if (slot && !gate_up(st)) (void)co_await write_slot(ctx, *slot);
    if (subscribed) task_log::debug([&] { return "unsubscribed from channel " + c->channel.to_string(); });
    co_return true;
  }
  if (command.is<RelayCommand::SubscribeMembership>()) {
    // Set before the gate and the write are tried, so a reconnect sends the subscription again
    // whatever happens below.
    st.membership_wanted = true;
    if (gate_up(st)) {
      st.membership_pending = true;
      task_log::debug([] { return std::string("rate-gated: deferring membership subscription"); });
      co_return true;
    }
    // A repeated command continues from the watermark less its overlap; only without one does it
    // fall back to the startup watermark, and without that to now.
    std::optional<std::uint64_t> since = st.membership_watermark_since();
    if (!since) since = st.startup_watermark;
    if (co_await send_membership_subscribe(ctx, since)) {
      st.membership_pending = false;
      if (since) st.seed_membership_watermark(*since);
      // Subscribed from now: no notice before it was asked for.
      else if (!st.membership_base_since) st.membership_base_since = st.unix_now();
      co_return true;
    }
    task_log::warn("membership subscribe REQ failed: recording intent for reconnect");
    st.membership_pending = true;
    co_return false;
  }
  if (command.is<RelayCommand::SubscribeObserverControl>()) {
    st.observer_control_wanted = true;
    if (gate_up(st)) {
      st.observer_control_pending = true;
      task_log::debug([] { return std::string("rate-gated: deferring observer control subscription"); });
      co_return true;
    }
    if (co_await send_observer_control_subscribe(ctx)) {
      st.observer_control_pending = false;
      co_return true;
    }
    task_log::warn("observer control subscribe REQ failed: recording intent for reconnect");
    st.observer_control_pending = true;
    co_return false;
  }
  if (auto* c = std::get_if<RelayCommand::PublishEvent>(&command.value)) {
    const bool observer = c->event.kind == kObserverFrameKind;
    const bool up = gate_up(st);
    // Observer frames are parked even with the gate open while older ones still wait; sending this
    // one directly would let it overtake them.
    if (observer && (up || !st.parked_observer_frames.empty())) {
      task_log::debug([] { return std::string("rate-gated: parking observer frame for paced drain"); },
                      {{"pending", std::to_string(st.parked_observer_frames.size())}});
      st.park_gated_observer_frame(std::move(c->event));
      co_return true;
    }
    // A sender that waits is answered at once instead of being left hanging until the gate opens;
    // it can decide for itself whether to try again.
    if (up && c->answer) {
      // Its sender waits for an answer: the relay's rate, as an OK would say.
      (void)c->answer->send(PublishAnswer{false, "rate-limited: waiting out the relay's rate"});
      co_return true;
    }
    if (up) {
      task_log::debug([] { return std::string("rate-gated: dropping ephemeral PublishEvent (typing indicator)"); });
      co_return true;
    }
    // After the write the sender is booked by event id, which has to happen before the event is
    // moved away. A written observer frame is then tracked until its OK, an unwritten one is
    // parked.
    const bool written = co_await send_publish_event_frame(ctx, c->event);
    // Unwritten, the answer is dropped and its sender learns the event did not go.
    if (written && c->answer) st.await_ok(c->event.id, std::move(c->answer));
    if (observer) {
      if (written) st.track_observer_in_flight(std::move(c->event));
      else st.park_gated_observer_frame(std::move(c->event));
    }
    // A failed write is not passed on as false: the frame was parked or the waiting sender's
    // answer dropped, so there is no intent left for the caller to record.
    co_return true;
  }
  if (auto* c = std::get_if<RelayCommand::SetStartupWatermark>(&command.value)) {
    st.startup_watermark = c->timestamp;
    // Takes effect only when the membership watermark is still unset, so a later startup watermark
    // does not move one that notices have already advanced.
    st.seed_membership_watermark(c->timestamp);
    task_log::debug([&] { return "startup watermark set to " + std::to_string(c->timestamp); });
    co_return true;
  }
  if (auto* c = std::get_if<RelayCommand::HandBack>(&command.value)) {
    task_log::debug([&] { return "event handed back for channel " + c->channel.to_string() + ": targeted recovery pending"; });
    apply_command_to_state(st, command);
    co_return true;
  }
  if (command.is<RelayCommand::HoldReplays>()) {
    apply_command_to_state(st, command);
    co_return true;
  }
  co_return true;  // Reconnect and Shutdown are the caller's
}

// ---------------------------------------------------------------- drains

boost::asio::awaitable<bool> wait_serving_commands(TaskContext& ctx, rt::Clock::duration d,
                                                   const std::function<void(RelayCommand&&)>& take) {
  // Waits for `d` while passing arriving commands to `take`. True when the time is up, false when
  // the command channel is closed or a Shutdown arrives. The Shutdown is consumed and not passed
  // on, so the caller has to act on false.
  rt::Clock& clock = ctx.clock();
  // Fixed once, so a steady stream of commands cannot stretch the wait.
  const auto until = clock.now() + d;
  for (;;) {
    // Built anew each round, because the select takes the sources over. Their order matters: index
    // 0 is the deadline, index 1 the command channel.
    std::vector<rt::Source> sources;
    sources.push_back(rt::deadline_source(clock, until));
    sources.push_back(rt::ready_source(ctx.cmd_rx));
    const std::size_t fired = co_await rt::select_fair(std::move(sources));
    if (fired == 0) co_return true;
    auto cmd = ctx.cmd_rx.try_recv();
    if (!cmd) {
      if (cmd.error() == rt::TryRecvError::Closed) co_return false;
      // A wake-up without a command to take is no error; the wait goes on to the same deadline.
      continue;
    }
    if (cmd->is<RelayCommand::Shutdown>()) co_return false;
    take(std::move(*cmd));
  }
}

boost::asio::awaitable<bool> pacing_sleep(TaskContext& ctx, rt::Clock::duration d, CommandQueue& deferred) {
  // Appending keeps the order of arrival. The function is a named local so that it lives as long
  // as the wait that refers to it.
  std::function<void(RelayCommand&&)> take = [&deferred](RelayCommand&& c) { deferred.push_back(std::move(c)); };
  co_return co_await wait_serving_commands(ctx, d, take);
}

namespace {

boost::asio::awaitable<void> write_close(TaskContext& ctx) {
  // The result is ignored by the caller's design of stopping next: there is no further use of the
  // socket to protect.
  ws::Message close;
  close.kind = ws::Message::Kind::close;
  (void)co_await ws_send_timeout(ctx.socket(), std::move(close), ctx.send_limit());
}

// The commands that write a REQ; `drain_commands` leaves a pause after each of these so that a
// long queue does not hit the relay as a burst.
bool paced_kind(const RelayCommand& c) {
  return c.is<RelayCommand::Subscribe>() || c.is<RelayCommand::SubscribeMembership>() ||
         c.is<RelayCommand::SubscribeObserverControl>();
}

}  // namespace

// Works through `deferred` and then the command channel until both are empty. After the first
// failed write it keeps emptying them but only records intents, so nothing queued is lost. Stop
// means shutdown or a closed channel, Incomplete a failed write, Done neither.
boost::asio::awaitable<DrainOutcome> drain_commands(TaskContext& ctx, CommandQueue& deferred) {
  bool failed = false;
  for (;;) {
    std::optional<RelayCommand> next;
    // Deferred commands were taken from the channel earlier, so they go first; otherwise an old
    // Subscribe could undo a newer Unsubscribe.
    if (!deferred.empty()) {
      next.emplace(std::move(deferred.front()));
      deferred.pop_front();
    } else {
      auto got = ctx.cmd_rx.try_recv();
      if (!got) {
        if (got.error() == rt::TryRecvError::Closed) co_return DrainOutcome::Stop;
        co_return failed ? DrainOutcome::Incomplete : DrainOutcome::Done;
      }
      next.emplace(std::move(*got));
    }
    RelayCommand cmd = std::move(*next);
    if (failed) {
      if (cmd.is<RelayCommand::Shutdown>()) {
        co_await write_close(ctx);
        co_return DrainOutcome::Stop;
      }
      // A Reconnect is no intent to keep: the Incomplete outcome already reports that the
      // connection failed.
      if (!cmd.is<RelayCommand::Reconnect>()) retain_failed_command_intent(ctx.state, cmd);
      continue;
    }
    if (cmd.is<RelayCommand::Reconnect>()) {
      task_log::debug([] { return std::string("drained stale Reconnect after reconnect"); });
      continue;
    }
    if (cmd.is<RelayCommand::Shutdown>()) {
      task_log::debug([] { return std::string("shutdown received during post-reconnect drain"); });
      co_await write_close(ctx);
      co_return DrainOutcome::Stop;
    }
    if (paced_kind(cmd)) {
      // Sampled before the command runs. With the gate up the command is only recorded and nothing
      // is written, so no pause is due after it.
      const bool down = !gate_up(ctx.state);
      if (!co_await execute_connected_command(ctx, std::move(cmd))) {
        task_log::warn("send failed during post-reconnect drain: recording remaining commands as intent");
        failed = true;
      } else if (down) {
        // Commands that arrive during the pause are appended to `deferred`, which the next round
        // reads before the channel, so their order is kept.
        if (!co_await pacing_sleep(ctx, kPacing, deferred)) co_return DrainOutcome::Stop;
      }
      continue;
    }
    if (!co_await execute_connected_command(ctx, std::move(cmd))) {
      task_log::warn("send failed during post-reconnect drain: recording remaining commands as intent");
      failed = true;
    }
  }
}

boost::asio::awaitable<DrainOutcome> drain_post_reconnect(TaskContext& ctx) {
  CommandQueue deferred;
  co_return co_await drain_commands(ctx, deferred);
}

namespace {

// Saves commands collected during pacing pauses when the resubscription breaks off. They have
// already left the channel, so dropping the queue would lose them.
void retain_deferred(TaskContext& ctx, CommandQueue& deferred) {
  for (auto& c : deferred)
    if (!c.is<RelayCommand::Reconnect>() && !c.is<RelayCommand::Shutdown>()) retain_failed_command_intent(ctx.state, c);
  deferred.clear();
}

}  // namespace

// Re-sends everything recorded on a new connection: channels slot by slot, then membership, then
// observer control, and at last the commands that came in meanwhile. A failed channel is parked
// and the loop goes on, while a failed membership or observer REQ ends the pass as Incomplete.
boost::asio::awaitable<DrainOutcome> resubscribe_after_reconnect(TaskContext& ctx, bool reset) {
  BgState& st = ctx.state;
  // With `reset`, channels waiting for a later attempt are forgotten, as the loop below tries them
  // all. The repairs keep their entries and grown delays; only the due time is unset.
  if (reset) {
    st.rate_limited_pending.clear();
    st.resubscribe_retry.clear();
    // Every subscription is about to be sent again: no closed one waits.
    for (auto& [sub, repair] : st.closed_repairs) repair.due.reset();
  }
  // Reads below capped answers went with the old socket: each asks again
  // from where it stood, by the drain pass. So did every subscription.
  st.forget_written_subscriptions();
  // Comes after the old subscriptions were forgotten, so a smaller limit moves channels between
  // slots that count as unwritten on the new connection.
  co_await refresh_subscription_limit(ctx);
  CommandQueue deferred;
  std::vector<platform::uuid::Uuid> channels;
  // Copied, because the writes and pauses below can change `subscription_ids` while the loop runs.
  for (const auto& [channel, sub] : st.subscription_ids) channels.push_back(channel);
  if (!channels.empty())
    task_log::info("resubscribing to " + std::to_string(channels.size()) + " channel(s) after reconnect");
  for (const auto& channel : channels) {
    // One REQ holds the channels of its slot: written once.
    if (auto placed = st.slot_of.find(channel);
        placed != st.slot_of.end() && !st.slots[placed->second].dirty && !st.slots[placed->second].written.empty())
      continue;
    if (auto gate = st.check_rate_gate()) {
      // The loop goes on instead of stopping, so every remaining channel is recorded as waiting
      // and none is left out.
      st.rate_limited_pending[channel] = *gate;
      task_log::debug([&] {
        return "rate-gated mid-resubscribe: parking channel " + channel.to_string() + " in rate_limited_pending";
      });
      continue;
    }
    // Writes the channel's whole slot; the check at the top of the loop then skips the other
    // channels of that slot.
    const auto written = co_await send_channel_from_marks(ctx, channel);
    if (!written) {
      task_log::warn("missing filter for channel " + channel.to_string() + ": skipping resubscribe (fail-closed)");
      st.resubscribe_retry.insert(channel);
      continue;
    }
    if (!*written) {
      task_log::warn("failed to resubscribe channel " + channel.to_string() + " after reconnect: parking for retry");
      st.resubscribe_retry.insert(channel);
      continue;
    }
    if (!co_await pacing_sleep(ctx, kPacing, deferred)) co_return DrainOutcome::Stop;
  }
  if (st.membership_wanted) {
    if (gate_up(st)) {
      task_log::debug([] { return std::string("rate-gated: parking membership resubscribe after reconnect"); });
      st.membership_pending = true;
    } else {
      // The pause keeps this REQ apart from the channel REQs before it; without channels nothing
      // preceded it and no pause is needed.
      if (!st.subscription_ids.empty() && !co_await pacing_sleep(ctx, kPacing, deferred)) co_return DrainOutcome::Stop;
      if (co_await send_membership_subscribe(ctx, membership_since(st))) {
        // Only a written REQ covers the span from the mark, so on failure the mark stays for the
        // next connection.
        st.membership_recovery_mark.reset();
        st.membership_pending = false;
      } else {
        task_log::warn("failed to resubscribe membership after reconnect");
        retain_deferred(ctx, deferred);
        co_return DrainOutcome::Incomplete;
      }
    }
  }
  if (st.observer_control_wanted) {
    if (gate_up(st)) {
      task_log::debug([] { return std::string("rate-gated: parking observer control resubscribe after reconnect"); });
      st.observer_control_pending = true;
    } else {
      if (!co_await pacing_sleep(ctx, kPacing, deferred)) co_return DrainOutcome::Stop;
      if (co_await send_observer_control_subscribe(ctx)) {
        st.observer_control_pending = false;
      } else {
        task_log::warn("failed to resubscribe observer controls after reconnect");
        retain_deferred(ctx, deferred);
        co_return DrainOutcome::Incomplete;
      }
    }
  }
  // Commands gathered during the pauses are carried out now, after the recorded subscriptions,
  // followed by whatever is still in the channel.
  co_return co_await drain_commands(ctx, deferred);
}

}  // namespace tw_harness::relay
