#pragma once
// The one rule by which a read that must be whole walks a relay's answers.
// Relays cap what one query returns (a maximum `limit`, and a default for a
// filter without one), newest first, and say nothing when they cut: a short
// answer is no proof of the end. So a whole read asks again below the oldest
// event of the last answer (`until` is inclusive, so events sharing that
// second are not lost; they are told apart by id) until an answer brings
// nothing new. On a relay that does not cap, that costs one more query.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tw_harness::relay {

class PageCursor {
 public:
  PageCursor() = default;
  // A cursor whose next answer is already bounded by `until` (nothing above
  // it counts as new).
  static PageCursor below(std::uint64_t until);

  // One event of the answer being read; true when this read had not had it.
  // An event above the bound is not new: a relay that ignores `until`
  // answers the same page again, and the read ends instead of looping.
  bool take(std::string_view id, std::uint64_t created_at);
  // The answer ended: the `until` of the next page, or nothing when the read
  // is whole (the answer brought nothing new).
  std::optional<std::uint64_t> end_answer();

  // The bound of the answer being read (none for the first answer).
  std::optional<std::uint64_t> until() const { return until_; }
  std::size_t pages() const { return pages_; }
  std::size_t events() const { return events_; }

 private:
  std::optional<std::uint64_t> until_;
  std::set<std::string> at_until_;  // ids already had at the bound's second
  std::optional<std::uint64_t> oldest_;
  std::set<std::string> at_oldest_;
  bool any_new_ = false;
  std::size_t pages_ = 0;
  std::size_t events_ = 0;
};

}  // namespace tw_harness::relay
