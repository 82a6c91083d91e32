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
  target_link_options(zamu_bilta PRIVATE "-Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/exports.map")
  # clang's sanitizer runtime lives in the executable: a sanitized library leaves its symbols open.
  if(NOT (ZB_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    target_link_options(zamu_bilta PRIVATE -Wl,--no-undefined)
  endif()
  set_property(TARGET zamu_bilta APPEND PROPERTY LINK_DEPENDS "${CMAKE_SOURCE_DIR}/cmake/exports.map")
  # What the library loads by its bare name lies beside it: lib/ in the build tree, zamu_bilta/ once
  # installed.
  set_target_properties(zamu_bilta PROPERTIES
    BUILD_RPATH "$ORIGIN/lib" INSTALL_RPATH "$ORIGIN/zamu_bilta")
endfunction()

# zb_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [BUILDS_KERNELS])
# One GoogleTest executable, registered whole with CTest (runs under the emulator when cross-built).
# BUILDS_KERNELS: the test creates every kernel program; cross-built, it waits for the warm-up
# test that fills the shared caches.
function(zb_add_test name)
  cmake_parse_arguments(A "BUILDS_KERNELS" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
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
    ENVIRONMENT "ZB_TEST_TMP=${CMAKE_BINARY_DIR}/test_tmp;${ZB_TEST_EMULATOR_ENV}")
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
  if(A_BUILDS_KERNELS AND CMAKE_CROSSCOMPILING)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED zb_kernel_programs)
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

# Cross build: the tests run under qemu on the arm64 PoCL that scripts/install-deps.sh unpacks
# into build/arm64-pocl/root. Sets ZB_TEST_EMULATOR_ENV, the environment every test gets: the
# guest's library path and OpenCL vendor folder (the system's arm64 loader has no platform
# behind it) and one kernel cache for every test process.
macro(zb_cross_test_environment)
  set(ZB_ARM64_OPENCL_ROOT "${CMAKE_SOURCE_DIR}/build/arm64-pocl/root" CACHE PATH
    "Unpacked arm64 OpenCL platform the cross-built tests run on")
  if(NOT EXISTS "${ZB_ARM64_OPENCL_ROOT}/etc/OpenCL/vendors/pocl.icd")
    message(FATAL_ERROR "No arm64 OpenCL platform in ${ZB_ARM64_OPENCL_ROOT}: run scripts/install-deps.sh")
  endif()
  set(_zb_guest_libs "${ZB_ARM64_OPENCL_ROOT}/usr/lib/aarch64-linux-gnu")
  set(ZB_TEST_EMULATOR_ENV
    "QEMU_SET_ENV=LD_LIBRARY_PATH=${_zb_guest_libs}:${_zb_guest_libs}/pocl,OCL_ICD_VENDORS=${ZB_ARM64_OPENCL_ROOT}/etc/OpenCL/vendors"
    "POCL_CACHE_DIR=${CMAKE_BINARY_DIR}/pocl_cache")
endmacro()
