# Install rules of the library: the archive, the public headers under
# include/integrations/..., the exported target integrations::integrations and
# a package config, so that another project can write
#
#   find_package(integrations CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE integrations::integrations)
#
# Headers under internal/ folders are not part of the file set and so are not
# installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(INTEGRATIONS_CONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/integrations")

install(TARGETS integrations EXPORT integrationsTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  FILE_SET HEADERS DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(EXPORT integrationsTargets
  NAMESPACE integrations::
  DESTINATION "${INTEGRATIONS_CONFIG_DIR}")

configure_package_config_file("${INTEGRATIONS_ROOT}/cmake/integrationsConfig.cmake.in"
  "${CMAKE_CURRENT_BINARY_DIR}/integrationsConfig.cmake"
  INSTALL_DESTINATION "${INTEGRATIONS_CONFIG_DIR}")
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/integrationsConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMinorVersion)
install(FILES
  "${CMAKE_CURRENT_BINARY_DIR}/integrationsConfig.cmake"
  "${CMAKE_CURRENT_BINARY_DIR}/integrationsConfigVersion.cmake"
  DESTINATION "${INTEGRATIONS_CONFIG_DIR}")
