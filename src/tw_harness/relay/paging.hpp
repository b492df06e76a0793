#pragma once
// The one rule by which a read that must be whole walks a relay's answers.
// Relays cap what one query returns (a maximum `limit`, and a default for a
// filter without one), newest first, and say nothing when they cut: a short
// answer is no proof of the end. So a whole read asks again below the oldest
// event of the last answer (`until` is inclusive, so events sharing that
// second are not lost; they are told apart by id) until an answer brings
// nothing new. On a relay that does not cap, that costs one more query.
//
// `until` counts whole seconds, so an answer made only of one second (bots
// and imports write hundreds of events within one) cannot be paged below:
// asking that second again brings the same newest events. Such an answer is
// no proof of the end either: the second is asked again with the largest
// limit the relay serves, and where it still comes back full of that one
// second the read steps below it (`until` = that second - 1), so nothing
// older is lost. The second then may lack events the relay would not give:
// `take_gap` names it when the answers show it was cut.
//
// A relay cuts an answer at a number of its own for the limit asked, so an
// answer that holds fewer events than one it gave before at the same
// limit was not cut: it is the end of the read, and the query that would
// only show so (bringing the events of its oldest second again) is not
// asked. What the relay gave is known per read, and can be handed from
// one read to the next (`know`, `known`) for as long as the relay's caps
// hold (one connection).
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tw_harness::relay {

// The largest `limit` a whole read asks of a relay that does not publish
// its own maximum (a common library's maximum).
inline constexpr std::uint64_t kLargestAskedLimit = 1000;

class PageCursor {
 public:
  PageCursor() = default;
  // A cursor whose next answer is already bounded by `until` (nothing above
  // it counts as new).
  static PageCursor below(std::uint64_t until);

  // The largest limit worth asking this relay (its published maximum);
  // `limit` is the one the read asks before it needs more (none: the
  // relay's default).
  void set_limits(std::optional<std::uint64_t> limit, std::uint64_t largest);
  // The largest limit as now known (a document read since the read began,
  // or a new connection's): the next answer's end decides by it.
  void set_largest(std::uint64_t largest);

  // One event of the answer being read; true when this read had not had it.
  // An event above the bound is not new: a relay that ignores `until`
  // answers the same page again, and the read ends instead of looping.
  bool take(std::string_view id, std::uint64_t created_at);
  // The answer ended: the `until` of the next page, or nothing when the read
  // is whole (the answer brought nothing new, and could have brought more).
  std::optional<std::uint64_t> end_answer();

  // The bound of the answer being read (none for the first answer).
  std::optional<std::uint64_t> until() const { return until_; }
  // The `limit` the next answer asks (none: the relay's default).
  std::optional<std::uint64_t> limit() const { return limit_; }
  // A second the read stepped below although the relay held more of it than
  // it would give (shown by a full answer at the largest limit, or by older
  // events it had left out): once, after the `end_answer` that showed it.
  std::optional<std::uint64_t> take_gap();
  std::size_t pages() const { return pages_; }
  std::size_t events() const { return events_; }

  // The most events the relay gave in one answer, by the limit asked (none:
  // its default): what is known beforehand, and what this read learned.
  using AnswerSizes = std::map<std::optional<std::uint64_t>, std::size_t>;
  void know(const AnswerSizes& sizes);
  const AnswerSizes& known() const { return known_; }

 private:
  AnswerSizes known_;
  std::optional<std::uint64_t> until_;
  std::optional<std::uint64_t> limit_;
  std::uint64_t largest_limit_ = kLargestAskedLimit;
  std::set<std::string> at_until_;  // ids already had at the bound's second
  std::optional<std::uint64_t> oldest_;
  std::set<std::string> at_oldest_;
  bool any_new_ = false;
  // The answer being read: its events within the bound, and their span.
  std::size_t answer_events_ = 0;
  std::uint64_t answer_newest_ = 0;
  std::uint64_t answer_oldest_ = 0;
  std::size_t largest_answer_ = 0;  // the most one answer of this read held
  std::optional<std::uint64_t> stepped_below_;  // not yet shown to be cut
  std::optional<std::uint64_t> gap_;
  std::size_t pages_ = 0;
  std::size_t events_ = 0;
};

}  // namespace tw_harness::relay
