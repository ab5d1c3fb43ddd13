/*
 * Entry point of the test executable: passes the command line to run().
 */
#include "integrations/testing/runner.hpp"

int main(int argc, char** argv) { return integrations::tests::run(argc, argv); }
