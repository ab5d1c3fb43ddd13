# integrations_add_header_check(<library>)
#
# Proves that every public header of <library> stands on its own: for each
# one a generated translation unit includes it first and alone, and all of
# them are compiled into an object library that is part of the default build.
function(integrations_add_header_check library)
  set(units)
  foreach(header IN LISTS INTEGRATIONS_PUBLIC_HEADERS)
    file(RELATIVE_PATH relative "${INTEGRATIONS_ROOT}" "${header}")
    string(MAKE_C_IDENTIFIER "${relative}" name)
    set(unit "${CMAKE_BINARY_DIR}/header-check/${name}.cpp")
    file(CONFIGURE OUTPUT "${unit}" CONTENT "#include \"${relative}\"\n")
    list(APPEND units "${unit}")
  endforeach()
  add_library(${library}_header_check OBJECT ${units})
  target_link_libraries(${library}_header_check PRIVATE ${library})
  integrations_set_warnings(${library}_header_check)
endfunction()
