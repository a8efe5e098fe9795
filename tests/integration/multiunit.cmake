# An installation of a main unit and two satellites: the real daemons with sync-sim between them.
blemeshd_add_test(NAME multiunit_integration_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/multiunit_test.cpp
  LIBS blemeshd_integration_support blemeshd_bus)
add_dependencies(multiunit_integration_tests blemeshd sync-sim blemesh-ctl meshgw-sim)
