# The image-quality and moire adapters over the stand-in libraries (no OpenCL).
zb_add_test(algo_sibling_test SOURCES sibling_adapters_test.cpp LIBS zb_algo zb_test_support)
add_dependencies(algo_sibling_test zamu_tond zamu_rix)

# Libraries that do not load, one process each, since the libraries are looked for once: both
# missing, then variants without their version entry point.
set(_sib_dir "${CMAKE_CURRENT_BINARY_DIR}/sibling_partial")
zb_add_sibling(algo_tond_noversion zamu_tond tond.cpp SIBLING_WITHOUT_VERSION)
zb_add_sibling(algo_rix_noversion zamu_rix rix.cpp SIBLING_WITHOUT_VERSION)
set_target_properties(algo_tond_noversion algo_rix_noversion PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${_sib_dir}")

zb_add_test(algo_sibling_nolib_test SOURCES sibling_load_failure_test.cpp LIBS zb_algo zb_test_support ${CMAKE_DL_LIBS})
target_compile_definitions(algo_sibling_nolib_test PRIVATE
  TOND_CANDIDATE="${CMAKE_CURRENT_BINARY_DIR}/missing/libzamu_tond.so"
  RIX_CANDIDATE="${CMAKE_CURRENT_BINARY_DIR}/missing/libzamu_rix.so"
  TOND_MESSAGE="Failed to dlopen libzamu_tond.so: ${CMAKE_CURRENT_BINARY_DIR}/missing/libzamu_tond.so"
  RIX_MESSAGE="Failed to dlopen libzamu_rix.so: ${CMAKE_CURRENT_BINARY_DIR}/missing/libzamu_rix.so")

zb_add_test(algo_sibling_partial_test SOURCES sibling_load_failure_test.cpp LIBS zb_algo zb_test_support ${CMAKE_DL_LIBS})
target_compile_definitions(algo_sibling_partial_test PRIVATE
  TOND_CANDIDATE="$<TARGET_FILE:algo_tond_noversion>"
  RIX_CANDIDATE="$<TARGET_FILE:algo_rix_noversion>"
  TOND_MESSAGE="Failed to load symbol zamuTondGetVersion from libzamu_tond.so: "
  RIX_MESSAGE="Failed to load symbol zamuRixGetVersion from libzamu_rix.so: ")
add_dependencies(algo_sibling_partial_test algo_tond_noversion algo_rix_noversion)
