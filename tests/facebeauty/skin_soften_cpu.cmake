# The CPU soften of the skin-soften engine: its kernels, the band pipeline and the entry.
zb_add_test(facebeauty_skin_soften_cpu_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/skin_soften/pyramid_kernel_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/skin_soften/nl_filter_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/skin_soften/band_pipeline_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/skin_soften/entry_test.cpp
  LIBS zb_skin_soften zb_test_support)
