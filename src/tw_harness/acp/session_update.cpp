// Session updates streamed during a turn, the Goose run id, usage hooks and
// the client's observer events.
#include "tw_harness/acp/client_state.hpp"

#include <algorithm>

namespace tw_harness::acp {

namespace log = platform::log;

namespace {

// Looks up a string member without throwing on odd shapes: a non-object, a missing key and a value
// that isn't a string all give the fallback. Agent data can therefore go straight from here into a
// log line.
std::string text_or(const json& object, std::string_view key, std::string_view fallback) {
  if (!object.is_object()) return std::string(fallback);
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// Walks one key per level and returns a pointer into `root`, so the result lasts only as long as
// that JSON stays alive and unchanged. A null pointer means the path is missing; a member present
// as JSON null still gives a valid pointer, a difference the activeRunId handling relies on.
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

// The log line of streamed text: the answer at INFO, thoughts at DEBUG.
void log_streamed_text(std::string_view kind, const std::string& text) {
  if (kind == "agent_message_chunk") {
    log::info("acp::stream", log::peer_text(text));
  } else if (kind == "agent_thought_chunk") {
    log::debug("acp::thought", log::peer_text(text));
  }
}

// The bracket operators would create missing members, so callers pass messages already known to
// hold a text chunk.
void set_chunk_text(json& message, std::string text) {
  message["params"]["update"]["content"]["text"] = std::move(text);
}

}  // namespace

void ClientInternals::release_streams(AcpClient::State& st) {
  if (!st.held_stream) {
    // Nothing is held, yet the text pauses all the same: a run masked before
    // that goes on after this goes out in another chunk, with its own mask.
    st.stream_scrubber.release();
    return;
  }
  // The held state is moved out and cleared first, so the early returns below leave no stale
  // stream behind.
  HeldStream stream = std::move(*st.held_stream);
  st.held_stream.reset();
  std::string rest = st.stream_scrubber.release();
  if (rest.empty()) return;
  log_streamed_text(stream.key.update_kind, rest);
  if (!st.observer) return;
  // The last chunk's message serves as the envelope for the rest. Its own text was already passed
  // on, so it is replaced, not extended. The stored context is used because the state's may have
  // changed since.
  set_chunk_text(stream.last, std::move(rest));
  st.observer->emit("acp_read", stream.key.agent_index, stream.context, std::move(stream.last));
}

// An agent may stream a secret (its key, which its shell can read) in pieces,
// each harmless alone. Its streamed text is therefore masked as one text
// before chunks are logged, mirrored or joined: a chunk's end that could begin
// a secret waits for the stream's next chunk, but never past the agent's next
// message of any other kind, so nothing overtakes it.
bool ClientInternals::scrub_stream_chunk(AcpClient::State& st, json& message) {
  // Returns true when the text went through the scrubber and `message` was rewritten, and false
  // when the message is left as it came. A message without chunk text ends the current run, so
  // held text is emitted before the caller goes on with it.
  const std::string* text = observer_chunk_text(message);
  if (text == nullptr) {
    release_streams(st);
    return false;
  }
  // With nothing to mask and nothing held, the chunk passes through unchanged. If text is still
  // held, the scrubber is used even when masking is no longer active, so the held part keeps its
  // place before this chunk.
  if (!st.held_stream && !platform::scrub::active()) return false;
  std::optional<std::uint64_t> index;
  if (st.agent_index) index = *st.agent_index;
  ObserverChunkKey key = observer_chunk_key(index, st.observer_context, message);
  // A different key means another stream starts here. The old one is flushed first, since its tail
  // must not be joined to this text.
  if (st.last_stream && !(*st.last_stream == key)) release_streams(st);
  st.last_stream = key;
  std::string released = st.stream_scrubber.push(*text);
  // This overwrites the string `text` points to, so `text` must not be read as the original chunk
  // after this line. The new text may be empty when the whole chunk is held back.
  set_chunk_text(message, std::move(released));
  if (st.stream_scrubber.held() == 0) {
    st.held_stream.reset();
    return true;
  }
  // Key and context are stored when holding starts, while `last` below follows each further chunk.
  // `key` can be moved from here because `last_stream` already has its own copy.
  if (!st.held_stream) st.held_stream = HeldStream{std::move(key), st.observer_context, json()};
  st.held_stream->last = message;
  return true;
}

// Dispatches one session/update by its kind. The result is true for tool_call alone; each other
// kind, known or not, gives false.
bool AcpClient::handle_session_update(const json& notification) {
  State& st = *st_;
  const json* update = at_path(notification, {"params", "update"});
  // A notification without params.update is treated as an empty object, so its kind reads
  // "unknown" and it ends in the debug line of the last branch.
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
    // An unset adapter kind compares unequal to Claude, so cost is recorded only once that adapter
    // has been identified.
    if (st.adapter_kind == usage::StandardAdapterKind::Claude) {
      const json* session = at_path(notification, {"params", "sessionId"});
      const json* amount = at_path(notification, {"params", "update", "cost", "amount"});
      if (session && session->is_string() && amount && amount->is_number()) {
        st.usage->standard.record_cost(session->get<std::string>(), amount->get<double>());
      }
    }
  } else if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
    // Empty when the stream's scrubber holds the whole chunk back for now.
    const json* text = at_path(*update, {"content", "text"});
    if (text && text->is_string() && !text->get_ref<const std::string&>().empty()) {
      log_streamed_text(kind, text->get_ref<const std::string&>());
    }
  } else if (kind == "session_info_update") {
    const json* run = at_path(*update, {"_meta", "goose", "activeRunId"});
    // There are three cases: null clears the run id, a string replaces it, and a missing member or
    // other type leaves it alone. The turn loop reads this id to choose the transport of a steer.
    if (run && run->is_null()) {
      st.active_run_id.reset();
      log::debug("acp::update", "session_info_update: activeRunId cleared");
    } else if (run && run->is_string()) {
      st.active_run_id = run->get<std::string>();
      log::debug("acp::update", "session_info_update: activeRunId=" + log::peer_text(*st.active_run_id));
    }
  } else if (kind == "available_commands_update") {
    std::vector<std::string> names;
    // Calling `find` on `update` is valid here: the kind could only have been read from an object.
    if (auto commands = update->find("availableCommands"); commands != update->end() && commands->is_array()) {
      for (const json& command : *commands) {
        // The `end()` for a non-object merely gives `name` a value; the next line tests
        // `is_object` again before using it.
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

// Usage is informative only: a notification that lacks params or fails to parse is logged at debug
// level and dropped, without an error for the turn.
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
    // Prints "None" for an absent counter, so the log tells it apart from a reported 0.
    auto count = [](const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string("None"); };
    log::debug("acp::usage", "goose usage update",
               {{"session_id", parsed->session_id},
                {"input", count(payload->accumulated_input_tokens)},
                {"output", count(payload->accumulated_output_tokens)},
                {"cached", count(payload->accumulated_cached_input_tokens)}});
    st.usage->goose.record(parsed->session_id, *payload);
  }
}

std::optional<usage::TurnUsage> AcpClient::take_turn_usage() {
  State& st = *st_;
  // Both trackers are taken from on each call, even when Goose has a result. Goose's figure wins
  // and the standard one is then discarded, so the two are not added together.
  auto goose = st.usage->goose.take();
  auto standard = st.usage->standard.take();
  return goose ? std::move(goose) : std::move(standard);
}

void AcpClient::notify_session_spawned(const std::string& session_id) {
  // Both trackers get the baseline, because this call does not know which of them the agent's
  // reports will reach.
  st_->usage->goose.seed_zero_baseline(session_id);
  st_->usage->standard.seed_zero_baseline(session_id);
}

const std::shared_ptr<usage::Trackers>& AcpClient::usage_trackers() const { return st_->usage; }

void AcpClient::set_observer_context(observer::ObserverContext context) {
  // Held text goes out in the context it was sent in.
  if (context != st_->observer_context) ClientInternals::release_streams(*st_);
  // Assigned after the release above; an equal context flushes nothing and so does not split a
  // stream.
  st_->observer_context = std::move(context);
}

void AcpClient::observe(std::string_view kind, json payload) const {
  if (!st_->observer) return;
  std::optional<std::uint64_t> index;
  if (st_->agent_index) index = *st_->agent_index;
  st_->observer->emit(kind, index, st_->observer_context, std::move(payload));
}

}  // namespace tw_harness::acp
