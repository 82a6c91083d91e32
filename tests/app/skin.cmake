# Skin-mode frames with a face through the C interface; frames of the application object whose
# soften runs the heap out.
zb_add_test(app_process_skin_test
  SOURCES process_skin_test.cpp ${CMAKE_SOURCE_DIR}/tests/support/heap_exhaustion.cpp
  LIBS zb_app zb_test_support)
target_compile_definitions(app_process_skin_test PRIVATE ZB_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data")
add_dependencies(app_process_skin_test zamu_mempool)
