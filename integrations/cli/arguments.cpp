#include "integrations/cli/arguments.hpp"

#include <algorithm>
#include <array>

#include "integrations/cli/listen.hpp"

namespace integrations::cli::arguments {
namespace {

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = {
      {"github", "board", {"PROJECT_ID"}, {}, "every row of a Projects board"},
      {"github",
       "recipients",
       {"PROJECT_ID"},
       {},
       "the board's recipient records (warnings on standard error)"},
      {"github", "field-id", {"PROJECT_ID", "NAME"}, {}, "the id of the board field called NAME"},
      {"github", "comments", {"OWNER/REPO", "ISSUE"}, {}, "the note comments of an issue"},
      {"shopify", "orders", {}, {"customer"}, "every order of the shop, or of one customer"},
      {"shopify", "tagged", {"TAG"}, {}, "the orders that carry TAG"},
      {"shopify", "fulfillments", {"ORDER_ID"}, {}, "the fulfilments of an order"},
      {"shopify", "returns", {"ORDER_ID"}, {}, "the returns of an order"},
      {"shopify", "tracking", {"RETURN_ID"}, {}, "the reverse deliveries of a return"},
      {"discord", "user", {"USER_ID"}, {}, "one Discord user"},
      {"discord", "find", {"GUILD_ID", "NAME"}, {}, "the guild member called NAME"},
      {"discord",
       "avatar",
       {"USER_ID", "HASH"},
       {},
       "download an avatar into the cache; prints its path"},
  };
  return table;
}

// Options that look like credentials are refused by name, with the reason.
constexpr std::array<std::string_view, 4> CREDENTIAL_OPTIONS = {"token", "access-token",
                                                                "bot-token", "password"};

// "2", "0.5", "90.25": whole and fractional seconds, at most a day.
std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  long long whole = 0;
  long long thousandths = 0;
  int fraction_digits = -1;
  for (const char character : text) {
    if (character == '.' && fraction_digits < 0) {
      fraction_digits = 0;
      continue;
    }
    if (character < '0' || character > '9') return std::nullopt;
    const int digit = character - '0';
    if (fraction_digits < 0) {
      whole = whole * 10 + digit;
      if (whole > 86400) return std::nullopt;
    } else if (fraction_digits < 3) {
      thousandths = thousandths * 10 + digit;
      ++fraction_digits;
    }
  }
  if (text == "." || text.ends_with('.') || text.starts_with('.')) return std::nullopt;
  while (fraction_digits > 0 && fraction_digits < 3) {
    thousandths *= 10;
    ++fraction_digits;
  }
  const std::chrono::milliseconds wait{whole * 1000 + thousandths};
  if (wait > std::chrono::hours(24)) return std::nullopt;
  return wait;
}

}  // namespace

std::span<const CommandSpec> commands() { return command_table(); }

std::expected<Invocation, UsageError> parse(std::span<const std::string_view> args) {
  Invocation invocation;
  std::vector<std::string_view> words;
  std::vector<std::pair<std::string, std::string>> options;
  bool options_ended = false;
  for (std::size_t index = 0; index < args.size(); ++index) {
    const std::string_view arg = args[index];
    if (options_ended || arg == "-" || !arg.starts_with("-")) {
      words.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      invocation.help = true;
      continue;
    }
    if (arg == "--pretty") {
      invocation.pretty = true;
      continue;
    }
    if (!arg.starts_with("--") || arg.size() == 2) {
      return std::unexpected(UsageError{"unknown option " + std::string(arg)});
    }
    std::string name(arg.substr(2));
    std::optional<std::string> value;
    if (const auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    if (std::ranges::find(CREDENTIAL_OPTIONS, name) != CREDENTIAL_OPTIONS.end()) {
      return std::unexpected(
          UsageError{"--" + name +
                     ": credentials are read from the environment only (SHOPIFY_ACCESS_TOKEN, "
                     "DISCORD_BOT_TOKEN; gh's own login for GitHub)"});
    }
    if (!value) {
      if (index + 1 >= args.size()) {
        return std::unexpected(UsageError{"--" + name + " needs a value"});
      }
      value = std::string(args[++index]);
    }
    options.emplace_back(std::move(name), std::move(*value));
  }

  if (words.size() < 2) {
    if (invocation.help) return invocation;
    return std::unexpected(UsageError{words.empty()
                                          ? "no service named: run with --help for the commands"
                                          : "no command named for " + std::string(words[0]) +
                                                ": run with --help for the commands"});
  }
  const auto& table = command_table();
  const auto found = std::ranges::find_if(table, [&](const CommandSpec& spec) {
    return spec.service == words[0] && spec.name == words[1];
  });
  if (found == table.end()) {
    return std::unexpected(UsageError{"unknown command " + std::string(words[0]) + " " +
                                      std::string(words[1]) +
                                      ": run with --help for the commands"});
  }
  invocation.command = &*found;
  for (auto& [name, value] : options) {
    if (name == "base-url") {
      invocation.base_url = std::move(value);
    } else if (name == "max-wait") {
      const auto wait = parse_seconds(value);
      if (!wait) {
        return std::unexpected(
            UsageError{"--max-wait takes a number of seconds from 0 to 86400, not " + value});
      }
      invocation.max_wait = *wait;
    } else if (std::ranges::find(found->options, name) != found->options.end()) {
      invocation.options[name] = std::move(value);
    } else {
      return std::unexpected(UsageError{"unknown option --" + name + " for " +
                                        std::string(found->service) + " " +
                                        std::string(found->name)});
    }
  }
  if (invocation.help) return invocation;
  const std::size_t given = words.size() - 2;
  if (given != found->operands.size()) {
    return std::unexpected(UsageError{std::string(found->service) + " " + std::string(found->name) +
                                      " takes " + std::to_string(found->operands.size()) +
                                      " operand(s), " + std::to_string(given) +
                                      " given: " + command_help(*found)});
  }
  for (std::size_t index = 2; index < words.size(); ++index) {
    invocation.operands.emplace_back(words[index]);
  }
  return invocation;
}

std::string command_help(const CommandSpec& command) {
  std::string line = "fenfold-integrations ";
  line += command.service;
  line += ' ';
  line += command.name;
  for (const std::string_view operand : command.operands) {
    line += ' ';
    line += operand;
  }
  for (const std::string_view option : command.options) {
    line += " [--";
    line += option;
    line += " VALUE]";
  }
  return line;
}

std::string help_text() {
  std::string text =
      "usage: fenfold-integrations [--pretty] [--base-url URL] [--max-wait SECONDS]\n"
      "                            SERVICE COMMAND OPERAND...\n"
      "\n"
      "Reads FENfold's data from GitHub (through gh), Shopify and Discord and prints one\n"
      "JSON object per record per line (--pretty: indented).\n"
      "\n"
      "options:\n"
      "  --pretty            indent each record\n"
      "  --base-url URL      send to URL instead of the service (https, or http to\n"
      "                      127.0.0.1, [::1] or localhost): Shopify's shop address,\n"
      "                      Discord's API and CDN (BASE/api/v10, BASE/cdn)\n"
      "  --max-wait SECONDS  the longest total wait for rate limits and retries\n"
      "                      (default 60); longer gives exit status 5\n"
      "\n"
      "commands:\n";
  for (const CommandSpec& command : command_table()) {
    std::string usage =
        "  " + command_help(command).substr(std::string_view("fenfold-integrations ").size());
    if (usage.size() < 46) usage.resize(46, ' ');
    text += usage + "  " + std::string(command.summary) + "\n";
  }
  text += listen::HELP_LINE;
  text +=
      "\n"
      "environment:\n"
      "  SHOPIFY_SHOP, SHOPIFY_ACCESS_TOKEN   the shop's name and Admin API token\n"
      "  DISCORD_BOT_TOKEN                    the bot's token\n"
      "  GitHub is reached through gh and its own login (gh auth login).\n"
      "\n"
      "exit status:\n"
      "  0 success, 1 other failure, 2 usage, 3 not authorised, 4 not found,\n"
      "  5 rate limit outlasted the wait budget, 6 service unreachable\n";
  return text;
}

}  // namespace integrations::cli::arguments
