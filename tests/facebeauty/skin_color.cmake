# The HSV skin-colour engine: through its public header and the shared library, and its internal
# steps.
zb_add_test(facebeauty_skin_color_api_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/skin_color/torv_api_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/skin_color/engine_param_range_test.cpp
  LIBS zamu_bilta zb_test_support)
target_include_directories(facebeauty_skin_color_api_test PRIVATE "${CMAKE_SOURCE_DIR}/include")
zb_add_test(facebeauty_skin_color_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/skin_color/torv_moves_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/skin_color/torv_engine_test.cpp
  LIBS zb_skin_color zb_test_support)
target_include_directories(facebeauty_skin_color_test PRIVATE "${CMAKE_CURRENT_LIST_DIR}/common")

# Fuzz target of both engines' parameter records and outlines; scripts/fuzz.sh builds and runs it.
zb_add_fuzz(skin_color_param_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/skin_color/skin_color_param_fuzz.cpp
  LIBS zb_skin_color_lab zb_test_support)
if(TARGET skin_color_param_fuzz)
  target_include_directories(skin_color_param_fuzz PRIVATE "${CMAKE_SOURCE_DIR}/include")
endif()
