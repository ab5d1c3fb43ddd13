// A stand-in for `gh` that tests start instead of the real one: it answers
// from recorded answers and records how it was called. It never reaches a
// network.
//
// Its scenario is a JSON file named by INTEGRATIONS_FAKE_GH_SCENARIO:
//   {"log": "<file>",                 each call appends one JSON line there:
//                                     {"arguments": [...], "token_given": bool, "input": "..."}
//    "token": "<text>",               optional: without GH_TOKEN equal to it, the
//                                     answer is gh's not-logged-in exit (status 4)
//    "answers": [{"with": ["..."],    every text must occur in some argument
//                 "without": ["..."], no text may occur in any argument
//                 "exit": 0, "stdout": "...", "stderr": "..."}, ...]}
// The first answer that fits is given; none fitting is exit status 1 with a
// message on standard error.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

using nlohmann::json;

bool occurs(const std::vector<std::string>& arguments, const std::string& text) {
  for (const auto& argument : arguments) {
    if (argument.find(text) != std::string::npos) return true;
  }
  return false;
}

bool fits(const json& answer, const std::vector<std::string>& arguments) {
  for (const auto& text : answer.value("with", json::array())) {
    if (!occurs(arguments, text.get<std::string>())) return false;
  }
  for (const auto& text : answer.value("without", json::array())) {
    if (occurs(arguments, text.get<std::string>())) return false;
  }
  return true;
}

int answer(const json& scenario, const std::vector<std::string>& arguments) {
  const char* token = std::getenv("GH_TOKEN");
  if (scenario.contains("token") &&
      (token == nullptr || scenario.at("token").get<std::string>() != token)) {
    std::cerr << "To get started with GitHub CLI, please run:  gh auth login\n"
                 "Alternatively, populate the GH_TOKEN environment variable with a GitHub API "
                 "authentication token.\n";
    return 4;
  }
  for (const auto& candidate : scenario.at("answers")) {
    if (!fits(candidate, arguments)) continue;
    std::cout << candidate.value("stdout", "");
    std::cerr << candidate.value("stderr", "");
    return candidate.value("exit", 0);
  }
  std::cerr << "stand-in gh: no recorded answer for these arguments\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
#ifdef _WIN32
    // Bytes as they are, as gh writes them: no CR added before each LF.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    const char* scenario_path = std::getenv("INTEGRATIONS_FAKE_GH_SCENARIO");
    if (scenario_path == nullptr) {
      std::cerr << "stand-in gh: INTEGRATIONS_FAKE_GH_SCENARIO is not set\n";
      return 1;
    }
    std::ifstream scenario_file(scenario_path, std::ios::binary);
    const json scenario = json::parse(scenario_file);
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string input;
    if (scenario.value("read_input", false)) {
      input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    if (scenario.contains("log")) {
      std::ofstream log(scenario.at("log").get<std::string>(), std::ios::app | std::ios::binary);
      log << json{{"arguments", arguments},
                  {"token_given", std::getenv("GH_TOKEN") != nullptr},
                  {"input", input}}
                 .dump()
          << '\n';
    }
    const int status = answer(scenario, arguments);
    std::cout.flush();
    return status;
  } catch (const std::exception& error) {
    std::cerr << "stand-in gh: " << error.what() << '\n';
    return 1;
  }
}
