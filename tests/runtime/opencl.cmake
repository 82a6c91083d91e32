# OpenCL runtime tests, one process per area: the entry-point table, the context and the
# program registry are process-wide. They run small programs of their own (opencl_programs/),
# embedded like the library's with the common prelude.
include("${CMAKE_SOURCE_DIR}/src/runtime/cmake/ZbEmbedKernels.cmake")
add_library(zb_test_opencl_programs STATIC)
zb_embed_kernels(zb_test_opencl_programs
  DIR "${CMAKE_CURRENT_SOURCE_DIR}/opencl_programs"
  PRELUDE "${CMAKE_SOURCE_DIR}/src/runtime/kernels/prelude.cl"
  OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/test_program_sources.cpp"
  FUNCTION "zbtest::testProgramSources")
target_link_libraries(zb_test_opencl_programs PUBLIC zb_runtime)

set(_zb_opencl_tests hash symbols context cache ion)
foreach(_t ${_zb_opencl_tests})
  if(NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/opencl_${_t}_test.cpp")
    continue()
  endif()
  zb_add_test(runtime_opencl_${_t}_test SOURCES opencl_${_t}_test.cpp
    LIBS zb_test_opencl_programs zb_runtime zb_test_support)
  target_compile_definitions(runtime_opencl_${_t}_test PRIVATE
    ZB_OPENCL_TEST_LIB_DIR="${ZB_PLATFORM_LIB_DIR}/opencl_test")
  add_dependencies(runtime_opencl_${_t}_test zamu_mempool dmabufheap
    zb_cl_stub_full zb_cl_stub_noext zb_cl_stub_no_getmeminfo)
endforeach()

# Fuzz target for the program-cache file reader.
zb_add_fuzz(program_cache_fuzz SOURCES program_cache_fuzz.cpp LIBS zb_runtime)
