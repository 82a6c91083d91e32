# The skin-soften OpenCL road: the cache message without a device, then the wrapper, the context
# and the 15 kernels on the host's OpenCL device (one process: the singletons build once).
zb_add_test(facebeauty_skin_soften_cl_cache_file_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/skin_soften/cl_cache_file_test.cpp
  LIBS zb_skin_soften zb_test_support)
zb_add_test(facebeauty_skin_soften_cl_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/skin_soften/cl_context_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/skin_soften/cl_kernels_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/skin_soften/cl_pipeline_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/skin_soften/cl_engine_test.cpp
  LIBS zb_skin_soften zb_test_support)
# A process without an OpenCL platform: the engine's OpenCL road hands every frame to the CPU road.
zb_add_test(facebeauty_skin_soften_cl_unusable_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/skin_soften/cl_unusable_test.cpp
  LIBS zb_skin_soften zb_test_support)
# The cache file across two processes through the context's build, in the cache folder of the
# build; every test that builds the soften program takes the lock of that file.
add_executable(facebeauty_skin_soften_cl_cache_run_test ${CMAKE_CURRENT_LIST_DIR}/skin_soften/cl_cache_run_test.cpp)
target_link_libraries(facebeauty_skin_soften_cl_cache_run_test PRIVATE zb_skin_soften zb_test_support
  GTest::gtest GTest::gtest_main)
target_include_directories(facebeauty_skin_soften_cl_cache_run_test PRIVATE "${CMAKE_SOURCE_DIR}/tests/support")
add_test(NAME facebeauty_skin_soften_cl_cache_rebuild
  COMMAND facebeauty_skin_soften_cl_cache_run_test --gtest_color=no
          --gtest_filter=SoftenClCacheRun.RebuildsOverABinaryTheDriverRejects)
add_test(NAME facebeauty_skin_soften_cl_cache_reuse
  COMMAND facebeauty_skin_soften_cl_cache_run_test --gtest_color=no
          --gtest_filter=SoftenClCacheRun.SecondProcessLoadsTheFileAndLeavesIt)
set_tests_properties(facebeauty_skin_soften_cl_cache_rebuild facebeauty_skin_soften_cl_cache_reuse PROPERTIES
  ENVIRONMENT "ZB_TEST_TMP=${CMAKE_BINARY_DIR}/test_tmp;${ZB_TEST_EMULATOR_ENV}")
set_tests_properties(facebeauty_skin_soften_cl_cache_rebuild PROPERTIES FIXTURES_SETUP soften_cl_cache)
set_tests_properties(facebeauty_skin_soften_cl_cache_reuse PROPERTIES FIXTURES_REQUIRED soften_cl_cache)
# The portrait on both roads through the entry.
zb_add_test(facebeauty_skin_soften_cl_portrait_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/skin_soften/cl_portrait_test.cpp
  LIBS zb_imgops zb_test_support)
# After the file is written: these processes load the program instead of building it again.
set_property(TEST facebeauty_skin_soften_cl_test facebeauty_skin_soften_cl_portrait_test APPEND PROPERTY
  FIXTURES_REQUIRED soften_cl_cache)
set_tests_properties(facebeauty_skin_soften_cl_test facebeauty_skin_soften_cl_portrait_test
  facebeauty_skin_soften_cl_cache_rebuild
  facebeauty_skin_soften_cl_cache_reuse PROPERTIES RESOURCE_LOCK soften_cl_cache_file TIMEOUT 600)

# The soften program is one program of two texts: checked joined, with half precision, with
# CL_RG images and without.
find_program(ZB_OPENCL_CLANG NAMES clang-15 clang-14 clang)
if(ZB_OPENCL_CLANG AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME facebeauty_soften_kernels_fp16_build
    COMMAND "${CMAKE_COMMAND}" "-DCLANG=${ZB_OPENCL_CLANG}"
            "-DDIR=${CMAKE_SOURCE_DIR}/src/facebeauty/skin_soften/kernels"
            "-DPRELUDE=${CMAKE_SOURCE_DIR}/src/runtime/kernels/prelude.cl"
            "-DJOIN=pyramid;color" "-DDEFINES=-DMAX_WORK_GROUP_SIZE=256"
            -P "${CMAKE_SOURCE_DIR}/tests/imgops/scripts/check_kernels_fp16.cmake")
endif()
