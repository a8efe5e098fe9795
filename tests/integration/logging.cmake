# The console log copied to a stand-in of the system log service.
blemeshd_add_integration_test(NAME syslog_integration_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/syslog_test.cpp
  RUNS blemeshd)
