# Colour rows and rotations at the edges of their vector blocks, on both paths.
zb_add_test(mox_vector_edges_test
  SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/color_edges_test.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/rotate_edges_test.cpp"
  LIBS zb_mox)
