# The body stage on the host's OpenCL, step by step and through both graphs.
zb_add_test(algo_body_test SOURCES bilta_algo_body_test.cpp LIBS zb_algo zb_test_graph_support)
add_dependencies(algo_body_test zamu_mempool)
