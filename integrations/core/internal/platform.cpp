#include "integrations/core/internal/platform.hpp"

#include "integrations/core/internal/platform_windows.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "integrations/core/text.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#ifdef _WIN32
// <windows.h> first: the other Windows headers build on its definitions.
#include <windows.h>

#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <streambuf>
#else
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;
#endif

namespace integrations::core::platform {

namespace {

// What both platforms' run_and_capture share.
std::expected<RunOutput, RunError> run_failure(RunError::Kind kind, std::string message) {
  return std::unexpected(RunError{kind, std::move(message)});
}

bool valid_variable(const EnvironmentVariable& variable) {
  return !variable.name.empty() &&
         variable.name.find_first_of(std::string_view("=\0", 2)) == std::string::npos &&
         variable.value.find('\0') == std::string::npos;
}

// The failure for a request no child can be started with: a variable that
// cannot be set, or an argument holding NUL.
std::optional<std::expected<RunOutput, RunError>> refuse_request(
    const RunRequest& request, const std::string& quoted_program) {
  using Kind = RunError::Kind;
  for (const auto& variable : request.environment) {
    if (!valid_variable(variable))
      return run_failure(Kind::StartFailed, "invalid environment variable for " + quoted_program +
                                                ": " + text::quoted(variable.name));
  }
  for (const auto& argument : request.arguments) {
    if (argument.find('\0') != std::string::npos)
      return run_failure(Kind::StartFailed, "an argument for " + quoted_program + " holds NUL");
  }
  return std::nullopt;
}

// Milliseconds from now to `deadline`, for one wait: 0 to 60 s.
int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

}  // namespace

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

namespace {

// A kernel handle closed when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  [[nodiscard]] HANDLE get() const noexcept { return handle_; }
  [[nodiscard]] bool valid() const noexcept { return handle_ != nullptr; }
  void reset() noexcept {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// A part of each pipe name that no other process shares: pipes are named in
// one namespace for the whole machine, and a process id alone repeats once a
// process has ended and its id is given out again, while a pipe of the old
// process may still be open (a child still holding its end).
std::wstring pipe_name_stem() {
  static const std::wstring stem = [] {
    std::random_device device;
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    const unsigned long long random = (static_cast<unsigned long long>(device()) << 32U) ^
                                      device() ^ static_cast<unsigned long long>(counter.QuadPart);
    return L"\\\\.\\pipe\\integrations-run-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(random) + L"-";
  }();
  return stem;
}

// A pipe whose end in this process is opened for overlapped I/O (anonymous
// pipes cannot be) and whose other end the child inherits. `inbound`: the
// child writes, this process reads. Zero, or the system's error code.
DWORD make_pipe(bool inbound, Handle& own_end, Handle& child_end) {
  static std::atomic<unsigned long> pipes_made{0};
  DWORD error = ERROR_ACCESS_DENIED;
  // A name already taken fails with ERROR_ACCESS_DENIED (this process asks
  // to be the first instance); a fresh counter value gives a fresh name.
  for (int tries = 0; tries < 4 && !own_end.valid(); ++tries) {
    const std::wstring name = pipe_name_stem() + std::to_wstring(pipes_made.fetch_add(1));
    own_end = Handle(CreateNamedPipeW(
        name.c_str(),
        (inbound ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
            FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536,
        65536, 0, nullptr));
    if (!own_end.valid()) {
      error = GetLastError();
      if (error != ERROR_ACCESS_DENIED && error != ERROR_PIPE_BUSY) return error;
      continue;
    }
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    child_end = Handle(CreateFileW(name.c_str(), inbound ? GENERIC_WRITE : GENERIC_READ, 0,
                                   &inheritable, OPEN_EXISTING, 0, nullptr));
    return child_end.valid() ? 0 : GetLastError();
  }
  return error;
}

bool same_name(std::wstring_view left, std::wstring_view right) {
  return CompareStringOrdinal(left.data(), static_cast<int>(left.size()), right.data(),
                              static_cast<int>(right.size()), TRUE) == CSTR_EQUAL;
}

// The name part of an environment entry; entries such as "=C:=C:\dir" that
// the command interpreter keeps start with '=' and have it in the name.
std::wstring_view entry_name(std::wstring_view entry) {
  return entry.substr(0, entry.find(L'=', 1));
}

// This process's environment with `extra` set on top of it, as a sorted
// Unicode environment block.
std::wstring child_environment(std::span<const EnvironmentVariable> extra) {
  std::vector<std::wstring> names;
  std::vector<std::wstring> entries;
  for (const auto& variable : extra) {
    names.push_back(widen(variable.name));
    entries.push_back(names.back() + L"=" + widen(variable.value));
  }
  if (LPWCH own = GetEnvironmentStringsW(); own != nullptr) {
    for (const wchar_t* entry = own; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      const std::wstring_view text(entry);
      const auto name = entry_name(text);
      const bool replaced = std::any_of(names.begin(), names.end(), [name](const auto& extra_name) {
        return same_name(name, extra_name);
      });
      if (!replaced) entries.emplace_back(text);
    }
    FreeEnvironmentStringsW(own);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& left, const auto& right) {
    const auto left_name = entry_name(left);
    const auto right_name = entry_name(right);
    return CompareStringOrdinal(left_name.data(), static_cast<int>(left_name.size()),
                                right_name.data(), static_cast<int>(right_name.size()),
                                TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& entry : entries) {
    block += entry;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

std::optional<std::wstring> resolve_program(const std::string& program) {
  const std::wstring wide = widen(program);
  if (wide.empty()) return std::nullopt;
  if (wide.find_first_of(L"\\/:") == std::wstring::npos) return search_path(wide);
  const std::filesystem::path path(wide);
  std::error_code error;
  if (!path.is_absolute() || !std::filesystem::is_regular_file(path, error)) return std::nullopt;
  return path.wstring();
}

// One end of a pipe read or written with overlapped I/O, with its buffer.
struct Channel {
  Handle pipe;
  Handle event;
  OVERLAPPED overlapped{};
  bool pending = false;
  std::string* target = nullptr;  // null for the child's input
  std::array<char, 65536> buffer{};

  // Waits for an operation in flight to end after cancelling it, so that
  // neither the buffer nor the OVERLAPPED is in use any longer.
  void cancel() {
    if (!pending) return;
    CancelIoEx(pipe.get(), &overlapped);
    DWORD ignored = 0;
    GetOverlappedResult(pipe.get(), &overlapped, &ignored, TRUE);
    pending = false;
  }
};

}  // namespace

std::expected<RunOutput, RunError> run_and_capture(const RunRequest& request) {
  using Kind = RunError::Kind;
  const std::string quoted_program = text::quoted(request.program);
  try {
    if (auto refused = refuse_request(request, quoted_program)) return std::move(*refused);
    const auto resolved = resolve_program(request.program);
    if (!resolved) return run_failure(Kind::NotFound, "program not found: " + quoted_program);
    // Windows starts batch files through the command interpreter, which
    // would read the arguments as commands.
    const auto extension = std::filesystem::path(*resolved).extension().wstring();
    if (same_name(extension, L".bat") || same_name(extension, L".cmd"))
      return run_failure(Kind::StartFailed, "batch files are not run: " + quoted_program);

    std::wstring command_line;
    append_argument(command_line, widen(request.program));
    for (const auto& argument : request.arguments) append_argument(command_line, widen(argument));
    std::wstring environment = child_environment(request.environment);

    std::array<Channel, 3> channels;  // output, error output, input
    Channel& output = channels[0];
    Channel& error_output = channels[1];
    Channel& input = channels[2];
    Handle output_child, error_child, input_child;
    const auto pipe_failure = [&](DWORD error) {
      return run_failure(Kind::StartFailed, "cannot make pipes for " + quoted_program + ": error " +
                                                std::to_string(error));
    };
    if (const DWORD error = make_pipe(true, output.pipe, output_child); error != 0)
      return pipe_failure(error);
    if (const DWORD error = make_pipe(true, error_output.pipe, error_child); error != 0)
      return pipe_failure(error);
    if (request.input) {
      if (const DWORD error = make_pipe(false, input.pipe, input_child); error != 0)
        return pipe_failure(error);
    } else {
      SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
      input_child = Handle(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inheritable, OPEN_EXISTING, 0, nullptr));
      if (!input_child.valid())
        return run_failure(Kind::StartFailed, "cannot open the null device for " + quoted_program);
    }
    for (auto& channel : channels) {
      if (!channel.pipe.valid()) continue;
      channel.event = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!channel.event.valid())
        return run_failure(Kind::StartFailed, "cannot make events for " + quoted_program);
      channel.overlapped.hEvent = channel.event.get();
    }

    // Only these three handles are inherited, even when another thread starts
    // a program at the same moment with handles of its own marked inheritable.
    std::array<HANDLE, 3> inherited{input_child.get(), output_child.get(), error_child.get()};
    SIZE_T attribute_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
    std::vector<char> attribute_memory(attribute_size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_memory.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size))
      return run_failure(Kind::StartFailed, "cannot start " + quoted_program);
    struct AttributeList {
      LPPROC_THREAD_ATTRIBUTE_LIST list;
      ~AttributeList() { DeleteProcThreadAttributeList(list); }
    } attribute_list{attributes};
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited.data(), sizeof(inherited), nullptr, nullptr))
      return run_failure(Kind::StartFailed, "cannot start " + quoted_program);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input_child.get();
    startup.StartupInfo.hStdOutput = output_child.get();
    startup.StartupInfo.hStdError = error_child.get();
    startup.lpAttributeList = attributes;
    // Started suspended and put into a job first, so that a time-out can end
    // whatever it starts as well.
    Handle job(CreateJobObjectW(nullptr, nullptr));
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(resolved->c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                            EXTENDED_STARTUPINFO_PRESENT,
                        environment.data(), nullptr, &startup.StartupInfo, &started)) {
      return run_failure(Kind::StartFailed, "cannot start " + quoted_program + ": error " +
                                                std::to_string(GetLastError()));
    }
    Handle process(started.hProcess);
    Handle thread(started.hThread);
    const bool in_job = job.valid() && AssignProcessToJobObject(job.get(), process.get());
    ResumeThread(thread.get());
    output_child.reset();
    error_child.reset();
    input_child.reset();

    const auto end_child = [&] {
      if (in_job) TerminateJobObject(job.get(), 1);
      TerminateProcess(process.get(), 1);
      for (auto& channel : channels) channel.cancel();
      WaitForSingleObject(process.get(), 10'000);
    };
    const auto timed_out = [&] {
      end_child();
      return run_failure(Kind::TimedOut, quoted_program + " did not end within " +
                                             std::to_string(request.time_limit.count()) + " ms");
    };

    RunOutput run;
    output.target = &run.output;
    error_output.target = &run.error_output;
    std::string_view pending_input = request.input ? std::string_view(*request.input) : "";
    if (input.pipe.valid() && pending_input.empty()) input.pipe.reset();
    const auto deadline = std::chrono::steady_clock::now() + request.time_limit;

    // Starts the next read or write on a channel that has none in flight; a
    // pipe whose other end is closed is closed here too.
    const auto start = [&](Channel& channel) -> bool {
      if (!channel.pipe.valid() || channel.pending) return true;
      BOOL done = FALSE;
      if (channel.target != nullptr) {
        done = ReadFile(channel.pipe.get(), channel.buffer.data(),
                        static_cast<DWORD>(channel.buffer.size()), nullptr, &channel.overlapped);
      } else {
        const auto chunk = std::min<std::size_t>(pending_input.size(), channel.buffer.size());
        done = WriteFile(channel.pipe.get(), pending_input.data(), static_cast<DWORD>(chunk),
                         nullptr, &channel.overlapped);
      }
      const DWORD error = done ? ERROR_SUCCESS : GetLastError();
      if (done || error == ERROR_IO_PENDING) {
        channel.pending = true;
        return true;
      }
      if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || channel.target == nullptr) {
        channel.pipe.reset();  // the child closed its end (or stopped reading its input)
        return true;
      }
      return false;
    };

    // Each round ends one operation or waits until the deadline; the rounds
    // are bounded by the bytes allowed plus a few.
    for (;;) {
      for (auto& channel : channels) {
        if (!start(channel)) {
          end_child();
          return run_failure(Kind::IoFailed, "cannot read the output of " + quoted_program);
        }
      }
      std::array<HANDLE, 3> events{};
      std::array<Channel*, 3> waiting{};
      DWORD count = 0;
      for (auto& channel : channels) {
        if (!channel.pending) continue;
        events[count] = channel.event.get();
        waiting[count] = &channel;
        ++count;
      }
      if (count == 0) break;
      const DWORD waited = WaitForMultipleObjects(count, events.data(), FALSE,
                                                  static_cast<DWORD>(milliseconds_until(deadline)));
      if (waited == WAIT_TIMEOUT) {
        // A single wait is capped; the deadline may still be ahead.
        if (milliseconds_until(deadline) == 0) return timed_out();
        continue;
      }
      if (waited >= WAIT_OBJECT_0 + count) {
        end_child();
        return run_failure(Kind::IoFailed, "cannot read the output of " + quoted_program);
      }
      Channel& channel = *waiting[waited - WAIT_OBJECT_0];
      DWORD moved = 0;
      const BOOL finished =
          GetOverlappedResult(channel.pipe.get(), &channel.overlapped, &moved, FALSE);
      const DWORD error = finished ? ERROR_SUCCESS : GetLastError();
      channel.pending = false;
      if (channel.target == nullptr) {
        if (finished) pending_input.remove_prefix(moved);
        if (!finished || pending_input.empty()) channel.pipe.reset();
        continue;
      }
      if (!finished) {
        if (error == ERROR_BROKEN_PIPE) {
          channel.pipe.reset();
          continue;
        }
        end_child();
        return run_failure(Kind::IoFailed, "cannot read the output of " + quoted_program);
      }
      if (channel.target->size() + moved > request.output_limit) {
        end_child();
        return run_failure(
            Kind::OutputTooLarge,
            quoted_program + " wrote more than " + std::to_string(request.output_limit) +
                " bytes to " +
                (channel.target == &run.output ? "standard output" : "standard error"));
      }
      channel.target->append(channel.buffer.data(), moved);
    }

    for (;;) {
      const int left = milliseconds_until(deadline);
      const DWORD waited = WaitForSingleObject(process.get(), static_cast<DWORD>(left));
      if (waited == WAIT_OBJECT_0) break;
      if (waited != WAIT_TIMEOUT || milliseconds_until(deadline) == 0) return timed_out();
    }
    DWORD exit_code = 0;
    GetExitCodeProcess(process.get(), &exit_code);
    run.exit_status = static_cast<int>(exit_code);
    return run;
  } catch (...) {
    return run_failure(Kind::StartFailed, "cannot start " + quoted_program + ": out of memory");
  }
}

std::optional<std::filesystem::path> running_program() {
  std::wstring path(MAX_PATH, L'\0');
  // A bounded number of growing buffers: paths are at most 32767 characters.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::nullopt;
    if (length < path.size()) {
      path.resize(length);
      return std::filesystem::path(path);
    }
    path.resize(path.size() * 4);
  }
  return std::nullopt;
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

namespace {

std::stop_source& interrupt_target() {
  static std::stop_source source;
  return source;
}

BOOL WINAPI on_console_control(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  static std::atomic<int> received{0};
  // The first asks for a clean stop; a second one is not handled here, so
  // the default handler ends the process.
  if (received.fetch_add(1) > 0) ExitProcess(130);
  interrupt_target().request_stop();
  return TRUE;
}

}  // namespace

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  if (wide == nullptr) {
    for (int index = 1; index < argc; ++index) arguments.emplace_back(argv[index]);
    return arguments;
  }
  for (int index = 1; index < count; ++index) {
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, wide[index], -1, nullptr, 0, nullptr, nullptr);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) {
      WideCharToMultiByte(CP_UTF8, 0, wide[index], -1, text.data(), length, nullptr, nullptr);
      text.pop_back();  // the terminating NUL
    }
    arguments.push_back(std::move(text));
  }
  LocalFree(wide);
  return arguments;
}

bool standard_error_is_terminal() noexcept {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

void stop_on_interrupt(std::stop_source source) {
  interrupt_target() = std::move(source);
  SetConsoleCtrlHandler(on_console_control, TRUE);
}

#else

void use_utf8_console() noexcept {}

std::vector<std::string> program_arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int index = 1; index < argc; ++index) arguments.emplace_back(argv[index]);
  return arguments;
}

bool standard_error_is_terminal() noexcept { return ::isatty(STDERR_FILENO) == 1; }

void stop_on_interrupt(std::stop_source source) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([source = std::move(source), signals]() mutable {
    int received = 0;
    for (int count = 0; ::sigwait(&signals, &received) == 0; ++count) {
      if (count > 0) ::_exit(128 + received);
      source.request_stop();
    }
  }).detach();
}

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

namespace {

bool executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The program's absolute path: a bare name is looked up in the absolute
// directories of PATH (empty and relative entries, which would mean the
// current directory, are skipped); an absolute path is taken as it is.
std::optional<std::string> resolve_program(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    if (program.front() != '/' || !executable_file(program)) return std::nullopt;
    return program;
  }
  const char* path_list = std::getenv("PATH");
  if (path_list == nullptr) return std::nullopt;
  const std::string_view directories(path_list);
  std::size_t start = 0;
  while (start <= directories.size()) {
    auto end = directories.find(':', start);
    if (end == std::string_view::npos) end = directories.size();
    const std::string_view directory = directories.substr(start, end - start);
    start = end + 1;
    if (directory.empty() || directory.front() != '/') continue;
    std::string candidate(directory);
    if (candidate.back() != '/') candidate += '/';
    candidate += program;
    if (executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// A file descriptor closed when it goes out of scope.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Both ends of a pipe, close-on-exec from the start so that a program started
// by another thread at the same moment does not inherit them.
bool make_pipe(Descriptor& read_end, Descriptor& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = Descriptor(fds[0]);
  write_end = Descriptor(fds[1]);
  return true;
}

// This process's environment with `extra` set on top of it.
std::vector<std::string> child_environment(std::span<const EnvironmentVariable> extra) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const bool replaced = std::any_of(
        extra.begin(), extra.end(), [name](const auto& variable) { return variable.name == name; });
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& variable : extra) entries.push_back(variable.name + '=' + variable.value);
  return entries;
}

// Ends the child's process group and collects the child.
void end_child(pid_t child) {
  ::kill(-child, SIGKILL);
  ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::expected<RunOutput, RunError> run_and_capture(const RunRequest& request) {
  using Kind = RunError::Kind;
  const std::string quoted_program = text::quoted(request.program);
  try {
    if (auto refused = refuse_request(request, quoted_program)) return std::move(*refused);
    const auto resolved = resolve_program(request.program);
    if (!resolved) return run_failure(Kind::NotFound, "program not found: " + quoted_program);

    std::vector<char*> argv;
    argv.reserve(request.arguments.size() + 2);
    argv.push_back(const_cast<char*>(request.program.c_str()));
    for (const auto& argument : request.arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environment = child_environment(request.environment);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    Descriptor out_read, out_write, err_read, err_write, in_parent, in_child;
    if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write))
      return run_failure(Kind::StartFailed, "cannot make pipes for " + quoted_program);
    if (request.input) {
      // A socket rather than a pipe for the input: send() with MSG_NOSIGNAL
      // reports a child that stopped reading as an error instead of raising
      // SIGPIPE in this process.
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return run_failure(Kind::StartFailed, "cannot make pipes for " + quoted_program);
      in_parent = Descriptor(fds[0]);
      in_child = Descriptor(fds[1]);
      ::shutdown(in_parent.get(), SHUT_RD);
      ::fcntl(in_parent.get(), F_SETFL, ::fcntl(in_parent.get(), F_GETFL) | O_NONBLOCK);
    }

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
      return run_failure(Kind::StartFailed, "cannot start " + quoted_program);
    if (in_child.valid())
      posix_spawn_file_actions_adddup2(&actions, in_child.get(), STDIN_FILENO);
    else
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A process group of its own, so that a time-out ends whatever it started
    // too; default signal handling and no blocked signals, whatever this
    // process has set for itself.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigaddset(&signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = 0;
    const int spawned =
        posix_spawn(&child, resolved->c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
      return run_failure(Kind::StartFailed, "cannot start " + quoted_program + ": " +
                                                std::generic_category().message(spawned));
    }
    out_write.reset();
    err_write.reset();
    in_child.reset();

    const auto deadline = std::chrono::steady_clock::now() + request.time_limit;
    RunOutput run;
    std::string_view pending_input = request.input ? std::string_view(*request.input) : "";
    if (in_parent.valid() && pending_input.empty()) in_parent.reset();
    std::array<char, 65536> buffer{};
    // Each round either moves bytes, sees an end, or waits until the
    // deadline; the round count is bounded by the bytes allowed plus a few.
    while (out_read.valid() || err_read.valid() || in_parent.valid()) {
      std::array<pollfd, 3> watched{};
      nfds_t count = 0;
      std::array<Descriptor*, 3> sources{};
      std::array<std::string*, 3> targets{};
      auto watch = [&](Descriptor& fd, short events, std::string* target) {
        if (!fd.valid()) return;
        watched[count] = pollfd{fd.get(), events, 0};
        sources[count] = &fd;
        targets[count] = target;
        ++count;
      };
      watch(out_read, POLLIN, &run.output);
      watch(err_read, POLLIN, &run.error_output);
      watch(in_parent, POLLOUT, nullptr);
      const int waited = ::poll(watched.data(), count, milliseconds_until(deadline));
      if (waited < 0 && errno != EINTR) {
        end_child(child);
        return run_failure(Kind::IoFailed, "cannot read the output of " + quoted_program);
      }
      if (waited == 0 && std::chrono::steady_clock::now() >= deadline) {
        end_child(child);
        return run_failure(Kind::TimedOut, quoted_program + " did not end within " +
                                               std::to_string(request.time_limit.count()) + " ms");
      }
      for (nfds_t index = 0; index < count; ++index) {
        if (watched[index].revents == 0) continue;
        Descriptor& fd = *sources[index];
        if (targets[index] == nullptr) {
          const ssize_t sent =
              ::send(fd.get(), pending_input.data(), pending_input.size(), MSG_NOSIGNAL);
          if (sent > 0) pending_input.remove_prefix(static_cast<std::size_t>(sent));
          // A child that closed its input has all it wanted of it.
          if (pending_input.empty() ||
              (sent < 0 && errno != EAGAIN && errno != EINTR && errno != EWOULDBLOCK)) {
            fd.reset();
          }
          continue;
        }
        const ssize_t received = ::read(fd.get(), buffer.data(), buffer.size());
        if (received == 0) {
          fd.reset();
        } else if (received > 0) {
          std::string& target = *targets[index];
          if (target.size() + static_cast<std::size_t>(received) > request.output_limit) {
            end_child(child);
            return run_failure(
                Kind::OutputTooLarge,
                quoted_program + " wrote more than " + std::to_string(request.output_limit) +
                    " bytes to " +
                    (targets[index] == &run.output ? "standard output" : "standard error"));
          }
          target.append(buffer.data(), static_cast<std::size_t>(received));
        } else if (errno != EINTR && errno != EAGAIN) {
          end_child(child);
          return run_failure(Kind::IoFailed, "cannot read the output of " + quoted_program);
        }
      }
    }

    // Both outputs are closed; the child may still be running. Waits in
    // short steps up to the deadline.
    int status = 0;
    for (;;) {
      const pid_t ended = ::waitpid(child, &status, WNOHANG);
      if (ended == child) break;
      if (ended < 0 && errno != EINTR) {
        return run_failure(Kind::IoFailed, "cannot wait for " + quoted_program);
      }
      const int left = milliseconds_until(deadline);
      if (left == 0) {
        end_child(child);
        return run_failure(Kind::TimedOut, quoted_program + " did not end within " +
                                               std::to_string(request.time_limit.count()) + " ms");
      }
      ::poll(nullptr, 0, std::min(left, 5));
    }
    if (WIFEXITED(status)) {
      run.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      run.signal = WTERMSIG(status);
      run.exit_status = 128 + run.signal;
    }
    return run;
  } catch (...) {
    return run_failure(Kind::StartFailed, "cannot start " + quoted_program + ": out of memory");
  }
}

std::optional<std::filesystem::path> running_program() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !path.is_absolute()) return std::nullopt;
  return path;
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
  return out << "], output_limit: " << request.output_limit
             << ", time_limit: " << request.time_limit.count() << " ms}";
}

std::ostream& operator<<(std::ostream& out, const RunOutput& run) {
  return out << "RunOutput{exit_status: " << run.exit_status << ", signal: " << run.signal
             << ", output: " << text::quoted(run.output)
             << ", error_output: " << text::quoted(run.error_output) << '}';
}

std::ostream& operator<<(std::ostream& out, const RunError& error) {
  constexpr std::array names{"NotFound", "StartFailed", "TimedOut", "OutputTooLarge", "IoFailed"};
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
