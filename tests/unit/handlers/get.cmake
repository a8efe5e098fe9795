# get and getlist against the gateway simulator in the same process.
blemeshd_add_test(NAME handlers_get_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/handler_fixture.cpp ${CMAKE_CURRENT_LIST_DIR}/get_test.cpp
  LIBS blemeshd_handlers blemeshd_mesh_testing blemeshd_mesh blemeshd_gateway_testing meshgw_sim)
