# Base layer of the image library: image records, memory layer, SoC detection, affinity and pools.
zb_add_test(mox_base_image_test SOURCES base_image_test.cpp LIBS zb_mox)
