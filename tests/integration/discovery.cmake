# startscan, getscan, link and unlink through the real daemon (-m 1) on the gateway simulator.
if(TARGET meshgw_sim AND TARGET blemeshd_integration_support)
  blemeshd_add_test(NAME discovery_integration_tests LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/discovery_test.cpp
    LIBS blemeshd_integration_support)
  if(TARGET discovery_integration_tests)
    add_dependencies(discovery_integration_tests blemeshd meshgw-sim)
  endif()
endif()
