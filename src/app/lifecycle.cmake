# The C interface and the application object drive the algorithm object, set up the thread pool
# and pin the creating thread.
target_link_libraries(zb_app PUBLIC zb_algo zb_config zb_runtime zb_mox)
