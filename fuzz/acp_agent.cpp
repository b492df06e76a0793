// What the harness's ACP client reads from an agent: the input is the
// agent's stdout, handed out a block per request (peer_script.hpp), over
// in-memory pipes on a manual clock. The client runs what a pool slot runs:
// the handshake, session/new with its model catalogue, one prompt turn with
// the agent's session updates, usage notices and permission requests, and
// the cancellation clean-up after a timed-out turn (a hung agent). Whatever the agent says
// every step ends (a value, an agent error, a timeout or the end of the
// stream); every message the client writes is one line of JSON-RPC; a
// permission request it can answer is answered with one of the request's
// own options; a model the session can switch to is one its catalogue
// offers; a stop reason reads back from its wire text. A line nested too
// deep is skipped without a crash.
#include "fuzz.hpp"
#include "peer_script.hpp"
#include "platform/json/jsonrpc_io.hpp"
#include "platform/log.hpp"
#include "platform/rt/rt.hpp"
#include "platform/utf8.hpp"
#include "support/channel_source.hpp"
#include "tw_harness/acp/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>

namespace {

namespace asio = boost::asio;
namespace rt = platform::rt;
namespace acp = tw_harness::acp;
using nlohmann::json;
using namespace std::chrono_literals;

// The line as a JSON object, or a discarded value when it is none. Only
// objects are looked at here, and a line that does not open with "{" is
// none: it is not parsed, so the line nested far too deep (below) costs the
// client's reading alone, not a tree of 100,000 arrays built here twice.
json object_of(std::string_view line) {
  line = platform::utf8::trim(line);
  if (!line.starts_with('{')) return json::value_t::discarded;
  return json::parse(line, nullptr, false);
}

// The agent's side of both pipes.
// Once the script is spent the agent's stdout ends (the agent exits) when
// the input ends with a line break, and stays open and silent (a hung
// agent) otherwise.
struct Agent {
  explicit Agent(std::string_view input) : script(input), exits(input.ends_with('\n')) {}
  tw_fuzz::PeerScript script;
  const bool exits;
  std::optional<rt::Sender<std::string>> out;

  void end_when_spent() {
    if (exits && script.done()) out.reset();
  }

  // The client answers a request of ours only with an object without
  // "method" whose "id" is the request's (a non-negative integer).
  static bool answers(std::string_view line, std::uint64_t id) {
    const json m = object_of(line);
    if (!m.is_object() || m.contains("method")) return false;
    auto it = m.find("id");
    if (it == m.end()) return false;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>() == id;
    return it->is_number_integer() && it->get<std::int64_t>() >= 0 &&
           static_cast<std::uint64_t>(it->get<std::int64_t>()) == id;
  }

  void heard(const json& message) {
    auto id = message.find("id");
    if (!message.contains("method") || id == message.end() || !id->is_number_unsigned()) return;
    const std::uint64_t n = id->get<std::uint64_t>();
    std::string block = script.block([n](std::string_view line) { return answers(line, n); });
    if (out && !block.empty()) (void)out->try_send(std::move(block));
    end_when_spent();
  }
};

// Every write of the client is one message: checked, then heard by the agent.
class AgentStdin final : public platform::jsonrpc::ByteSink {
 public:
  explicit AgentStdin(std::shared_ptr<Agent> agent) : agent_(std::move(agent)) {}
  asio::awaitable<std::error_code> write_all(std::string_view data) override {
    TW_FUZZ_CHECK(data.ends_with('\n') && data.find('\n') == data.size() - 1,
                  "the client wrote other than one line: " + std::string(data));
    const json message = json::parse(data, nullptr, false);
    TW_FUZZ_CHECK(message.is_object() && message.value("jsonrpc", "") == "2.0",
                  "the client wrote other than a JSON-RPC message: " + std::string(data));
    if (auto id = message.find("id"); id != message.end() && !message.contains("method")) answered.push_back(message);
    agent_->heard(message);
    co_return std::error_code{};
  }
  std::vector<json> answered;  // the client's answers to the agent's requests

 private:
  std::shared_ptr<Agent> agent_;
};

// Every answer the client gave a permission request names one of its options.
void check_permission_answers(std::string_view input, const std::vector<json>& answered) {
  std::vector<json> requests;
  for (std::string_view rest = input; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const json m = object_of(rest.substr(0, end));
    if (m.is_object() && m.value("method", json()) == "session/request_permission") requests.push_back(m);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  for (const json& a : answered) {
    const json* outcome = nullptr;
    if (auto r = a.find("result"); r != a.end() && r->is_object()) {
      if (auto o = r->find("outcome"); o != r->end()) outcome = &*o;
    }
    if (outcome == nullptr || outcome->value("outcome", "") != "selected") continue;
    const std::string chosen = outcome->value("optionId", "");
    bool offered = false;
    for (const json& request : requests) {
      if (request.value("id", json()) != a.at("id")) continue;
      auto choice = acp::choose_permission_option(request);
      offered = offered || (choice && choice->option_id == chosen);
    }
    TW_FUZZ_CHECK(offered, "a permission answer names an option the request did not lead to: " + a.dump());
  }
}

// Model ids the session/new answer mentions, and one it does not.
std::vector<std::string> mentioned_models(const json& result) {
  std::vector<std::string> ids = {"fuzz-model"};
  if (!result.is_object()) return ids;
  if (auto options = result.find("configOptions"); options != result.end() && options->is_array()) {
    for (const json& o : *options) {
      if (!o.is_object() || !o.contains("options") || !o["options"].is_array()) continue;
      for (const json& v : o["options"])
        if (v.is_object() && v.contains("value") && v["value"].is_string()) ids.push_back(v["value"].get<std::string>());
    }
  }
  if (auto models = result.find("models"); models != result.end() && models->is_object()) {
    if (auto available = models->find("availableModels"); available != models->end() && available->is_array()) {
      for (const json& m : *available)
        if (m.is_object() && m.contains("modelId") && m["modelId"].is_string()) ids.push_back(m["modelId"].get<std::string>());
    }
  }
  return ids;
}

void check_models(const json& result) {
  const auto options = acp::extract_model_config_options(result);
  const auto state = acp::extract_model_state(result);
  (void)acp::extract_thought_level_config_id(result);
  for (const auto& id : mentioned_models(result)) {
    const auto method = acp::resolve_model_switch_method(result, id);
    if (method) {
      TW_FUZZ_CHECK(acp::model_in_catalog(options, state, id), "switching to a model outside the catalogue: " + id);
      if (const auto* c = std::get_if<acp::model_switch::ConfigOption>(&*method))
        TW_FUZZ_CHECK(c->value == id, "config option switches to another model");
    }
  }
}

void check_stop_reason(acp::StopReason reason) {
  const auto again = acp::stop_reason_from_str(acp::wire_text(reason));
  TW_FUZZ_CHECK(again && *again == reason, "stop reason does not read back from its wire text");
}

rt::Task<void> session(asio::any_io_executor ex, rt::ManualClock& clock, std::string_view input,
                       bool claude, bool& finished, std::vector<json>& answered) {
  auto agent = std::make_shared<Agent>(input);
  auto [out_tx, out_rx] = rt::unbounded_channel<std::string>();
  agent->out = std::move(out_tx);
  agent->end_when_spent();
  auto sink = std::make_unique<AgentStdin>(agent);
  AgentStdin* writes = sink.get();
  acp::ClientOptions options;
  options.clock = &clock;
  std::optional<tw_harness::usage::StandardAdapterKind> kind;
  if (claude) kind = tw_harness::usage::StandardAdapterKind::Claude;
  auto client = acp::AcpClient::from_streams(ex, std::make_unique<tw_test::ChannelSource>(std::move(out_rx)), std::move(sink),
                                             options, kind);

  auto init = co_await client.initialize();
  if (!init) (void)init.error().message();

  json params = json::object();
  params["cwd"] = "/work";
  params["mcpServers"] = json::array();
  auto created = co_await client.send_request("session/new", std::move(params));
  if (created) check_models(*created);

  client.notify_session_spawned("s");
  std::vector<std::string> texts = {"hello"};
  auto turn = co_await client.session_prompt_blocks_with_idle_timeout("s", std::move(texts), 10s, 60s);
  if (turn) {
    check_stop_reason(*turn);
  } else {
    (void)turn.error().message();
    const auto k = turn.error().kind();
    if (k == acp::AcpError::Kind::IdleTimeout || k == acp::AcpError::Kind::HardTimeout) {
      auto cancelled = co_await client.cancel_with_cleanup("s");
      if (cancelled) check_stop_reason(*cancelled);
    }
  }
  (void)client.take_turn_usage();
  answered = writes->answered;
  finished = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One input in 32 comes after a line nested far deeper than any message
  // (reading it costs more than the rest of a run): it is skipped like any
  // line that is no JSON.
  const bool deep = size % 32 == 0;
  std::string with_deep_line;
  if (deep) {
    with_deep_line = std::string(100000, '[') + std::string(100000, ']') + "\n";
    with_deep_line.append(tw_fuzz::as_text(data, size));
  }
  const std::string_view input = deep ? std::string_view(with_deep_line) : tw_fuzz::as_text(data, size);
  // Every level of every target is enabled (and kept in memory), so the
  // log lines built from the agent's messages are built too.
  platform::log::CaptureGuard capture;
  asio::io_context io;
  rt::ManualClock clock;
  bool finished = false;
  std::vector<json> answered;
  asio::co_spawn(io, session(io.get_executor(), clock, input, size % 2 == 1, finished, answered),
                 [](std::exception_ptr e) { TW_FUZZ_CHECK(!e, "the client session threw"); });
  rt::run_auto_advance(io, clock);
  TW_FUZZ_CHECK(finished, "the client session did not finish");
  check_permission_answers(input, answered);
  return 0;
}
