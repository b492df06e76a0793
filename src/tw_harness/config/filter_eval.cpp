// Evaluating one rule filter: a permit of the process-wide semaphore, then the
// expression on the blocking pool, each wait bounded.
#include <boost/asio/post.hpp>

#include "platform/rt/rt_core.hpp"
#include "platform/rt/rt_sync.hpp"
#include "platform/rt/rt_task.hpp"
#include "tw_harness/config/filter.hpp"

namespace tw_harness::filter {

namespace asio = boost::asio;

platform::rt::Semaphore& filter_eval_semaphore() {
  static platform::rt::Semaphore semaphore(kFilterEvalPermits);
  return semaphore;
}

asio::awaitable<std::expected<bool, FilterError>> evaluate_filter(
    std::string_view filter_text, std::shared_ptr<const expr::Expression> compiled,
    const FilterContext& context, FilterEvalOptions options) {
  if (filter_text.size() > kMaxFilterExpressionLength) {
    co_return std::unexpected(
        FilterError::too_long(filter_text.size(), kMaxFilterExpressionLength));
  }
  // The job's inputs are copied before the first wait: the caller's text and
  // context are not read after it.
  std::string text = compiled ? std::string() : std::string(filter_text);
  auto eval_context = build_eval_context(context);
  if (!eval_context) co_return std::unexpected(FilterError::eval(std::move(eval_context.error())));

  platform::rt::Clock& clock = options.clock ? *options.clock : platform::rt::real_clock();
  platform::rt::Semaphore& semaphore =
      options.semaphore ? *options.semaphore : filter_eval_semaphore();
  // A free permit is taken at once; only a wait needs the timer.
  std::expected<platform::rt::Semaphore::Permit, platform::rt::AcquireError> permit =
      std::unexpected(platform::rt::AcquireError::Closed);
  if (auto now = semaphore.try_acquire()) {
    permit = std::move(*now);
  } else {
    permit = co_await semaphore.acquire_for(clock, options.permit_timeout);
  }
  if (!permit) {
    if (permit.error() == platform::rt::AcquireError::Timeout) {
      co_return std::unexpected(FilterError::timeout());
    }
    co_return std::unexpected(
        FilterError::eval("semaphore closed: " + platform::rt::message(permit.error())));
  }

  // The job owns everything it reads. The permit travels with it and is
  // handed back to the io thread (which owns the semaphore) when the job
  // ends, also when nobody waits for the job any more.
  auto io = co_await asio::this_coro::executor;
  struct PermitReturn {
    asio::any_io_executor io;
    std::unique_ptr<platform::rt::Semaphore::Permit> permit;
    PermitReturn(asio::any_io_executor e, platform::rt::Semaphore::Permit p)
        : io(std::move(e)), permit(std::make_unique<platform::rt::Semaphore::Permit>(std::move(p))) {}
    PermitReturn(PermitReturn&&) = default;
    ~PermitReturn() {
      if (permit) asio::post(io, [p = std::move(permit)]() mutable { p.reset(); });
    }
  };
  auto job = [text = std::move(text),
              compiled = std::move(compiled), ctx = std::move(*eval_context),
              before = options.before_eval,
              held = PermitReturn(io, std::move(*permit))]() mutable {
    PermitReturn release = std::move(held);
    if (before) before();
    return run_filter_job(text, compiled.get(), ctx);
  };

  auto outcome = co_await platform::rt::with_timeout(
      clock, options.eval_timeout, platform::rt::default_blocking_pool().run(std::move(job)));
  if (!outcome) co_return std::unexpected(FilterError::timeout());
  if (!*outcome) {
    co_return std::unexpected(FilterError::eval("eval task panicked: " + outcome->error().message()));
  }
  const auto& result = **outcome;
  if (!result) co_return std::unexpected(FilterError::eval(result.error().message));
  co_return *result;
}

}  // namespace tw_harness::filter
