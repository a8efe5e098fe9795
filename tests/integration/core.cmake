blemeshd_add_test(NAME core_integration_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_test.cpp
  LIBS blemeshd_integration_support)
