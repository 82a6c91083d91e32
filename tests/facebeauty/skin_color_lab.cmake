# The Lab skin-colour engine: through its public header and the shared library, and its internal
# steps.
zb_add_test(facebeauty_skin_color_lab_api_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/skin_color_lab/torvlab_api_test.cpp
  LIBS zamu_bilta zb_test_support)
target_include_directories(facebeauty_skin_color_lab_api_test PRIVATE "${CMAKE_SOURCE_DIR}/include")
zb_add_test(facebeauty_skin_color_lab_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/skin_color_lab/torvlab_rules_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/skin_color_lab/torvlab_warp_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/skin_color_lab/torvlab_apply_test.cpp
  LIBS zb_skin_color_lab zb_test_support)
target_include_directories(facebeauty_skin_color_lab_test PRIVATE "${CMAKE_CURRENT_LIST_DIR}/common")
