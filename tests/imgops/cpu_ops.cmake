# The CPU image operations: one binary, run on a parallel-for pool of four threads.
zb_add_test(imgops_cpu_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/cpu_pool_env.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cpu_basic_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cpu_draw_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cpu_face_mask_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cpu_region_mask_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cpu_mole_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cpu_blend_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cpu_measure_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cpu_rows_test.cpp
  LIBS zb_imgops zb_test_support)
