# The algorithm object's lifecycle, face records and classes, image helpers and the Qualcomm
# diffusion model.
zb_add_test(algo_lifecycle_test
  SOURCES bilta_algo_test.cpp bilta_algo_image_test.cpp face_select_test.cpp sd_qcom_model_test.cpp
  LIBS zb_algo zb_test_support BUILDS_KERNELS)
target_compile_definitions(algo_lifecycle_test PRIVATE ZB_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data")
add_dependencies(algo_lifecycle_test zamu_mempool)

# The per-frame driver on the host's OpenCL (work images come from create), with a heap that runs
# out on demand for the clean-up paths.
zb_add_test(algo_frame_test
  SOURCES bilta_algo_frame_test.cpp ${CMAKE_SOURCE_DIR}/tests/support/heap_exhaustion.cpp
  LIBS zb_algo zb_test_graph_support BUILDS_KERNELS)
target_compile_definitions(algo_frame_test PRIVATE ZB_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data")
add_dependencies(algo_frame_test zamu_mempool)
