# The hair and body boxes and the hair stage on the host's OpenCL, step by step.
zb_add_test(algo_hair_test SOURCES bilta_algo_hair_test.cpp LIBS zb_algo zb_test_graph_support)
add_dependencies(algo_hair_test zamu_mempool)
