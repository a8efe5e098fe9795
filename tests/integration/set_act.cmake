# set, act and act_QR through the real daemon (-m 1) on the gateway simulator.
blemeshd_add_test(NAME set_act_integration_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/set_act_test.cpp
  LIBS blemeshd_integration_support)
add_dependencies(set_act_integration_tests blemeshd meshgw-sim)

# set across a main unit and two satellites, each on its own simulated mesh, with sync-sim.
blemeshd_add_test(NAME set_act_installation_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/set_act_installation_test.cpp
  LIBS blemeshd_integration_support)
add_dependencies(set_act_installation_tests blemeshd sync-sim meshgw-sim)
