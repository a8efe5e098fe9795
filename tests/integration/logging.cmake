# The console log copied to a stand-in of the system log service.
if(TARGET blemeshd_integration_support)
  blemeshd_add_test(NAME syslog_integration_tests LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/syslog_test.cpp
    LIBS blemeshd_integration_support)
  if(TARGET syslog_integration_tests)
    add_dependencies(syslog_integration_tests blemeshd)
  endif()
endif()
