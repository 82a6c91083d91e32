# Configuration loading: the record, the version rule and every section of the file.
zb_add_test(config_bilta_cnf_test SOURCES bilta_cnf_test.cpp LIBS zb_config zb_test_support)
target_compile_definitions(config_bilta_cnf_test PRIVATE ZB_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data")

# Fuzz target for the loader; scripts/fuzz.sh builds it with coverage flags and runs it.
zb_add_fuzz(bilta_cnf_fuzz SOURCES bilta_cnf_fuzz.cpp LIBS zb_config)
