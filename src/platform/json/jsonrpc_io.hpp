#pragma once
// Newline-delimited JSON-RPC transport: byte streams over descriptors, the
// bounded line reader and the one serialised writer.
//
// Descriptors that the io_context can poll (pipes, sockets, terminals) are
// read and written through Asio; others (a regular file, /dev/null as
// stdin or stdout) through a blocking helper thread, one per stream.
// Writing to a pipe whose reader has gone raises SIGPIPE: programs ignore
// it at start-up and see the write error instead.
#include <nlohmann/json_fwd.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace platform::jsonrpc {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Some bytes (0 at end of input) or the read error.
  virtual boost::asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(std::span<char> buffer) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of `data`; a write that takes no bytes is an error.
  virtual boost::asio::awaitable<std::error_code> write_all(std::string_view data) = 0;
};

// One descriptor, owned (closed on destruction).
class FdStream final : public ByteSource, public ByteSink {
 public:
  FdStream(boost::asio::any_io_executor executor, int fd);
  explicit FdStream(boost::asio::posix::stream_descriptor&& descriptor);
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  // A duplicate of the process's stdin / stdout (the originals stay open).
  static std::unique_ptr<FdStream> standard_input(boost::asio::any_io_executor executor);
  static std::unique_ptr<FdStream> standard_output(boost::asio::any_io_executor executor);

  // True when the io_context polls the descriptor; false for the thread fallback.
  bool polled() const;

  boost::asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(std::span<char> buffer) override;
  boost::asio::awaitable<std::error_code> write_all(std::string_view data) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------- lines

struct LineOptions {
  // Longest line accepted.
  std::size_t max_bytes = 10'000'000;
  // true: the limit bounds the whole frame with its "\n" (and "\r"), so a
  // frame of exactly max_bytes passes; false: it bounds the content only.
  bool limit_includes_terminator = false;
  // An unterminated last line at end of input is delivered (true) or
  // dropped (false, reported through on_dropped or else logged at ERROR on
  // log_target as "io: unterminated frame at EOF (N bytes dropped)").
  bool deliver_unterminated = true;
  std::function<void(std::size_t)> on_dropped;
  std::string log_target = "platform::jsonrpc";
  // Bytes asked of the source per read.
  std::size_t chunk_bytes = 8192;
  // A line that is too long or not UTF-8 is reported once and skipped; the
  // next call goes on with the line after it. An over-long line is reported
  // once its end was read: what was kept of it is released when the limit
  // is passed, its rest read and dropped unkept, and the error tells the
  // message's top-level "id" (and whether it has a "method"), so the
  // request it answers can be ended. Otherwise such a line ends the reading.
  bool skip_faulty_lines = false;
};

// What a skipped over-long line showed of its envelope, read as its bytes
// went by: the JSON text of its top-level "id" member when that is a number
// or a string of at most 256 bytes, and whether it has a top-level "method".
struct SkippedEnvelope {
  std::optional<std::string> id_text;
  bool method = false;
};

class LineError {
 public:
  enum class Kind { too_long, invalid_utf8, io };
  LineError(Kind kind, std::size_t limit, std::error_code io = {}) : kind_(kind), limit_(limit), io_(io) {}

  Kind kind() const { return kind_; }
  std::size_t limit() const { return limit_; }
  std::error_code io() const { return io_; }
  // A line skipped under LineOptions::skip_faulty_lines (too long, or not
  // UTF-8): what its envelope showed.
  const std::optional<SkippedEnvelope>& skipped() const { return skipped_; }
  void set_skipped(SkippedEnvelope envelope) { skipped_ = std::move(envelope); }
  // "io: line exceeds max (N bytes)", "io: frame contains invalid UTF-8",
  // or the I/O error's text.
  std::string message() const;

 private:
  Kind kind_;
  std::size_t limit_;
  std::error_code io_;
  std::optional<SkippedEnvelope> skipped_;
};

// Follows a JSON text chunk by chunk in constant memory and notes its
// top-level "id" and "method" members (a skipped line's envelope).
class EnvelopeScanner {
 public:
  void feed(std::string_view bytes);
  SkippedEnvelope result() const;

 private:
  enum class Phase { Before, Key, Colon, Value, After, Done };
  void end_value();
  Phase phase_ = Phase::Before;
  std::size_t depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
  bool key_string_ = false;    // the string being read is a top-level key
  bool id_capture_ = false;    // the top-level "id" value is being read
  bool id_overflow_ = false;
  std::string key_;
  bool key_overflow_ = false;
  std::string capture_;
  std::optional<std::string> id_;
  bool method_ = false;
};

// Splits a byte stream into lines: at "\n", a "\r" right before it dropped
// (also at the end of an unterminated last line), content checked as UTF-8.
// The limit is tested as bytes arrive, so no more than max_bytes +
// chunk_bytes bytes of a line are ever held. There is no recovery after
// an error (later calls return it again), except for faulty lines under
// LineOptions::skip_faulty_lines.
class LineReader {
 public:
  LineReader(ByteSource& source, LineOptions options);

  // The next line's content, nullopt at end of input, or the error.
  boost::asio::awaitable<std::expected<std::optional<std::string>, LineError>> next();

 private:
  ByteSource& source_;
  LineOptions options_;
  std::string buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  std::optional<LineError> failed_;
};

// ---------------------------------------------------------------- writer

struct WriterOptions {
  // Messages that may wait in the queue; senders beyond wait for room, in
  // the order they started waiting.
  std::size_t capacity = 64;
  // A message that cannot be serialised is dropped and reported here, or
  // else logged at ERROR on log_target as "io: serialize: <text>".
  std::function<void(std::string_view)> on_serialize_error;
  std::string log_target = "platform::jsonrpc";
};

// The only writer of a sink: each message becomes one compact JSON line
// written with one write, in queue order. Thread-safe senders.
class FrameWriter {
 public:
  FrameWriter(boost::asio::any_io_executor executor, ByteSink& sink, WriterOptions options = {});
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Queues a message, waiting for room. False when the writer has stopped
  // or was closed (the message is dropped).
  boost::asio::awaitable<bool> send(nlohmann::json message);
  // The same with a message that `serialize` made already (one compact JSON
  // text, no line break): a large one is serialised by its sender, off the
  // io thread that runs the writer.
  boost::asio::awaitable<bool> send_serialized(std::string frame);
  // Queues a message and waits until it has been written: true only when it
  // reached the sink; false when the writer stopped or was closed first.
  boost::asio::awaitable<bool> send_confirmed(nlohmann::json message);
  // Queues without waiting; false when full, stopped or closed.
  bool try_send(nlohmann::json message);

  // No more messages: run() ends after writing what was queued before.
  void close();

  // A sending end; the writer closes when the last handle made by
  // sender() is released (copies count).
  class Sender {
   public:
    boost::asio::awaitable<bool> send(nlohmann::json message) const;
    boost::asio::awaitable<bool> send_confirmed(nlohmann::json message) const;
    bool try_send(nlohmann::json message) const;

   private:
    friend class FrameWriter;
    struct Token;
    explicit Sender(std::shared_ptr<Token> token);
    std::shared_ptr<Token> token_;
  };
  Sender sender();

  // The writer task. Returns {} once closed and drained, or the first write
  // error (the queue is then closed: later sends report false).
  boost::asio::awaitable<std::error_code> run();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::jsonrpc
