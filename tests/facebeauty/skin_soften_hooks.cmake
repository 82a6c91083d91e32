# The skin-colour hooks of the colour-block steps driven by handles of the HSV and Lab engines.
zb_add_test(facebeauty_skin_soften_hooks_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/skin_soften/skin_hooks_test.cpp
  LIBS zb_imgops zb_test_support)
