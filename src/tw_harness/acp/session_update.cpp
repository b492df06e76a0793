// Session updates streamed during a turn, the Goose run id, usage hooks and
// the client's observer events.
#include "tw_harness/acp/client_state.hpp"

namespace tw_harness::acp {

namespace log = platform::log;

namespace {

std::string text_or(const json& object, std::string_view key, std::string_view fallback) {
  if (!object.is_object()) return std::string(fallback);
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

const json* at_path(const json& root, std::initializer_list<std::string_view> path) {
  const json* node = &root;
  for (std::string_view key : path) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

}  // namespace

bool AcpClient::handle_session_update(const json& notification) {
  State& st = *st_;
  const json* update = at_path(notification, {"params", "update"});
  static const json kEmpty = json::object();
  if (!update) update = &kEmpty;
  const std::string kind = text_or(*update, "sessionUpdate", "unknown");

  if (kind == "plan") {
    log::info("acp::plan", "plan update received");
  } else if (kind == "tool_call") {
    log::info("acp::tool", "tool_call: " + log::peer_text(text_or(*update, "title", "unknown")) + " (" +
                               log::peer_text(text_or(*update, "kind", "unknown")) + ")");
    return true;
  } else if (kind == "tool_call_update") {
    log::info("acp::tool", "tool_call_update: " + log::peer_text(text_or(*update, "toolCallId", "?")) + " → " +
                               log::peer_text(text_or(*update, "status", "?")));
  } else if (kind == "keepalive") {
  } else if (kind == "usage_update") {
    if (st.adapter_kind == usage::StandardAdapterKind::Claude) {
      const json* session = at_path(notification, {"params", "sessionId"});
      const json* amount = at_path(notification, {"params", "update", "cost", "amount"});
      if (session && session->is_string() && amount && amount->is_number()) {
        st.standard_usage.record_cost(session->get<std::string>(), amount->get<double>());
      }
    }
  } else if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
    const json* text = at_path(*update, {"content", "text"});
    if (text && text->is_string()) {
      if (kind == "agent_message_chunk") {
        log::info("acp::stream", log::peer_text(text->get_ref<const std::string&>()));
      } else {
        log::debug("acp::thought", log::peer_text(text->get_ref<const std::string&>()));
      }
    }
  } else if (kind == "session_info_update") {
    const json* run = at_path(*update, {"_meta", "goose", "activeRunId"});
    if (run && run->is_null()) {
      st.active_run_id.reset();
      log::debug("acp::update", "session_info_update: activeRunId cleared");
    } else if (run && run->is_string()) {
      st.active_run_id = run->get<std::string>();
      log::debug("acp::update", "session_info_update: activeRunId=" + log::peer_text(*st.active_run_id));
    }
  } else if (kind == "available_commands_update") {
    std::vector<std::string> names;
    if (auto commands = update->find("availableCommands"); commands != update->end() && commands->is_array()) {
      for (const json& command : *commands) {
        auto name = command.is_object() ? command.find("name") : command.end();
        if (command.is_object() && name != command.end() && name->is_string()) names.push_back(name->get<std::string>());
      }
    }
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
    log::info("acp::update",
              "available_commands_update: " + std::to_string(names.size()) + " commands [" + log::peer_text(joined) + "]");
  } else {
    log::debug("acp::update", "session/update: " + log::peer_text(kind));
  }
  return false;
}

void AcpClient::handle_goose_usage_update(const json& notification) {
  State& st = *st_;
  auto params = notification.is_object() ? notification.find("params") : notification.end();
  if (!notification.is_object() || params == notification.end()) {
    log::debug("acp::usage", "_goose/unstable/session/update: missing params");
    return;
  }
  auto parsed = usage::GooseSessionUpdateNotification::from_json(*params);
  if (!parsed) {
    log::debug("acp::usage", "_goose/unstable/session/update: deserialization error: " + log::peer_text(parsed.error()));
    return;
  }
  if (const auto& payload = parsed->usage) {
    auto count = [](const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string("None"); };
    log::debug("acp::usage", "goose usage update",
               {{"session_id", parsed->session_id},
                {"input", count(payload->accumulated_input_tokens)},
                {"output", count(payload->accumulated_output_tokens)},
                {"cached", count(payload->accumulated_cached_input_tokens)}});
    st.goose_usage.record(parsed->session_id, *payload);
  }
}

std::optional<usage::TurnUsage> AcpClient::take_turn_usage() {
  State& st = *st_;
  auto goose = st.goose_usage.take();
  auto standard = st.standard_usage.take();
  return goose ? std::move(goose) : std::move(standard);
}

void AcpClient::notify_session_spawned(const std::string& session_id) {
  st_->goose_usage.seed_zero_baseline(session_id);
  st_->standard_usage.seed_zero_baseline(session_id);
}

void AcpClient::set_observer_context(observer::ObserverContext context) {
  st_->observer_context = std::move(context);
}

void AcpClient::observe(std::string_view kind, json payload) const {
  if (!st_->observer) return;
  std::optional<std::uint64_t> index;
  if (st_->agent_index) index = *st_->agent_index;
  st_->observer->emit(kind, index, st_->observer_context, std::move(payload));
}

}  // namespace tw_harness::acp
