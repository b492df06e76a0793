// The shared shape of the interop bridges: one JSON request on stdin, one
// JSON answer on stdout; exit 0 with the answer, or 1 with {"error": text}.
#pragma once

#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

// Thrown by a bridge command for an expected refusal; its text is the answer.
struct Failure {
  std::string text;
};

template <typename Run>
int bridge_main(int argc, char** argv, const char* name, Run run) {
  using nlohmann::json;
  if (argc != 2) {
    std::cout << json{{"error", std::string("usage: ") + name + " <command> < request.json"}}.dump() << "\n";
    return 1;
  }
  try {
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    json answer = run(argv[1], json::parse(input));
    std::cout << answer.dump() << "\n";
    return 0;
  } catch (const Failure& f) {
    std::cout << json{{"error", f.text}}.dump() << "\n";
  } catch (const std::exception& e) {
    std::cout << json{{"error", std::string("bad request: ") + e.what()}}.dump() << "\n";
  }
  return 1;
}
