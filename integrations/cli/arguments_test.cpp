/*
 * Checks parse, the help texts and command_help against the real command table, calling parse
 * through parse_words. Each case gives an argument list and checks either the chosen command with
 * its operands, options and flags, or that the error message holds a given phrase.
 */
#include "integrations/cli/arguments.hpp"

#include <initializer_list>
#include <string>
#include <vector>

#include "integrations/testing/test_support.hpp"

namespace integrations::cli::arguments::tests {

// parse takes a span, so the brace list is copied into a vector first; the Invocation keeps
// strings and a table pointer, nothing that views this vector.
std::expected<Invocation, UsageError> parse_words(std::initializer_list<std::string_view> words) {
  const std::vector<std::string_view> args(words);
  return parse(args);
}

TEST_CASE("cli::arguments::tests::command_lines_select_a_command_with_its_operands") {
  auto orders = parse_words({"--pretty", "shopify", "orders", "--customer=7"});
  REQUIRE_VALUE(orders, "a valid command line");
  REQUIRE(orders->command != nullptr);
  CHECK(orders->command->name == "orders");
  CHECK(orders->pretty);
  CHECK(orders->options == std::map<std::string, std::string>{{"customer", "7"}});

  // --base-url stands before the operand 1, and -ann after -- is an operand, not an option.
  auto find =
      parse_words({"discord", "find", "--base-url", "http://127.0.0.1:9/", "1", "--", "-ann"});
  REQUIRE(find.has_value());
  CHECK(find->operands == std::vector<std::string>{"1", "-ann"});
  CHECK(find->base_url == std::optional<std::string>("http://127.0.0.1:9/"));

  using std::chrono::milliseconds;
  // "3.0009" checks that digits past the third after the dot are dropped, and "86400" that exactly
  // a day is allowed.
  const std::pair<std::string_view, milliseconds> waits[] = {
      {"0", milliseconds(0)},         {"2", milliseconds(2000)},
      {"0.25", milliseconds(250)},    {"1.5", milliseconds(1500)},
      {"3.0009", milliseconds(3000)}, {"86400", milliseconds(86'400'000)}};
  for (const auto& [text, wait] : waits) {
    CAPTURE(text);
    const auto parsed = parse_words({"shopify", "orders", "--max-wait", text});
    REQUIRE(parsed.has_value());
    CHECK(parsed->max_wait == wait);
  }

  // Help on a full command keeps the command, though its PROJECT_ID operand is missing.
  auto help = parse_words({"github", "board", "--help"});
  REQUIRE(help.has_value());
  CHECK(help->help);
  CHECK(help->command->name == "board");
  // --help alone gives the tool's help with no command.
  CHECK(parse_words({"--help"})->command == nullptr);
}

TEST_CASE("cli::arguments::tests::wrong_command_lines_say_what_is_wrong") {
  // In github board P --customer 7, customer is no flag of any command, so it takes 7 during the
  // scan and is refused only once github board is known; --max-wait -1 reaches parse_seconds as a
  // value and fails there.
  const struct {
    std::initializer_list<std::string_view> words;
    std::string_view message_part;
  } cases[] = {
      {{}, "no service named"},
      {{"shopify"}, "no command named for shopify"},
      {{"shopify", "customers"}, "unknown command shopify customers"},
      {{"github", "board"}, "takes 1 operand(s), 0 given"},
      {{"github", "board", "a", "b"}, "takes 1 operand(s), 2 given"},
      {{"github", "board", "P", "--customer", "7"}, "unknown option --customer for github board"},
      {{"shopify", "orders", "--customer"}, "--customer needs a value"},
      {{"-x", "shopify", "orders"}, "unknown option -x"},
      // Secrets never travel on a command line, where other users can read them.
      {{"shopify", "orders", "--token", "shpat_secret"}, "from the environment only"},
      {{"discord", "user", "1", "--bot-token=abc"}, "from the environment only"},
      {{"shopify", "orders", "--max-wait", "-1"}, "--max-wait takes a number of seconds"},
      {{"shopify", "orders", "--max-wait=1e3"}, "--max-wait takes a number of seconds"},
      {{"shopify", "orders", "--max-wait=86401"}, "--max-wait takes a number of seconds"},
      {{"shopify", "orders", "--max-wait=."}, "--max-wait takes a number of seconds"},
  };
  for (const auto& [words, message_part] : cases) {
    const auto result = parse_words(words);
    REQUIRE_FALSE(result.has_value());
    CAPTURE(result.error().message);
    CHECK(result.error().message.find(message_part) != std::string::npos);
    // No message may hold the secret value, since the credential check reports the option's name
    // alone.
    CHECK(result.error().message.find("shpat_secret") == std::string::npos);
  }
}

TEST_CASE("cli::arguments::tests::help_lists_every_command_and_the_exit_statuses") {
  const std::string help = help_text();
  for (const CommandSpec& command : commands()) {
    CHECK(help.find(std::string(command.service) + " " + std::string(command.name)) !=
          std::string::npos);
  }
  CHECK(help.find("3 not authorised") != std::string::npos);
  // Entry 4 of the table is shopify orders; its line lists the value options, then the flag, in
  // table order.
  CHECK(command_help(commands()[4]) ==
        "fenfold-integrations shopify orders [--customer VALUE] [--api VALUE] [--max-pages VALUE] [--bulk]");
}

TEST_CASE("cli::arguments::tests::bulk_is_a_flag_of_orders_only") {
  // --bulk takes no value, so --customer still takes 7; options is a sorted map, so api comes
  // first in the expected value.
  const auto bulk =
      parse_words({"shopify", "orders", "--bulk", "--customer", "7", "--api=graphql"});
  REQUIRE_VALUE(bulk, "a bulk export");
  CHECK(bulk->options == std::map<std::string, std::string>{{"api", "graphql"}, {"customer", "7"}});
  CHECK(bulk->flags.contains("bulk"));
  const auto tagged = parse_words({"shopify", "tagged", "x", "--bulk"});
  // --bulk passes the scan because orders lists it as a flag, and is refused only once the command
  // turns out to be tagged.
  REQUIRE_ERROR(tagged, "--bulk is for orders");
  CHECK(tagged.error().message == "unknown option --bulk for shopify tagged");
}

TEST_CASE("cli::arguments::tests::two_word_commands_optional_operands_flags_and_version") {
  // Options may stand between a command's two words: taking --dry-run out leaves github card put,
  // and the lone - is the optional third operand.
  auto put = parse_words({"github", "card", "--dry-run", "put", "octo/records", "7", "-"});
  REQUIRE_VALUE(put, "a write with its input from standard input");
  REQUIRE(put->command != nullptr);
  CHECK(put->command->name == "card put");
  CHECK(put->operands == std::vector<std::string>{"octo/records", "7", "-"});
  CHECK(put->flags.contains("dry-run"));

  auto from_input = parse_words({"github", "note", "add", "octo/records", "7"});
  REQUIRE_VALUE(from_input, "the optional operand left out");
  CHECK(from_input->operands.size() == 2);
  CHECK(from_input->flags.empty());
  // A flag takes no value: the word after it stays an operand.
  auto draft = parse_words({"github", "draft", "add", "--dry-run", "PVT_1", "Title"});
  REQUIRE_VALUE(draft, "a flag before operands");
  CHECK(draft->operands == std::vector<std::string>{"PVT_1", "Title"});

  CHECK(parse_words({"--version"})->version);
  // A known service alone with --help gives that service's help and no command.
  auto service = parse_words({"github", "--help"});
  REQUIRE_VALUE(service, "help on a service");
  CHECK(service->command == nullptr);
  CHECK(service->help_service == std::optional<std::string>("github"));
  // A service's help lists its commands only.
  const std::string github = service_help("github");
  CHECK(github.find("card put OWNER/REPO ISSUE [FILE|-] [--dry-run]") != std::string::npos);
  CHECK(github.find("shopify") == std::string::npos);
  // card names no command by itself, so its help falls back to the service.
  CHECK(parse_words({"github", "card", "--help"})->help_service ==
        std::optional<std::string>("github"));
  auto command = parse_words({"github", "card", "show", "--help"});
  REQUIRE_VALUE(command, "help on a two-word command");
  CHECK(command->command->name == "card show");

  // github card put takes three words, so 4 or 1 operands fall outside 2 to 3; github card names
  // no command and has no --help to fall back on.
  const struct {
    std::initializer_list<std::string_view> words;
    std::string_view message_part;
  } wrong[] = {
      {{"github", "card", "put", "octo/records", "7", "a", "b"},
       "takes 2 to 3 operand(s), 4 given"},
      {{"github", "card", "put", "octo/records"}, "takes 2 to 3 operand(s), 1 given"},
      {{"github", "card"}, "unknown command github card"},
      {{"github", "board", "PVT_1", "--dry-run"}, "unknown option --dry-run for github board"},
      {{"github", "note", "add", "o/r", "7", "--dry-run=yes"}, "--dry-run takes no value"},
      {{"nope", "x"}, "unknown service nope"},
  };
  for (const auto& [words, message_part] : wrong) {
    const auto result = parse_words(words);
    REQUIRE_FALSE(result.has_value());
    CAPTURE(result.error().message);
    CHECK(result.error().message.find(message_part) != std::string::npos);
  }
}

}  // namespace integrations::cli::arguments::tests
