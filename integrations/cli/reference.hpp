// The tool's command table as a bash completion script, a zsh completion
// function and a manual page (man(7) markup). The build writes them next to
// the executable and installs them with it:
//
//   share/bash-completion/completions/fenfold-integrations
//   share/zsh/site-functions/_fenfold-integrations
//   share/man/man1/fenfold-integrations.1
//
// Both completions offer the services, then each service's commands (the
// two words of "card show" one at a time), then on "-" the options the
// command takes; where no word fits (an operand) they fall back to file
// names. A value option's value is skipped when counting the words typed.
#pragma once

#include <string>

namespace integrations::cli::reference {

[[nodiscard]] std::string bash_completion();
[[nodiscard]] std::string zsh_completion();
[[nodiscard]] std::string manual_page();

}  // namespace integrations::cli::reference
