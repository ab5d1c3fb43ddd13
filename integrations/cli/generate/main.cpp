// Writes the tool's bash completion, zsh completion or manual page (from its
// command table) to a file; the build runs it.
//
//   fenfold-integrations-reference bash|zsh|man OUTPUT
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "integrations/cli/reference.hpp"

int main(int argc, char** argv) {
  namespace reference = integrations::cli::reference;
  if (argc != 3) {
    std::cerr << "usage: fenfold-integrations-reference bash|zsh|man OUTPUT\n";
    return 2;
  }
  const std::string_view kind = argv[1];
  std::string text;
  if (kind == "bash") {
    text = reference::bash_completion();
  } else if (kind == "zsh") {
    text = reference::zsh_completion();
  } else if (kind == "man") {
    text = reference::manual_page();
  } else {
    std::cerr << "fenfold-integrations-reference: unknown kind " << kind << '\n';
    return 2;
  }
  std::ofstream out(argv[2], std::ios::binary);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "fenfold-integrations-reference: cannot write " << argv[2] << '\n';
    return 1;
  }
  return 0;
}
