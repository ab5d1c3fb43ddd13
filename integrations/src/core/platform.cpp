#include "core/platform.hpp"

#include <cstdlib>
#include <system_error>
#include <vector>

#ifdef _WIN32
// <windows.h> first: the other Windows headers build on its definitions.
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <array>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <streambuf>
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
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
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
    if (character == L'"')
      line.append(backslashes * 2 + 1, L'\\');
    else
      line.append(backslashes, L'\\');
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
  // A PATH that grew between the two calls does not fit: nothing is searched.
  if (written == 0 || written >= needed) return std::nullopt;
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
    HANDLE null_device =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inheritable, OPEN_EXISTING, 0, nullptr);
    if (null_device == INVALID_HANDLE_VALUE) return false;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_device;
    startup.hStdOutput = null_device;
    startup.hStdError = null_device;
    PROCESS_INFORMATION process{};
    const BOOL started =
        CreateProcessW(resolved->c_str(), command_line.data(), nullptr, nullptr, TRUE,
                       CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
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

namespace {

// Length of the longest prefix of `bytes` that ends on a character boundary:
// an incomplete UTF-8 sequence at the very end is left out (it may be
// completed by the next write). Ill-formed bytes count as whole characters.
std::size_t complete_utf8_prefix(std::string_view bytes) {
  std::size_t lead = bytes.size();
  std::size_t continuation_bytes = 0;
  while (lead > 0 && continuation_bytes < 3 &&
         (static_cast<unsigned char>(bytes[lead - 1]) & 0xC0U) == 0x80U) {
    --lead;
    ++continuation_bytes;
  }
  if (lead == 0) return bytes.size();
  const auto first = static_cast<unsigned char>(bytes[lead - 1]);
  const std::size_t length = first >= 0xF0U && first <= 0xF7U   ? 4
                             : first >= 0xE0U && first <= 0xEFU ? 3
                             : first >= 0xC0U && first <= 0xDFU ? 2
                                                                : 1;
  return continuation_bytes + 1 < length ? lead - 1 : bytes.size();
}

// A stream buffer that hands UTF-8 text to a Windows console as UTF-16.
// Writing the bytes themselves is not enough even with the console's code page
// set to UTF-8: the C runtime passes an unbuffered console one byte at a time,
// and a character split over two writes shows as two wrong ones. Only whole
// characters are converted; an incomplete sequence waits for the rest, and
// ill-formed bytes show as U+FFFD.
class Utf8ConsoleBuffer final : public std::streambuf {
 public:
  using Writer = std::function<bool(std::wstring_view)>;

  explicit Utf8ConsoleBuffer(Writer write) : write_(std::move(write)) {
    setp(bytes_.data(), bytes_.data() + bytes_.size());
  }
  Utf8ConsoleBuffer(const Utf8ConsoleBuffer&) = delete;
  Utf8ConsoleBuffer& operator=(const Utf8ConsoleBuffer&) = delete;
  ~Utf8ConsoleBuffer() override { write_out(true); }

 protected:
  int_type overflow(int_type character) override {
    if (!write_out(false)) return traits_type::eof();
    if (traits_type::eq_int_type(character, traits_type::eof()))
      return traits_type::not_eof(character);
    *pptr() = traits_type::to_char_type(character);
    pbump(1);
    return character;
  }

  int sync() override { return write_out(false) ? 0 : -1; }

 private:
  // Writes the buffered whole characters (all bytes when `everything`) and
  // keeps the rest at the start of the buffer.
  bool write_out(bool everything) {
    const auto buffered = static_cast<std::size_t>(pptr() - pbase());
    const std::string_view bytes(pbase(), buffered);
    const std::size_t complete = everything ? buffered : complete_utf8_prefix(bytes);
    bool written = true;
    if (complete > 0) written = write_(widen(bytes.substr(0, complete)));
    const std::size_t kept = buffered - complete;
    std::memmove(bytes_.data(), bytes_.data() + complete, kept);
    setp(bytes_.data(), bytes_.data() + bytes_.size());
    pbump(static_cast<int>(kept));
    return written;
  }

  Writer write_;
  std::array<char, 1024> bytes_{};
};

bool write_console(HANDLE console, std::wstring_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteConsoleW(console, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written == 0) {
      return false;
    }
    text.remove_prefix(written);
  }
  return true;
}

// Puts std::cout and std::cerr, where they go to a console, on console
// buffers, and at exit flushes them and gives the streams their own buffers
// back (before the standard streams' final flush).
class ConsoleStreams {
 public:
  ConsoleStreams() {
    attach(std::cout, STD_OUTPUT_HANDLE);
    attach(std::cerr, STD_ERROR_HANDLE);
  }
  ConsoleStreams(const ConsoleStreams&) = delete;
  ConsoleStreams& operator=(const ConsoleStreams&) = delete;
  ~ConsoleStreams() {
    for (auto& attached : attached_) {
      attached.stream->flush();
      attached.stream->rdbuf(attached.original);
    }
  }

 private:
  struct Attached {
    std::ostream* stream;
    std::streambuf* original;
    std::unique_ptr<Utf8ConsoleBuffer> buffer;
  };

  void attach(std::ostream& stream, DWORD which) {
    HANDLE handle = GetStdHandle(which);
    DWORD mode = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) {
      return;  // a pipe or a file takes the bytes as they are
    }
    auto buffer = std::make_unique<Utf8ConsoleBuffer>(
        [handle](std::wstring_view text) { return write_console(handle, text); });
    stream.flush();
    std::streambuf* original = stream.rdbuf(buffer.get());
    attached_.push_back(Attached{&stream, original, std::move(buffer)});
  }

  std::vector<Attached> attached_;
};

}  // namespace

void use_utf8_console() noexcept {
  SetConsoleOutputCP(CP_UTF8);
  try {
    // Once per process: the standard streams are the process's own.
    static ConsoleStreams streams;
  } catch (...) {
    // Without the console buffers the output still goes out, only with
    // non-ASCII characters shown wrongly on a console.
  }
}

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

// The cases below are compiled only into the test executable.
#ifndef DOCTEST_CONFIG_DISABLE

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
}

#ifdef _WIN32

}  // namespace integrations::core::platform::tests

#include <shellapi.h>  // CommandLineToArgvW

namespace integrations::core::platform::tests {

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

#endif  // DOCTEST_CONFIG_DISABLE
