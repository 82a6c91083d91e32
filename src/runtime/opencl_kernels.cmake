# The OpenCL programs of src/imgops/kernels/*.cl, embedded into zb_runtime with their hash.
include("${CMAKE_CURRENT_LIST_DIR}/cmake/ZbEmbedKernels.cmake")
zb_embed_kernels(zb_runtime
  DIR "${CMAKE_SOURCE_DIR}/src/imgops/kernels"
  PRELUDE "${CMAKE_SOURCE_DIR}/src/runtime/kernels/prelude.cl"
  OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/builtin_kernel_sources.cpp"
  FUNCTION "ubo::builtinProgramSources")
