# Install rules: the shared library, its public headers under include/zamu_bilta/, and a CMake
# package (zamu_bilta-config.cmake, version file, target zamu_bilta::zamu_bilta). Off Android the
# stand-ins the library links or loads go to <libdir>/zamu_bilta/, where its run path finds them.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZB_INSTALL_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/zamu_bilta")
target_include_directories(zamu_bilta INTERFACE
  "$<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>"
  "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/zamu_bilta>")

install(TARGETS zamu_bilta EXPORT zamu_bilta_targets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(FILES
  "${CMAKE_SOURCE_DIR}/include/zamu_bilta.h" "${CMAKE_SOURCE_DIR}/include/vimage.h"
  "${CMAKE_SOURCE_DIR}/include/torv.h" "${CMAKE_SOURCE_DIR}/include/torvlab.h"
  "${CMAKE_SOURCE_DIR}/include/face_outlines.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/zamu_bilta")
install(EXPORT zamu_bilta_targets NAMESPACE zamu_bilta:: FILE zamu_bilta-targets.cmake
  DESTINATION "${ZB_INSTALL_CMAKE_DIR}")

file(WRITE "${CMAKE_BINARY_DIR}/zamu_bilta-config.cmake"
  "# Package of libzamu_bilta: the imported target zamu_bilta::zamu_bilta.\n"
  "include(\"\${CMAKE_CURRENT_LIST_DIR}/zamu_bilta-targets.cmake\")\n")
write_basic_package_version_file("${CMAKE_BINARY_DIR}/zamu_bilta-config-version.cmake"
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_BINARY_DIR}/zamu_bilta-config.cmake" "${CMAKE_BINARY_DIR}/zamu_bilta-config-version.cmake"
  DESTINATION "${ZB_INSTALL_CMAKE_DIR}")

if(NOT ANDROID)
  set(_standins "")
  foreach(_t zamulog zamu_mempool dmabufheap zamu_tond zamu_rix)
    if(TARGET ${_t})
      list(APPEND _standins ${_t})
      # One stand-in may need another: they find each other beside themselves.
      set_target_properties(${_t} PROPERTIES INSTALL_RPATH "$ORIGIN")
    endif()
  endforeach()
  install(TARGETS ${_standins} LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}/zamu_bilta")
endif()
