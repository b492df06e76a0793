// The `tw` client as its own small program for process-level tests.
#include "tw_cli/dispatch.hpp"

int main(int argc, char** argv) { return tw_cli::run_main(argc, argv); }
