// The whole-read cursor.
#include "tw_harness/relay/paging.hpp"

#include <algorithm>

namespace tw_harness::relay {

PageCursor PageCursor::below(std::uint64_t until) {
  PageCursor c;
  c.until_ = until;
  return c;
}

void PageCursor::set_limits(std::optional<std::uint64_t> limit, std::uint64_t largest) {
  limit_ = limit;
  largest_limit_ = std::max<std::uint64_t>(largest, 1);
}

void PageCursor::set_largest(std::uint64_t largest) { largest_limit_ = std::max<std::uint64_t>(largest, 1); }

bool PageCursor::take(std::string_view id, std::uint64_t created_at) {
  if (until_ && created_at > *until_) return false;
  if (answer_events_ == 0) answer_newest_ = answer_oldest_ = created_at;
  answer_newest_ = std::max(answer_newest_, created_at);
  answer_oldest_ = std::min(answer_oldest_, created_at);
  ++answer_events_;
  if (until_ && created_at == *until_ && at_until_.contains(std::string(id))) return false;
  if (!oldest_ || created_at < *oldest_) {
    oldest_ = created_at;
    at_oldest_.clear();
  }
  if (created_at == *oldest_) at_oldest_.insert(std::string(id));
  any_new_ = true;
  ++events_;
  return true;
}

std::optional<std::uint64_t> PageCursor::take_gap() {
  auto gap = gap_;
  gap_.reset();
  return gap;
}

void PageCursor::know(const AnswerSizes& sizes) {
  for (const auto& [limit, n] : sizes) known_[limit] = std::max(known_[limit], n);
}

std::optional<std::uint64_t> PageCursor::end_answer() {
  ++pages_;
  const std::size_t n = answer_events_;
  const std::uint64_t second = answer_oldest_;
  const bool one_second = n > 0 && answer_newest_ == answer_oldest_;
  answer_events_ = 0;
  largest_answer_ = std::max(largest_answer_, n);
  std::size_t& known = known_[limit_];
  const bool short_of_known = n < known;
  known = std::max(known, n);
  // Older events below a second the read stepped below: that second's answer
  // was cut (whole, it would have reached down to them).
  if (stepped_below_) {
    if (n > 0) gap_ = stepped_below_;
    stepped_below_.reset();
  }
  // Fewer than the relay gave before at this limit: nothing was cut.
  if (short_of_known) {
    oldest_.reset();
    at_oldest_.clear();
    any_new_ = false;
    return std::nullopt;
  }
  // Full of one second: the relay may hold more of it (and older events)
  // than it gave. An answer smaller than the largest one had room to spare.
  const bool full_of_one_second = one_second && n >= largest_answer_;
  if (!full_of_one_second) {
    if (!any_new_ || !oldest_) return std::nullopt;
    const std::uint64_t next = *oldest_;
    if (until_ && *until_ == next) at_until_.merge(at_oldest_);
    else at_until_ = std::move(at_oldest_);
    until_ = next;
    oldest_.reset();
    at_oldest_.clear();
    any_new_ = false;
    return next;
  }
  // Keep what the answer brought of that second.
  if (any_new_ && oldest_) {
    if (until_ && *until_ == *oldest_) at_until_.merge(at_oldest_);
    else at_until_ = std::move(at_oldest_);
  }
  oldest_.reset();
  at_oldest_.clear();
  any_new_ = false;
  const std::uint64_t asked = limit_.value_or(0);
  if (asked < largest_limit_ && largest_answer_ < largest_limit_) {
    // The same second again, as much of it as the relay serves.
    limit_ = largest_limit_;
    until_ = second;
    return second;
  }
  // The relay gives no more of this second: below it.
  if (n >= largest_limit_) gap_ = second;
  else stepped_below_ = second;
  at_until_.clear();
  if (second == 0) return std::nullopt;
  until_ = second - 1;
  return *until_;
}

}  // namespace tw_harness::relay
