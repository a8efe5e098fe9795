# get, getlist and triggers through the real daemon on the simulated mesh.
blemeshd_add_test(NAME get_triggers_integration_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/get_triggers_test.cpp
  LIBS blemeshd_integration_support)
add_dependencies(get_triggers_integration_tests blemeshd meshgw-sim)
