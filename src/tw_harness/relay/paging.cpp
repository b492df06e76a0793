// The whole-read cursor.
#include "tw_harness/relay/paging.hpp"

namespace tw_harness::relay {

PageCursor PageCursor::below(std::uint64_t until) {
  PageCursor c;
  c.until_ = until;
  return c;
}

bool PageCursor::take(std::string_view id, std::uint64_t created_at) {
  bool fresh = true;
  if (until_) {
    if (created_at > *until_) fresh = false;
    else if (created_at == *until_ && at_until_.contains(std::string(id))) fresh = false;
  }
  if (!fresh) return false;
  if (!oldest_ || created_at < *oldest_) {
    oldest_ = created_at;
    at_oldest_.clear();
  }
  if (created_at == *oldest_) at_oldest_.insert(std::string(id));
  any_new_ = true;
  ++events_;
  return true;
}

std::optional<std::uint64_t> PageCursor::end_answer() {
  ++pages_;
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

}  // namespace tw_harness::relay
