#include "integrations/core/internal/platform.hpp"

#include "integrations/core/internal/platform_windows.hpp"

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
namespace windows {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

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

}  // namespace windows

namespace {

using windows::append_argument;
using windows::widen;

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

}  // namespace

namespace windows {

Utf8ConsoleBuffer::Utf8ConsoleBuffer(Writer write) : write_(std::move(write)) {
  setp(bytes_.data(), bytes_.data() + bytes_.size());
}

Utf8ConsoleBuffer::~Utf8ConsoleBuffer() { write_out(true); }

Utf8ConsoleBuffer::int_type Utf8ConsoleBuffer::overflow(int_type character) {
  if (!write_out(false)) return traits_type::eof();
  if (traits_type::eq_int_type(character, traits_type::eof()))
    return traits_type::not_eof(character);
  *pptr() = traits_type::to_char_type(character);
  pbump(1);
  return character;
}

int Utf8ConsoleBuffer::sync() { return write_out(false) ? 0 : -1; }

bool Utf8ConsoleBuffer::write_out(bool everything) {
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

}  // namespace windows

namespace {

using windows::Utf8ConsoleBuffer;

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
  return xdg_user_data_dir([](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

#endif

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

bool path_exists(const std::filesystem::path& path) noexcept {
  // A path that cannot be examined reads as absent (status type "none").
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

}  // namespace integrations::core::platform
