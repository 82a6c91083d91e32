# Faces of every size through the C interface: the bundled portrait scaled with its masks and
# face record, on the example configuration and its stand-in nets. The sweep runs as four CTest
# entries, one GoogleTest shard each, so that they run side by side (minutes each under qemu).
zb_add_test(app_face_size_test SOURCES process_face_size_test.cpp LIBS zb_app zb_test_support BUILDS_KERNELS
  TIMEOUT 3600)
target_compile_definitions(app_face_size_test PRIVATE ZB_SAMPLE_DATA_DIR="${CMAKE_SOURCE_DIR}/examples/data")
add_dependencies(app_face_size_test zamu_mempool)
get_test_property(app_face_size_test ENVIRONMENT _face_size_env)
get_test_property(app_face_size_test FIXTURES_REQUIRED _face_size_fixtures)
set(_shards 4)
set_property(TEST app_face_size_test APPEND PROPERTY ENVIRONMENT "GTEST_TOTAL_SHARDS=${_shards};GTEST_SHARD_INDEX=0")
math(EXPR _last "${_shards} - 1")
foreach(_i RANGE 1 ${_last})
  add_test(NAME app_face_size_test_${_i} COMMAND app_face_size_test --gtest_color=no)
  set_tests_properties(app_face_size_test_${_i} PROPERTIES TIMEOUT 3600
    ENVIRONMENT "${_face_size_env};GTEST_TOTAL_SHARDS=${_shards};GTEST_SHARD_INDEX=${_i}")
  if(_face_size_fixtures)
    set_tests_properties(app_face_size_test_${_i} PROPERTIES FIXTURES_REQUIRED "${_face_size_fixtures}")
  endif()
endforeach()
