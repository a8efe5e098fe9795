# The daemon's read-only status object on the bus: the real binary with the gateway simulator,
# and a satellite of an installation.
blemeshd_add_test(NAME status_integration_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/status_test.cpp
  LIBS blemeshd_integration_support blemeshd_bus)
add_dependencies(status_integration_tests blemeshd meshgw-sim sync-sim blemesh-ctl)
