// `tw messages edit`, `delete`, `vote` and `send-diff`: one event each,
// signed, submitted and answered with the relay's write response.
#include <nlohmann/json.hpp>

#include "tw_cli/client/client.hpp"
#include "tw_cli/client/responses.hpp"
#include "tw_cli/client/validate.hpp"
#include "tw_cli/commands/messages.hpp"
#include "tw_core/builders_channel.hpp"

namespace tw_cli::commands::messages {
namespace {

// Both ids are already parsed, so the event builders get typed values and not the user's text.
struct Target {
  platform::uuid::Uuid channel;
  validate::EventId id;
};

// The message an edit, deletion or vote addresses: its channel (one lookup) and id.
std::expected<Target, CliError> target_of(const client::TwClient& client, std::string_view event) {
  // The lookup takes the raw event text, which is why each caller runs validate_hex64 before
  // coming here.
  auto channel = resolve_channel_id(client, event);
  if (!channel) return std::unexpected(channel.error());
  auto id = validate::parse_event_id(event);
  if (!id) return std::unexpected(id.error());
  return Target{*channel, *id};
}

}  // namespace

// Takes the builder's result unopened so that a command can pass the build call straight in. Each
// stage returns its own error and stops, so nothing is submitted unless it was built and signed. A
// build failure names the builder, as in "build_vote failed: ...".
std::expected<void, CliError> publish(client::TwClient& client, const tw_sdk::SdkResult<tw_sdk::EventTemplate>& built,
                                      std::string_view builder) {
  if (!built) return std::unexpected(CliError::other(std::string(builder) + " failed: " + built.error().message()));
  auto event = client.sign_event(*built);
  if (!event) return std::unexpected(event.error());
  auto response = client.submit_event(*event);
  if (!response) return std::unexpected(response.error());
  return finish_write(*response);
}

std::expected<void, CliError> cmd_edit_message(client::TwClient& client, const EditParams& params) {
  // Both checks need only the command line, so a malformed id or oversized content is refused
  // before the channel lookup.
  if (auto ok = validate::validate_hex64(params.event); !ok) return std::unexpected(ok.error());
  if (auto ok = validate::validate_content_size(params.content); !ok) return std::unexpected(ok.error());
  auto target = target_of(client, params.event);
  if (!target) return std::unexpected(target.error());
  return publish(client, tw_sdk::builders::build_edit(target->channel, target->id, params.content), "build_edit");
}

std::expected<void, CliError> cmd_delete_message(client::TwClient& client, const DeleteParams& params) {
  if (auto ok = validate::validate_hex64(params.event); !ok) return std::unexpected(ok.error());
  auto target = target_of(client, params.event);
  if (!target) return std::unexpected(target.error());
  // The three options are passed by position, so their order here has to follow the struct's.
  const tw_sdk::DeleteMessageOptions options{params.action_id, params.reason_code, params.public_reason};
  return publish(client, tw_sdk::builders::build_delete_message_with_options(target->channel, target->id, options),
                 "build_delete_message");
}

std::expected<void, CliError> cmd_vote_on_post(client::TwClient& client, const VoteParams& params) {
  if (auto ok = validate::validate_hex64(params.event); !ok) return std::unexpected(ok.error());
  // The match is exact: "Up" or an empty string is refused, and this happens before the lookup.
  if (params.direction != "up" && params.direction != "down")
    return std::unexpected(CliError::user("--direction must be 'up' or 'down' (got: " + params.direction + ")"));
  auto target = target_of(client, params.event);
  if (!target) return std::unexpected(target.error());
  // Only "up" and "down" get past the check above, so whatever is not "down" is an up vote.
  const auto direction = params.direction == "down" ? tw_sdk::VoteDirection::Down : tw_sdk::VoteDirection::Up;
  return publish(client, tw_sdk::builders::build_vote(target->channel, target->id, direction), "build_vote");
}

// A description is used only next to a file name. File "a.cpp" with description "fix" gives "Diff:
// a.cpp: fix"; the description alone gives just "Diff".
std::string diff_alt_text(const std::optional<std::string>& file, const std::optional<std::string>& description) {
  if (!file) return "Diff";
  if (!description) return "Diff: " + *file;
  return "Diff: " + *file + ": " + *description;
}

std::expected<void, CliError> cmd_send_diff_message(client::TwClient& client, const SendDiffParams& params) {
  if (params.reply_to)
    if (auto ok = validate::validate_hex64(*params.reply_to); !ok) return std::unexpected(ok.error());
  // The two sides differ when exactly one branch is given. Later code relies on this: it tests
  // source_branch alone and then dereferences both.
  if (params.source_branch.has_value() != params.target_branch.has_value())
    return std::unexpected(CliError::user("--source-branch and --target-branch must both be provided or both omitted"));
  auto channel = validate::parse_uuid(params.channel);
  if (!channel) return std::unexpected(channel.error());
  // Read after the reply id, branch pair and channel have passed, so a bad option fails before the
  // diff is read.
  auto diff = validate::read_or_stdin(params.diff);
  if (!diff) return std::unexpected(diff.error());
  // Yields the text to publish and a flag saying whether it was cut; the flag travels in the
  // metadata so that readers can tell.
  auto body = validate::truncate_diff(*diff, tw_sdk::builders::kMaxDiffContentBytes);

  tw_sdk::DiffMeta meta;
  meta.repo_url = params.repo;
  meta.commit_sha = params.commit;
  meta.file = params.file;
  meta.parent_commit = params.parent_commit;
  if (params.source_branch) meta.branch = tw_sdk::DiffBranch{*params.source_branch, *params.target_branch};
  meta.pr_number = params.pr;
  // An explicit language wins. The file name is consulted only without one, and if it suggests
  // nothing the language stays unset.
  if (params.lang) {
    meta.lang = params.lang;
  } else if (params.file) {
    if (auto lang = validate::infer_language(*params.file)) meta.lang = std::string(*lang);
  }
  meta.description = params.description;
  meta.truncated = body.truncated;
  meta.alt = diff_alt_text(params.file, params.description);

  std::optional<tw_sdk::ThreadRef> thread;
  // A thread that cannot be resolved stops the command, so a reply is not posted as a top-level
  // message instead.
  if (params.reply_to) {
    auto ref = resolve_thread_ref(client, *params.reply_to);
    if (!ref) return std::unexpected(ref.error());
    thread = *ref;
  }
  return publish(client, tw_sdk::builders::build_diff_message(*channel, body.text, meta, thread),
                 "build_diff_message");
}

}  // namespace tw_cli::commands::messages
