// Cases that exist only to exercise the runner: one passes, one fails.
#include <doctest/doctest.h>

TEST_CASE("runner_contract::tests::a_case_that_fails") {
  CHECK(1 + 1 == 3);
  FAIL("the first failure ends the case");
  CHECK(false);  // never reached
}

TEST_CASE("runner_contract::tests::a_case_that_passes") { CHECK(2 + 2 == 4); }
