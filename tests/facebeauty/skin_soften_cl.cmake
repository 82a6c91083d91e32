# The skin-soften OpenCL road: the cache message without a device, then the wrapper, the context
# and the 15 kernels on the host's OpenCL device (one process: the singletons build once).
zb_add_test(facebeauty_skin_soften_cl_cache_file_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/skin_soften/cl_cache_file_test.cpp
  LIBS zb_skin_soften zb_test_support)
zb_add_test(facebeauty_skin_soften_cl_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/skin_soften/cl_context_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/skin_soften/cl_kernels_test.cpp
  LIBS zb_skin_soften zb_test_support)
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
