# The skin-soften adapter over the engine's default road (OpenCL first); the soften program comes
# from the cache file the soften cache tests leave.
zb_add_test(imgops_skin_soften_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/skin_soften_test.cpp
  LIBS zb_imgops zb_test_support)
set_property(TEST imgops_skin_soften_test APPEND PROPERTY FIXTURES_REQUIRED soften_cl_cache)
# The adapter's portrait on the CPU road: no OpenCL platform in this process.
zb_add_test(imgops_skin_soften_cpu_road_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/skin_soften_cpu_road_test.cpp
  LIBS zb_imgops zb_test_support)
