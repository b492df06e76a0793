/*
 * Carries newline-framed messages between descriptors and coroutines. Incoming bytes pass from a
 * stream, polled or served by a thread, to the line reader, which cuts lines, checks their length
 * and encoding, and can scan a refused line for its id. Outgoing messages are put in envelopes on
 * a bounded queue, and one run loop serialises and writes them in order. A confirmed send waits
 * for its envelope's fate, so the loop has to run for it to finish. Flags and a count of sends
 * under way let the loop drain the queue before it ends.
 */
#include "platform/json/jsonrpc_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>

#include "platform/json/jsonrpc.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace platform::jsonrpc {

namespace asio = boost::asio;

// ---------------------------------------------------------------- descriptors

namespace {
// Whether epoll accepts the descriptor (it refuses regular files and
// devices without poll support such as /dev/null).
bool pollable(int fd) {
  // Asks by trying: the descriptor is added to a throwaway epoll instance, which is closed again.
  // If no instance can be made the answer is false, and the caller falls back to a thread.
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  bool ok = ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0;
  ::close(ep);
  return ok;
}
}  // namespace

// Holds either `descriptor`, or `fd` with `thread`, or none of them when the stream was built from
// a negative descriptor. Reads and writes choose their path by which is set.
struct FdStream::Impl {
  asio::any_io_executor executor;
  std::optional<asio::posix::stream_descriptor> descriptor;  // polled
  int fd = -1;                                               // thread fallback
  std::unique_ptr<asio::thread_pool> thread;

  ~Impl() {
    // Waits for a blocking call in progress; only descriptors that do not
    // block for long (files, /dev/null) take this path.
    if (thread) thread->join();
    // Closed after the join, because a closed number can be given out again and a worker still
    // using it would reach another file.
    if (fd >= 0) ::close(fd);
  }
};

// Takes ownership of `fd`, whichever path serves it.
FdStream::FdStream(asio::any_io_executor executor, int fd) : impl_(std::make_unique<Impl>()) {
  impl_->executor = executor;
  if (fd < 0) return;  // reads and writes report EBADF
  if (pollable(fd)) {
    asio::posix::stream_descriptor d(executor);
    boost::system::error_code ec;
    d.assign(fd, ec);
    // When assign fails, `d` does not own the descriptor, so the thread path below can still take
    // it over.
    if (!ec) {
      impl_->descriptor.emplace(std::move(d));
      return;
    }
  }
  // epoll refuses regular files and some devices (/dev/null): serve them
  // from a thread.
  impl_->fd = fd;
  // One thread, so the blocking calls of this stream run one after another.
  impl_->thread = std::make_unique<asio::thread_pool>(1);
}

FdStream::FdStream(asio::posix::stream_descriptor&& descriptor) : impl_(std::make_unique<Impl>()) {
  impl_->executor = descriptor.get_executor();
  impl_->descriptor.emplace(std::move(descriptor));
}

FdStream::~FdStream() = default;

std::unique_ptr<FdStream> FdStream::standard_input(asio::any_io_executor executor) {
  // The stream gets a duplicate, so closing it leaves descriptor 0 open. The number is the lowest
  // free one from 3 up, which keeps the standard three out of it, and it closes on exec. If fcntl
  // fails, the -1 makes a stream that reports EBADF.
  return std::make_unique<FdStream>(executor, ::fcntl(0, F_DUPFD_CLOEXEC, 3));
}

std::unique_ptr<FdStream> FdStream::standard_output(asio::any_io_executor executor) {
  // Duplicated as in standard_input, so that descriptor 1 stays open when the stream goes.
  return std::make_unique<FdStream>(executor, ::fcntl(1, F_DUPFD_CLOEXEC, 3));
}

bool FdStream::polled() const { return impl_->descriptor.has_value(); }

asio::awaitable<std::expected<std::size_t, std::error_code>> FdStream::read_some(std::span<char> buffer) {
  if (impl_->descriptor) {
    auto [ec, n] = co_await impl_->descriptor->async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                              asio::as_tuple(asio::use_awaitable));
    // The end of input becomes a count of 0, as ::read reports it, so both paths look alike to the
    // caller.
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
    co_return n;
  }
  if (!impl_->thread) co_return std::unexpected(std::error_code(EBADF, std::system_category()));
  const int fd = impl_->fd;
  char* data = buffer.data();
  const std::size_t size = buffer.size();
  // The blocking read runs on the pool thread while this coroutine is suspended. The lambda holds
  // a bare pointer, so the caller's buffer must live until the read is done.
  ssize_t r = co_await asio::co_spawn(
      impl_->thread->get_executor(),
      [fd, data, size]() -> asio::awaitable<ssize_t> {
        ssize_t n;
        do {
          n = ::read(fd, data, size);
        } while (n < 0 && errno == EINTR);
        // errno belongs to the thread that made the call, so it is taken here and carried back as
        // a negative number: EIO, 5 on Linux, travels as -5 and is turned round below.
        co_return n < 0 ? -errno : n;
      },
      asio::use_awaitable);
  if (r < 0) co_return std::unexpected(std::error_code(static_cast<int>(-r), std::system_category()));
  co_return static_cast<std::size_t>(r);
}

asio::awaitable<std::error_code> FdStream::write_all(std::string_view data) {
  if (impl_->descriptor) {
    auto [ec, n] = co_await asio::async_write(*impl_->descriptor, asio::buffer(data.data(), data.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::error_code(ec.value(), std::system_category());
    co_return std::error_code{};
  }
  if (!impl_->thread) co_return std::error_code(EBADF, std::system_category());
  const int fd = impl_->fd;
  int err = co_await asio::co_spawn(
      impl_->thread->get_executor(),
      [fd, data]() -> asio::awaitable<int> {
        std::size_t done = 0;
        // ::write may take only part: if 4 of 10 bytes go out, the next turn offers the 6 from
        // offset 4. Empty data makes no call and succeeds.
        while (done < data.size()) {
          ssize_t n = ::write(fd, data.data() + done, data.size() - done);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) co_return errno;
          // A write that takes nothing would repeat for ever, so it counts as an error.
          if (n == 0) co_return EIO;
          done += static_cast<std::size_t>(n);
        }
        co_return 0;
      },
      asio::use_awaitable);
  co_return err == 0 ? std::error_code{} : std::error_code(err, std::system_category());
}

// ---------------------------------------------------------------- envelope scan

namespace {
// Caps on what the scanner keeps, so its memory does not grow with the line. The id's count
// includes its quotes.
constexpr std::size_t kScannedIdBytes = 256;
constexpr std::size_t kScannedKeyBytes = 16;
bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

// Ends a member's value at the top level. A captured id is kept as raw JSON text, a string with
// its quotes, unless it ran over the cap.
void EnvelopeScanner::end_value() {
  if (id_capture_) {
    id_capture_ = false;
    if (!id_overflow_ && !capture_.empty()) id_ = capture_;
    capture_.clear();
  }
  phase_ = Phase::After;
}

// All state lives in members, so a line can be fed in pieces cut anywhere, even inside an escape.
void EnvelopeScanner::feed(std::string_view bytes) {
  for (char c : bytes) {
    if (phase_ == Phase::Done) return;
    if (in_string_) {
      if (key_string_) {
        // The closing quote is not stored, so `key_` holds the raw name with its escapes
        // undecoded. An escaped quote falls through and is kept as part of the name.
        if (!escape_ && c == '"') {
          in_string_ = false;
          key_string_ = false;
          phase_ = Phase::Colon;
          continue;
        }
        if (key_.size() < kScannedKeyBytes) {
          key_ += c;
        } else {
          key_overflow_ = true;
        }
      } else if (id_capture_) {
        if (capture_.size() < kScannedIdBytes) {
          capture_ += c;
        } else {
          id_overflow_ = true;
        }
      }
      // An escape covers exactly the next byte, so after `\\` a quote ends the string again.
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
        if (depth_ == 1 && phase_ == Phase::Value) end_value();
      }
      continue;
    }
    // A number or literal at the top level ends at the first byte that is
    // none of its own.
    if (id_capture_ && depth_ == 1 && !capture_.starts_with('"')) {
      if (c == ',' || c == '}' || json_space(c)) {
        // No `continue` here: the same ',' or '}' must still reach the switch to move the phase.
        // For `{"id":12,` the 1 is taken in the default case, the 2 below, and the comma ends the
        // id as `12` and then starts the next key.
        end_value();
      } else {
        if (capture_.size() < kScannedIdBytes) {
          capture_ += c;
        } else {
          id_overflow_ = true;
        }
        continue;
      }
    }
    if (json_space(c)) continue;
    switch (c) {
      case '{':
      case '[':
        if (depth_ == 0) {
          // A top-level array holds no envelope, so scanning stops with nothing found.
          if (c != '{') {
            phase_ = Phase::Done;
            return;
          }
          phase_ = Phase::Key;
        } else if (depth_ == 1 && phase_ == Phase::Value) {
          id_capture_ = false;  // an object or array is no id
        }
        ++depth_;
        break;
      case '}':
      case ']':
        if (depth_ > 0) --depth_;
        // Back at depth 1, a nested object or array has ended and with it the member's value.
        if (depth_ == 1 && phase_ == Phase::Value) end_value();
        if (depth_ == 0) phase_ = Phase::Done;
        break;
      case '"':
        in_string_ = true;
        if (depth_ == 1 && phase_ == Phase::Key) {
          key_string_ = true;
          key_.clear();
          key_overflow_ = false;
        } else if (depth_ == 1 && phase_ == Phase::Value && !key_overflow_ && key_ == "id") {
          id_capture_ = true;
          id_overflow_ = false;
          // The opening quote is stored by hand; it keeps the id valid JSON and tells a string id
          // from a bare one in the test above the switch.
          capture_ = "\"";
        }
        break;
      case ':':
        if (depth_ == 1 && phase_ == Phase::Colon) {
          phase_ = Phase::Value;
          // Counted at the colon, so the type of the value plays no part.
          if (!key_overflow_ && key_ == "method") method_ = true;
        }
        break;
      case ',':
        // Commas deeper down separate nested members and leave the phase alone.
        if (depth_ == 1) phase_ = Phase::Key;
        break;
      default:
        // Takes the first byte of a number or literal; the branch for bare ids takes the rest.
        if (depth_ == 1 && phase_ == Phase::Value && !key_overflow_ && key_ == "id") {
          id_capture_ = true;
          id_overflow_ = false;
          capture_.assign(1, c);
        }
        break;
    }
  }
}

SkippedEnvelope EnvelopeScanner::result() const { return SkippedEnvelope{id_, method_}; }

// ---------------------------------------------------------------- lines

std::string LineError::message() const {
  switch (kind_) {
    case Kind::too_long:
      return "io: line exceeds max (" + std::to_string(limit_) + " bytes)";
    case Kind::invalid_utf8:
      return "io: frame contains invalid UTF-8";
    case Kind::io:
      return io_.message();
  }
  return io_.message();
}

LineReader::LineReader(ByteSource& source, LineOptions options) : source_(source), options_(std::move(options)) {
  // A read into an empty buffer would return 0, which next() takes for the end of input.
  if (options_.chunk_bytes == 0) options_.chunk_bytes = 8192;
  buffer_.resize(options_.chunk_bytes);
}

// Bytes between `begin_` and `end_` stay over from one call to the next, so lines that arrived in
// one chunk are handed out without another read. Calls must not overlap, as they share the buffer.
asio::awaitable<std::expected<std::optional<std::string>, LineError>> LineReader::next() {
  using Result = std::expected<std::optional<std::string>, LineError>;
  if (failed_) co_return std::unexpected(*failed_);
  if (eof_) co_return std::optional<std::string>{};
  const std::size_t limit = options_.max_bytes;
  auto fail = [this](LineError e) -> Result {
    // A stored failure is returned by each later call. Read errors are stored always, faulty lines
    // only when they are not skipped.
    if (!options_.skip_faulty_lines || e.kind() == LineError::Kind::io) failed_ = e;
    return std::unexpected(e);
  };
  // An over-long line found before its end: without skipping, the reading
  // ends here; with it, the rest is dropped below and the error reported at
  // the line's end.
  auto too_long = [&]() -> Result { return fail(LineError(LineError::Kind::too_long, limit)); };
  // Content of a finished line: without "\r" before the end, valid UTF-8.
  // A whole line refused: when skipping, the error says which message it
  // held, so that message alone can be answered.
  auto refuse = [&](LineError::Kind kind, const std::string& line) -> Result {
    LineError e(kind, limit);
    if (options_.skip_faulty_lines) {
      EnvelopeScanner scanner;
      scanner.feed(line);
      e.set_skipped(scanner.result());
    }
    return fail(std::move(e));
  };
  auto finish = [&](std::string& line) -> Result {
    // The "\r" goes before the size check: with a limit of 5 that leaves out the terminator,
    // "hello\r\n" passes.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!options_.limit_includes_terminator && line.size() > limit) return refuse(LineError::Kind::too_long, line);
    // Checked on the whole line, since a chunk may end in the middle of a character.
    if (!platform::utf8::is_valid(line)) return refuse(LineError::Kind::invalid_utf8, line);
    return std::optional<std::string>(std::move(line));
  };

  std::string line;
  for (;;) {
    if (begin_ == end_) {
      auto n = co_await source_.read_some(std::span<char>(buffer_.data(), buffer_.size()));
      if (!n) co_return fail(LineError(LineError::Kind::io, limit, n.error()));
      if (*n == 0) {
        eof_ = true;
        if (line.empty()) co_return std::optional<std::string>{};
        if (options_.deliver_unterminated) co_return finish(line);
        const std::size_t dropped = line.size();
        if (options_.on_dropped) {
          options_.on_dropped(dropped);
        } else {
          platform::log::error(options_.log_target,
                               "io: unterminated frame at EOF (" + std::to_string(dropped) + " bytes dropped)");
        }
        co_return std::optional<std::string>{};
      }
      begin_ = 0;
      end_ = *n;
    }
    const char* start = buffer_.data() + begin_;
    const char* stop = buffer_.data() + end_;
    const char* lf = std::find(start, stop, '\n');
    const bool complete = lf != stop;
    const std::size_t n = static_cast<std::size_t>((complete ? lf + 1 : stop) - start);
    // The sum stops at the largest value instead of wrapping to a small one that would pass the
    // limit.
    const std::size_t total = line.size() > std::numeric_limits<std::size_t>::max() - n
                                  ? std::numeric_limits<std::size_t>::max()
                                  : line.size() + n;
    bool over = false;
    if (options_.limit_includes_terminator) {
      over = total > limit;
    } else if (!complete) {
      // The content may still lose one "\r" before its "\n".
      const bool may_end_in_cr = stop[-1] == '\r';
      // With a limit of 5, six bytes such as "hello\r" may still turn out to fit once the "\n"
      // comes, but "hellos" cannot, nor can any seven. Complete lines are left to `finish`, which
      // sees the exact content.
      over = total > limit + 1 || (total == limit + 1 && !may_end_in_cr);
    }
    if (over && !options_.skip_faulty_lines) co_return too_long();
    if (over) {
      // What was kept goes now; the rest is only looked at for its envelope.
      EnvelopeScanner scanner;
      // The kept part is fed first so that the scanner sees the line from its start; the current
      // chunk follows in the loop, as `begin_` has not moved yet.
      scanner.feed(line);
      // Assigning a new string gives the memory back, where clear() would keep the capacity.
      line = std::string();
      for (;;) {
        const char* from = buffer_.data() + begin_;
        const char* to = buffer_.data() + end_;
        const char* nl = std::find(from, to, '\n');
        scanner.feed(std::string_view(from, static_cast<std::size_t>(nl - from)));
        // Moves past the newline, so that the next call starts on the following line.
        begin_ = static_cast<std::size_t>((nl == to ? to : nl + 1) - buffer_.data());
        if (nl != to) break;
        auto more = co_await source_.read_some(std::span<char>(buffer_.data(), buffer_.size()));
        if (!more) co_return fail(LineError(LineError::Kind::io, limit, more.error()));
        begin_ = 0;
        end_ = *more;
        // The input ended inside the over-long line: its error is still reported now, and the next
        // call returns the end.
        if (*more == 0) {
          eof_ = true;
          break;
        }
      }
      LineError e(LineError::Kind::too_long, limit);
      e.set_skipped(scanner.result());
      co_return fail(std::move(e));
    }
    line.append(start, n);
    begin_ += n;
    if (complete) {
      // Drops the "\n" that was appended with the rest.
      line.pop_back();
      co_return finish(line);
    }
  }
}

// ---------------------------------------------------------------- writer

namespace {
// Tells a confirmed sender whether its message reached the sink. Resolved
// once; an envelope destroyed unwritten (drained at the end, or its channel
// gone) reports false.
struct Confirm {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
  // Room for one result, so the envelope's destructor can leave it with try_send even when nobody
  // is waiting yet.
  explicit Confirm(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
  Channel channel;
};

struct Envelope {
  nlohmann::json message;
  // A message serialised already (send_serialized): written as it is.
  std::optional<std::string> serialized;
  std::shared_ptr<Confirm> confirm;
  bool written = false;
  ~Envelope() {
    // Reporting from the destructor covers each way an envelope can go: written, failed to
    // serialise, drained or refused.
    if (confirm) confirm->channel.try_send(boost::system::error_code{}, written);
  }
};

using Item = std::shared_ptr<Envelope>;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Item)>;
}  // namespace

struct FrameWriter::Impl {
  Impl(asio::any_io_executor executor, ByteSink& s, WriterOptions o)
      : ex(executor), sink(s), options(std::move(o)), channel(executor, std::max<std::size_t>(options.capacity, 1)) {}

  void close() {
    // The exchange lets only the first close queue an end marker.
    if (closed.exchange(true)) return;
    // The end marker queues behind every message and waiting sender before it.
    channel.async_send(boost::system::error_code{}, Item{}, asio::detached);
  }

  // A send counts itself in flight before it looks at the flags, so that the
  // writer, once a flag is set, can tell when no send can still reach the
  // queue: then nothing queued is left behind unwritten or unreported.
  asio::awaitable<bool> enqueue(Item item) {
    struct InFlight {
      std::atomic<std::size_t>& n;
      ~InFlight() { --n; }
    };
    ++inflight;
    InFlight guard{inflight};
    if (closed || stopped) co_return false;
    // Waits while the queue is full, which holds senders back to the sink's pace.
    auto [ec] = co_await channel.async_send(boost::system::error_code{}, std::move(item),
                                            asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  // Never waits: false when the queue is full as well as when the writer is closed or stopped.
  bool try_enqueue(Item item) {
    ++inflight;
    bool queued = !(closed || stopped) && channel.try_send(boost::system::error_code{}, std::move(item));
    --inflight;
    return queued;
  }
  asio::awaitable<bool> enqueue_confirmed(nlohmann::json message) {
    auto confirm = std::make_shared<Confirm>(ex);
    auto item = std::make_shared<Envelope>();
    item->message = std::move(message);
    // Both sides share the channel, so it is still there for the waiter after the envelope has
    // gone.
    item->confirm = confirm;
    if (!co_await enqueue(std::move(item))) co_return false;
    auto [ec, written] = co_await confirm->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return !ec && written;
  }

  asio::any_io_executor ex;
  // Held by reference, so the sink must live until run() has ended.
  ByteSink& sink;
  // Must stay declared before `channel`, whose capacity is read from it during construction; a
  // capacity of 0 is raised to 1.
  WriterOptions options;
  Channel channel;
  std::atomic<bool> closed{false};
  std::atomic<bool> stopped{false};
  std::atomic<std::size_t> senders{0};
  std::atomic<std::size_t> inflight{0};
};

// Copies of a Sender share one token, and each sender() call makes another. When the last token
// goes the writer closes for good, so a Sender taken after that can send nothing.
struct FrameWriter::Sender::Token {
  explicit Token(std::shared_ptr<FrameWriter::Impl> i) : impl(std::move(i)) { ++impl->senders; }
  ~Token() {
    if (--impl->senders == 0) impl->close();
  }
  std::shared_ptr<FrameWriter::Impl> impl;
};

namespace {
Item envelope(nlohmann::json message) {
  auto item = std::make_shared<Envelope>();
  item->message = std::move(message);
  return item;
}
}  // namespace

FrameWriter::FrameWriter(asio::any_io_executor executor, ByteSink& sink, WriterOptions options)
    : impl_(std::make_shared<Impl>(executor, sink, std::move(options))) {}

FrameWriter::~FrameWriter() {
  // Set before the channel closes, so later sends are refused and a later close() queues no
  // marker.
  impl_->closed = true;
  impl_->channel.close();
}

asio::awaitable<bool> FrameWriter::send(nlohmann::json message) {
  // The copy keeps the shared state alive while the send is suspended, even if the FrameWriter is
  // destroyed meanwhile.
  auto impl = impl_;
  co_return co_await impl->enqueue(envelope(std::move(message)));
}

asio::awaitable<bool> FrameWriter::send_serialized(std::string frame) {
  auto impl = impl_;
  auto item = std::make_shared<Envelope>();
  item->serialized = std::move(frame);
  co_return co_await impl->enqueue(std::move(item));
}

asio::awaitable<bool> FrameWriter::send_confirmed(nlohmann::json message) {
  auto impl = impl_;
  co_return co_await impl->enqueue_confirmed(std::move(message));
}

bool FrameWriter::try_send(nlohmann::json message) { return impl_->try_enqueue(envelope(std::move(message))); }

void FrameWriter::close() { impl_->close(); }

FrameWriter::Sender::Sender(std::shared_ptr<Token> token) : token_(std::move(token)) {}

FrameWriter::Sender FrameWriter::sender() { return Sender(std::make_shared<Sender::Token>(impl_)); }

asio::awaitable<bool> FrameWriter::Sender::send(nlohmann::json message) const {
  // Copies the state, not the token: a pending send does not hold the writer open, but its
  // in-flight count makes the final drain wait for it.
  auto impl = token_->impl;
  co_return co_await impl->enqueue(envelope(std::move(message)));
}

asio::awaitable<bool> FrameWriter::Sender::send_confirmed(nlohmann::json message) const {
  auto impl = token_->impl;
  co_return co_await impl->enqueue_confirmed(std::move(message));
}

bool FrameWriter::Sender::try_send(nlohmann::json message) const {
  return token_->impl->try_enqueue(envelope(std::move(message)));
}

// The sole consumer of the queue, to be run once. It returns an empty error after an orderly end,
// or the sink's error.
asio::awaitable<std::error_code> FrameWriter::run() {
  auto impl = impl_;
  // Writes one message; false when the sink failed (`failure` then holds why).
  std::error_code failure;
  auto write_one = [&](Item item) -> asio::awaitable<bool> {
    std::string error;
    std::optional<std::string> frame =
        item->serialized ? std::move(item->serialized) : serialize(item->message, &error);
    if (!frame) {
      if (impl->options.on_serialize_error) {
        impl->options.on_serialize_error(error);
      } else {
        platform::log::error(impl->options.log_target, "io: serialize: " + error);
      }
      // A message that cannot be serialised is dropped and the loop goes on; `written` stays
      // false, so a confirmed sender learns of it.
      co_return true;
    }
    // The terminator is added here, so a frame given to send_serialized must hold no raw newline,
    // which would split it in two.
    frame->push_back('\n');
    if (std::error_code wec = co_await impl->sink.write_all(*frame)) {
      failure = wec;
      co_return false;
    }
    // Set before the envelope is released, as its destructor reads this flag.
    item->written = true;
    co_return true;
  };
  // After the end marker or a failed write: whatever sends are still on
  // their way land in the queue or see the flag; each is written (after a
  // close) or dropped unwritten (after a failure, which confirmed senders
  // learn), and only then is the channel closed.
  auto finish = [&](bool write_rest) -> asio::awaitable<void> {
    for (;;) {
      Item item;
      bool got = impl->channel.try_receive([&](boost::system::error_code, Item i) { item = std::move(i); });
      if (got) {
        if (item && write_rest && !failure) {
          // A failure in the drain also refuses new sends; what is still queued is then taken out
          // unwritten.
          if (!co_await write_one(std::move(item))) impl->stopped = true;
        }
        continue;
      }
      if (impl->inflight == 0) {
        // A send may have queued its item between the failed receive above and the reading of the
        // count. With a flag set and the count at zero nothing more can arrive, so an empty queue
        // here is final.
        bool more = impl->channel.try_receive([&](boost::system::error_code, Item i) { item = std::move(i); });
        if (!more) break;
        if (item && write_rest && !failure) {
          if (!co_await write_one(std::move(item))) impl->stopped = true;
        }
        continue;
      }
      // Gives way to the sends still under way; without it a single-threaded executor would spin
      // here and never let them finish.
      co_await asio::post(impl->ex, asio::use_awaitable);
    }
    impl->channel.close();
  };
  for (;;) {
    auto [ec, item] = co_await impl->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    // The channel was closed without an end marker, as the FrameWriter's destructor does.
    if (ec) co_return std::error_code{};
    // An empty item is the end marker; `closed` was set before it was queued.
    if (!item) {
      co_await finish(true);
      co_return failure;
    }
    if (!co_await write_one(std::move(item))) {
      // Set before the drain, so that the drain can come to an end: sends that start from now on
      // are refused.
      impl->stopped = true;
      co_await finish(false);
      co_return failure;
    }
  }
}

}  // namespace platform::jsonrpc
