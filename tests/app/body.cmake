# Frames with a body net through the C interface of the application object.
zb_add_test(app_process_body_test SOURCES process_body_test.cpp LIBS zb_app zb_test_support)
target_compile_definitions(app_process_body_test PRIVATE ZB_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data")
add_dependencies(app_process_body_test zamu_mempool)
