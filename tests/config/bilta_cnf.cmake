# Configuration loading: the record, the version rule and every section of the file.
zb_add_test(config_bilta_cnf_test SOURCES bilta_cnf_test.cpp LIBS zb_config zb_test_support)
target_compile_definitions(config_bilta_cnf_test PRIVATE ZB_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data")

# Fuzz target for the loader, clang only; scripts/fuzz.sh builds it with coverage flags and runs it.
option(ZB_BUILD_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(ZB_BUILD_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(bilta_cnf_fuzz bilta_cnf_fuzz.cpp)
  target_link_libraries(bilta_cnf_fuzz PRIVATE zb_config)
  target_compile_options(bilta_cnf_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(bilta_cnf_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
endif()
