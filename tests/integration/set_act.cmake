# set, act and act_QR through the real daemon (-m 1) on the gateway simulator.
if(TARGET meshgw_sim AND TARGET blemeshd_integration_support)
  blemeshd_add_test(NAME set_act_integration_tests LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/set_act_test.cpp
    LIBS blemeshd_integration_support)
  if(TARGET set_act_integration_tests)
    add_dependencies(set_act_integration_tests blemeshd meshgw-sim)
  endif()
endif()
