/*
 * Builds shell completion scripts for bash and zsh, and a manual page, from the command table in
 * arguments. words() walks every command once and fills two maps keyed by the words typed so far:
 * the words that may come next, and the options a whole command takes. Both completion generators
 * turn each map entry into one case arm of a shell script. The manual page lists each service's
 * commands with the usage and summary from the same table, then fixed sections on options,
 * environment and exit statuses. Any text taken from the table passes through roff first.
 */
#include "integrations/cli/reference.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "integrations/cli/arguments.hpp"

namespace integrations::cli::reference {
namespace {

using arguments::CommandSpec;

// Options every command takes, and the value options of all commands.
const std::vector<std::string_view> COMMON_OPTIONS = {"--help", "--pretty", "--base-url",
                                                      "--max-wait", "--version"};
// listen is not in the command table, so its options are listed here and added by hand in words().
const std::vector<std::string_view> LISTEN_OPTIONS = {"--help", "--address", "--port"};

// What may follow the words typed so far: "" -> the services, "github" ->
// its commands' first words, "github card" -> "show put"; and for each
// whole command, its options.
struct Words {
  // Keyed by the words typed so far, "" for none. For example, service "github" with name "card
  // show" adds "card" under "github" and "show" under "github card".
  std::map<std::string, std::set<std::string>> next;
  // Keyed by a whole command path such as "github card show". Each list holds the common options,
  // then the command's value options, then its flags, all with "--" added.
  std::map<std::string, std::vector<std::string>> options;
  // Options that take a value, so the scripts skip the word after them. words() adds each
  // command's value options to these four.
  std::set<std::string> value_options{"--base-url", "--max-wait", "--address", "--port"};
};

Words words() {
  Words made;
  // The top level offers every service plus listen, which the table does not hold.
  for (const std::string_view service : arguments::services()) made.next[""].insert(std::string(service));
  made.next[""].insert("listen");
  for (const CommandSpec& command : arguments::commands()) {
    std::string path(command.service);
    std::string_view name = command.name;
    // Splits the name at each space, recording each word under the path so far. path ends as the
    // service plus the whole name, the key the options map uses.
    while (!name.empty()) {
      const auto space = name.find(' ');
      const std::string word(name.substr(0, space));
      made.next[path].insert(word);
      path += " " + word;
      // Without this break, remove_prefix(npos + 1) would remove nothing, since npos + 1 wraps to
      // 0, and the loop would never end.
      if (space == std::string_view::npos) break;
      name.remove_prefix(space + 1);
    }
    std::vector<std::string> options(COMMON_OPTIONS.begin(), COMMON_OPTIONS.end());
    for (const std::string_view option : command.options) {
      options.push_back("--" + std::string(option));
      made.value_options.insert("--" + std::string(option));
    }
    for (const std::string_view flag : command.flags) options.push_back("--" + std::string(flag));
    // Assignment replaces the list, so a path met twice keeps the options of the later command.
    made.options[path] = std::move(options);
  }
  made.options["listen"] = std::vector<std::string>(LISTEN_OPTIONS.begin(), LISTEN_OPTIONS.end());
  return made;
}

// Used with vectors and with sets of words; a set gives its words sorted and without duplicates.
template <typename Texts>
// The texts separated by single spaces.
std::string joined(const Texts& texts) {
  std::string line;
  for (const auto& text : texts) {
    if (!line.empty()) line += ' ';
    line += text;
  }
  return line;
}

// `text` for man(7): backslashes and hyphens escaped.
std::string roff(std::string_view text) {
  // In man(7), "\e" prints a backslash and "\-" a plain minus rather than a hyphen. A line
  // starting with a dot or an apostrophe would be read as a request, so the zero-width "\&" goes
  // in front.
  std::string escaped;
  for (const char character : text) {
    if (character == '\\') {
      escaped += "\\e";
    } else if (character == '-') {
      escaped += "\\-";
    } else {
      escaped += character;
    }
  }
  if (escaped.starts_with('.') || escaped.starts_with('\'')) escaped.insert(0, "\\&");
  return escaped;
}

}  // namespace

// The generated bash function walks the words before the cursor, skipping options and the word
// after any value option, and joins the rest into $typed. If the current word starts with "-" it
// takes candidates from the options arms; otherwise it takes them from the next-word arms. compgen
// then keeps those that start with the current word.
std::string bash_completion() {
  const Words table = words();
  std::string script;
  script +=
      "# bash completion for fenfold-integrations (generated from its command table)\n"
      "_fenfold_integrations() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]}\n"
      "  local typed='' i\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    case ${COMP_WORDS[i]} in\n";
  std::string values;
  // The pattern looks like "--address|--base-url|..." in sorted order. It comes before the "-*"
  // arm so that the word after a value option is skipped rather than counted as a typed word.
  for (const auto& option : table.value_options) values += (values.empty() ? "" : "|") + option;
  script += "      " + values + ") ((i++)) ;;\n";
  script +=
      "      -*) ;;\n"
      "      *) typed+=${typed:+ }${COMP_WORDS[i]} ;;\n"
      "    esac\n"
      "  done\n"
      "  local candidates=''\n"
      "  if [[ $cur == -* ]]; then\n"
      "    case $typed in\n";
  for (const auto& [path, options] : table.options) {
    // Single quotes make the spaces in a path match literally. For example, typed "github card
    // show" with cur "--" offers exactly that command's options.
    script += "      '" + path + "') candidates='" + joined(options) + "' ;;\n";
  }
  // Typed words that match no whole command, such as none yet or only a service, still get the
  // common options.
  script +=
      "      *) candidates='" + joined(COMMON_OPTIONS) + "' ;;\n"
      "    esac\n"
      "  else\n"
      "    case $typed in\n";
  for (const auto& [path, next] : table.next) {
    // No arm matches a whole command followed by operands, so candidates stays empty and "-o
    // default" falls back to file names.
    script += "      '" + path + "') candidates='" + joined(next) + "' ;;\n";
  }
  script +=
      "    esac\n"
      "  fi\n"
      "  # No word fits an operand: bash offers file names (-o default).\n"
      "  COMPREPLY=($(compgen -W \"$candidates\" -- \"$cur\"))\n"
      "}\n"
      "complete -o default -F _fenfold_integrations fenfold-integrations\n";
  return script;
}

// zsh's words array is 1-based, with the program at words[1], so the scan starts at 2 and stops
// before CURRENT, the word being completed. The arms are the same as for bash, with candidates as
// an array.
std::string zsh_completion() {
  const Words table = words();
  std::string values;
  for (const auto& option : table.value_options) values += (values.empty() ? "" : "|") + option;
  std::string script =
      "#compdef fenfold-integrations\n"
      "# zsh completion for fenfold-integrations (generated from its command table)\n"
      "local typed='' i\n"
      "local -a candidates\n"
      "for ((i = 2; i < CURRENT; i++)); do\n"
      "  case ${words[i]} in\n"
      "    " + values + ") ((i++)) ;;\n"
      "    -*) ;;\n"
      "    *) typed+=${typed:+ }${words[i]} ;;\n"
      "  esac\n"
      "done\n"
      "if [[ ${words[CURRENT]} == -* ]]; then\n"
      "  case $typed in\n";
  for (const auto& [path, options] : table.options) {
    script += "    '" + path + "') candidates=(" + joined(options) + ") ;;\n";
  }
  script +=
      "    *) candidates=(" + joined(COMMON_OPTIONS) + ") ;;\n"
      "  esac\n"
      "else\n"
      "  case $typed in\n";
  for (const auto& [path, next] : table.next) {
    script += "    '" + path + "') candidates=(" + joined(next) + ") ;;\n";
  }
  // An empty candidate array means no word fits, so zsh completes file names instead.
  script +=
      "  esac\n"
      "fi\n"
      "if (( ${#candidates} )); then\n"
      "  compadd -- $candidates\n"
      "else\n"
      "  _files\n"
      "fi\n";
  return script;
}

// The version comes from arguments, so it is escaped; the header's third field is left empty.
std::string manual_page() {
  std::string page = ".TH FENFOLD\\-INTEGRATIONS 1 \"\" \"fenfold\\-integrations " +
                     roff(arguments::version()) + "\" \"User Commands\"\n";
  page +=
      ".nh\n"
      ".ad l\n"
      ".SH NAME\n"
      "fenfold\\-integrations \\- read and write FENfold's data on GitHub, Shopify and Discord\n"
      ".SH SYNOPSIS\n"
      ".B fenfold\\-integrations\n"
      "[\\fB\\-\\-pretty\\fR] [\\fB\\-\\-base\\-url\\fR \\fIURL\\fR] "
      "[\\fB\\-\\-max\\-wait\\fR \\fISECONDS\\fR]\n"
      "\\fISERVICE\\fR \\fICOMMAND\\fR [\\fIOPERAND\\fR...]\n"
      ".br\n"
      ".B fenfold\\-integrations\n"
      "\\fISERVICE\\fR [\\fICOMMAND\\fR] \\fB\\-\\-help\\fR\n"
      ".br\n"
      ".B fenfold\\-integrations \\-\\-version\n"
      ".SH DESCRIPTION\n"
      "Reads FENfold's data from GitHub (through \\fBgh\\fR), Shopify and Discord and prints "
      "one JSON object per record per line; writes the records kept on GitHub.\n"
      "Options may stand anywhere after the program name; \\fB\\-\\-\\fR ends them.\n"
      "Credentials are read from the environment only.\n"
      ".SH COMMANDS\n";
  // Services come in the order arguments::services() gives, and each service's commands in table
  // order. A command whose service is not in that list is not printed.
  for (const std::string_view service : arguments::services()) {
    page += ".SS " + std::string(service) + "\n";
    for (const CommandSpec& command : arguments::commands()) {
      if (command.service != service) continue;
      // The usage line from command_help is taken to begin with the program's name and a space.
      // That prefix is cut so the entry begins with the service.
      const std::string usage = arguments::command_help(command).substr(
          std::string_view("fenfold-integrations ").size());
      page += ".TP\n.B " + roff(usage) + "\n" + roff(command.summary) + "\n";
    }
  }
  // The listen entry, options, environment and exit statuses are fixed text, written already
  // escaped. Unlike the commands, they are not generated from the table, so changes to them are
  // made here.
  page +=
      ".SS listen\n"
      ".TP\n"
      ".B listen [\\-\\-address ADDR] [\\-\\-port N]\n"
      "receive Shopify and GitHub webhooks (\\fBlisten \\-\\-help\\fR)\n"
      ".SH OPTIONS\n"
      ".TP\n.B \\-\\-pretty\nindent each record\n"
      ".TP\n.BI \\-\\-base\\-url \" URL\"\n"
      "send to URL instead of the service (https, or http to 127.0.0.1, [::1] or localhost)\n"
      ".TP\n.BI \\-\\-max\\-wait \" SECONDS\"\n"
      "the longest total wait for rate limits and retries (default 60)\n"
      ".TP\n.B \\-\\-dry\\-run\n"
      "(writes) print each request the write would send (method, path, body) and send nothing\n"
      ".TP\n.B \\-\\-help\nthe tool's, a service's or a command's help\n"
      ".TP\n.B \\-\\-version\nthe tool's version\n"
      ".SH ENVIRONMENT\n"
      ".TP\n.B SHOPIFY_SHOP\n"
      "the shop's name: NAME, NAME.myshopify.com or https://NAME.myshopify.com/\n"
      ".TP\n.B SHOPIFY_ACCESS_TOKEN\nthe shop's Admin API access token\n"
      ".TP\n.B DISCORD_BOT_TOKEN\nthe bot's token\n"
      ".PP\nGitHub is reached through \\fBgh\\fR and its own login (\\fBgh auth login\\fR).\n"
      ".SH EXIT STATUS\n"
      ".TP\n.B 0\nsuccess\n"
      ".TP\n.B 1\nanother failure\n"
      ".TP\n.B 2\nthe command line, or a write's input, is wrong\n"
      ".TP\n.B 3\nnot authorised\n"
      ".TP\n.B 4\nnot found\n"
      ".TP\n.B 5\nthe rate limit outlasted the wait budget\n"
      ".TP\n.B 6\nthe service could not be reached\n"
      ".TP\n.B 7\na write's outcome is unknown (no answer after it was sent): check before "
      "retrying\n"
      ".TP\n.B 130\ninterrupted\n";
  return page;
}

}  // namespace integrations::cli::reference
