# The face-HD stage on the host's OpenCL, step by step and through the HD graph.
zb_add_test(algo_hd_test SOURCES bilta_algo_hd_test.cpp LIBS zb_algo zb_test_graph_support)
add_dependencies(algo_hd_test zamu_mempool)
