// The POSIX console: arguments as given, whether standard error is a
// terminal, and SIGINT/SIGTERM turned into a stop request.
#include "integrations/core/internal/platform.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

namespace integrations::core::platform {

// No console setup is done here; bytes are written as they are.
void use_utf8_console() noexcept {}

std::vector<std::string> program_arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  // Index 0, the program name, is left out.
  for (int index = 1; index < argc; ++index) arguments.emplace_back(argv[index]);
  return arguments;
}

bool standard_error_is_terminal() noexcept { return ::isatty(STDERR_FILENO) == 1; }

// Blocked before the waiting thread starts, so that thread inherits the mask and sigwait receives
// the signals instead of their default action running.
void stop_on_interrupt(std::stop_source source, std::atomic<int>* received_signal) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([source = std::move(source), signals, received_signal]() mutable {
    int received = 0;
    for (int count = 0; ::sigwait(&signals, &received) == 0; ++count) {
      // A second signal ends the process at once with 128 plus its number, for example 130 for
      // SIGINT (2).
      if (count > 0) ::_exit(128 + received);
      if (received_signal != nullptr) received_signal->store(received);
      source.request_stop();
    }
  }).detach();
}


void open_missing_standard_descriptors() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    // Skipped when the descriptor is open, or when the check failed for a reason other than EBADF.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is taken: this one, the lower ones being open.
    const int opened = ::open("/dev/null", O_RDWR);
    // When open already returned this number, nothing more is needed.
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

// With both ignored, a write to a closed pipe or past the file size limit fails with an error
// instead of ending the process.
void report_write_failures() noexcept {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

OutputWrite write_standard_output(std::string_view bytes) noexcept {
  OutputWrite result;
  while (result.written < bytes.size()) {
    const ssize_t wrote = ::write(STDOUT_FILENO, bytes.data() + result.written, bytes.size() - result.written);
    if (wrote < 0 && errno == EINTR) continue;
    // On zero or an error, `complete` stays false and `written` holds what went out.
    if (wrote <= 0) return result;
    result.written += static_cast<std::size_t>(wrote);
  }
  result.complete = true;
  return result;
}

std::optional<std::uint64_t> standard_output_file_size() noexcept {
  struct stat status {};
  // Only a regular file has a size; a pipe or terminal gives nullopt.
  if (::fstat(STDOUT_FILENO, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

bool truncate_standard_output(std::uint64_t size) noexcept {
  const auto offset = static_cast<off_t>(size);
  // The offset is moved to the new end as well, so later writes continue there.
  return ::ftruncate(STDOUT_FILENO, offset) == 0 && ::lseek(STDOUT_FILENO, offset, SEEK_SET) == offset;
}

}  // namespace integrations::core::platform
