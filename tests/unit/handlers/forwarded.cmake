# get on the main unit with a satellite online: the simulated mesh and a stand-in sync service
# in the same process.
if(TARGET meshgw_sim)
  blemeshd_add_test(NAME handlers_forwarded_tests LABEL unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/handler_fixture.cpp ${CMAKE_CURRENT_LIST_DIR}/get_forwarded_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/../multiunit/forwarding_fixture.cpp
    LIBS blemeshd_handlers blemeshd_mesh meshgw_sim)
  if(TARGET handlers_forwarded_tests)
    target_include_directories(handlers_forwarded_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../multiunit)
  endif()
endif()
