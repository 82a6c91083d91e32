# The base layer logs through the log library, which the phone provides as a shared library.
target_link_libraries(zb_mox PUBLIC zamulog)
