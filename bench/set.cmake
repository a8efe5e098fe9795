# A set's latency through the real daemon and sockets, beside the simulated device's answer time.
if(BLEMESHD_TESTS) # the integration harness is built with the tests
  blemeshd_add_bench(NAME set_latency_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/set_latency.cpp
    LIBS blemeshd_integration_support)
  add_dependencies(set_latency_bench blemeshd meshgw-sim)
endif()
