# set, act and act_QR through the real daemon (-m 1) on the gateway simulator.
blemeshd_add_integration_test(NAME set_act_integration_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/set_act_test.cpp
  RUNS blemeshd meshgw-sim)

# set across a main unit and two satellites, each on its own simulated mesh, with sync-sim.
blemeshd_add_integration_test(NAME set_act_installation_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/set_act_installation_test.cpp
  RUNS blemeshd sync-sim meshgw-sim)
