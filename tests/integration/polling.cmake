# The status polling thread of the real daemon (-m 1) on the gateway simulator.
blemeshd_add_integration_test(NAME polling_integration_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/polling_test.cpp
  RUNS blemeshd meshgw-sim)
# Many lights, and a silent one at address 0, through the polls.
blemeshd_add_integration_test(NAME many_lights_integration_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/many_lights_test.cpp
  RUNS blemeshd meshgw-sim)
