// The unit-test runner behind every test executable of this repository.
//
// Command line: bare words are name filters (a case runs when its full name
// contains one of them as a plain substring); "--list" prints the full names
// of the selected cases, one per line, in run order; every other word that
// starts with "-" goes on to doctest. Cases run in ascending byte order of
// full name. Each outcome is printed by full name, failures with their
// messages, and the run ends with the line "Summary: N passed, N failed".
#pragma once

namespace integrations::tests {

// Runs the cases linked into this executable; the result is the exit status
// (zero only when every selected case passed).
int run(int argc, const char* const* argv);

}  // namespace integrations::tests
