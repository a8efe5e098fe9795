# A forwarded exchange through the bus and sync-sim to the satellites' real daemons, against
# the satellite's own reply time.
if(BLEMESHD_TESTS) # the integration harness is built with the tests
  blemeshd_add_bench(NAME multiunit_forward_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/multiunit_forward.cpp ${CMAKE_CURRENT_LIST_DIR}/core_peer.cpp
    LIBS blemeshd_integration_support blemeshd_bus)
  add_dependencies(multiunit_forward_bench blemeshd sync-sim)
endif()
