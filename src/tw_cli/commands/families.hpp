#pragma once
// The 24 command families as the command tree and the dispatcher see them.
//
// A family plugs in with:
//   - its subcommand type (below), with
//       static void define(args::CommandDef& family);   // its subcommands
//       static std::expected<T, CliError> from_matches(const args::Matches& family);
//   - its entry, tw_cli::commands::<family>::dispatch (declared below), which
//     takes the owned value, the client and, for five families, the format.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tw_cli/commands/channel_cmds.hpp"
#include "tw_cli/commands/community_cmds.hpp"
#include "tw_cli/client/error.hpp"
#include "tw_cli/commands/messages.hpp"
#include "tw_cli/commands/git_cmds.hpp"
#include "tw_cli/commands/identity_cmds.hpp"
#include "tw_cli/commands/mem_cmds.hpp"
#include "tw_cli/commands/message_cmds.hpp"
#include "tw_cli/commands/note_cmds.hpp"
#include "tw_cli/commands/pack_cmds.hpp"
#include "tw_cli/commands/workflow_cmds.hpp"
#include "platform/args.hpp"

namespace tw_cli {
namespace args = platform::args;

namespace client {
class TwClient;
}

enum class OutputFormat { Json, Compact };

namespace commands {
using Result = std::expected<void, CliError>;
using client::TwClient;

// Family entries, in command order.
namespace agents { Result dispatch(AgentsCmd cmd, TwClient& client); }
namespace messages { Result dispatch(MessagesCmd cmd, TwClient& client, const OutputFormat& format); }
namespace channels {
Result dispatch(ChannelsCmd cmd, TwClient& client, const OutputFormat& format);
Result dispatch_canvas(CanvasCmd cmd, TwClient& client);
}  // namespace channels
namespace reactions { Result dispatch(ReactionsCmd cmd, TwClient& client); }
namespace emoji { Result dispatch(EmojiCmd cmd, TwClient& client); }
namespace gifs { Result dispatch(GifsCmd cmd, TwClient& client); }
namespace dms { Result dispatch(DmsCmd cmd, TwClient& client); }
namespace users { Result dispatch(UsersCmd cmd, TwClient& client, const OutputFormat& format); }
namespace workflows {
Result dispatch(WorkflowsCmd cmd, TwClient& client);
// `tw workflows validate` runs locally, before any key or relay.
bool is_local(const WorkflowsCmd& cmd);
Result run_local(WorkflowsCmd cmd);
}  // namespace workflows
namespace feed { Result dispatch(FeedCmd cmd, TwClient& client, const OutputFormat& format); }
namespace social { Result dispatch(SocialCmd cmd, TwClient& client); }
namespace notes { Result dispatch(NotesCmd cmd, TwClient& client); }
namespace repos { Result dispatch(ReposCmd cmd, TwClient& client); }
namespace projects { Result dispatch(ProjectsCmd cmd, TwClient& client); }
namespace patches { Result dispatch(PatchesCmd cmd, TwClient& client); }
namespace issues { Result dispatch(IssuesCmd cmd, TwClient& client); }
namespace pr { Result dispatch(PrCmd cmd, TwClient& client); }
namespace upload {
Result dispatch_media(MediaCmd cmd, TwClient& client);
Result dispatch(UploadCmd cmd, TwClient& client);
}  // namespace upload
namespace mem { Result dispatch(MemCmd cmd, TwClient& client); }
namespace pack {
// `tw pack inspect` and `tw pack validate`, both local.
Result run_local(PackCmd cmd);
}  // namespace pack
namespace moderation { Result dispatch(ModerationCmd cmd, TwClient& client, const OutputFormat& format); }
namespace signal { Result dispatch(SignalCmd cmd, TwClient& client); }

}  // namespace commands
}  // namespace tw_cli
