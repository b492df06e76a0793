/*
 * Declares the assignment logic as free functions over plain structs. Events for an issue go into
 * reduce_assignment_operations with the issue's author and the repository owner, and the current
 * assignees come out. Publishing takes a client as well, and it and the label function report
 * failure through std::expected, while the reduction and the note text have no error channel.
 */
#pragma once
// Issue assignment: the note text and label, the reduction of assignment
// notes into who is assigned, and the publish step behind `tw issues assign`
// and `tw issues unassign`.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.hpp"
#include "tw_cli/client/error.hpp"

namespace tw_cli::client {
// A forward declaration is enough here, because the client appears in this header solely as a
// const reference.
class TwClient;
}

namespace tw_cli::commands::issues {

enum class IssueAssignmentOperation { Assignment, Unassignment };
std::string assignment_content(IssueAssignmentOperation op, std::string_view label);

struct AssignmentEvent {
  std::string id;
  std::string pubkey;
  nostr::Tags tags;
  std::uint64_t created_at = 0;
};

struct AssignmentState {
  std::set<std::string> assignees;
  std::map<std::string, std::string> latest_operation;  // assignee -> operation id
};

// Events are borrowed through the span for the call; the returned state holds its own strings and
// can outlive them.
AssignmentState reduce_assignment_operations(std::string_view issue_id, std::string_view issue_author,
                                             std::string_view repo_owner, std::span<const AssignmentEvent> events);
std::expected<std::string, CliError> assignment_note_label(std::span<const std::string> assignees,
                                                           const std::optional<std::string>& label);
std::expected<void, CliError> publish_issue_assignment_operation(const client::TwClient& client,
                                                                 IssueAssignmentOperation op, std::string_view issue,
                                                                 std::string_view repo_owner, std::string_view repo_id,
                                                                 std::span<const std::string> assignees,
                                                                 const std::optional<std::string>& label);

}  // namespace tw_cli::commands::issues
