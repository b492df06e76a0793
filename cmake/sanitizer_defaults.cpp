// Linked into every executable of a sanitized tree that collects its reports
// in files (TW_SANITIZER_REPORTS): the options a program's sanitizers start
// with when its environment gives none. A child started with an emptied
// environment (an MCP server, the image decoder) or whose standard error is
// discarded still stops at its first fault and leaves its report where the
// run looks for reports; ASAN_OPTIONS and UBSAN_OPTIONS, when set, still
// take precedence option by option.
#define TW_SANITIZER_COMMON "halt_on_error=1:print_stacktrace=1:log_path=" TW_SANITIZER_REPORTS "/report"

extern "C" {

const char* __asan_default_options() { return TW_SANITIZER_COMMON ":detect_leaks=1"; }
const char* __ubsan_default_options() { return TW_SANITIZER_COMMON; }

}
