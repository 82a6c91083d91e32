# The CPU image operations read the face record (a header of the algorithm folder; zb_algo is not
# linked, it links this component), the mask sections of the configuration and the runner's
# buffer record.
target_include_directories(zb_imgops PUBLIC "${CMAKE_SOURCE_DIR}/src/algo/include")
target_link_libraries(zb_imgops PUBLIC zb_app kel_zdnn)
