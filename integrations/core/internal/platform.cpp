// What the platform layer does the same on every system; each system's
// half is in platform_posix.cpp or platform_windows.cpp, its console and
// interrupt handling in console_posix.cpp or console_windows.cpp.
#include "integrations/core/internal/platform.hpp"

#include <array>
#include <ostream>
#include <system_error>

#include "integrations/core/text.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace integrations::core::platform {

std::optional<std::filesystem::path> xdg_user_data_dir(const EnvironmentLookup& lookup) {
  // Only the documented variables are read; a relative XDG_DATA_HOME is
  // invalid and ignored, as the base-directory convention requires.
  if (const auto data_home = lookup("XDG_DATA_HOME")) {
    std::filesystem::path path(*data_home);
    if (path.is_absolute()) return path;
  }
  if (const auto home = lookup("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "share";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> posix_private_temp_folder(
    const EnvironmentLookup& lookup,
    const std::function<bool(const std::filesystem::path&)>& exists,
    const std::optional<std::filesystem::path>& fallback) {
  // A TMPDIR the user set is their choice of place (and of disk).
  if (const auto tmpdir = lookup("TMPDIR")) {
    std::filesystem::path path(*tmpdir);
    if (path.is_absolute()) return path;
  }
  // Else the cache folder: the user's own, and on a disk rather than in the
  // memory a tmpfs /tmp would take.
  std::optional<std::filesystem::path> cache;
  if (const auto cache_home = lookup("XDG_CACHE_HOME")) {
    std::filesystem::path path(*cache_home);
    if (path.is_absolute()) cache = path;
  }
  if (!cache) {
    if (const auto home = lookup("HOME"); home && !home->empty()) {
      cache = std::filesystem::path(*home) / ".cache";
    }
  }
  if (cache && exists(*cache)) return cache;
  return fallback;
}

std::ostream& operator<<(std::ostream& out, const RunRequest& request) {
  out << "RunRequest{program: " << text::quoted(request.program) << ", arguments: [";
  const char* separator = "";
  for (const auto& argument : request.arguments) {
    out << separator << text::quoted(argument);
    separator = ", ";
  }
  out << "], input: " << (request.input ? std::to_string(request.input->size()) + " bytes" : "none")
      << ", environment: [";
  separator = "";
  for (const auto& variable : request.environment) {
    out << separator << text::quoted(variable.name) << "=<redacted>";
    separator = ", ";
  }
  if (!request.unset_environment.empty()) {
    out << "], unset_environment: [";
    separator = "";
    for (const auto& name : request.unset_environment) {
      out << separator << text::quoted(name);
      separator = ", ";
    }
  }
  return out << "], output_limit: " << request.output_limit
             << ", time_limit: " << request.time_limit.count() << " ms}";
}

std::ostream& operator<<(std::ostream& out, const RunOutput& run) {
  return out << "RunOutput{exit_status: " << run.exit_status << ", signal: " << run.signal
             << ", output: " << text::quoted(run.output)
             << ", error_output: " << text::quoted(run.error_output) << '}';
}

std::ostream& operator<<(std::ostream& out, const RunError& error) {
  constexpr std::array names{"NotFound",       "StartFailed", "TimedOut",
                             "OutputTooLarge", "IoFailed",    "Cancelled"};
  const auto index = static_cast<std::size_t>(error.kind);
  return out << (index < names.size() ? names[index] : "Unknown") << '('
             << text::quoted(error.message) << ')';
}

bool path_exists(const std::filesystem::path& path) noexcept {
  // A path that cannot be examined reads as absent (status type "none").
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

void return_free_memory() noexcept {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace integrations::core::platform
