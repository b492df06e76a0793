#pragma once
// session/prompt: the run of one prompt within a session. The session is
// claimed before the read loop goes on (so a session/cancel right behind the
// prompt cancels this run); the run itself is a task of its own.
#include "tw_agent/server/server.hpp"

#include <nlohmann/json.hpp>

#include <memory>

namespace tw_agent {

// Decodes the params and claims the session, answering -32602 itself when
// either fails; otherwise announces the run and starts its task.
boost::asio::awaitable<void> spawn_prompt(std::shared_ptr<App> app, wire::Sender tx, nlohmann::json id,
                                          wire::Params params);

}  // namespace tw_agent
