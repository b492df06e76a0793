#pragma once
// Who a message text mentions: code regions blanked out first, then
// "nostr:npub1..." references and @names. None of these fails.
#include <string>
#include <string_view>
#include <vector>

namespace tw_sdk::mentions {

// The text with every fenced block and inline code span replaced by one space.
std::string strip_code_regions(std::string_view text);

// Public keys of "nostr:npub1..." references, 64 lower-case hex each,
// distinct, in order of first appearance.
std::vector<std::string> extract_nostr_uris(std::string_view text);

// @names, ASCII-lower-cased, distinct, in order of first appearance; known
// names (which may hold spaces) are preferred, longest first.
std::vector<std::string> extract_at_mentions_with_known(std::string_view text,
                                                        const std::vector<std::string>& known);

}  // namespace tw_sdk::mentions
