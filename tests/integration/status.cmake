# The daemon's read-only status object on the bus: the real binary with the gateway simulator,
# and a satellite of an installation.
blemeshd_add_integration_test(NAME status_integration_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/status_test.cpp
  LIBS blemeshd_bus
  RUNS blemeshd meshgw-sim sync-sim blemesh-ctl)
