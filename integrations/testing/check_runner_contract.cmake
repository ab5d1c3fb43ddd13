# Runs the runner-contract executable and checks what the runner promises:
# the failing case ends alone, the passing one is still reported, the summary
# counts both, --list and name filters select by plain substring, and the exit
# status tells failure from success.
function(run_cases)
  execute_process(COMMAND ${EMULATOR} ${RUNNER} ${ARGN}
    OUTPUT_VARIABLE out ERROR_VARIABLE errors RESULT_VARIABLE result)
  string(REPLACE "\r\n" "\n" out "${out}")
  set(output "${out}" PARENT_SCOPE)
  set(status "${result}" PARENT_SCOPE)
endfunction()

function(fail message)
  message(FATAL_ERROR "${message}\n--- output ---\n${output}")
endfunction()

run_cases()
if(status EQUAL 0)
  fail("a run with a failing case must exit non-zero")
endif()
string(FIND "${output}" "[failed] runner_contract::tests::a_case_that_fails\n" failed_at)
string(FIND "${output}" "[passed] runner_contract::tests::a_case_that_passes\n" passed_at)
if(failed_at EQUAL -1 OR passed_at EQUAL -1)
  fail("both cases must be reported, the failing one as failed, the other as passed")
endif()
if(NOT failed_at LESS passed_at)
  fail("cases must run in ascending order of full name")
endif()
string(FIND "${output}" "the first failure ends the case" message_at)
if(message_at EQUAL -1)
  fail("the failure message must be reported")
endif()
string(FIND "${output}" "( false )" unreached_at)
if(NOT unreached_at EQUAL -1)
  fail("a failed requirement must end its case")
endif()
if(NOT output MATCHES "\nSummary: 1 passed, 1 failed\n$")
  fail("the run must end with the line 'Summary: 1 passed, 1 failed'")
endif()

run_cases(--list)
if(NOT status EQUAL 0 OR NOT output STREQUAL
   "runner_contract::tests::a_case_that_fails\nrunner_contract::tests::a_case_that_passes\n")
  fail("--list must print the full names only, in run order")
endif()

run_cases(passes)
if(NOT status EQUAL 0 OR NOT output STREQUAL
   "[passed] runner_contract::tests::a_case_that_passes\nSummary: 1 passed, 0 failed\n")
  fail("a name filter must select by plain substring, and a passing run must exit zero")
endif()

run_cases(no_such_case)
if(NOT output STREQUAL "Summary: 0 passed, 0 failed\n")
  fail("a filter that matches nothing must run nothing")
endif()
