// What the platform halves of the process runner share: checks of a
// request and the clock arithmetic of their waits. Internal to the platform
// layer.
#pragma once

#include <algorithm>
#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "integrations/core/internal/platform.hpp"
#include "integrations/core/text.hpp"

namespace integrations::core::platform::process {

inline std::expected<RunOutput, RunError> run_failure(RunError::Kind kind, std::string message) {
  return std::unexpected(RunError{kind, std::move(message)});
}

inline bool valid_variable(const EnvironmentVariable& variable) {
  return !variable.name.empty() &&
         variable.name.find_first_of(std::string_view("=\0", 2)) == std::string::npos &&
         variable.value.find('\0') == std::string::npos;
}

inline bool valid_name(const std::string& name) {
  return valid_variable(EnvironmentVariable{name, {}});
}

// The name part of an environment entry "NAME=value". Entries such as
// "=C:=C:\dir", which Windows' command interpreter keeps, start with '='
// and have it in their name.
template <typename Char>
std::basic_string_view<Char> entry_name(std::basic_string_view<Char> entry) {
  return entry.substr(0, entry.find(Char('='), 1));
}

// The entries of a child's environment, the same on every system: each
// entry of `own` (this process's, "NAME=value") whose name is neither
// removed nor set, in their order, then each set variable as "NAME=value",
// in the order given. `same_name` compares two names as the system does
// (exactly on POSIX, ignoring case on Windows). The caller passes its own
// character type: Windows keeps its wide entries as they are.
template <typename Char, typename SameName>
std::vector<std::basic_string<Char>> child_entries(
    const std::vector<std::basic_string<Char>>& own,
    const std::vector<std::basic_string<Char>>& removed,
    const std::vector<std::pair<std::basic_string<Char>, std::basic_string<Char>>>& set,
    SameName same_name) {
  using View = std::basic_string_view<Char>;
  std::vector<std::basic_string<Char>> entries;
  entries.reserve(own.size() + set.size());
  for (const auto& entry : own) {
    const View name = entry_name(View(entry));
    const auto named = [&](const auto& other) { return same_name(name, View(other)); };
    const bool dropped =
        std::any_of(removed.begin(), removed.end(), named) ||
        std::any_of(set.begin(), set.end(), [&](const auto& variable) { return named(variable.first); });
    if (!dropped) entries.push_back(entry);
  }
  for (const auto& [name, value] : set) {
    std::basic_string<Char> entry = name;
    entry += Char('=');
    entry += value;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The failure for a request no child can be started with: a variable that
// cannot be set, or an argument holding NUL.
inline std::optional<std::expected<RunOutput, RunError>> refuse_request(
    const RunRequest& request, const std::string& quoted_program) {
  using Kind = RunError::Kind;
  for (const auto& variable : request.environment) {
    if (!valid_variable(variable))
      return run_failure(Kind::StartFailed, "invalid environment variable for " + quoted_program +
                                                ": " + text::quoted(variable.name));
  }
  for (const auto& name : request.unset_environment) {
    if (!valid_name(name))
      return run_failure(Kind::StartFailed, "invalid environment variable for " + quoted_program +
                                                ": " + text::quoted(name));
  }
  for (const auto& argument : request.arguments) {
    if (argument.find('\0') != std::string::npos)
      return run_failure(Kind::StartFailed, "an argument for " + quoted_program + " holds NUL");
  }
  return std::nullopt;
}

// How long one wait for the child may take: up to `deadline` (0 to 60 s),
// and in steps of at most STOP_STEP while a stop can be asked for, so that
// a stop ends the run promptly.
inline constexpr int STOP_STEP_MS = 20;

inline int milliseconds_until(std::chrono::steady_clock::time_point deadline,
                              const std::stop_token& stop = {}) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const int capped =
      static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
  return stop.stop_possible() ? std::min(capped, STOP_STEP_MS) : capped;
}

// The failure of a run ended by a stop request.
inline std::expected<RunOutput, RunError> stopped(const std::string& quoted_program) {
  return run_failure(RunError::Kind::Cancelled, quoted_program + " was stopped: a stop was asked for");
}

}  // namespace integrations::core::platform::process
