#pragma once
// The inside of an AcpClient, shared by the client's source files.
#include "platform/json/jsonrpc.hpp"
#include "platform/json/jsonrpc_io.hpp"
#include "platform/log.hpp"
#include "platform/rt/process.hpp"
#include "platform/scrub.hpp"
#include "platform/time.hpp"
#include "tw_harness/acp/client.hpp"
#include "tw_harness/observer/observer_queue.hpp"

namespace tw_harness::acp {

inline constexpr std::string_view kLogTarget = "tw_harness::acp";

// One item from the stdout reader task: a line, the end of the stream, or
// the reader's error.
using LineItem = std::expected<std::optional<std::string>, platform::jsonrpc::LineError>;

// One stream of chunks (the observer's chunk key) whose scrubber holds back
// the start of what may be a secret.
struct HeldStream {
  ObserverChunkKey key;
  observer::ObserverContext context;
  // The latest chunk as released: the message the held-back rest goes out in.
  json last;
  platform::scrub::StreamScrubber scrubber;
};

// Streams holding text at once; beyond this the oldest is ended.
inline constexpr std::size_t kMaxHeldStreams = 16;

struct AcpClient::State {
  platform::rt::asio::any_io_executor executor;
  platform::rt::Clock* clock = nullptr;
  AcpLimits limits;

  std::optional<platform::process::Child> child;
  std::unique_ptr<platform::jsonrpc::ByteSink> stdin_sink;
  // stdout is read by a task of its own (a pipe read cannot be abandoned
  // half-way without losing bytes); lines arrive here.
  platform::rt::Receiver<LineItem> lines;
  platform::rt::JoinHandle<void> reader;
  std::optional<LineItem> stream_end;  // repeated once the reader has finished

  std::optional<usage::StandardAdapterKind> adapter_kind;
  std::uint64_t next_id = 0;
  std::optional<std::uint64_t> in_flight_prompt;
  std::optional<TimePoint> current_hard_deadline;
  std::optional<json> pending_permission_id;
  bool permission_answered = false;
  bool steering_supported = false;
  std::optional<std::string> active_run_id;
  std::optional<platform::rt::Receiver<pool::SteerRequest>> steer_rx;
  std::optional<std::uint32_t> agent_index;
  std::optional<observer::ObserverHandle> observer;
  observer::ObserverContext observer_context;
  usage::UsageTracker goose_usage;
  usage::StandardUsageTracker standard_usage;
  // Only streams that hold text back, in the order they began holding.
  std::vector<HeldStream> held_streams;

  ~State();
  void kill_now();
};

// The pieces both read loops share.
struct ClientInternals {
  static AcpClient::State& state(AcpClient& c) { return *c.st_; }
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
  // parsed message, already mirrored as "acp_read".
  // The response with id `awaited` ends the streams of its request (their
  // rest is released before the response is mirrored).
  static Result<std::optional<json>> parse_line(AcpClient& c, LineItem item,
                                                std::optional<std::uint64_t> awaited = std::nullopt);
  // Masks a streamed chunk's text as part of its stream: the text becomes
  // what may be released now. True when `message` is such a chunk.
  static bool scrub_stream_chunk(AcpClient::State& st, json& message);
  // Ends every stream: what the scrubbers held back is logged and mirrored.
  static void end_streams(AcpClient::State& st);
  static void end_stream(AcpClient::State& st, HeldStream& stream);
  // Handles a message with a string "method": session updates, permission
  // requests, unknown methods. True when a tool call started.
  static platform::rt::Task<Result<bool>> handle_agent_message(AcpClient& c, const json& message);
  // Whether `message` has `id` as its non-negative integer "id".
  static bool has_id(const json& message, std::uint64_t id);
  // The result of a response ("result", null when absent) or its error.
  static Result<json> response_result(const json& message);
  static void log_request(const json& request);
};

}  // namespace tw_harness::acp
