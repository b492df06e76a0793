#include "tw_agent/lib.hpp"

int main(int argc, char** argv) { return tw_agent::main(argc, argv); }
