// The stand-in `gh` (fake_gh.cpp) as tests use it: a folder of its own with
// a scenario file and the log of the calls it took, and the answers it gives
// in `gh api --include` form.
//
//   testing::GhStandIn stand_in;
//   const auto scenario = stand_in.write({{"token", token},
//                                         {"answers", Json::array({stand_in_answer(...)})}});
//   // run stand_in.program() with INTEGRATIONS_FAKE_GH_SCENARIO=scenario
//   for (const auto& call : stand_in.calls()) CHECK(call.at("token_given") == true);
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "integrations/core/internal/platform.hpp"
#include "integrations/testing/test_support.hpp"

namespace integrations::testing {

using core::json_access::Json;

// `gh api --include` output: a status line, headers, an empty line, a body.
inline std::string included(std::string_view status_line, std::string_view headers,
                            std::string_view body) {
  return std::string(status_line) + "\r\nContent-Type: application/json; charset=utf-8\r\n" +
         std::string(headers) + "\r\n" + std::string(body);
}

// One recorded answer: given when every text of `with` occurs in some
// argument and none of `without` does.
inline Json stand_in_answer(std::vector<std::string> with, std::vector<std::string> without,
                            int exit_status, std::string output, std::string error_output = {}) {
  return Json{{"with", with},
              {"without", without},
              {"exit", exit_status},
              {"stdout", output},
              {"stderr", error_output}};
}

// The stand-in built beside the test executable.
inline std::string stand_in_gh() {
  const auto own = core::platform::running_program();
  REQUIRE(own.has_value());
  auto path = own->parent_path() / own->filename().replace_filename("fake_gh");
  path.replace_extension(own->extension());
  REQUIRE(std::filesystem::exists(path));
  return path.string();
}

class GhStandIn {
 public:
  GhStandIn() {
    static std::atomic<int> made{0};
    folder_ = std::filesystem::temp_directory_path() /
              ("integrations-gh-" + std::to_string(made.fetch_add(1)) + "-" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(folder_);
  }
  ~GhStandIn() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  GhStandIn(const GhStandIn&) = delete;
  GhStandIn& operator=(const GhStandIn&) = delete;

  // Writes `scenario` with this stand-in's log added; the scenario file's path.
  [[nodiscard]] std::string write(Json scenario) const {
    scenario["log"] = log().string();
    const auto path = folder_ / "scenario.json";
    std::ofstream(path, std::ios::binary) << scenario.dump();
    return path.string();
  }

  [[nodiscard]] std::filesystem::path log() const { return folder_ / "calls.jsonl"; }

  // One JSON document per call the stand-in took, in order.
  [[nodiscard]] std::vector<Json> calls() const {
    std::vector<Json> read;
    std::ifstream in(log(), std::ios::binary);
    for (std::string line; std::getline(in, line);) read.push_back(tests::parsed(line));
    return read;
  }

  // True when `text` occurs in no argument and no input of any call.
  [[nodiscard]] bool never_shown(std::string_view text) const {
    for (const auto& call : calls()) {
      if (call.at("input").get<std::string>().find(text) != std::string::npos) return false;
      for (const auto& argument : call.at("arguments")) {
        if (argument.get<std::string>().find(text) != std::string::npos) return false;
      }
    }
    return true;
  }

 private:
  std::filesystem::path folder_;
};

}  // namespace integrations::testing
