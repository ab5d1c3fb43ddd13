#include "integrations/core/internal/platform.hpp"

#include "integrations/core/internal/platform_windows.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "integrations/testing/test_support.hpp"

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
#else
  // Found through PATH; the exit status is not looked at.
  const std::vector<std::string> arguments{"/c", "exit 3"};
  CHECK(run_quietly("cmd", arguments));
  CHECK(run_quietly("cmd.exe", arguments));
  // A name with a directory in it is not looked up at all.
  CHECK_FALSE(run_quietly("C:\\Windows\\System32\\cmd.exe", arguments));
  CHECK_FALSE(run_quietly("System32\\cmd", arguments));
#endif
}

TEST_CASE("core::platform::tests::path_exists_and_user_data_dir") {
  CHECK(path_exists(std::filesystem::current_path()));
  CHECK_FALSE(path_exists(std::filesystem::current_path() / "no such entry \x01"));
  const auto data_dir = user_data_dir();
  REQUIRE(data_dir.has_value());
  CHECK(data_dir->is_absolute());

#ifndef _WIN32
  // Any entry counts, a symbolic link whose target is missing included.
  std::string folder_name =
      (std::filesystem::temp_directory_path() / "integrations-platform-XXXXXX").string();
  REQUIRE(mkdtemp(folder_name.data()) != nullptr);
  struct Remove {
    std::filesystem::path path;
    ~Remove() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } remove_folder{folder_name};
  const auto dangling = remove_folder.path / "dangling";
  std::error_code link_error;
  std::filesystem::create_symlink("missing target", dangling, link_error);
  REQUIRE_FALSE(link_error);
  CHECK(path_exists(dangling));
  CHECK_FALSE(path_exists(remove_folder.path / "missing target"));
#endif

  // The data-folder rule outside Windows, with the environment given by a
  // table. The absolute paths start at the current directory's root, so that
  // they are absolute on every platform.
  const std::string root = std::filesystem::current_path().root_path().generic_string();
  struct Case {
    std::string_view label;
    std::map<std::string, std::string, std::less<>> environment;
    std::optional<std::string> expected;  // as a generic path
  };
  const Case cases[] = {
      {"absolute XDG_DATA_HOME",
       {{"XDG_DATA_HOME", root + "xdg"}, {"HOME", root + "home/u"}},
       root + "xdg"},
      {"relative XDG_DATA_HOME",
       {{"XDG_DATA_HOME", "xdg"}, {"HOME", root + "home/u"}},
       root + "home/u/.local/share"},
      {"empty XDG_DATA_HOME",
       {{"XDG_DATA_HOME", ""}, {"HOME", root + "home/u"}},
       root + "home/u/.local/share"},
      {"HOME only", {{"HOME", root + "home/u"}}, root + "home/u/.local/share"},
      {"XDG_DATA_HOME only", {{"XDG_DATA_HOME", root + "xdg"}}, root + "xdg"},
      {"relative XDG_DATA_HOME, empty HOME",
       {{"XDG_DATA_HOME", "xdg"}, {"HOME", ""}},
       std::nullopt},
      {"neither", {}, std::nullopt},
  };
  for (const auto& [label, environment, expected] : cases) {
    CAPTURE(label);
    const auto lookup = [&environment](std::string_view name) -> std::optional<std::string> {
      const auto found = environment.find(name);
      if (found == environment.end()) return std::nullopt;
      return found->second;
    };
    CHECK(xdg_user_data_dir(lookup).transform(
              [](const std::filesystem::path& path) { return path.generic_string(); }) == expected);
  }
}

#ifdef _WIN32

}  // namespace integrations::core::platform::tests

#include <shellapi.h>  // CommandLineToArgvW

namespace integrations::core::platform::tests {

using windows::append_argument;
using windows::Utf8ConsoleBuffer;

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), length,
                      nullptr, nullptr);
  return bytes;
}

TEST_CASE("core::platform::tests::command_line_gives_every_argument_back_unchanged") {
  using namespace std::literals;
  const std::array arguments{L"plain"sv,           L""sv,
                             L"two words"sv,       L"tab\there"sv,
                             L"say \"hi\""sv,      L"\""sv,
                             L"C:\\dir\\"sv,       L"C:\\my dir\\"sv,
                             L"a\\\\\"b"sv,        L"trailing\\\\"sv,
                             L"caf\u00e9 \u65e5"sv};
  std::wstring line;
  append_argument(line, L"program");
  for (const auto argument : arguments) append_argument(line, std::wstring(argument));
  CAPTURE(narrow(line));
  int count = 0;
  LPWSTR* parsed = CommandLineToArgvW(line.c_str(), &count);
  REQUIRE(parsed != nullptr);
  std::vector<std::string> given_back;
  for (int index = 1; index < count; ++index) given_back.push_back(narrow(parsed[index]));
  LocalFree(parsed);
  std::vector<std::string> expected;
  for (const auto argument : arguments) expected.push_back(narrow(argument));
  CHECK(given_back == expected);
}

TEST_CASE("core::platform::tests::run_quietly_never_starts_a_program_from_the_current_directory") {
  // A runnable program under a unique name in the current directory: a copy
  // of this test executable, which with these arguments lists no case and
  // exits at once. (A hard link would share the running image's file, which
  // cannot be deleted while this process runs.)
  std::array<wchar_t, 32768> own_path{};
  const DWORD own_length =
      GetModuleFileNameW(nullptr, own_path.data(), static_cast<DWORD>(own_path.size()));
  REQUIRE((own_length > 0 && own_length < own_path.size()));
  const std::string name =
      "integrations-current-directory-probe-" + std::to_string(GetCurrentProcessId());
  const auto planted = std::filesystem::current_path() / (name + ".exe");
  REQUIRE(CopyFileW(own_path.data(), planted.c_str(), FALSE));
  struct Remove {
    std::filesystem::path path;
    ~Remove() {
      // The file of a process that has just ended may stay locked a moment.
      for (int attempt = 0; attempt < 50 && !DeleteFileW(path.c_str()); ++attempt) Sleep(20);
    }
  } remove_planted{planted};
  const std::vector<std::string> arguments{"--list", "no case has this name"};

  // The planted file does start when named with its full path.
  std::wstring line = L"\"" + planted.wstring() + L"\" --list \"no case has this name\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  REQUIRE(CreateProcessW(planted.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                         nullptr, nullptr, &startup, &process));
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);

  CHECK_FALSE(run_quietly(name, arguments));
  CHECK_FALSE(run_quietly(name + ".exe", arguments));
}

TEST_CASE("core::platform::tests::console_buffer_writes_whole_characters_as_utf16") {
  std::vector<std::string> writes;
  {
    Utf8ConsoleBuffer buffer([&writes](std::wstring_view text) {
      writes.push_back(narrow(text));
      return true;
    });
    std::ostream out(&buffer);
    // A character split over two flushes waits for its second half.
    out << "caf\xc3" << std::flush;
    out << "\xa9 \xe6\x97" << std::flush;
    out << "\xa5 \xf0\x9f\x98\x80 \xff!" << std::flush;
    // More than the buffer holds, with a two-byte character across its end.
    out << "x";
    for (int index = 0; index < 600; ++index) out << "\xc3\xa9";
    // An incomplete sequence left at the very end is still written (replaced).
    out << "\xc3";
  }
  REQUIRE(writes.size() >= 4);
  CHECK(writes[0] == "caf");
  CHECK(writes[1] == "\xc3\xa9 ");
  CHECK(writes[2] == "\xe6\x97\xa5 \xf0\x9f\x98\x80 \xef\xbf\xbd!");
  std::string rest;
  for (std::size_t index = 3; index < writes.size(); ++index) rest += writes[index];
  std::string expected = "x";
  for (int index = 0; index < 600; ++index) expected += "\xc3\xa9";
  expected += "\xef\xbf\xbd";
  CHECK(rest == expected);
}

#endif  // _WIN32

}  // namespace integrations::core::platform::tests
