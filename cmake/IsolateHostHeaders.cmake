# integrations_isolate_host_headers(<imported target> <folder>...)
#
# A header-only package found on the build machine for a cross-build names
# that machine's include directory (/usr/include), which also holds the build
# machine's C library and other headers; put on the cross-compiler's command
# line they would shadow the target's own. This links only the package's own
# header folders into the build tree and points the target there instead.
function(integrations_isolate_host_headers target)
  set(isolated "${CMAKE_BINARY_DIR}/host-headers/${target}")
  string(REPLACE "::" "/" isolated "${isolated}")
  get_target_property(include_dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  foreach(folder IN LISTS ARGN)
    set(found "")
    foreach(include_dir IN LISTS include_dirs)
      if(IS_DIRECTORY "${include_dir}/${folder}")
        set(found "${include_dir}/${folder}")
        break()
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "${target}: no folder '${folder}' in its include directories (${include_dirs})")
    endif()
    file(MAKE_DIRECTORY "${isolated}")
    file(CREATE_LINK "${found}" "${isolated}/${folder}" SYMBOLIC COPY_ON_ERROR)
  endforeach()
  set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${isolated}")
endfunction()
