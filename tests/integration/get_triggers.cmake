# get, getlist and triggers through the real daemon on the simulated mesh.
blemeshd_add_integration_test(NAME get_triggers_integration_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/get_triggers_test.cpp
  RUNS blemeshd meshgw-sim)
