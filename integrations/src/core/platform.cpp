#include "core/platform.hpp"

#include <cstdlib>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace integrations::core::platform {

#ifdef _WIN32
namespace {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

// Quotes one argument so that the C runtime's command-line splitting gives it
// back unchanged (backslashes count only before a quotation mark).
void append_argument(std::wstring& line, const std::wstring& argument) {
  if (!line.empty()) line += L' ';
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t character : argument) {
    if (character == L'\\') {
      ++backslashes;
      continue;
    }
    if (character == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += character;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// Looks `program` up in the directories of PATH only. The current directory is
// deliberately not searched, so a file planted there cannot stand in for the
// program; relative PATH entries are skipped for the same reason.
std::optional<std::wstring> search_path(const std::wstring& program) {
  if (program.empty() || program.find_first_of(L"\\/:") != std::wstring::npos) return std::nullopt;
  const std::wstring file_name =
      std::filesystem::path(program).has_extension() ? program : program + L".exe";
  const DWORD needed = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (needed == 0) return std::nullopt;
  std::wstring path_list(needed, L'\0');
  const DWORD written = GetEnvironmentVariableW(L"PATH", path_list.data(), needed);
  path_list.resize(written);
  std::size_t start = 0;
  while (start <= path_list.size()) {
    const auto end = path_list.find(L';', start);
    std::wstring directory = path_list.substr(start, end - start);
    start = end == std::wstring::npos ? path_list.size() + 1 : end + 1;
    if (directory.size() >= 2 && directory.front() == L'"' && directory.back() == L'"') {
      directory = directory.substr(1, directory.size() - 2);
    }
    std::filesystem::path candidate(directory);
    if (directory.empty() || !candidate.is_absolute()) continue;
    candidate /= file_name;
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error)) return candidate.wstring();
  }
  return std::nullopt;
}

}  // namespace

bool run_quietly(std::string_view program, std::span<const std::string> arguments) {
  try {
    const auto resolved = search_path(widen(program));
    if (!resolved) return false;
    std::wstring command_line;
    append_argument(command_line, widen(program));
    for (const auto& argument : arguments) append_argument(command_line, widen(argument));

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE null_device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                     OPEN_EXISTING, 0, nullptr);
    if (null_device == INVALID_HANDLE_VALUE) return false;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_device;
    startup.hStdOutput = null_device;
    startup.hStdError = null_device;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(resolved->c_str(), command_line.data(), nullptr, nullptr,
                                        TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                                        &process);
    CloseHandle(null_device);
    if (!started) return false;
    const DWORD waited = WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return waited == WAIT_OBJECT_0;
  } catch (...) {
    return false;
  }
}

std::optional<std::filesystem::path> user_data_dir() {
  PWSTR folder = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder);
  std::optional<std::filesystem::path> path;
  if (SUCCEEDED(result) && folder != nullptr) path = std::filesystem::path(folder);
  CoTaskMemFree(folder);
  return path;
}

void use_utf8_console() noexcept { SetConsoleOutputCP(CP_UTF8); }

#else

void use_utf8_console() noexcept {}

bool run_quietly(std::string_view program, std::span<const std::string> arguments) {
  try {
    const std::string name(program);
    if (name.empty()) return false;
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, name.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
      if (errno != EINTR) return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

std::optional<std::filesystem::path> user_data_dir() {
  // Only the documented variables are read; a relative XDG_DATA_HOME is
  // invalid and ignored, as the base-directory convention requires.
  if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home != nullptr) {
    std::filesystem::path path(data_home);
    if (path.is_absolute()) return path;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".local" / "share";
  }
  return std::nullopt;
}

#endif

bool path_exists(const std::filesystem::path& path) noexcept {
  // A path that cannot be examined reads as absent (status type "none").
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

}  // namespace integrations::core::platform

#include "test_support.hpp"

namespace integrations::core::platform::tests {

TEST_CASE("core::platform::tests::run_quietly_reports_whether_the_program_started") {
  const std::vector<std::string> no_arguments;
  CHECK_FALSE(run_quietly("no-such-program-integrations-test", no_arguments));
  CHECK_FALSE(run_quietly("", no_arguments));
#ifndef _WIN32
  // The exit status is not looked at: a program that fails still ran.
  CHECK(run_quietly("false", no_arguments));
  // Arguments are not given to a shell.
  const std::vector<std::string> arguments{"-c", "exit 3; $(touch /nonexistent)"};
  CHECK(run_quietly("sh", arguments));
#endif
}

TEST_CASE("core::platform::tests::path_exists_and_user_data_dir") {
  CHECK(path_exists(std::filesystem::current_path()));
  CHECK_FALSE(path_exists(std::filesystem::current_path() / "no such entry \x01"));
  const auto data_dir = user_data_dir();
  REQUIRE(data_dir.has_value());
  CHECK(data_dir->is_absolute());
}

}  // namespace integrations::core::platform::tests
