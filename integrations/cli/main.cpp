// fenfold-integrations: reads FENfold's data from GitHub, Shopify and Discord
// and prints it as JSON lines (integrations/cli/tool.hpp does the work).
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/cli/tool.hpp"
#include "integrations/core/internal/platform.hpp"

int main(int argc, char** argv) {
  namespace platform = integrations::core::platform;
  // Before any file or socket is opened: 0, 1 and 2 are never handed out.
  platform::open_missing_standard_descriptors();
  // Before any thread starts: Ctrl-C becomes a stop request.
  std::stop_source stop;
  // The signal that asked for the stop: SIGTERM ends with 143, as a process
  // ended by it would, SIGINT (Ctrl-C) with 130.
  static std::atomic<int> interrupt{0};
  platform::stop_on_interrupt(stop, &interrupt);
  // `... | head -1`: a closed pipe is a write error the tool reports.
  platform::report_broken_pipes();
  platform::use_utf8_console();
  std::ios::sync_with_stdio(false);

  const std::vector<std::string> arguments = platform::program_arguments(argc, argv);
  const std::vector<std::string_view> args(arguments.begin(), arguments.end());
  integrations::cli::tool::Context context{
      .environment = [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
      .out = std::cout,
      .err = std::cerr,
      .progress = platform::standard_error_is_terminal(),
      .stop = stop.get_token()};
  int status = integrations::cli::tool::run(args, context);
  if (status == integrations::cli::tool::INTERRUPTED && interrupt.load() == SIGTERM) {
    status = 128 + SIGTERM;
  }
  std::cout.flush();
  return std::cout.good() ? status : (status == 0 ? 1 : status);
}
