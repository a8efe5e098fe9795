# The console log copied to a stand-in of the system log service.
blemeshd_add_test(NAME syslog_integration_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/syslog_test.cpp
  LIBS blemeshd_integration_support)
add_dependencies(syslog_integration_tests blemeshd)
