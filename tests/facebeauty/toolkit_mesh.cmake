# The face-beauty toolkit: outlines, curves, triangulation, warps, task pool, guided filters,
# skin segmentation and the program-cache messages.
zb_add_test(facebeauty_mesh_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/common/vfacedetect_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/common/vcurve_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/common/vdelaunay_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/common/vtaskpool_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/common/vwarp_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/common/vwarp_neon_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/common/binary_accessor_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/common/vskinseg_test.cpp
  LIBS zb_facebeauty_common zb_test_support)

# Guided filters; OpenCV's guided filter is the oracle of the separate-guide variants in host builds.
zb_add_test(facebeauty_guided_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/common/vguided_test.cpp ${CMAKE_CURRENT_LIST_DIR}/common/vguided_neon_test.cpp
  LIBS zb_facebeauty_common zb_test_support)
if(NOT CMAKE_CROSSCOMPILING)
  find_package(OpenCV QUIET COMPONENTS core ximgproc)
  if(OpenCV_FOUND)
    target_link_libraries(facebeauty_guided_test PRIVATE ${OpenCV_LIBS})
    target_include_directories(facebeauty_guided_test SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
    target_compile_definitions(facebeauty_guided_test PRIVATE FB_TEST_HAVE_OPENCV=1)
  endif()
endif()

# The built-in face data and the bundled portrait's fixture.
zb_add_test(facebeauty_templ_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/common/vfacetempl_test.cpp ${CMAKE_CURRENT_LIST_DIR}/common/portrait_fixture_test.cpp
  LIBS zb_facebeauty_common zb_test_support)
# The 98-point mesh's first build failing, in a process where nothing has built it yet.
zb_add_test(facebeauty_templ_mesh_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/common/vfacetempl_mesh_test.cpp
  LIBS zb_facebeauty_common zb_test_support)

# Fuzz target for the template-outline reader.
zb_add_fuzz(outline_json_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/common/outline_json_fuzz.cpp LIBS zb_facebeauty_common)
