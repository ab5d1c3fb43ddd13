// The Windows half of the platform layer: starting programs (CreateProcess
// with pipes and a job object), the executable's path and the user's
// application-data folder.
#include "integrations/core/internal/platform.hpp"

#include "integrations/core/internal/platform_process.hpp"
#include "integrations/core/internal/platform_windows.hpp"

// <windows.h> first: the other Windows headers build on its definitions.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <functional>
#include <memory>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "integrations/core/text.hpp"

namespace integrations::core::platform {

using namespace process;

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

// This process's environment as the request changes it (child_entries),
// as a sorted Unicode environment block. Names compare without regard to
// case, as Windows compares them.
std::wstring child_environment(const RunRequest& request) {
  std::vector<std::wstring> own;
  if (LPWCH block = GetEnvironmentStringsW(); block != nullptr) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      own.emplace_back(entry);
    }
    FreeEnvironmentStringsW(block);
  }
  std::vector<std::wstring> removed;
  for (const auto& name : request.unset_environment) removed.push_back(widen(name));
  std::vector<std::pair<std::wstring, std::wstring>> set;
  for (const auto& variable : request.environment) {
    set.emplace_back(widen(variable.name), widen(variable.value));
  }
  auto entries = child_entries(own, removed, set, same_name);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& left, const auto& right) {
    const auto left_name = entry_name(std::wstring_view(left));
    const auto right_name = entry_name(std::wstring_view(right));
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
    std::wstring environment = child_environment(request);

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
      const DWORD waited = WaitForMultipleObjects(
          count, events.data(), FALSE,
          static_cast<DWORD>(milliseconds_until(deadline, request.stop)));
      if (request.stop.stop_requested()) {
        end_child();
        return stopped(quoted_program);
      }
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
      const int left = milliseconds_until(deadline, request.stop);
      const DWORD waited = WaitForSingleObject(process.get(), static_cast<DWORD>(left));
      if (waited == WAIT_OBJECT_0) break;
      if (request.stop.stop_requested()) {
        end_child();
        return stopped(quoted_program);
      }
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

std::expected<UniqueFile, std::string> open_private_temp_file(const std::filesystem::path& folder,
                                                              TempFileForm /*form*/) {
  // A new name each try; CREATE_NEW never opens a file that is already there.
  // No sharing: no other handle (another process's included) can open it
  // while it is open, and the system deletes it when the last handle closes,
  // the process's end included.
  std::random_device device;
  DWORD error = ERROR_FILE_EXISTS;
  for (int tries = 0; tries < 16 && error == ERROR_FILE_EXISTS; ++tries) {
    const unsigned long long random =
        (static_cast<unsigned long long>(device()) << 32U) ^ device();
    const std::filesystem::path path =
        folder / (L"fenfold-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                  std::to_wstring(random) + L".tmp");
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      error = GetLastError();
      continue;
    }
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
    if (descriptor < 0) {
      CloseHandle(handle);
      return std::unexpected("cannot open a temporary file in " + folder.string());
    }
    std::FILE* file = _fdopen(descriptor, "w+b");
    if (file == nullptr) {
      _close(descriptor);
      return std::unexpected("cannot open a temporary file in " + folder.string());
    }
    return UniqueFile(file);
  }
  return std::unexpected("cannot create a temporary file in " + folder.string() +
                         " (system error " + std::to_string(error) + ")");
}

std::optional<std::filesystem::path> private_temp_folder() {
  // The user's own temporary folder (TMP, TEMP or the profile's).
  std::error_code failed;
  auto folder = std::filesystem::temp_directory_path(failed);
  if (failed) return std::nullopt;
  return folder;
}

void report_broken_pipes() noexcept {}

std::optional<std::filesystem::path> user_data_dir() {
  PWSTR folder = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder);
  std::optional<std::filesystem::path> path;
  if (SUCCEEDED(result) && folder != nullptr) path = std::filesystem::path(folder);
  CoTaskMemFree(folder);
  return path;
}

}  // namespace integrations::core::platform
