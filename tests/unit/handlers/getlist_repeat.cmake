# getlist asked again over an unchanged cache and configuration, and over changed ones.
blemeshd_add_test(NAME handlers_getlist_repeat_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/handler_fixture.cpp ${CMAKE_CURRENT_LIST_DIR}/getlist_repeat_test.cpp
  LIBS blemeshd_handlers blemeshd_mesh_testing blemeshd_mesh blemeshd_gateway_testing meshgw_sim)
