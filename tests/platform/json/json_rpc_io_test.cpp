/*
 * Tests a line reader and a frame writer for JSON-RPC, both driven as coroutines on a Boost.Asio
 * context. On the reading side, text passes through an in-memory source or a real descriptor into
 * the reader, and a helper flattens what comes out into one string that a table of cases can
 * compare. On the writing side, messages are queued by senders, a separately spawned run loop
 * writes them out, and a pipe or temporary file holds the result. Output pipes are examined only
 * after the writing stream's scope has ended, because the collecting thread waits for end of
 * input.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "platform/json/jsonrpc.hpp"
#include "platform/json/jsonrpc_io.hpp"
#include "platform/log.hpp"

namespace asio = boost::asio;
namespace rpc = platform::jsonrpc;
using nlohmann::json;

namespace {

// Drives one coroutine to completion on the calling thread and returns its value or rethrows its
// exception. The handler refers to locals here, which works because run() comes back only when the
// context has no work left. Anything else already spawned on the same context therefore runs to
// its end too.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out = std::move(v);
  });
  io.run();
  // A context that has run out of work counts as stopped, so without this the next run_on on it
  // would return at once with nothing in the optional.
  io.restart();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// Hands out its text at most `step` bytes per read.
class ChunkedSource : public rpc::ByteSource {
 public:
  ChunkedSource(std::string text, std::size_t step) : text_(std::move(text)), step_(step) {}
  asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(std::span<char> buffer) override {
    // The remaining length takes part in the minimum, so the end of the text shows up as a read of
    // 0 bytes. "abcde" with a step of 3 comes out as 3, 2, 0.
    std::size_t n = std::min({step_, buffer.size(), text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, buffer.data());
    pos_ += n;
    co_return n;
  }
  std::size_t consumed() const { return pos_; }

 private:
  std::string text_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

// Every line of the input as the reader gives them: the content in
// brackets, "<eof>", "<dropped N>" or the error text.
std::string read_all(rpc::ByteSource& source, rpc::LineOptions options) {
  asio::io_context io;
  std::string out;
  // Replaces the handler in this function's own copy of the options, so the captured local string
  // is never reachable through the caller's options.
  options.on_dropped = [&](std::size_t n) { out += "<dropped " + std::to_string(n) + ">"; };
  rpc::LineReader reader(source, options);
  // The bound turns a reader that never reaches its end into a "<too many>" mismatch instead of a
  // hanging test.
  for (int i = 0; i < 100; ++i) {
    auto r = run_on(io, reader.next());
    // The test is on the error's kind, not its text: the messages for faulty lines also begin with
    // "io:". A real read error, or any error while skipping is off, ends the transcript below.
    if (!r && options.skip_faulty_lines && r.error().kind() != rpc::LineError::Kind::io) {
      out += "<" + r.error().message() + ">";
      continue;
    }
    if (!r) return out + r.error().message();
    // Two layers: the outer result says whether reading failed, the inner optional is empty at end
    // of input. An empty line is a present, empty string and gives "[]".
    if (!*r) return out + "<eof>";
    out += "[" + **r + "]";
  }
  return out + "<too many>";
}

// Input bytes and the exact transcript read_all must produce for them.
struct LineCase {
  std::string input;
  std::string expected;
};

// Runs each case under six combinations of source step and reader chunk, since the transcript must
// not depend on how the bytes arrive. A step of 1 separates "\r" from its "\n", and a chunk of 4
// is smaller than the 8-byte limits used by the callers, so one line spans several chunks.
void check_lines(const std::vector<LineCase>& cases, rpc::LineOptions options) {
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
    for (std::size_t chunk : {std::size_t{4}, std::size_t{8192}}) {
      for (const auto& c : cases) {
        ChunkedSource source(c.input, step);
        rpc::LineOptions o = options;
        o.chunk_bytes = chunk;
        EXPECT_EQ(read_all(source, o), c.expected) << "input " << json(c.input).dump() << " step " << step
                                                    << " chunk " << chunk;
      }
    }
  }
}

// Creates a uniquely named file with the given content and returns its path; removing it is left
// to the caller. The name is a writable array because mkstemp replaces the X's in place.
std::filesystem::path temp_file(const std::string& content) {
  char name[] = "/tmp/tw-json-rpc-XXXXXX";
  int fd = ::mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  return name;
}

}  // namespace

// The frame limit bounds the line with its terminator; an unterminated last
// line is dropped and reported.
TEST(JsonRpcLines, FrameLimitAndDroppedLastLine) {
  rpc::LineOptions o;
  o.max_bytes = 8;
  o.limit_includes_terminator = true;
  o.deliver_unterminated = false;
  // With the terminator counted, "1234567\n" is exactly 8 bytes and passes while "1234567\r\n" is
  // 9 and fails. A "\r" not followed by "\n" stays in the content. An unterminated line past the
  // limit is an error, not a dropped line, and with skipping off an error ends the transcript.
  check_lines(
      {
          {"1234567\n", "[1234567]<eof>"},
          {"12345678\n", "io: line exceeds max (8 bytes)"},
          {"123456\r\n", "[123456]<eof>"},
          {"1234567\r\n", "io: line exceeds max (8 bytes)"},
          {"\r\n\n", "[][]<eof>"},
          {"a\r\nb\n", "[a][b]<eof>"},
          {"a\rb\n", "[a\rb]<eof>"},
          {"abc", "<dropped 3><eof>"},
          {"a\nbc", "[a]<dropped 2><eof>"},
          {"123456789", "io: line exceeds max (8 bytes)"},
          {"", "<eof>"},
          {"ok\n\xff\n", "[ok]io: frame contains invalid UTF-8"},
      },
      o);
}

// The content limit leaves the terminator out; an unterminated last line
// is still delivered.
TEST(JsonRpcLines, ContentLimitAndDeliveredLastLine) {
  rpc::LineOptions o;
  o.max_bytes = 8;
  o.limit_includes_terminator = false;
  o.deliver_unterminated = true;
  // Only content counts here, so "12345678\r\n" passes although it is 10 bytes long. At end of
  // input a trailing "\r" is still taken off, which is why "abc\r" gives "[abc]".
  check_lines(
      {
          {"12345678\n", "[12345678]<eof>"},
          {"123456789\n", "io: line exceeds max (8 bytes)"},
          {"12345678\r\n", "[12345678]<eof>"},
          {"123456789\r\n", "io: line exceeds max (8 bytes)"},
          {"12345678", "[12345678]<eof>"},
          {"123456789", "io: line exceeds max (8 bytes)"},
          {"abc\r", "[abc]<eof>"},
          {"a\n{\"x\":1}", "[a][{\"x\":1}]<eof>"},
          {"\xC3\xA9\n", "[\xC3\xA9]<eof>"},
      },
      o);
}

// Asked to, the reader reports a faulty line once and goes on with the next.
TEST(JsonRpcLines, FaultyLinesAreSkippedWhenAsked) {
  const std::string too_long = "<io: line exceeds max (8 bytes)>";
  const std::string not_utf8 = "<io: frame contains invalid UTF-8>";
  // One table serves both ways of counting because its good lines fit either way: "123456\n" is 7
  // bytes with its terminator. An over-long last line without a terminator is reported once, then
  // the end follows.
  for (bool frame : {true, false}) {
    rpc::LineOptions o;
    o.max_bytes = 8;
    o.limit_includes_terminator = frame;
    o.skip_faulty_lines = true;
    check_lines(
        {
            {"a\n1234567890123\nb\n", "[a]" + too_long + "[b]<eof>"},
            {"1234567890123\n1234567890123\r\nc\n", too_long + too_long + "[c]<eof>"},
            {"a\n1234567890123", "[a]" + too_long + "<eof>"},
            {"a\n\xff\nb\n", "[a]" + not_utf8 + "[b]<eof>"},
            {"123456\n", "[123456]<eof>"},
        },
        o);
  }
}

// A skipped over-long line still tells which request it answered: its
// top-level "id", wherever in the line it stands, read as the bytes go by.
TEST(JsonRpcLines, SkippedLineTellsItsEnvelope) {
  // At 200 bytes the padding alone takes each line beyond the 64-byte limit set below, whether it
  // stands before or after the id.
  const std::string pad(200, 'x');
  struct Case {
    std::string line;
    // The id as raw JSON text, so a string id keeps its quotes; empty when the line offers no
    // usable one.
    std::optional<std::string> id;
    bool method;
  };
  // The near misses matter most: an "id" nested in the result, one inside a string behind escaped
  // quotes, one that is a value instead of a key, and the longer key "idx" must all be passed
  // over. An id that is an object, one of 300 characters, or one inside a top-level array yields
  // none.
  const std::vector<Case> cases = {
      {R"({"result":{"a":[1,2,{"id":99}],"t":")" + pad + R"("},"jsonrpc":"2.0","id":7})", "7", false},
      {R"({"jsonrpc":"2.0","id":"abc","result":")" + pad + R"("})", "\"abc\"", false},
      {R"({"result":"a\"id\":5, \\\")" + pad + R"(","id":12})", "12", false},
      {R"({ "id" : 42 , "result":")" + pad + R"("})", "42", false},
      {R"({"idx":5,"result":")" + pad + R"(","id":-6})", "-6", false},
      {R"({"result":"id","x":")" + pad + R"("})", std::nullopt, false},
      {R"({"method":"notifications/message","params":{"data":")" + pad + R"("}})", std::nullopt, true},
      {R"({"id":{"n":1},"result":")" + pad + R"("})", std::nullopt, false},
      {R"({"id":")" + std::string(300, 'i') + R"(","result":")" + pad + R"("})", std::nullopt, false},
      {R"([")" + pad + R"(",{"id":3}])", std::nullopt, false},
  };
  for (bool frame : {true, false}) {
    // Small steps and the 16-byte chunk cut keys, escapes and numbers across reads, so the scan
    // has to carry its state from one piece to the next.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(c.line + " step " + std::to_string(step));
        rpc::LineOptions o;
        o.max_bytes = 64;
        o.chunk_bytes = 16;
        o.limit_includes_terminator = frame;
        o.skip_faulty_lines = true;
        // The short second line shows that the reader has found the next line start after
        // skipping.
        ChunkedSource source(c.line + "\n{\"id\":1}\n", step);
        asio::io_context io;
        rpc::LineReader reader(source, o);
        auto r = run_on(io, reader.next());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), rpc::LineError::Kind::too_long);
        ASSERT_TRUE(r.error().skipped().has_value());
        EXPECT_EQ(r.error().skipped()->id_text, c.id);
        EXPECT_EQ(r.error().skipped()->method, c.method);
        auto next = run_on(io, reader.next());
        ASSERT_TRUE(next && *next);
        EXPECT_EQ(**next, "{\"id\":1}");
      }
    }
  }
  // A line that is not UTF-8 tells its envelope too.
  rpc::LineOptions o;
  // The size limit keeps its default, so the invalid byte is the only thing wrong with this line.
  o.skip_faulty_lines = true;
  ChunkedSource source("{\"result\":\"\xff\",\"id\":5}\n", 4096);
  asio::io_context io;
  rpc::LineReader reader(source, o);
  auto r = run_on(io, reader.next());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), rpc::LineError::Kind::invalid_utf8);
  ASSERT_TRUE(r.error().skipped().has_value());
  EXPECT_EQ(r.error().skipped()->id_text, std::optional<std::string>("5"));
}

TEST(JsonRpcLines, OverLongLineIsRefusedWithoutReadingItAll) {
  rpc::LineOptions o;
  o.max_bytes = 100;
  o.chunk_bytes = 64;
  ChunkedSource source(std::string(1'000'000, 'x') + "\n", 64);
  asio::io_context io;
  rpc::LineReader reader(source, o);
  auto r = run_on(io, reader.next());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), rpc::LineError::Kind::too_long);
  // Two full reads of 64 bytes make 128, enough to know that the limit of 100 is passed. The bound
  // of 165 leaves room for that but not for a third full read, at 192.
  EXPECT_LE(source.consumed(), 100u + 64u + 1u);
  // No recovery: the same error again.
  auto again = run_on(io, reader.next());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "io: line exceeds max (100 bytes)");
}

TEST(JsonRpcLines, DroppedLineIsLoggedByDefault) {
  // Has to be in place before the reader runs, since the record is made during next().
  platform::log::CaptureGuard capture;
  rpc::LineOptions o;
  o.deliver_unterminated = false;
  o.log_target = "tw_agent";
  ChunkedSource source("{\"a\":1}", 100);
  asio::io_context io;
  rpc::LineReader reader(source, o);
  auto r = run_on(io, reader.next());
  ASSERT_TRUE(r);
  // Dropping the tail is not an error: the call succeeds and reports end of input.
  EXPECT_FALSE(*r);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "tw_agent");
  EXPECT_EQ(records[0].level, platform::log::Level::error);
  // The 7 bytes are the whole of {"a":1}. With no on_dropped handler set, the loss is reported
  // through the log.
  EXPECT_EQ(records[0].message, "io: unterminated frame at EOF (7 bytes dropped)");
}

// Pipes are polled; a file and /dev/null are read by the helper thread.
TEST(JsonRpcLines, DescriptorsOfEveryKind) {
  asio::io_context io;
  rpc::LineOptions o;

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Writing from a second thread lets the reader drain the pipe meanwhile, so the text need not
  // fit in the pipe's buffer. Closing the descriptor at the end is what gives the reader its end
  // of input.
  std::thread writer([fd = fds[1]] {
    std::string text = "{\"a\":1}\r\n\n";
    text += std::string(20000, 'y') + "\nlast";
    std::size_t done = 0;
    while (done < text.size()) {
      // A write may take only part of the text, hence the running count.
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  {
    rpc::FdStream pipe(io.get_executor(), fds[0]);
    EXPECT_TRUE(pipe.polled());
    rpc::LineReader reader(pipe, o);
    std::vector<std::string> lines;
    for (;;) {
      auto r = run_on(io, reader.next());
      ASSERT_TRUE(r);
      if (!*r) break;
      lines.push_back(**r);
    }
    // A CRLF line, an empty line, one of 20000 bytes that needs many reads, and the unterminated
    // "last", which the default options deliver.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "{\"a\":1}");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2].size(), 20000u);
    EXPECT_EQ(lines[3], "last");
  }
  writer.join();

  auto path = temp_file("x\ny");
  {
    rpc::FdStream file(io.get_executor(), ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(file.polled());
    EXPECT_EQ(read_all(file, o), "[x][y]<eof>");
  }
  {
    rpc::FdStream null(io.get_executor(), ::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(null.polled());
    EXPECT_EQ(read_all(null, o), "<eof>");
  }

  // The process's own stdin, pointed at a file for the test.
  int saved = ::dup(0);
  int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(::dup2(file, 0), 0);
  ::close(file);
  // Descriptor 0 refers to the file only during this call and is put back before anything is read.
  // Getting the file's lines below shows that the stream does not go back to descriptor 0 for its
  // reads.
  auto in = rpc::FdStream::standard_input(io.get_executor());
  ::dup2(saved, 0);
  ::close(saved);
  EXPECT_FALSE(in->polled());
  EXPECT_EQ(read_all(*in, o), "[x][y]<eof>");
  std::filesystem::remove(path);
}

// ---------------------------------------------------------------- writer

namespace {

// Collects everything written to a pipe on a thread of its own.
class PipeCollector {
 public:
  PipeCollector() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    // Started in the constructor's body, when text_, declared after thread_, already exists.
    thread_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(read_fd_, buf, sizeof buf);
        if (n <= 0) break;
        text_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~PipeCollector() {
    // Joins only if text() has not done so already.
    if (thread_.joinable()) thread_.join();
    ::close(read_fd_);
  }
  // Hands the descriptor over to the caller; a second call gets -1.
  int take_write_fd() { return std::exchange(write_fd_, -1); }
  // After the write end is closed.
  std::string text() {
    // The join makes the thread's appends visible here without a lock. It also limits text() to
    // one call, as joining a thread twice throws.
    thread_.join();
    return text_;
  }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::thread thread_;
  std::string text_;
};

// Splits at each "\n" and leaves it out, so "a\nb\n" gives "a" and "b". A tail without a newline
// fails the expectation and is not returned.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    EXPECT_NE(nl, std::string::npos) << "unterminated output";
    if (nl == std::string::npos) break;
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace

TEST(JsonRpcWriter, WaitingSendersAreServedInOrderAndBadMessagesSkipped) {
  asio::io_context io;
  PipeCollector collector;
  std::vector<std::string> serialize_errors;
  {
    rpc::FdStream out(io.get_executor(), collector.take_write_fd());
    rpc::FrameWriter writer(io.get_executor(), out,
                            {.capacity = 2, .on_serialize_error = [&](std::string_view e) {
                               serialize_errors.emplace_back(e);
                             }});
    std::vector<bool> sent(6, false);
    for (int i = 0; i < 6; ++i) {
      // Message 2 holds a byte that is not valid UTF-8, which makes the JSON library throw when it
      // is serialized.
      json message = i == 2 ? json{{"bad", std::string("\xff")}} : rpc::ok(i, nullptr);
      asio::co_spawn(io, writer.send(std::move(message)), [&sent, i](std::exception_ptr, bool ok) { sent[i] = ok; });
    }
    io.poll();  // two queued, four waiting for room
    // The queue holds its two messages, and try_send refuses instead of waiting for room.
    EXPECT_FALSE(writer.try_send(rpc::ok(99, nullptr)));
    writer.close();
    // Starts out as an error so that a run() that never completes cannot pass for success.
    std::error_code result{std::make_error_code(std::errc::io_error)};
    asio::co_spawn(io, writer.run(), [&](std::exception_ptr, std::error_code ec) { result = ec; });
    io.run();
    EXPECT_FALSE(result) << result.message();
    // This includes message 2: true means accepted into the queue, not written. It also shows that
    // the senders waiting when close() was called were still served.
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(sent[i]) << i;
    // Closed: later messages are refused.
    io.restart();
    EXPECT_FALSE(run_on(io, writer.send(rpc::ok(7, nullptr))));
  }
  // Read outside the block because the stream must be gone, and its descriptor closed, for the
  // collector to see the end.
  auto lines = split_lines(collector.text());
  ASSERT_EQ(lines.size(), 5u);
  // The output index moves only for written messages, so message 3 is expected at lines[2].
  for (int i = 0, line = 0; i < 6; ++i) {
    if (i == 2) continue;
    EXPECT_EQ(lines[line++], "{\"id\":" + std::to_string(i) + ",\"jsonrpc\":\"2.0\",\"result\":null}");
  }
  ASSERT_EQ(serialize_errors.size(), 1u);
}

TEST(JsonRpcWriter, ConcurrentSendersKeepWholeLinesAndTheirOwnOrder) {
  constexpr int kSenders = 8;
  constexpr int kMessages = 300;
  PipeCollector collector;
  asio::io_context io;
  {
    rpc::FdStream out(io.get_executor(), collector.take_write_fd());
    // A capacity of 4 against 8 senders keeps the queue full much of the time, so sends have to
    // wait.
    rpc::FrameWriter writer(io.get_executor(), out, {.capacity = 4});
    std::error_code result{std::make_error_code(std::errc::io_error)};
    asio::co_spawn(io, writer.run(), [&](std::exception_ptr, std::error_code ec) { result = ec; });
    {
      // The test's own handle lives only in this inner scope. Nothing calls close() here, so run()
      // can finish only once the last sender handle is gone; one held longer would keep the
      // threads below from returning.
      auto sender = writer.sender();
      for (int s = 0; s < kSenders; ++s) {
        asio::co_spawn(
            io,
            [sender, s]() -> asio::awaitable<void> {
              for (int m = 0; m < kMessages; ++m) {
                json params = json::object();
                params["s"] = s;
                params["m"] = m;
                // Lengths from 0 to 299 make the lines differ in size, so a mix-up of two writes
                // would break the parsing below.
                params["pad"] = std::string(static_cast<std::size_t>(m), 'p');
                bool ok = co_await sender.send(rpc::notification("n", std::move(params)));
                if (!ok) co_return;
              }
            },
            asio::detached);
      }
    }  // the senders' copies keep the writer open until they finish
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(result) << result.message();
  }
  auto lines = split_lines(collector.text());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kSenders * kMessages));
  // The next number expected from each sender, starting at 0 through the map's default. Together
  // with the total of 2400 lines this rules out lost, repeated and reordered messages.
  std::map<int, int> next;
  for (const auto& line : lines) {
    json j = json::parse(line);
    int s = j["params"]["s"];
    int m = j["params"]["m"];
    EXPECT_EQ(m, next[s]) << "sender " << s;
    next[s] = m + 1;
  }
}

TEST(JsonRpcWriter, StopsAtTheFirstWriteErrorAndRefusesLaterMessages) {
  // Without this, writing to a pipe that has no reader would kill the test process by signal
  // instead of returning EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context io;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  rpc::FdStream out(io.get_executor(), fds[1]);
  rpc::FrameWriter writer(io.get_executor(), out);
  // Accepted because nothing has been written yet; the broken pipe shows only when run() tries it.
  EXPECT_TRUE(writer.try_send(rpc::ok(1, nullptr)));
  auto result = run_on(io, writer.run());
  EXPECT_EQ(result, std::error_code(EPIPE, std::system_category()));
  EXPECT_FALSE(run_on(io, writer.send(rpc::ok(2, nullptr))));
  EXPECT_FALSE(writer.try_send(rpc::ok(3, nullptr)));
}

TEST(JsonRpcWriter, WritesToAFileThroughTheHelperThread) {
  auto path = temp_file("");
  asio::io_context io;
  {
    rpc::FdStream out(io.get_executor(), ::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    EXPECT_FALSE(out.polled());
    rpc::FrameWriter writer(io.get_executor(), out);
    EXPECT_TRUE(writer.try_send(rpc::ok(1, "a")));
    EXPECT_TRUE(writer.try_send(rpc::err(nullptr, rpc::kParseError, "jsonrpc: parse: x")));
    // Closing before run() still lets the two queued messages out, and lets run() return instead
    // of waiting for more.
    writer.close();
    EXPECT_FALSE(run_on(io, writer.run()));
  }
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The JSON library keeps object keys sorted, which fixes the order "error", "id", "jsonrpc"
  // whatever order they were set in.
  EXPECT_EQ(text,
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":\"a\"}\n"
            "{\"error\":{\"code\":-32700,\"message\":\"jsonrpc: parse: x\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n");
  std::filesystem::remove(path);
}

// A confirmed send learns whether its message reached the sink: one queued
// behind a message whose write fails was never written, and says so.
TEST(JsonRpcWriter, ConfirmedSendsReportWhetherTheMessageWasWritten) {
  std::signal(SIGPIPE, SIG_IGN);
  {
    asio::io_context io;
    PipeCollector collector;
    {
      rpc::FdStream out(io.get_executor(), collector.take_write_fd());
      rpc::FrameWriter writer(io.get_executor(), out);
      // The optional tells "no answer yet" apart from an answer of false.
      std::optional<bool> confirmed;
      asio::co_spawn(io, writer.send_confirmed(rpc::ok(1, nullptr)),
                     [&](std::exception_ptr, bool ok) { confirmed = ok; });
      // Runs the send up to the point where its message is queued; run() has not been started, so
      // no confirmation can exist.
      io.poll();
      EXPECT_FALSE(confirmed.has_value()) << "answered before the writer ran";
      writer.close();
      EXPECT_FALSE(run_on(io, writer.run()));
      ASSERT_TRUE(confirmed.has_value());
      EXPECT_TRUE(*confirmed);
    }
    EXPECT_EQ(collector.text(), "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":null}\n");
  }
  {
    asio::io_context io;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    rpc::FdStream out(io.get_executor(), fds[1]);
    rpc::FrameWriter writer(io.get_executor(), out);
    auto sender = writer.sender();
    std::optional<bool> plain, confirmed;
    asio::co_spawn(io, sender.send(rpc::ok(1, nullptr)), [&](std::exception_ptr, bool ok) { plain = ok; });
    asio::co_spawn(io, sender.send_confirmed(rpc::ok(2, nullptr)),
                   [&](std::exception_ptr, bool ok) { confirmed = ok; });
    // Queues message 1 and then message 2 before the writer starts, so the failing write is that
    // of message 1 and message 2 is still waiting behind it.
    io.poll();
    auto result = run_on(io, writer.run());
    EXPECT_EQ(result, std::error_code(EPIPE, std::system_category()));
    ASSERT_TRUE(plain.has_value());
    EXPECT_TRUE(*plain);  // queued: a plain send only promises that
    ASSERT_TRUE(confirmed.has_value());
    EXPECT_FALSE(*confirmed);
    EXPECT_FALSE(run_on(io, sender.send_confirmed(rpc::ok(3, nullptr))));
  }
}

// Senders on several threads racing with close(): every send that reported
// true has its line in the output, and no line is there that was refused.
TEST(JsonRpcWriter, SendsRacingWithCloseAreWrittenExactlyWhenReportedQueued) {
  constexpr int kSenders = 8;
  constexpr int kMessages = 200;
  PipeCollector collector;
  // Counts outside the block, since it is compared with the output after the writer and stream are
  // gone.
  std::atomic<int> accepted{0};
  asio::io_context io;
  {
    rpc::FdStream out(io.get_executor(), collector.take_write_fd());
    rpc::FrameWriter writer(io.get_executor(), out, {.capacity = 4});
    std::error_code result{std::make_error_code(std::errc::io_error)};
    asio::co_spawn(io, writer.run(), [&](std::exception_ptr, std::error_code ec) { result = ec; });
    std::atomic<int> sent_total{0};
    for (int s = 0; s < kSenders; ++s) {
      asio::co_spawn(
          io,
          [&writer, &accepted, &sent_total]() -> asio::awaitable<void> {
            for (int m = 0; m < kMessages; ++m) {
              json params = json::object();
              params["m"] = m;
              json message = rpc::notification("n", std::move(params));
              if (co_await writer.send(std::move(message))) ++accepted;
              // Counts finished sends, refused ones included. The atomic increment yields each
              // value once, so exactly one coroutine sees 800 of the 1600 and closes the writer
              // while the others are still sending.
              if (++sent_total == kSenders * kMessages / 2) writer.close();
            }
          },
          asio::detached);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(result) << result.message();
  }
  // Equal counts mean that messages accepted just before the close were all written and refused
  // ones were not.
  EXPECT_EQ(split_lines(collector.text()).size(), static_cast<std::size_t>(accepted.load()));
}
