# The super-resolution stage on the host's OpenCL, step by step after the face stage.
zb_add_test(algo_sr_test SOURCES bilta_algo_sr_test.cpp LIBS zb_algo zb_test_graph_support)
add_dependencies(algo_sr_test zamu_mempool)
