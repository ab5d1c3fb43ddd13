// The POSIX console: arguments as given, whether standard error is a
// terminal, and SIGINT/SIGTERM turned into a stop request.
#include "integrations/core/internal/platform.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>
#include <utility>
#include <vector>

namespace integrations::core::platform {

void use_utf8_console() noexcept {}

std::vector<std::string> program_arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int index = 1; index < argc; ++index) arguments.emplace_back(argv[index]);
  return arguments;
}

bool standard_error_is_terminal() noexcept { return ::isatty(STDERR_FILENO) == 1; }

void stop_on_interrupt(std::stop_source source, std::atomic<int>* received_signal) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([source = std::move(source), signals, received_signal]() mutable {
    int received = 0;
    for (int count = 0; ::sigwait(&signals, &received) == 0; ++count) {
      if (count > 0) ::_exit(128 + received);
      if (received_signal != nullptr) received_signal->store(received);
      source.request_stop();
    }
  }).detach();
}


}  // namespace integrations::core::platform
