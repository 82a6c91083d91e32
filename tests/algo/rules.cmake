# Rules of the face stage and of the per-frame driver, case by case against values that follow
# from each rule, on the host's OpenCL (the frame cases run the task graph's workers).
zb_add_test(algo_rules_test SOURCES face_stage_rules_test.cpp frame_rules_test.cpp
  LIBS zb_algo zb_test_graph_support BUILDS_KERNELS)
target_compile_definitions(algo_rules_test PRIVATE ZB_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data")
add_dependencies(algo_rules_test zamu_mempool)
