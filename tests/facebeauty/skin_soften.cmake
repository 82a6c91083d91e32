# The skin-soften engine: records, parameter adaptation, the mask steps and the mask stage.
zb_add_test(facebeauty_skin_soften_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/skin_soften/param_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/skin_soften/templ_mask_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/skin_soften/glass_hair_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/skin_soften/color_mask_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/skin_soften/texture_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/skin_soften/mask_stage_test.cpp
  LIBS zb_skin_soften zb_test_support)
