# The frame graphs: their structure on a bare graph, runs on a three-worker flow.
zb_add_test(algo_graph_test SOURCES bilta_graph_test.cpp LIBS zb_algo zb_test_graph_support)
