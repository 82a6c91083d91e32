# The C interface and the application object drive the algorithm object, set up the thread pool
# and pin the creating thread. zb_algo links this component back for the configuration record;
# CMake repeats the two static libraries on the link line as the cycle needs.
target_link_libraries(zb_app PUBLIC zb_algo zb_runtime zb_mox)
