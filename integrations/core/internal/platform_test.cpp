#include "integrations/core/internal/platform.hpp"

#include "integrations/core/internal/platform_process.hpp"
#include "integrations/core/internal/platform_windows.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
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

namespace {

RunRequest run_of(std::string program, std::vector<std::string> arguments,
                  std::optional<std::string> input = std::nullopt) {
  RunRequest request;
  request.program = std::move(program);
  request.arguments = std::move(arguments);
  request.input = std::move(input);
  return request;
}

// A request for the platform's command interpreter running `script`: sh -c on
// POSIX, cmd /d /c on Windows. The interpreter is the program under test here,
// not a layer between run_and_capture and the program.
RunRequest script(std::string text) {
#ifdef _WIN32
  return run_of("cmd", {"/d", "/c", std::move(text)});
#else
  return run_of("sh", {"-c", std::move(text)});
#endif
}

RunRequest limited(RunRequest request, std::chrono::milliseconds time_limit) {
  request.time_limit = time_limit;
  return request;
}

std::string render_request(const RunRequest& request) {
  std::ostringstream out;
  out << request;
  return out.str();
}

}  // namespace

TEST_CASE("core::platform::tests::run_and_capture_returns_output_error_output_and_exit_status") {
  struct Case {
    std::string script;
    RunOutput expected;
  };
#ifdef _WIN32
  const std::vector<Case> cases{
      {"echo out& echo err>&2", {0, 0, "out\r\n", "err\r\n"}},
      {"exit 7", {7, 0, "", ""}},
      {"echo partial& exit 255", {255, 0, "partial\r\n", ""}},
  };
#else
  const std::vector<Case> cases{
      {"printf out; printf err >&2", {0, 0, "out", "err"}},
      {"exit 7", {7, 0, "", ""}},
      {"printf partial; exit 255", {255, 0, "partial", ""}},
      // Bytes of every value, NUL included, come back as they were written.
      {R"(printf 'a\000b\377\n')", {0, 0, std::string("a\0b\xff\n", 5), ""}},
      {"kill -TERM $$", {128 + 15, 15, "", ""}},
  };
#endif
  for (const auto& [text, expected] : cases) {
    CAPTURE(text);
    const auto run = run_and_capture(script(text));
    REQUIRE_VALUE(run, "should run");
    CHECK(*run == expected);
  }
}

TEST_CASE("core::platform::tests::run_and_capture_passes_the_input_and_arguments_verbatim") {
#ifndef _WIN32
  // Input larger than any pipe buffer while the child writes it back: the
  // writing and reading must go on together or both sides would block.
  std::string large(3U << 20U, 'x');
  for (std::size_t index = 0; index < large.size(); index += 4099) large[index] = '\n';
  const RunRequest echo = run_of("cat", {}, large);
  const auto echoed = run_and_capture(echo);
  REQUIRE_VALUE(echoed, "cat should run");
  CHECK(echoed->output == large);

  // A child that never reads its input still ends normally.
  const auto ignored = run_and_capture(run_of("true", {}, large));
  REQUIRE_VALUE(ignored, "true should run");
  CHECK(ignored->exit_status == 0);

  // No shell sees the arguments: quotes, patterns and separators arrive as given.
  const std::vector<std::string> arguments{"$HOME", "*", "; echo x", "", "a b", "'q'", "`id`"};
  RunRequest print = run_of("printf", {"%s|"});
  print.arguments.insert(print.arguments.end(), arguments.begin(), arguments.end());
  const auto printed = run_and_capture(print);
  REQUIRE_VALUE(printed, "printf should run");
  CHECK(printed->output == "$HOME|*|; echo x||a b|'q'|`id`|");
#else
  // cmd reads a line of its input into a variable and prints it.
  auto echo = script("set /p line=& call echo %line%");
  echo.input = "line one\r\n";
  const auto echoed = run_and_capture(echo);
  REQUIRE_VALUE(echoed, "cmd should run");
  CHECK(echoed->output == "line one\r\n");
#endif
}

TEST_CASE("core::platform::tests::run_and_capture_sets_the_childs_environment_only") {
  const std::string name = "INTEGRATIONS_RUN_AND_CAPTURE_TEST";
  REQUIRE(std::getenv(name.c_str()) == nullptr);
#ifdef _WIN32
  auto request = script("echo %" + name + "%");
  const std::string expected = "s3cret value\r\n";
#else
  auto request = script("printf %s \"$" + name + "\"");
  const std::string expected = "s3cret value";
#endif
  request.environment.push_back({name, "s3cret value"});
  const auto run = run_and_capture(request);
  REQUIRE_VALUE(run, "should run");
  CHECK(run->output == expected);
  CHECK(std::getenv(name.c_str()) == nullptr);

  // A variable this process has gets the child's value in the child only.
  const char* own_path = std::getenv("PATH");
  REQUIRE(own_path != nullptr);
  const std::string path_before = own_path;
#ifdef _WIN32
  auto replaced = script("echo %PATH%");
  const std::string replaced_expected = "C:\\replaced\r\n";
#else
  auto replaced = run_of("/bin/sh", {"-c", "printf %s \"$PATH\""});
  const std::string replaced_expected = "/replaced";
#endif
  replaced.environment.push_back(
      {"PATH", replaced_expected.substr(0, replaced_expected.find('\r'))});
  const auto replaced_run = run_and_capture(replaced);
  REQUIRE_VALUE(replaced_run, "should run");
  CHECK(replaced_run->output == replaced_expected);
  CHECK(std::string(std::getenv("PATH")) == path_before);

  // Values never show, neither in the rendering nor in an error.
  CHECK(render_request(request).find("s3cret") == std::string::npos);
  CHECK(render_request(request).find("\"" + name + "\"=<redacted>") != std::string::npos);
  for (const auto& bad : {EnvironmentVariable{"", "s3cret"}, EnvironmentVariable{"A=B", "s3cret"},
                          EnvironmentVariable{"A", std::string("s3cret\0x", 8)}}) {
    auto invalid = script("exit 0");
    invalid.environment.push_back(bad);
    const auto refused = run_and_capture(invalid);
    REQUIRE_ERROR(refused, "an invalid variable is refused");
    CHECK(refused.error().kind == RunError::Kind::StartFailed);
    CHECK(refused.error().message.find("s3cret") == std::string::npos);
  }
}

TEST_CASE("core::platform::tests::child_entries_unsets_and_sets_names_as_the_system_compares_them") {
  // The one rule both systems build a child's environment with; Windows
  // compares names without regard to case and keeps its "=C:" entries.
  const auto exact = [](std::string_view left, std::string_view right) { return left == right; };
  const auto any_case = [](std::string_view left, std::string_view right) {
    return left.size() == right.size() &&
           std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) ==
                    std::tolower(static_cast<unsigned char>(b));
           });
  };
  using Set = std::vector<std::pair<std::string, std::string>>;
  const std::vector<std::string> own{"PATH=/bin", "NO_COLOR=", "Gh_Debug=api", "=C:=C:\\dir",
                                     "GH_HOST=ghe.example:8443", "A=1=2"};
  const std::vector<std::string> removed{"GH_DEBUG", "CLICOLOR_FORCE", "A=1"};
  const Set set{{"NO_COLOR", "1"}, {"GH_PAGER", "cat"}};
  CHECK(process::child_entries(own, removed, set, exact) ==
        std::vector<std::string>{"PATH=/bin", "Gh_Debug=api", "=C:=C:\\dir",
                                 "GH_HOST=ghe.example:8443", "A=1=2", "NO_COLOR=1", "GH_PAGER=cat"});
  CHECK(process::child_entries(own, removed, set, any_case) ==
        std::vector<std::string>{"PATH=/bin", "=C:=C:\\dir", "GH_HOST=ghe.example:8443", "A=1=2",
                                 "NO_COLOR=1", "GH_PAGER=cat"});
  // A name both removed and set is set; the "=C:" entry is only named whole.
  CHECK(process::child_entries(own, {"PATH", "=C:", "C:"}, {{"PATH", "/x"}}, exact) ==
        std::vector<std::string>{"NO_COLOR=", "Gh_Debug=api", "GH_HOST=ghe.example:8443", "A=1=2",
                                 "PATH=/x"});
}

TEST_CASE("core::platform::tests::run_and_capture_unsets_variables_in_the_child_only") {
  // HOME (USERPROFILE on Windows) is set for this process; the child does
  // not see it, and this process keeps it.
#ifdef _WIN32
  const std::string name = "USERPROFILE";
  auto request = script("echo [%USERPROFILE%]");
  const std::string expected = "[%USERPROFILE%]\r\n";
  request.unset_environment.push_back("userprofile");  // names ignore case
#else
  const std::string name = "HOME";
  auto request = run_of("/bin/sh", {"-c", "printf %s \"[${HOME-unset}]\""});
  const std::string expected = "[unset]";
  request.unset_environment.push_back(name);
#endif
  REQUIRE(std::getenv(name.c_str()) != nullptr);
  const auto run = run_and_capture(request);
  REQUIRE_VALUE(run, "should run");
  CHECK(run->output == expected);
  CHECK(std::getenv(name.c_str()) != nullptr);
  CHECK(render_request(request).find("unset_environment: [\"") != std::string::npos);

  for (const std::string& bad : {std::string(), std::string("A=B"), std::string("A\0B", 3)}) {
    auto invalid = script("exit 0");
    invalid.unset_environment.push_back(bad);
    const auto refused = run_and_capture(invalid);
    REQUIRE_ERROR(refused, "an invalid name is refused");
    CHECK(refused.error().kind == RunError::Kind::StartFailed);
  }
}

TEST_CASE("core::platform::tests::run_and_capture_ends_a_child_that_runs_too_long") {
  using namespace std::chrono_literals;
#ifdef _WIN32
  // cmd's counting loop with a step of 0 never ends by itself.
  const std::vector<std::string> scripts{"for /l %i in (1,0,2) do @rem"};
#else
  const std::vector<std::string> scripts{
      "sleep 30",
      // Output closed early, the process still running.
      "exec >&- 2>&-; sleep 30",
      // A process it started holds the output open after it has ended.
      "sleep 30 & exit 0",
  };
#endif
  for (const auto& text : scripts) {
    CAPTURE(text);
    const auto started = std::chrono::steady_clock::now();
    const auto run = run_and_capture(limited(script(text), 300ms));
    const auto took = std::chrono::steady_clock::now() - started;
    REQUIRE_ERROR(run, "should time out");
    CHECK(run.error().kind == RunError::Kind::TimedOut);
    CHECK(took < 20s);
  }
}

TEST_CASE("core::platform::tests::run_and_capture_refuses_output_over_the_limit") {
  struct Case {
    std::string script;
    std::size_t limit;
    bool fits;
  };
#ifdef _WIN32
  // "0123456789" and CR LF: 12 bytes a line.
  const std::vector<Case> cases{
      {"echo 0123456789", 12, true},
      {"echo 0123456789", 11, false},
      {"echo 0123456789 1>&2", 11, false},
      {"for /l %i in (1,0,2) do @echo 0123456789", 4096, false},
  };
#else
  const std::vector<Case> cases{
      {"head -c 100000 /dev/zero", 100000, true},
      {"head -c 100001 /dev/zero", 100000, false},
      {"head -c 100001 /dev/zero >&2", 100000, false},
      {"printf x", 0, false},
      // Endless output ends with the limit, not with the time-out.
      {"yes", 1U << 20U, false},
  };
#endif
  for (const auto& [text, limit, fits] : cases) {
    CAPTURE(text);
    CAPTURE(limit);
    auto request = script(text);
    request.output_limit = limit;
    const auto run = run_and_capture(request);
    if (fits) {
      REQUIRE_VALUE(run, "should fit");
      CHECK(run->output.size() == limit);
    } else {
      REQUIRE_ERROR(run, "should be refused");
      CHECK(run.error().kind == RunError::Kind::OutputTooLarge);
    }
  }
}

TEST_CASE("core::platform::tests::run_and_capture_finds_programs_only_by_name_or_absolute_path") {
  struct Case {
    std::string program;
    bool found;
  };
#ifdef _WIN32
  const std::vector<Case> cases{
      {"cmd", true},
      {"cmd.exe", true},
      {"C:\\windows\\system32\\cmd.exe", true},
      {"no-such-program-integrations-test", false},
      {"", false},
      {"system32\\cmd.exe", false},
      {".\\cmd.exe", false},
      {"C:\\no such folder\\cmd.exe", false},
  };
  const std::vector<std::string> arguments{"/d", "/c", "exit 3"};
#else
  const std::vector<Case> cases{
      {"sh", true},
      {"/bin/sh", true},
      {"no-such-program-integrations-test", false},
      {"", false},
      {"bin/sh", false},
      {"./sh", false},
      {"/no/such/folder/sh", false},
      // A directory is not a program.
      {"/bin", false},
  };
  const std::vector<std::string> arguments{"-c", "exit 3"};
#endif
  for (const auto& [program, found] : cases) {
    CAPTURE(program);
    const auto run = run_and_capture(run_of(program, arguments));
    if (found) {
      REQUIRE_VALUE(run, "should run");
      CHECK(run->exit_status == 3);
    } else {
      REQUIRE_ERROR(run, "should not be found");
      CHECK(run.error().kind == RunError::Kind::NotFound);
    }
  }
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

#ifndef _WIN32
TEST_CASE("core::platform::tests::a_time_out_ends_what_the_child_started_too") {
  // A program the library gives up on may have started helpers of its own;
  // none of them may go on. The child here starts a process that holds a
  // pipe to this test open for 5 s: ended with the child's process group,
  // it closes the pipe at once.
  using namespace std::chrono_literals;
  const auto fifo = std::filesystem::temp_directory_path() /
                    ("integrations-platform-test-" + std::to_string(::getpid()) + ".fifo");
  std::filesystem::remove(fifo);
  REQUIRE(::mkfifo(fifo.c_str(), 0600) == 0);
  struct Cleanup {
    std::filesystem::path path;
    int reader = -1;
    ~Cleanup() {
      if (reader >= 0) ::close(reader);
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  } cleanup{fifo};
  cleanup.reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  REQUIRE(cleanup.reader >= 0);

  auto request = limited(script(R"({ echo started; exec sleep 5; } >"$0" & wait)"), 1000ms);
  request.arguments.push_back(fifo.string());
  const auto run = run_and_capture(request);
  REQUIRE_ERROR(run, "should time out");
  CHECK(run.error().kind == RunError::Kind::TimedOut);

  // What the helper wrote, and whether the pipe closed within 2 s.
  std::string said;
  bool closed = false;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    pollfd watched{cleanup.reader, POLLIN, 0};
    (void)::poll(&watched, 1, 50);
    std::array<char, 64> buffer{};
    const ssize_t got = ::read(cleanup.reader, buffer.data(), buffer.size());
    if (got > 0) said.append(buffer.data(), static_cast<std::size_t>(got));
    // Before any writer the pipe reads as ended too: only an end after the
    // helper's word counts.
    closed = got == 0 && !said.empty();
  }
  REQUIRE_MESSAGE(said == "started\n", "the helper did not start within the time limit");
  CHECK_MESSAGE(closed, "the helper still runs after the time-out");
}
#endif

}  // namespace integrations::core::platform::tests
