// The command line of fenfold-integrations: which read to run, on what, and
// how to print it.
//
//   fenfold-integrations [--pretty] [--base-url URL] [--max-wait SECONDS] SERVICE COMMAND
//   OPERAND... [--OPTION VALUE]
//
//   auto invocation = parse({"shopify", "orders", "--customer", "7"});
//   invocation->command->name          // "orders"
//   invocation->options.at("customer") // "7"
//
// Options may stand anywhere after the program name; "--name=value" and
// "--name value" are the same. "--" ends the options (an operand may then
// start with "-"). A command's name may be two words ("card show"). Flags
// ("--dry-run") take no value. "--help" (or "-h") anywhere asks for help: for
// the tool when no service is named, for a service's commands when no command
// is, else for that command. "--version" asks for the tool's version.
// Credentials are never accepted on the command line: they come from the
// environment only.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace integrations::cli::arguments {

// The exit statuses of the tool, also listed by --help.
enum class ExitCode : int {
  Ok = 0,
  Failure = 1,       // anything not listed below (a bad answer, a file that could not be written)
  Usage = 2,         // the command line is wrong
  Unauthorized = 3,  // a credential is missing, refused or lacks a permission
  NotFound = 4,      // what was asked for does not exist
  RateLimited = 5,   // the service's rate limit outlasted the wait budget
  Transport = 6,     // the service could not be reached or broke the connection
  OutcomeUnknown = 7,  // a write may or may not have been carried out: check before retrying
};

struct CommandSpec {
  std::string_view service;                // "github", "shopify", "discord"
  std::string_view name;                   // "board", or two words: "card show"
  std::vector<std::string_view> operands;  // placeholders, all required: {"PROJECT_ID"}
  std::vector<std::string_view> options;   // value options of this command: {"customer"}
  std::string_view summary;                // one line for --help
  // Placeholders of operands that may follow the required ones: {"FILE|-"}.
  std::vector<std::string_view> optional_operands{};
  // Options of this command that take no value: {"dry-run"}.
  std::vector<std::string_view> flags{};
};

// The services, in the order --help lists them.
[[nodiscard]] std::span<const std::string_view> services();

// The tool's version ("0.1.0").
[[nodiscard]] std::string_view version();

// Every command the tool knows, in the order --help lists them.
[[nodiscard]] std::span<const CommandSpec> commands();

struct Invocation {
  const CommandSpec* command = nullptr;  // absent (null) for help on the tool or a service
  std::vector<std::string> operands{};
  std::map<std::string, std::string> options{};
  std::set<std::string, std::less<>> flags{};
  bool pretty = false;
  bool help = false;
  bool version = false;
  // Help on one service's commands ("github --help").
  std::optional<std::string> help_service{};
  std::optional<std::string> base_url{};
  // --max-wait SECONDS: the longest the read may wait in all for rate limits
  // and retries before it gives up (exit status RateLimited).
  std::optional<std::chrono::milliseconds> max_wait{};
};

// What is wrong with a command line, as one line for standard error.
struct UsageError {
  std::string message;

  friend std::ostream& operator<<(std::ostream& out, const UsageError& error) {
    return out << error.message;
  }
};

[[nodiscard]] std::expected<Invocation, UsageError> parse(std::span<const std::string_view> args);

// The tool's help, one service's, or one command's usage line.
[[nodiscard]] std::string help_text();
[[nodiscard]] std::string service_help(std::string_view service);
[[nodiscard]] std::string command_help(const CommandSpec& command);

}  // namespace integrations::cli::arguments
