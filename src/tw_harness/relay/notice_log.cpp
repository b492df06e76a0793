/*
 * Shows relay notices as single lines and folds repeats and overflow into counts told once a
 * second. `note`, `tick` and `finish` all go through `roll`, which tells the counts of a window
 * that is over and then starts a new one or none. `note` rolls first and only then judges its
 * message, so old counts come out ahead of a new line. The held texts, the window start and the
 * two counters are plain members without a lock, so calls must not overlap.
 */
#include "tw_harness/relay/notice_log.hpp"

#include <algorithm>

#include "platform/log.hpp"
#include "tw_harness/relay/task_log.hpp"

namespace tw_harness::relay {

NoticeLog::NoticeLog(Write write) : write_(std::move(write)) {
  if (!write_) write_ = [](std::string_view line) { task_log::warn(line); };
}

NoticeLog::~NoticeLog() { finish(); }

void NoticeLog::roll(TimePoint now, bool all) {
  if (!window_ || (!all && now < *window_ + kWindow)) return;
  for (const auto& h : held_) {
    if (h.repeats == 0) continue;
    write_("relay NOTICE repeated " + std::to_string(h.repeats) + (h.repeats == 1 ? " more time: " : " more times: ") +
           h.shown);
  }
  if (unshown_ > 0) {
    write_(std::to_string(unshown_) + (unshown_ == 1 ? " other relay NOTICE" : " other relay NOTICEs") +
           " not logged: more than " + std::to_string(kNewTextsPerWindow) + " new texts a second");
  }
  // A text still repeating stays counted; one that went quiet is forgotten,
  // and shown again when it comes back.
  std::erase_if(held_, [&](const Held& h) { return all || h.repeats == 0; });
  for (auto& h : held_) h.repeats = 0;
  unshown_ = 0;
  new_in_window_ = 0;
  if (held_.empty()) window_.reset();
  else window_ = now;
}

bool NoticeLog::note(std::string_view message, TimePoint now) {
  roll(now, false);
  // Only a bounded form of the text is kept, so hash and length together stand for its identity.
  const std::size_t hash = std::hash<std::string_view>{}(message);
  auto same = std::find_if(held_.begin(), held_.end(),
                           [&](const Held& h) { return h.hash == hash && h.size == message.size(); });
  if (same != held_.end()) {
    ++same->repeats;
    return false;
  }
  if (!window_) window_ = now;
  // Texts still held from earlier seconds take up room too: with two of them repeating, only two
  // new ones fit under the limit of four.
  if (new_in_window_ >= kNewTextsPerWindow || held_.size() >= kTextsHeld) {
    ++unshown_;
    return false;
  }
  ++new_in_window_;
  Held h;
  h.hash = hash;
  h.size = message.size();
  h.shown = platform::log::peer_text(message);
  write_("relay NOTICE: " + h.shown);
  held_.push_back(std::move(h));
  return true;
}

void NoticeLog::tick(TimePoint now) { roll(now, false); }

std::optional<NoticeLog::TimePoint> NoticeLog::next_flush() const {
  if (!window_) return std::nullopt;
  // Texts shown but not repeated are forgotten lazily, at the next roll:
  // no wake is needed for that.
  const bool counted = unshown_ > 0 || std::any_of(held_.begin(), held_.end(), [](const Held& h) { return h.repeats > 0; });
  if (!counted) return std::nullopt;
  return *window_ + kWindow;
}

// With `all` set the time is never compared, so an empty TimePoint will do. Everything is cleared
// afterwards, so a second call, such as the destructor's, writes nothing.
void NoticeLog::finish() { roll(TimePoint{}, true); }

}  // namespace tw_harness::relay
