# startscan, getscan, link and unlink through the real daemon (-m 1) on the gateway simulator.
blemeshd_add_test(NAME discovery_integration_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/discovery_test.cpp
  LIBS blemeshd_integration_support)
add_dependencies(discovery_integration_tests blemeshd meshgw-sim)

# A scan across a main unit and two satellites, each on its own simulated mesh, with sync-sim.
blemeshd_add_test(NAME discovery_installation_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/discovery_installation_test.cpp
  LIBS blemeshd_integration_support)
add_dependencies(discovery_installation_tests blemeshd sync-sim meshgw-sim)
