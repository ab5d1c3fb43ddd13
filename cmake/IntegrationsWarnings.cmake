# integrations_set_warnings(<target>)
#
# The warnings every target of the project is compiled with; errors when
# INTEGRATIONS_WARNINGS_AS_ERRORS is on.
function(integrations_set_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /utf-8 $<$<BOOL:${INTEGRATIONS_WARNINGS_AS_ERRORS}>:/WX>)
    return()
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
    -Wsign-conversion -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual
    $<$<BOOL:${INTEGRATIONS_WARNINGS_AS_ERRORS}>:-Werror>)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12 reports std::string concatenation inlined at -O2 as out of
    # bounds (a known false positive in its flow analysis); keep these as
    # warnings rather than errors. The sanitizer build checks bounds for real.
    target_compile_options(${target} PRIVATE -Wno-error=array-bounds -Wno-error=restrict
      -Wno-error=stringop-overflow)
  endif()
endfunction()
