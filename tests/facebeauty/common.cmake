# The face-beauty toolkit.
zb_add_test(facebeauty_common_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/common/vimg_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/common/vconvert_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/common/vmask_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/common/vsmooth_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/common/vpyramid_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/common/vskin_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/common/vresize_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/common/vmaskresize_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/common/vrebuild_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/common/varm_estimate_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/common/vvector_paths_test.cpp
  LIBS zb_facebeauty_common zb_test_support)
