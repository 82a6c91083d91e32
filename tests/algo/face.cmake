# The face stage of the skin graph on the host's OpenCL, step by step.
zb_add_test(algo_face_test SOURCES bilta_algo_face_test.cpp LIBS zb_algo zb_test_graph_support)
add_dependencies(algo_face_test zamu_mempool)
