# The soak: the real daemon on the simulated mesh for minutes, with mixed requests from several
# clients, faults at the gateway and rogue peers on the daemon's endpoint. Not a Google
# Benchmark: one long run and its own report (see the head of soak.cpp).
if(BLEMESHD_TESTS) # the integration harness is built with the tests
  add_executable(soak_bench ${CMAKE_CURRENT_LIST_DIR}/soak.cpp)
  target_link_libraries(soak_bench PRIVATE blemeshd_integration_support Threads::Threads)
  add_dependencies(soak_bench blemeshd meshgw-sim)
endif()
