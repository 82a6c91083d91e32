# OpenCL launchers on the host's OpenCL, one process: the programs are built once, and every
# kernel is made through the same path as the algorithm's create.
file(GLOB _zb_imgops_opencl_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/opencl_*_test.cpp")
zb_add_test(imgops_opencl_test SOURCES ${_zb_imgops_opencl_sources}
  LIBS zb_imgops zb_runtime zb_test_support BUILDS_KERNELS)

# The kernel sources also build for a device with half precision, with CL_RG images and
# without; PoCL above covers float precision with two-channel images as CL_R.
find_program(ZB_OPENCL_CLANG NAMES clang-15 clang-14 clang)
if(ZB_OPENCL_CLANG AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME imgops_kernels_fp16_build
    COMMAND "${CMAKE_COMMAND}" "-DCLANG=${ZB_OPENCL_CLANG}" "-DDIR=${CMAKE_SOURCE_DIR}/src/imgops/kernels"
            "-DPRELUDE=${CMAKE_SOURCE_DIR}/src/runtime/kernels/prelude.cl"
            -P "${CMAKE_CURRENT_SOURCE_DIR}/scripts/check_kernels_fp16.cmake")
endif()

# Under qemu the first kernel build takes minutes: one process builds them all before the tests
# that create every kernel start, and those then read the shared caches.
if(CMAKE_CROSSCOMPILING)
  zb_add_test(imgops_opencl_warmup SOURCES opencl_warmup.cpp LIBS zb_imgops zb_runtime TIMEOUT 900)
  set_tests_properties(imgops_opencl_warmup PROPERTIES FIXTURES_SETUP zb_kernel_programs)
endif()
