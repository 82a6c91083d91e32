# Configuration loading: the record, the version rule and every section of the file.
zb_add_test(app_bilta_cnf_test SOURCES bilta_cnf_test.cpp LIBS zb_app zb_test_support)
target_compile_definitions(app_bilta_cnf_test PRIVATE ZB_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data")
