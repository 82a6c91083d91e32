# Network models over the runner stand-in; share buffers come from the stand-in allocator library.
zb_add_test(algo_net_model_test SOURCES net_model_test.cpp sd_model_test.cpp model_writer_test.cpp
  LIBS zb_algo zb_test_support)
target_compile_definitions(algo_net_model_test PRIVATE ZB_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data")
add_dependencies(algo_net_model_test zamu_mempool)
