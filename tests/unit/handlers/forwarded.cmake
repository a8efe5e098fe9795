# get on the main unit with a satellite online: the simulated mesh and a stand-in sync service
# in the same process.
blemeshd_add_test(NAME handlers_forwarded_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/handler_fixture.cpp ${CMAKE_CURRENT_LIST_DIR}/get_forwarded_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../multiunit/forwarding_fixture.cpp
  LIBS blemeshd_handlers blemeshd_mesh_testing blemeshd_mesh blemeshd_gateway_testing meshgw_sim)
target_include_directories(handlers_forwarded_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../multiunit)
# The lamp's answer must come within the get's wait, on a loaded machine too.
target_compile_definitions(handlers_forwarded_tests PRIVATE HANDLER_TEST_TIME_SCALE="0.1")
