/*
 * Passes the arguments to tw_agent::main and exits with its result.
 */
#include "tw_agent/server/server.hpp"

int main(int argc, char** argv) { return tw_agent::main(argc, argv); }
