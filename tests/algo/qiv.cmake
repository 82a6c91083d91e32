# The retouch-tool path and the per-frame driver with the stand-in sibling libraries, on the
# host's OpenCL with fixture faces.
zb_add_test(algo_qiv_test SOURCES qiv_test.cpp sibling_driver_test.cpp LIBS zb_algo zb_test_support BUILDS_KERNELS)
target_compile_definitions(algo_qiv_test PRIVATE ZB_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data")
add_dependencies(algo_qiv_test zamu_mempool zamu_tond zamu_rix)
