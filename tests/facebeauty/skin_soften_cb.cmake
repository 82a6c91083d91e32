# Spots and colour blocks of the skin soften: the coarse-feature capture and light curve, the
# coarse-texture mask, the colour-block steps, the flare table and the skin-colour hooks.
zb_add_test(facebeauty_skin_soften_cb_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/skin_soften/cf_capture_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/skin_soften/light_curve_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/skin_soften/color_block_test.cpp
  LIBS zb_skin_soften zb_test_support)
# The portrait with the record the adapter fills.
zb_add_test(facebeauty_skin_soften_spot_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/skin_soften/spot_portrait_test.cpp
  LIBS zb_imgops zb_test_support)
