#include "tw_dev_mcp/entry.hpp"

#include "nostr/nip19.hpp"
#include "platform/json/jsonrpc_io.hpp"
#include "platform/log.hpp"
#include "platform/rt/rt_exit.hpp"
#include "tw_dev_mcp/server/mcp.hpp"
#include "tw_dev_mcp/workspace/names.hpp"
#include "tw_dev_mcp/server/server.hpp"
#include "tw_dev_mcp/workspace/shim.hpp"
#include "tw_dev_mcp/workspace/state.hpp"
#include "tw_dev_mcp/tools/image/decoder.hpp"
#include "tw_dev_mcp/tools/str_replace.hpp"
#include "tw_dev_mcp/search/rg.hpp"
#include "tw_dev_mcp/search/tree.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

namespace tw_dev_mcp {

namespace rt = platform::rt;

rt::Task<std::expected<void, IoError>> async_main() {
  platform::log::init_fixed_info_stderr();
  // The shell has the agent's key by design (tw needs it); what the shell
  // prints must not carry it into this process's log.
  if (const char* key = std::getenv("TW_PRIVATE_KEY")) nostr::nip19::scrub_secret_key_text(key);
  // The session directories, shim directories and decoder folders of
  // servers killed before they could remove them (a live server's are
  // locked, another user's are not ours).
  std::vector<std::string> left = view_image::decoder::remove_abandoned_folders();
  for (const auto& dir : shell::SharedState::remove_abandoned()) left.push_back(dir.string());
  for (const auto& dir : shim::Shim::remove_abandoned()) left.push_back(dir.string());
  for (const auto& folder : left)
    platform::log::info("tw_dev_mcp", "removed a folder a killed server left: " + platform::log::peer_text(folder));
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) co_return std::unexpected(IoError{"read the current directory", ec, {}});
  auto shim = shim::Shim::install();
  if (!shim) co_return std::unexpected(std::move(shim.error()));
  auto state = shell::SharedState::create(std::move(cwd), std::move(*shim));
  if (!state) co_return std::unexpected(std::move(state.error()));
  auto shared = std::make_shared<shell::SharedState>(std::move(*state));
  auto server = std::make_unique<DevMcp>(std::move(shared));
  auto ex = co_await boost::asio::this_coro::executor;
  auto in = platform::jsonrpc::FdStream::standard_input(ex);
  auto out = platform::jsonrpc::FdStream::standard_output(ex);
  // SIGTERM and SIGINT end the server as the end of input does: running
  // commands' process groups are killed and the directories removed.
  rt::Notify stop;
  boost::asio::signal_set signals(ex, SIGTERM, SIGINT);
  signals.async_wait([&stop](const boost::system::error_code& ec, int) {
    if (!ec) stop.notify_one();
  });
  ServeOptions options;
  options.stop = &stop;
  auto served = co_await serve(std::move(server), *in, *out, options);
  signals.cancel();
  // The spare decoder goes with the server (the calls' own decoders went
  // with the calls).
  view_image::decoder::shut_down();
  co_return served;
}

namespace {

// What main prints at its end, and the exit status.
int finish(const std::expected<void, IoError>& r) {
  if (!r) {
    // The error may quote what a peer sent.
    std::fprintf(stderr, "Error: %s\n", platform::log::peer_text(r.error().debug()).c_str());
    return 1;
  }
  return 0;
}

std::expected<void, IoError> outcome_of(const std::optional<std::expected<void, IoError>>& result,
                                        const std::exception_ptr& failure) {
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return std::unexpected(IoError{"serve", {}, std::string("service task failed: ") + e.what()});
    } catch (...) {
      return std::unexpected(IoError{"serve", {}, "service task failed"});
    }
  }
  if (!result) return std::unexpected(IoError{"serve", {}, "service task did not finish"});
  return *result;
}

}  // namespace

std::expected<void, IoError> run(const std::vector<std::string>& args) {
  std::string mode = args.empty() ? std::string() : names::mode_name(args[0]);
  if (mode == "tree" || mode == "rg") {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    int status = mode == "rg" ? rg::run(rest) : tree::run(rest);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(status);
  }
  // A closed stdout must show up as a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The blocking jobs share one malloc arena (the io thread keeps its own):
  // a job reuses what the jobs before it freed (a 10 MiB file's text, its
  // answer), where with an arena per pool thread each large read or edit
  // faulted its buffers in afresh, and the arenas together kept hundreds of
  // MiB once the calls were over.
  ::mallopt(M_ARENA_MAX, 2);
  boost::asio::io_context io(1);
  std::optional<std::expected<void, IoError>> result;
  std::exception_ptr failure;
  {
    // Work that outlives the service by more than the grace (a read of an
    // unpollable stdin stuck in the kernel) does not hold the process.
    rt::ExitWatch watch;
    boost::asio::co_spawn(io, async_main(), [&](std::exception_ptr e, std::expected<void, IoError> r) {
      failure = e;
      result = std::move(r);
      watch.main_done([&] {
        // An edit still writing after the grace is given up: its temporary
        // file goes, the file it would have replaced stays as it was.
        str_replace::remove_unfinished_temporaries();
        return finish(outcome_of(result, failure));
      });
    });
    io.run();
  }  // the watch has stopped: the outcome is read here only
  return outcome_of(result, failure);
}

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return finish(run(args));
}

}  // namespace tw_dev_mcp
