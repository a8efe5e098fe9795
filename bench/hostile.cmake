# The daemon's memory under hostile payloads, with the mesh up against the gateway simulator.
if(BLEMESHD_TESTS) # the integration harness is built with the tests
  blemeshd_add_bench(NAME hostile_rss_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_rss.cpp ${CMAKE_CURRENT_LIST_DIR}/core_peer.cpp
    LIBS blemeshd_integration_support)
  add_dependencies(hostile_rss_bench blemeshd meshgw-sim)
endif()
