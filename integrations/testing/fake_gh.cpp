// A stand-in for `gh` that tests start instead of the real one: it answers
// from recorded answers and records how it was called. It never reaches a
// network.
//
// Its scenario is a JSON file named by INTEGRATIONS_FAKE_GH_SCENARIO:
//   {"log": "<file>",                 each call appends one JSON line there:
//                                     {"arguments": [...], "token_given": bool, "input": "...",
//                                      "answer": <index of the answer given, or null>,
//                                      "environment": {"NAME": "value" or null, ...}}
//    "environment_names": ["NAME", ...], optional: the variables whose values (null
//                                     when unset) the log's "environment" reports
//    "token": "<text>",               optional: without GH_TOKEN equal to it, the
//                                     answer is gh's not-logged-in exit (status 4)
//    "answers": [{"with": ["..."],    every text must occur in some argument
//                 "without": ["..."], no text may occur in any argument
//                 "times": 1,         optional: how often it may be given (counted in
//                                     the log), so that a retry sees the next answer
//                 "exit": 0, "stdout": "...", "stderr": "...",
//                 "stall_ms": 0}, ...]}      optional: how long to wait before answering
//                                     (at most 30 s), as a stalled request would
// The first answer that fits is given; none fitting is exit status 1 with a
// message on standard error. Standard input is read (and logged) when the
// arguments hold "--input -", as gh reads a request body, or when the
// scenario says "read_input": true.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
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

// How often each answer was given before, from the log's lines.
std::vector<int> answers_given(const json& scenario) {
  std::vector<int> given(scenario.at("answers").size(), 0);
  if (!scenario.contains("log")) return given;
  std::ifstream log(scenario.at("log").get<std::string>(), std::ios::binary);
  for (std::string line; std::getline(log, line);) {
    const json call = json::parse(line);
    if (call.contains("answer") && call.at("answer").is_number_unsigned()) {
      const auto index = call.at("answer").get<std::size_t>();
      if (index < given.size()) ++given[index];
    }
  }
  return given;
}

// The index of the answer for these arguments, if one fits and is not used up.
std::optional<std::size_t> choose(const json& scenario, const std::vector<std::string>& arguments) {
  const auto given = answers_given(scenario);
  const auto& answers = scenario.at("answers");
  for (std::size_t index = 0; index < answers.size(); ++index) {
    const auto& candidate = answers.at(index);
    if (!fits(candidate, arguments)) continue;
    if (candidate.contains("times") && given[index] >= candidate.at("times").get<int>()) continue;
    return index;
  }
  return std::nullopt;
}

bool logged_in(const json& scenario) {
  const char* token = std::getenv("GH_TOKEN");
  return !scenario.contains("token") ||
         (token != nullptr && scenario.at("token").get<std::string>() == token);
}

int answer(const json& scenario, std::optional<std::size_t> chosen) {
  if (!logged_in(scenario)) {
    std::cerr << "To get started with GitHub CLI, please run:  gh auth login\n"
                 "Alternatively, populate the GH_TOKEN environment variable with a GitHub API "
                 "authentication token.\n";
    return 4;
  }
  if (!chosen) {
    std::cerr << "stand-in gh: no recorded answer for these arguments\n";
    return 1;
  }
  const auto& candidate = scenario.at("answers").at(*chosen);
  const int stall = std::clamp(candidate.value("stall_ms", 0), 0, 30'000);
  if (stall > 0) std::this_thread::sleep_for(std::chrono::milliseconds(stall));
  std::cout << candidate.value("stdout", "");
  std::cerr << candidate.value("stderr", "");
  return candidate.value("exit", 0);
}

bool reads_input(const json& scenario, const std::vector<std::string>& arguments) {
  for (std::size_t index = 0; index + 1 < arguments.size(); ++index) {
    if (arguments[index] == "--input" && arguments[index + 1] == "-") return true;
  }
  return scenario.value("read_input", false);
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
    if (reads_input(scenario, arguments)) {
      input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    // Not logged in, no answer is given (and none is used up).
    const auto chosen = logged_in(scenario) ? choose(scenario, arguments) : std::nullopt;
    if (scenario.contains("log")) {
      json environment = json::object();
      for (const auto& name : scenario.value("environment_names", json::array())) {
        const char* value = std::getenv(name.get<std::string>().c_str());
        environment[name.get<std::string>()] = value != nullptr ? json(value) : json(nullptr);
      }
      std::ofstream log(scenario.at("log").get<std::string>(), std::ios::app | std::ios::binary);
      log << json{{"arguments", arguments},
                  {"token_given", std::getenv("GH_TOKEN") != nullptr},
                  {"input", input},
                  {"answer", chosen ? json(*chosen) : json(nullptr)},
                  {"environment", environment}}
                 .dump()
          << '\n';
    }
    const int status = answer(scenario, chosen);
    std::cout.flush();
    return status;
  } catch (const std::exception& error) {
    std::cerr << "stand-in gh: " << error.what() << '\n';
    return 1;
  }
}
