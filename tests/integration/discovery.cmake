# startscan, getscan, link and unlink through the real daemon (-m 1) on the gateway simulator.
blemeshd_add_integration_test(NAME discovery_integration_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/discovery_test.cpp
  RUNS blemeshd meshgw-sim)

# A scan across a main unit and two satellites, each on its own simulated mesh, with sync-sim.
blemeshd_add_integration_test(NAME discovery_installation_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/discovery_installation_test.cpp
  RUNS blemeshd sync-sim meshgw-sim)
