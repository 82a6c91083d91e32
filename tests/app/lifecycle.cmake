# The C interface through the exported library only, and the application object itself. Both
# create handles on the host's OpenCL; share buffers come from the stand-in allocator library.
zb_add_test(app_lifecycle_c_test SOURCES lifecycle_c_test.cpp LIBS zamu_bilta ${CMAKE_DL_LIBS} BUILDS_KERNELS)
target_include_directories(app_lifecycle_c_test PRIVATE "${CMAKE_SOURCE_DIR}/include")
target_compile_definitions(app_lifecycle_c_test PRIVATE ZB_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data")
add_dependencies(app_lifecycle_c_test zamu_mempool)

zb_add_test(app_lifecycle_test SOURCES lifecycle_app_test.cpp LIBS zb_app zb_test_support BUILDS_KERNELS)
target_compile_definitions(app_lifecycle_test PRIVATE ZB_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data")
add_dependencies(app_lifecycle_test zamu_mempool)

# Frames through the exported library; the image library's bilinear resize is the oracle.
zb_add_test(app_process_c_test
  SOURCES process_c_test.cpp ${CMAKE_SOURCE_DIR}/tests/support/config_writer.cpp
  LIBS zamu_bilta zb_mox ${CMAKE_DL_LIBS} BUILDS_KERNELS)
target_include_directories(app_process_c_test PRIVATE "${CMAKE_SOURCE_DIR}/include" "${CMAKE_SOURCE_DIR}/tests/support")
target_compile_definitions(app_process_c_test PRIVATE ZB_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data")
add_dependencies(app_process_c_test zamu_mempool)
# Its skin frames soften on the OpenCL road: the program from the soften cache tests' file.
set_property(TEST app_process_c_test APPEND PROPERTY FIXTURES_REQUIRED soften_cl_cache)

# HD-mode frames with a face, through the C interface of the application object.
zb_add_test(app_process_hd_test SOURCES process_hd_test.cpp LIBS zb_app zb_test_support)
target_compile_definitions(app_process_hd_test PRIVATE ZB_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data")
add_dependencies(app_process_hd_test zamu_mempool)

# Fuzz target of the frame call on the example configuration; scripts/fuzz.sh builds and runs it.
zb_add_fuzz(bilta_process_fuzz SOURCES bilta_process_fuzz.cpp LIBS zb_app zb_test_support)
if(TARGET bilta_process_fuzz)
  target_include_directories(bilta_process_fuzz PRIVATE "${CMAKE_SOURCE_DIR}/include")
  add_dependencies(bilta_process_fuzz zamu_mempool)
endif()
