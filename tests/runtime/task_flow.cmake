zb_add_test(runtime_task_flow_test SOURCES task_flow_test.cpp LIBS zb_runtime zb_test_support TIMEOUT 300)
zb_add_test(runtime_thread_pool_test SOURCES thread_pool_test.cpp LIBS zb_runtime zb_test_support TIMEOUT 300)
