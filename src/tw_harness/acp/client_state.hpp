#pragma once
// The inside of an AcpClient, shared by the client's source files.
#include "platform/json/jsonrpc.hpp"
#include "platform/json/jsonrpc_io.hpp"
#include "platform/log.hpp"
#include "platform/rt/line_outlet.hpp"
#include "platform/rt/process.hpp"
#include "platform/scrub.hpp"
#include "platform/time.hpp"
#include "tw_harness/acp/client.hpp"
#include "tw_harness/observer/observer_queue.hpp"

#include <deque>

namespace tw_harness::acp {

inline constexpr std::string_view kLogTarget = "tw_harness::acp";

// One item from the stdout reader task: a line, the end of the stream, or
// the reader's error.
using LineItem = std::expected<std::optional<std::string>, platform::jsonrpc::LineError>;

// The stream whose latest chunk ended in what may begin a secret: the
// client's scrubber holds that text back. There is at most one: any other
// message of the agent releases it first, so text keeps the agent's order.
struct HeldStream {
  ObserverChunkKey key;
  observer::ObserverContext context;
  // The latest chunk as released: the message the held-back rest goes out in.
  json last;
};

// The agent's stdin, written a whole line at a time (see write_ndjson).
struct StdinLane {
  struct Entry {
    std::string line;
    platform::rt::OneshotSender<Result<void>> done;
  };
  std::unique_ptr<platform::jsonrpc::ByteSink> sink;
  platform::rt::Clock* clock = nullptr;
  Duration limit{};
  std::deque<Entry> waiting;
  bool writing = false;
  // Why the stream was given up: a line was left unfinished.
  std::optional<AcpError> broken;
};

// A steer written to the agent whose answer has not been read yet. It lives
// in the client, not in one read loop: a turn abandoned while the answer is
// on its way leaves it to the clean-up read after the cancel, which still
// tells the steer's sender what the agent made of it.
struct PendingSteer {
  std::uint64_t id = 0;
  SteerTransport transport = SteerTransport::SessionSteering;
  std::optional<platform::rt::OneshotSender<pool::SteerAck>> ack;
};

struct AcpClient::State {
  platform::rt::asio::any_io_executor executor;
  platform::rt::Clock* clock = nullptr;
  AcpLimits limits;

  std::optional<platform::process::Child> child;
  std::shared_ptr<StdinLane> stdin_lane;
  // stdout is read by a task of its own (a pipe read cannot be abandoned
  // half-way without losing bytes); lines arrive here.
  platform::rt::Receiver<LineItem> lines;
  platform::rt::JoinHandle<void> reader;
  std::optional<LineItem> stream_end;  // repeated once the reader has finished
  // Copies the agent's stderr, masked line by line, to the harness's stderr
  // (through the process's outlet, on its lane) until the pipe ends; left
  // running when the client goes (the agent's last words still come out),
  // handed to the stderr drain by shutdown.
  platform::rt::JoinHandle<void> stderr_relay;
  std::optional<platform::rt::LineOutlet::LaneId> stderr_lane;

  std::optional<usage::StandardAdapterKind> adapter_kind;
  std::uint64_t next_id = 0;
  std::optional<std::uint64_t> in_flight_prompt;
  std::optional<TimePoint> current_hard_deadline;
  std::optional<json> pending_permission_id;
  bool permission_answered = false;
  bool steering_supported = false;
  bool close_supported = false;
  std::optional<std::string> active_run_id;
  std::optional<platform::rt::Receiver<pool::SteerRequest>> steer_rx;
  std::optional<PendingSteer> pending_steer;
  std::optional<std::uint32_t> agent_index;
  std::optional<observer::ObserverHandle> observer;
  observer::ObserverContext observer_context;
  // Shared with the harness's record of the agent's sessions, which tells
  // them when a session ends.
  std::shared_ptr<usage::Trackers> usage = std::make_shared<usage::Trackers>();
  // Every chunk of the agent's streamed text, whatever its stream, turn or
  // session, goes through this one scrubber in the order read, so a secret
  // cut by other messages, turn ends, cancels or time-outs stays masked
  // (the scrubber remembers released beginnings, bounded by the secrets).
  platform::scrub::StreamScrubber stream_scrubber;
  std::optional<HeldStream> held_stream;
  // The stream of the last chunk pushed through the scrubber: a chunk of
  // another stream goes out in another message, so the scrubber is told of
  // the pause even when it holds nothing.
  std::optional<ObserverChunkKey> last_stream;

  ~State();
  void kill_now();
};

// The pieces both read loops share.
struct ClientInternals {
  static AcpClient::State& state(AcpClient& c) { return *c.st_; }
  // Closes the turn's steer receiver and drops the steers still queued in
  // it: their senders learn at once that they were never written.
  static void discard_queued_steers(AcpClient::State& st);
  // A state whose stdout reader task runs.
  static std::unique_ptr<AcpClient::State> make_state(const platform::rt::asio::any_io_executor& executor,
                                                      std::unique_ptr<platform::jsonrpc::ByteSource> out,
                                                      std::unique_ptr<platform::jsonrpc::ByteSink> in,
                                                      const ClientOptions& options);

  // The next stdout item (waits).
  static platform::rt::Task<LineItem> next_line(AcpClient::State& st);
  // An item already taken from the channel (or its end).
  static LineItem finish_item(AcpClient::State& st, std::optional<LineItem> item);
  // A line as a message: an error for the end of the stream or a read
  // failure; nullopt for a blank or unparsable line (skipped); otherwise the
  // parsed message, already mirrored as "acp_read". Whatever a stream held
  // back goes out before anything else of the agent's is mirrored or logged.
  static Result<std::optional<json>> parse_line(AcpClient& c, LineItem item);
  // Masks a streamed chunk's text: the text becomes what may be released
  // now. True when `message` is such a chunk. Any other message, or a chunk
  // of another stream, first releases what the held stream kept back.
  static bool scrub_stream_chunk(AcpClient::State& st, json& message);
  // Releases what the held stream kept back: logged and mirrored like a
  // chunk of its own (a long beginning of a secret is masked).
  static void release_streams(AcpClient::State& st);
  // Handles a message with a string "method": session updates, permission
  // requests, unknown methods. True when a tool call started.
  static platform::rt::Task<Result<bool>> handle_agent_message(AcpClient& c, const json& message);
  // Whether `message` has `id` as its non-negative integer "id".
  static bool has_id(const json& message, std::uint64_t id);
  // The result of a response ("result", null when absent) or its error.
  static Result<json> response_result(const json& message);
  // A request whose write has the request timeout and whose answer is
  // awaited up to `answer_limit` (the request timeout, a login's minutes, a
  // close's seconds).
  static platform::rt::Task<Result<json>> request_within(AcpClient& c, std::string method, json params,
                                                         Duration answer_limit);
  static void log_request(const json& request);
};

}  // namespace tw_harness::acp
