# The face-beauty toolkit: outlines, curves, triangulation, warps, task pool, guided filters,
# skin segmentation and the program-cache messages.
zb_add_test(facebeauty_mesh_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/common/vfacedetect_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/common/vcurve_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/common/vdelaunay_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/common/vtaskpool_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/common/vwarp_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/common/binary_accessor_test.cpp
  LIBS zb_facebeauty_common zb_test_support)
