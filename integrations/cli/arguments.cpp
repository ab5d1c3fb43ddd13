/*
 * Parses the tool's command line against one fixed table of commands, and builds every help text
 * from that same table. parse sorts all arguments into words and options in one pass, because
 * options may stand before the service is named. It then takes the service and the longest command
 * name the words spell, checks each option against that command, and counts the operands left
 * over. The table is a function-local static built on first use, so commands() and the CommandSpec
 * pointers in an Invocation stay valid for the rest of the program.
 */
#include "integrations/cli/arguments.hpp"

#include <algorithm>
#include <array>

#include "integrations/cli/listen.hpp"

namespace integrations::cli::arguments {
namespace {

// Built once on the first call and never changed, so the spans and pointers handed out from it
// never dangle. Its order is the order of --help and of commands(), and the tests read entry 4 as
// shopify orders, so an entry added above that one moves it.
const std::vector<CommandSpec>& command_table() {
  // Each entry fills CommandSpec's fields in order: service, name, required operands, value
  // options and summary, then optional operands and flags, which may be left out.
  static const std::vector<CommandSpec> table = {
      {"github", "board", {"PROJECT_ID"}, {}, "every row of a Projects board"},
      {"github",
       "recipients",
       {"PROJECT_ID"},
       {},
       "the board's recipient records (warnings on standard error)"},
      {"github", "field-id", {"PROJECT_ID", "NAME"}, {}, "the id of the board field called NAME"},
      {"github", "comments", {"OWNER/REPO", "ISSUE"}, {}, "the note comments of an issue"},
      {"shopify",
       "orders",
       {},
       {"customer", "api", "max-pages"},
       "every order of the shop, or of one customer (--api rest|graphql; --bulk: one bulk export)",
       {},
       {"bulk"}},
      {"shopify", "tagged", {"TAG"}, {"api"}, "the orders that carry TAG (--api rest|graphql)"},
      {"shopify",
       "fulfillments",
       {"ORDER_ID"},
       {"api"},
       "the fulfilments of an order (--api rest|graphql)"},
      {"shopify", "returns", {"ORDER_ID"}, {}, "the returns of an order"},
      {"shopify", "tracking", {"RETURN_ID"}, {}, "the reverse deliveries of a return"},
      {"discord", "user", {"USER_ID"}, {}, "one Discord user"},
      {"discord", "find", {"GUILD_ID", "NAME"}, {}, "the guild member called NAME"},
      {"discord",
       "avatar",
       {"USER_ID", "HASH"},
       {},
       "download an avatar into the cache; prints its path"},
      // Writes: each prints the request instead of sending it with --dry-run.
      {"github", "card show", {"OWNER/REPO", "ISSUE"}, {}, "the card held in an issue's body"},
      {"github",
       "card put",
       {"OWNER/REPO", "ISSUE"},
       {},
       "write a card (as card show prints it) as the issue's body",
       {"FILE|-"},
       {"dry-run"}},
      {"github",
       "product show",
       {"OWNER/REPO", "ISSUE"},
       {},
       "the product held in an issue's body"},
      {"github",
       "product put",
       {"OWNER/REPO", "ISSUE"},
       {},
       "write a product as the issue's body",
       {"FILE|-"},
       {"dry-run"}},
      {"github",
       "unit show",
       {"OWNER/REPO", "ISSUE"},
       {},
       "the product unit held in an issue's body"},
      {"github",
       "unit put",
       {"OWNER/REPO", "ISSUE"},
       {},
       "write a product unit as the issue's body",
       {"FILE|-"},
       {"dry-run"}},
      {"github",
       "note add",
       {"OWNER/REPO", "ISSUE"},
       {},
       "add a note comment (TEXT, or standard input)",
       {"TEXT|-"},
       {"dry-run"}},
      {"github",
       "avatar upload",
       {"OWNER/REPO", "USER_ID", "FILE"},
       {},
       "store a PNG file as the user's avatar",
       {},
       {"dry-run"}},
      {"github",
       "product-image upload",
       {"PRODUCT_ID", "FILE"},
       {},
       "store a JPEG file as the product's image",
       {},
       {"dry-run"}},
      {"github",
       "draft add",
       {"PROJECT_ID", "TITLE"},
       {},
       "add a draft item to a board; prints its id",
       {},
       {"dry-run"}},
  };
  return table;
}

// The known services. --help with one of them alone gives that service's help, and any other first
// word is an unknown service.
constexpr std::array<std::string_view, 3> SERVICES = {"github", "shopify", "discord"};

#ifndef INTEGRATIONS_TOOL_VERSION
// The version is set at build time by defining this macro; a build that does not define it reports
// "unknown".
#define INTEGRATIONS_TOOL_VERSION "unknown"
#endif

// The words of a command's name: "card show" -> {"card", "show"}.
std::vector<std::string_view> name_words(std::string_view name) {
  std::vector<std::string_view> words;
  // Each pass takes the text up to the next space; substr with npos takes the rest, which ends the
  // loop. An empty name gives no words.
  while (!name.empty()) {
    const auto space = name.find(' ');
    words.push_back(name.substr(0, space));
    if (space == std::string_view::npos) break;
    name.remove_prefix(space + 1);
  }
  return words;
}

// The command named by the words after the service, the longest name first;
// with how many words its name took.
std::pair<const CommandSpec*, std::size_t> find_command(std::span<const std::string_view> words) {
  const CommandSpec* best = nullptr;
  std::size_t best_size = 0;
  for (const CommandSpec& spec : command_table()) {
    // words[0] is the service, so words must not be empty; parse calls this only with a known
    // service and at least two words.
    if (spec.service != words[0]) continue;
    const auto parts = name_words(spec.name);
    // A name needs its own words plus the service, and a name no longer than the best so far is
    // skipped, so the longest match wins, and the earlier entry between equal lengths. For github
    // card show X Y, card show matches with 2 words; for github card alone nothing fits, since
    // card show needs three words.
    if (parts.size() + 1 > words.size() || parts.size() <= best_size) continue;
    if (std::ranges::equal(parts, words.subspan(1, parts.size()))) {
      best = &spec;
      best_size = parts.size();
    }
  }
  // With no match, best stays null and the size 0.
  return {best, best_size};
}

bool is_flag(std::string_view name) {
  // A name is a flag if any command lists it as one. The scan of the arguments meets options
  // before the command is known and must decide whether the next word is a value; parse checks
  // later that the chosen command takes that flag.
  return std::ranges::any_of(command_table(), [name](const CommandSpec& spec) {
    return std::ranges::find(spec.flags, name) != spec.flags.end();
  });
}

// Options that look like credentials are refused by name, with the reason.
constexpr std::array<std::string_view, 4> CREDENTIAL_OPTIONS = {"token", "access-token",
                                                                "bot-token", "password"};

// "2", "0.5", "90.25": whole and fractional seconds, at most a day.
std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text) {
  // The 16-character limit bounds the loop; a sign, an exponent or any other character is refused
  // inside it.
  if (text.empty() || text.size() > 16) return std::nullopt;
  long long whole = 0;
  long long thousandths = 0;
  // -1 until a dot is seen, then the number of fraction digits kept, at most 3.
  int fraction_digits = -1;
  for (const char character : text) {
    // Only the first dot starts the fraction; a second one falls through to the digit check and is
    // refused.
    if (character == '.' && fraction_digits < 0) {
      fraction_digits = 0;
      continue;
    }
    if (character < '0' || character > '9') return std::nullopt;
    const int digit = character - '0';
    if (fraction_digits < 0) {
      whole = whole * 10 + digit;
      // Checking after every digit keeps whole at most 86400, so it cannot overflow however many
      // digits follow.
      if (whole > 86400) return std::nullopt;
    } else if (fraction_digits < 3) {
      thousandths = thousandths * 10 + digit;
      ++fraction_digits;
    }
  }
  // A dot at either end is refused, so ".", ".5" and "5." are not numbers.
  if (text == "." || text.ends_with('.') || text.starts_with('.')) return std::nullopt;
  // Scales the kept digits to thousandths: "1.5" keeps 5, then 50, then 500, giving 1500 ms;
  // "0.25" gives 250 ms.
  while (fraction_digits > 0 && fraction_digits < 3) {
    thousandths *= 10;
    ++fraction_digits;
  }
  const std::chrono::milliseconds wait{whole * 1000 + thousandths};
  // The whole part may be 86400 by itself, so a fraction can still pass a day: "86400.5" is
  // 86400500 ms and is refused.
  if (wait > std::chrono::hours(24)) return std::nullopt;
  return wait;
}

}  // namespace

// Both spans view static storage, so they stay valid after the call returns.
std::span<const CommandSpec> commands() { return command_table(); }

std::span<const std::string_view> services() { return SERVICES; }

std::string_view version() { return INTEGRATIONS_TOOL_VERSION; }

std::expected<Invocation, UsageError> parse(std::span<const std::string_view> args) {
  Invocation invocation;
  std::vector<std::string_view> words;
  // Flags have no value.
  std::vector<std::pair<std::string, std::optional<std::string>>> options;
  // After a bare --, every argument is a word, even one that starts with - or spells --help.
  bool options_ended = false;
  for (std::size_t index = 0; index < args.size(); ++index) {
    const std::string_view arg = args[index];
    // A lone - is a word, so it can stand as the FILE|- or TEXT|- operand.
    if (options_ended || arg == "-" || !arg.starts_with("-")) {
      words.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    // --help, -h, --pretty and --version are taken wherever they stand and never join the option
    // list, so no command has to list them.
    if (arg == "--help" || arg == "-h") {
      invocation.help = true;
      continue;
    }
    if (arg == "--pretty") {
      invocation.pretty = true;
      continue;
    }
    if (arg == "--version") {
      invocation.version = true;
      continue;
    }
    // Any other single-dash argument, such as -x, is refused; a bare -- was handled above.
    if (!arg.starts_with("--") || arg.size() == 2) {
      return std::unexpected(UsageError{"unknown option " + std::string(arg)});
    }
    std::string name(arg.substr(2));
    std::optional<std::string> value;
    // Split at the first "=": "--customer=7" gives customer and 7, "--api=" gives api with an
    // empty value, and a value may itself hold "=".
    if (const auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    // Checked on the name alone before anything else, so the error never repeats the value,
    // whether it came after "=" or as the next argument.
    if (std::ranges::find(CREDENTIAL_OPTIONS, name) != CREDENTIAL_OPTIONS.end()) {
      return std::unexpected(
          UsageError{"--" + name +
                     ": credentials are read from the environment only (SHOPIFY_ACCESS_TOKEN, "
                     "DISCORD_BOT_TOKEN; gh's own login for GitHub)"});
    }
    // A flag never takes the next argument, so in draft add --dry-run PVT_1 the word PVT_1 stays
    // an operand.
    if (is_flag(name)) {
      if (value) return std::unexpected(UsageError{"--" + name + " takes no value"});
      options.emplace_back(std::move(name), std::nullopt);
      continue;
    }
    // Without "=", the next argument is the value whatever it looks like: --max-wait -1 gives the
    // value -1, which parse_seconds then refuses.
    if (!value) {
      if (index + 1 >= args.size()) {
        return std::unexpected(UsageError{"--" + name + " needs a value"});
      }
      value = std::string(args[++index]);
    }
    // Options are kept in order and checked only once the command is chosen below.
    options.emplace_back(std::move(name), std::move(*value));
  }

  // --version with no words returns before any option is checked.
  if (invocation.version && words.empty()) return invocation;
  const auto& known = SERVICES;
  // Help with a known service as the only word gives that service's help.
  if (invocation.help && words.size() == 1 && std::ranges::find(known, words[0]) != known.end()) {
    invocation.help_service = std::string(words[0]);
    return invocation;
  }
  // With fewer than two words: none with --help gives the tool's help; none alone, or one known
  // service, is an error; one unknown word falls through to the unknown-service error below.
  if (words.size() < 2) {
    if (invocation.help && words.empty()) return invocation;
    if (words.empty()) {
      return std::unexpected(UsageError{"no service named: run with --help for the commands"});
    }
    if (std::ranges::find(known, words[0]) != known.end()) {
      return std::unexpected(UsageError{"no command named for " + std::string(words[0]) +
                                        ": run with --help for the commands"});
    }
  }
  if (std::ranges::find(known, words[0]) == known.end()) {
    return std::unexpected(UsageError{"unknown service " + std::string(words[0]) +
                                      ": run with --help for the services"});
  }
  // Here words has at least two entries and words[0] is a known service, as find_command requires.
  const auto [found, name_size] = find_command(words);
  if (found == nullptr) {
    // Help whose words name no command, such as github card --help, falls back to the service's
    // help.
    if (invocation.help && std::ranges::find(known, words[0]) != known.end()) {
      invocation.help_service = std::string(words[0]);
      return invocation;
    }
    return std::unexpected(UsageError{"unknown command " + std::string(words[0]) + " " +
                                      std::string(words[1]) + ": run " + std::string(words[0]) +
                                      " --help for its commands"});
  }
  // The command is set even under --help or --version, so help on a command can show its usage
  // line.
  invocation.command = found;
  for (auto& [name, given] : options) {
    // Options stored without a value are flags; each must be one of this command's flags, and
    // repeats collapse in the set.
    if (!given) {
      if (std::ranges::find(found->flags, name) == found->flags.end()) {
        return std::unexpected(UsageError{"unknown option --" + name + " for " +
                                          std::string(found->service) + " " +
                                          std::string(found->name)});
      }
      invocation.flags.insert(name);
      continue;
    }
    std::string& value = *given;
    // --base-url and --max-wait are taken for every command; any other value option must be listed
    // by the command. A repeated option keeps its last value.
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
  // Help and version return before the operand count, so github board --help needs no PROJECT_ID;
  // the options above are still checked.
  if (invocation.help || invocation.version) return invocation;
  // Operands are the words after the service and the name's words: for github card put
  // octo/records 7 -, first is 3 and given is 3, within card put's 2 to 3.
  const std::size_t first = 1 + name_size;
  const std::size_t given = words.size() - first;
  const std::size_t least = found->operands.size();
  const std::size_t most = least + found->optional_operands.size();
  if (given < least || given > most) {
    // A command with no optional operands reads "takes 1"; card put reads "takes 2 to 3".
    const std::string count = least == most ? std::to_string(least)
                                            : std::to_string(least) + " to " + std::to_string(most);
    return std::unexpected(UsageError{std::string(found->service) + " " + std::string(found->name) +
                                      " takes " + count + " operand(s), " + std::to_string(given) +
                                      " given: " + command_help(*found)});
  }
  for (std::size_t index = first; index < words.size(); ++index) {
    invocation.operands.emplace_back(words[index]);
  }
  return invocation;
}

std::string command_help(const CommandSpec& command) {
  // Required operands bare, then optional ones in brackets, then value options, then flags, each
  // in table order: shopify orders gives "fenfold-integrations shopify orders [--customer VALUE]
  // [--api VALUE] [--max-pages VALUE] [--bulk]".
  std::string line = "fenfold-integrations ";
  line += command.service;
  line += ' ';
  line += command.name;
  for (const std::string_view operand : command.operands) {
    line += ' ';
    line += operand;
  }
  for (const std::string_view operand : command.optional_operands) {
    line += " [";
    line += operand;
    line += ']';
  }
  for (const std::string_view option : command.options) {
    line += " [--";
    line += option;
    line += " VALUE]";
  }
  for (const std::string_view flag : command.flags) {
    line += " [--";
    line += flag;
    line += ']';
  }
  return line;
}

namespace {

// "  github board PROJECT_ID        every row of a Projects board"
std::string command_line(const CommandSpec& command) {
  // Drops the program name and indents by two. A shorter line is padded to column 46; a longer one
  // ends there and the summary starts on the next line at that column, so summaries line up. "
  // github board PROJECT_ID" is 25 characters and gets 21 spaces.
  std::string usage =
      "  " + command_help(command).substr(std::string_view("fenfold-integrations ").size());
  if (usage.size() < 46) {
    usage.resize(46, ' ');
  } else {
    usage += "\n" + std::string(46, ' ');
  }
  return usage + "  " + std::string(command.summary) + "\n";
}

}  // namespace

std::string service_help(std::string_view service) {
  std::string text = "usage: fenfold-integrations " + std::string(service) +
                     " COMMAND OPERAND... [--OPTION...]\n\ncommands:\n";
  // Commands of other services are left out; the table's order is kept.
  for (const CommandSpec& command : command_table()) {
    if (command.service == service) text += command_line(command);
  }
  // In the table only github's commands take --dry-run, so only its help explains it.
  if (service == "github") {
    text +=
        "\n--dry-run prints each request a write would send (method, path, body) and sends\n"
        "nothing. A write GitHub did not confirm is reported with exit status 7: check\n"
        "the issue or file before trying again.\n";
  }
  text += "\nRun fenfold-integrations --help for the options and exit statuses.\n";
  return text;
}

std::string help_text() {
  std::string text =
      "usage: fenfold-integrations [--pretty] [--base-url URL] [--max-wait SECONDS]\n"
      "                            SERVICE COMMAND OPERAND...\n"
      "\n"
      "Reads FENfold's data from GitHub (through gh), Shopify and Discord and prints one\n"
      "JSON object per record per line (--pretty: indented); writes the records kept on\n"
      "GitHub (issue bodies, notes, images, board drafts).\n"
      "\n"
      "options:\n"
      "  --pretty            indent each record\n"
      "  --base-url URL      send to URL instead of the service (https, or http to\n"
      "                      127.0.0.1, [::1] or localhost): Shopify's shop address,\n"
      "                      Discord's API and CDN (BASE/api/v10, BASE/cdn)\n"
      "  --max-wait SECONDS  the longest total wait for rate limits and retries\n"
      "                      (default 60); longer gives exit status 5\n"
      "  --dry-run           (writes) print the request instead of sending it\n"
      "  --version           print the tool's version\n"
      "  SERVICE --help      that service's commands\n"
      "\n"
      "commands:\n";
  // Every command of every service in table order, then listen's own help line, which is kept
  // outside the table.
  for (const CommandSpec& command : command_table()) text += command_line(command);
  text += listen::HELP_LINE;
  // The statuses listed here must stay in step with ExitCode in arguments.hpp.
  text +=
      "\n"
      "environment:\n"
      "  SHOPIFY_SHOP, SHOPIFY_ACCESS_TOKEN   the shop's name and Admin API token\n"
      "  DISCORD_BOT_TOKEN                    the bot's token\n"
      "  GitHub is reached through gh and its own login (gh auth login).\n"
      "\n"
      "exit status:\n"
      "  0 success, 1 other failure, 2 usage, 3 not authorised, 4 not found,\n"
      "  5 rate limit outlasted the wait budget, 6 service unreachable,\n"
      "  7 a write's outcome is unknown: check before retrying\n";
  return text;
}

}  // namespace integrations::cli::arguments
