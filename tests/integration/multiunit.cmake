# An installation of a main unit and two satellites: the real daemons with sync-sim between them.
blemeshd_add_integration_test(NAME multiunit_integration_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/multiunit_test.cpp
  LIBS blemeshd_bus
  RUNS blemeshd sync-sim blemesh-ctl meshgw-sim)
