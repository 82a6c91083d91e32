# Network models over the runner stand-in; share buffers come from the stand-in allocator library.
zb_add_test(algo_net_model_test SOURCES net_model_test.cpp sd_model_test.cpp LIBS zb_algo zb_test_support)
add_dependencies(algo_net_model_test zamu_mempool)
