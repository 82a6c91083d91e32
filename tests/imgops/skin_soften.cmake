# The skin-soften adapter over the engine's CPU road.
zb_add_test(imgops_skin_soften_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/skin_soften_test.cpp
  LIBS zb_imgops zb_test_support)
