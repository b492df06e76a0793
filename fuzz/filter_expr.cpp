// Rule filter expressions: compiling and evaluating never crash, give the
// same answer twice, and the one-step evaluation agrees with compiling
// first. The context has the variables and kinds of functions rule
// filters see.
#include "fuzz.hpp"
#include "tw_harness/config/filter_expr.hpp"

namespace {

namespace expr = tw_harness::filter::expr;

std::expected<expr::Value, std::string> contains(std::span<const expr::Value> args) {
  // The size test comes first so that neither index can run past the arguments; a wrong call
  // yields an error value, which the entry point compares like any other outcome.
  if (args.size() != 2 || !args[0].is_string() || !args[1].is_string()) return std::unexpected("contains(text, part)");
  return expr::Value(args[0].as_string().find(args[1].as_string()) != std::string_view::npos);
}

std::expected<expr::Value, std::string> len(std::span<const expr::Value> args) {
  if (args.size() != 1 || !args[0].is_string()) return std::unexpected("len(text)");
  // Counts bytes, not characters: a two-byte UTF-8 letter gives 2.
  return expr::Value(static_cast<std::int64_t>(args[0].as_string().size()));
}

const expr::Context& context() {
  // Built on the first call and const afterwards, so each input is evaluated against the same
  // variables and functions.
  static const expr::Context c = [] {
    expr::Context out;
    (void)out.set_variable("content", std::string("hello @agent, see issue 42"));
    (void)out.set_variable("author", std::string(64, 'a'));
    (void)out.set_variable("kind", std::int64_t{9});
    (void)out.set_variable("timestamp", std::int64_t{1700000000});
    (void)out.set_variable("flag", true);
    (void)out.set_function("str_contains", contains);
    (void)out.set_function("str_len", len);
    return out;
  }();
  return c;
}

// Turns a result into text so that errors compare by message: false gives "false", an error with
// message "x" gives "error: x".
std::string outcome(const std::expected<bool, expr::Error>& r) {
  return r ? (*r ? "true" : "false") : "error: " + r.error().message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tw_fuzz::as_text(data, size);
  const auto direct = expr::evaluate_boolean(text, context());
  auto compiled = expr::Expression::compile(text);
  if (!compiled) {
    // Text that does not compile must fail the one-step evaluation with an equal error; the
    // !direct test guards the error() read.
    TW_FUZZ_CHECK(!direct && direct.error() == compiled.error(), "compile error differs: " + outcome(direct));
    return 0;
  }
  // One compiled expression runs twice, so state left behind by the first evaluation would show as
  // a difference.
  const auto first = compiled->evaluate_boolean(context());
  const auto second = compiled->evaluate_boolean(context());
  TW_FUZZ_CHECK(outcome(first) == outcome(second), "evaluation is not repeatable");
  TW_FUZZ_CHECK(outcome(first) == outcome(direct), "compiled and direct evaluation differ");
  (void)compiled->evaluate(context());
  return 0;
}
