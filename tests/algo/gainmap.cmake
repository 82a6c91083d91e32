# The gain-map stage of the skin graph on the host's OpenCL, step by step.
zb_add_test(algo_gainmap_test SOURCES bilta_algo_gainmap_test.cpp LIBS zb_algo zb_test_graph_support)
add_dependencies(algo_gainmap_test zamu_mempool)
