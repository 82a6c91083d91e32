# The algorithm object makes the kernels of the image operations and converts tensors with them.
target_link_libraries(zb_algo PUBLIC zb_imgops zb_mox)
