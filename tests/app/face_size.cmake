# Faces of every size through the C interface: the bundled portrait scaled with its masks and
# face record, on the example configuration and its stand-in nets.
zb_add_test(app_face_size_test SOURCES process_face_size_test.cpp LIBS zb_app zb_test_support BUILDS_KERNELS
  TIMEOUT 3600)
target_compile_definitions(app_face_size_test PRIVATE ZB_SAMPLE_DATA_DIR="${CMAKE_SOURCE_DIR}/examples/data")
add_dependencies(app_face_size_test zamu_mempool)
