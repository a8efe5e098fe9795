# The demo script end to end. Not under TSan (it is no integration test of the daemon, and the
# demo's own bounded waits are sized for ordinary builds), nor in a libubus build, whose
# installation part would want a ubusd of its own for sync-sim.
if(NOT BLEMESHD_BUS_LIBUBUS)
  blemeshd_add_integration_test(NAME demo_tests LABEL demo
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/demo_test.cpp
    RUNS blemeshd blemesh-ctl meshgw-sim sync-sim)
endif()
