// The Windows console: UTF-8 output shown as UTF-8, the program's
// arguments from the wide command line, and Ctrl-C turned into a stop
// request.
#include "integrations/core/internal/platform.hpp"

#include "integrations/core/internal/platform_windows.hpp"

// <windows.h> first: the other Windows headers build on its definitions.
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <functional>
#include <iostream>
#include <memory>
#include <streambuf>
#include <utility>
#include <vector>

namespace integrations::core::platform {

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

void stop_on_interrupt(std::stop_source source, std::atomic<int>* /*received*/) {
  interrupt_target() = std::move(source);
  SetConsoleCtrlHandler(on_console_control, TRUE);
}


// Sockets are handles of their own on Windows, never C runtime descriptors,
// so a missing standard handle cannot be taken by one; it is still given the
// null device, so that writes to it succeed as they do elsewhere.
void open_missing_standard_descriptors() noexcept {
  for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE handle = GetStdHandle(which);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) continue;
    const HANDLE null_device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (null_device != INVALID_HANDLE_VALUE) SetStdHandle(which, null_device);
  }
}

void report_write_failures() noexcept {}

OutputWrite write_standard_output(std::string_view bytes) noexcept {
  OutputWrite result;
  const HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return result;
  while (result.written < bytes.size()) {
    const std::size_t left = bytes.size() - result.written;
    DWORD wrote = 0;
    if (!WriteFile(handle, bytes.data() + result.written, static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30)),
                   &wrote, nullptr) ||
        wrote == 0) {
      return result;
    }
    result.written += wrote;
  }
  result.complete = true;
  return result;
}

std::optional<std::uint64_t> standard_output_file_size() noexcept {
  const HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK) {
    return std::nullopt;
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle, &size)) return std::nullopt;
  return static_cast<std::uint64_t>(size.QuadPart);
}

bool truncate_standard_output(std::uint64_t size) noexcept {
  const HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
  LARGE_INTEGER position{};
  position.QuadPart = static_cast<LONGLONG>(size);
  return SetFilePointerEx(handle, position, nullptr, FILE_BEGIN) && SetEndOfFile(handle);
}

}  // namespace integrations::core::platform
