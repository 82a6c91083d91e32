# Helpers shared by every folder.

# zb_add_component(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# One static library per src/ folder; the shared library links every component.
function(zb_add_component name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC
    "${CMAKE_CURRENT_SOURCE_DIR}/include" "${CMAKE_SOURCE_DIR}/include")
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  set_property(GLOBAL APPEND PROPERTY ZB_COMPONENTS ${name})
endfunction()

# The exported library: every component, only the C interfaces visible.
function(zb_add_shared_library)
  get_property(_components GLOBAL PROPERTY ZB_COMPONENTS)
  add_library(zamu_bilta SHARED "${CMAKE_SOURCE_DIR}/cmake/empty.c")
  set_target_properties(zamu_bilta PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
  set(_whole "")
  foreach(_c ${_components})
    list(APPEND _whole "$<TARGET_FILE:${_c}>")
  endforeach()
  # Every object of every component, then the components again for their own dependencies.
  target_link_libraries(zamu_bilta PRIVATE -Wl,--whole-archive ${_whole} -Wl,--no-whole-archive ${_components})
  add_dependencies(zamu_bilta ${_components})
  target_link_options(zamu_bilta PRIVATE
    "-Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/exports.map" -Wl,--no-undefined)
  set_property(TARGET zamu_bilta APPEND PROPERTY LINK_DEPENDS "${CMAKE_SOURCE_DIR}/cmake/exports.map")
  # What the library loads by its bare name lies beside it: lib/ in the build tree, zamu_bilta/ once
  # installed.
  set_target_properties(zamu_bilta PROPERTIES
    BUILD_RPATH "$ORIGIN/lib" INSTALL_RPATH "$ORIGIN/zamu_bilta")
endfunction()

# zb_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...])
# One GoogleTest executable, registered whole with CTest (runs under the emulator when cross-built).
function(zb_add_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/tests/support")
  # Tests open the build tree's stand-ins by their full paths.
  target_compile_definitions(${name} PRIVATE ZB_PLATFORM_LIB_DIR="${ZB_PLATFORM_LIB_DIR}")
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "ZB_TEST_TMP=${CMAKE_BINARY_DIR}/test_tmp")
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
  if(CMAKE_CROSSCOMPILING)
    target_compile_definitions(${name} PRIVATE ZB_TEST_CROSS=1)
  endif()
endfunction()

# zb_add_fuzz(<name> SOURCES ... [LIBS ...])
# One libFuzzer target, built only with ZB_BUILD_FUZZ and clang; scripts/fuzz.sh runs it.
function(zb_add_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ZB_BUILD_FUZZ OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/tests/support")
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()
