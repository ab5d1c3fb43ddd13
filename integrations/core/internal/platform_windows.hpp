// The Windows pieces of the platform layer that its tests reach directly:
// quoting arguments into a command line, and the stream buffer that hands
// UTF-8 output to a console as UTF-16. Empty on other systems.
#pragma once

#ifdef _WIN32
#include <array>
#include <functional>
#include <streambuf>
#include <string>
#include <string_view>

namespace integrations::core::platform::windows {

// `text` (UTF-8) as UTF-16.
[[nodiscard]] std::wstring widen(std::string_view text);

// Appends `argument` to `line` (after a space unless `line` is empty), quoted
// so that the C runtime's command-line splitting gives it back unchanged
// (backslashes count only before a quotation mark).
void append_argument(std::wstring& line, const std::wstring& argument);

// A stream buffer that hands UTF-8 text to a Windows console as UTF-16.
// Writing the bytes themselves is not enough even with the console's code page
// set to UTF-8: the C runtime passes an unbuffered console one byte at a time,
// and a character split over two writes shows as two wrong ones. Only whole
// characters are converted; an incomplete sequence waits for the rest, and
// ill-formed bytes show as U+FFFD.
class Utf8ConsoleBuffer final : public std::streambuf {
 public:
  using Writer = std::function<bool(std::wstring_view)>;

  explicit Utf8ConsoleBuffer(Writer write);
  Utf8ConsoleBuffer(const Utf8ConsoleBuffer&) = delete;
  Utf8ConsoleBuffer& operator=(const Utf8ConsoleBuffer&) = delete;
  ~Utf8ConsoleBuffer() override;

 protected:
  int_type overflow(int_type character) override;
  int sync() override;

 private:
  // Writes the buffered whole characters (all bytes when `everything`) and
  // keeps the rest at the start of the buffer.
  bool write_out(bool everything);

  Writer write_;
  std::array<char, 1024> bytes_{};
};

}  // namespace integrations::core::platform::windows
#endif  // _WIN32
